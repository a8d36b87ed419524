/*
 * Runs a program as a child with its stdin and stdout on pipes, and turns its JSON output lines
 * into results that test threads can wait for. Requests go out through write(), while the reader
 * thread sorts incoming lines by their keys into replies, events, channel bytes, dialogs or stray
 * lines. Those stores share mutex_ and cv_, and their waiting methods sleep until the wanted entry
 * is there, the time is up or eof_ is set. The stdin descriptor has a lock of its own,
 * write_mutex_, so a write blocked on a full pipe does not stop the reader from storing output.
 */
#include "support/harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/text/text.hpp"

extern char** environ;

namespace tarnvale::support {
namespace {

std::filesystem::path make_temp_root() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarnvale-harness-XXXXXX").string();
  // mkdtemp creates the folder and writes its final name over the X characters, so it needs the
  // string's own buffer.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  return tmpl;
}

// Folds a raw waitpid status into one number as shells do: exit(3) gives 3, death by SIGKILL (9)
// gives 137.
int status_of(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

Harness::Harness() : Harness(Options{}) {}

Harness::Harness(Options options) : options_(std::move(options)) {
  std::filesystem::path root = make_temp_root();
  stderr_path_ = root / "stderr.log";
  if (options_.data_dir.empty()) {
    data_dir_ = root / "data";
    own_data_dir_ = true;
  } else {
    data_dir_ = options_.data_dir;
  }
  std::filesystem::path binary =
      options_.binary.empty() ? std::filesystem::path(TARNVALE_BINARY_DIR "/tests/tools/tarnvale-invoke") : options_.binary;

  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }

  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string key = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : options_.env) replaced = replaced || k == key;
    // An inherited variable that options_.env also sets is left out, so the child does not get two
    // entries with the same key.
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [k, v] : options_.env) env.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp and argp point into the strings of env and args, so neither vector may change before
  // posix_spawnp returns.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options_.wrapper;
  for (std::string a : {binary.string(), std::string("--data-dir"), data_dir_.string()}) args.push_back(std::move(a));
  // With a wrapper of {"nice"} the program started is nice, and the binary with its --data-dir
  // follows as arguments.
  const std::string program = args.front();
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The pipe ends are close-on-exec, but dup2 clears that flag on the copy, so the child keeps
  // them as descriptors 0 and 1.
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  int rc = ::posix_spawnp(&pid_, program.c_str(), &fa, nullptr, argp.data(), envp.data());
  // The parent must drop the child's pipe ends: while it held out_pipe[1] itself, the reader would
  // never see end of file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  }
  stdin_fd_ = in_pipe[1];
  stdout_fd_ = out_pipe[0];
  // Started last, in the constructor body: reader() needs stdout_fd_, and also mutex_ and cv_,
  // which are declared after the thread member.
  reader_thread_ = std::thread([this] { reader(); });
}

Harness::~Harness() {
  close_stdin();
  // A stored exit status means the child is already reaped, and its pid may belong to another
  // process by now.
  if (!exit_status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  // The join follows the kill because reader() leaves its loop only when the pipe ends or fails.
  // The descriptor is closed after that, so its number cannot be reused under a running read.
  if (reader_thread_.joinable()) reader_thread_.join();
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  std::error_code ec;
  // The log's parent is the temp root, which also holds the data folder unless the options named
  // one. The error_code keeps the destructor from throwing.
  std::filesystem::remove_all(stderr_path_.parent_path(), ec);
}

void Harness::reader() {
  std::string buffer;
  char chunk[65536];
  auto handle = [this](const std::string& line) {
    // Parsing without exceptions turns a malformed line into a discarded value, which is kept in
    // stray_ as {"unparsed": line}.
    json j = json::parse(line, nullptr, false);
    std::lock_guard l(mutex_);
    if (j.is_discarded() || !j.is_object()) {
      stray_.push_back(json{{"unparsed", line}});
    } else if (j.contains("event")) {
      events_.push_back(j);
      events_taken_.push_back(false);
    } else if (j.contains("channel")) {
      auto bytes = platform::text::base64_decode(j.value("data_b64", ""));
      channels_[j["channel"].get<uint64_t>()] += bytes.value_or("");
    } else if (j.contains("dialog")) {
      dialogs_.push_back(j["dialog"]);
    } else if (j.contains("id") && !j["id"].is_null()) {
      // The key is the id's JSON text, so the number 7 is stored under 7 and the string "7" under
      // its quoted form. wait_reply() builds its key the same way.
      replies_[j["id"].dump()] = j;
    } else {
      stray_.push_back(j);
    }
    cv_.notify_all();
  };
  for (;;) {
    ssize_t n = ::read(stdout_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t pos;
    // One read may hold several lines or part of one: after {"id":1}, a newline and {"id", the
    // first is handled and the rest stays in buffer for the next read.
    while ((pos = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, pos);
      buffer.erase(0, pos + 1);
      if (!line.empty()) handle(line);
    }
  }
  if (!buffer.empty()) handle(buffer);
  std::lock_guard l(mutex_);
  // Set only after the last line is stored, so a waiter woken by eof_ can still find everything
  // the child sent.
  eof_ = true;
  cv_.notify_all();
}

void Harness::write(const std::string& line) {
  std::lock_guard l(write_mutex_);
  if (stdin_fd_ < 0) return;
  std::string data = line + "\n";
  const char* p = data.data();
  std::size_t left = data.size();
  // SIGPIPE must not end the test when the harness already exited.
  static const bool sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipe_ignored;
  while (left > 0) {
    ssize_t w = ::write(stdin_fd_, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

int64_t Harness::send(const std::string& cmd, const json& args) {
  int64_t id;
  {
    std::lock_guard l(mutex_);
    // The lock covers only the numbering and is released before the write. Threads may therefore
    // write their lines out of id order, and replies are matched by id alone.
    id = next_id_++;
    commands_[id] = cmd;
  }
  json line = {{"id", id}, {"cmd", cmd}, {"args", args}};
  write(line.dump());
  return id;
}

void Harness::send_raw(const std::string& line) { write(line); }

std::optional<json> Harness::wait_reply(int64_t id, std::chrono::milliseconds timeout) {
  const std::string key = json(id).dump();
  std::unique_lock l(mutex_);
  bool got = cv_.wait_for(l, timeout, [&] { return replies_.count(key) > 0 || eof_; });
  // Looked up again because eof_ also ends the wait. The reply stays in the map, so a second wait
  // for the same id returns it at once.
  auto it = replies_.find(key);
  if (!got || it == replies_.end()) return std::nullopt;
  json j = it->second;
  j.erase("id");
  return j;
}

json Harness::call(const std::string& cmd, const json& args, std::chrono::milliseconds timeout) {
  int64_t id = send(cmd, args);
  auto r = wait_reply(id, timeout);
  if (!r) return json{{"err", "harness: no answer to " + cmd + " within " + std::to_string(timeout.count()) + " ms"}};
  return *r;
}

std::optional<json> Harness::wait_event(const std::string& name_or_prefix, std::chrono::milliseconds timeout) {
  std::unique_lock l(mutex_);
  std::optional<json> found;
  // The predicate claims the event itself while it holds mutex_, so two waiting threads cannot
  // take the same one. The scan runs from the oldest event, and a prefix such as "ssh:" skips
  // others without taking them.
  cv_.wait_for(l, timeout, [&] {
    for (std::size_t i = 0; i < events_.size(); ++i) {
      if (events_taken_[i]) continue;
      const auto& ev = events_[i];
      std::string name = ev["event"].is_string() ? ev["event"].get<std::string>() : "";
      if (name.rfind(name_or_prefix, 0) == 0) {
        events_taken_[i] = true;
        found = ev;
        return true;
      }
    }
    return eof_;
  });
  return found;
}

std::vector<json> Harness::events() const {
  std::lock_guard l(mutex_);
  return events_;
}

std::optional<std::string> answer_bytes(const json& reply) {
  auto it = reply.find("ok_bytes_b64");
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  return platform::text::base64_decode(it->get<std::string>());
}

std::string Harness::channel_data(uint64_t channel_id) const {
  std::lock_guard l(mutex_);
  auto it = channels_.find(channel_id);
  return it == channels_.end() ? std::string() : it->second;
}

std::string Harness::wait_channel_data(uint64_t channel_id, std::size_t min_bytes, std::chrono::milliseconds timeout) {
  std::unique_lock l(mutex_);
  // On time-out or end of output the result may be shorter than min_bytes, so callers must check
  // its size.
  cv_.wait_for(l, timeout, [&] { return channels_[channel_id].size() >= min_bytes || eof_; });
  return channels_[channel_id];
}

void Harness::answer_dialog(const std::optional<std::string>& path) {
  json line = {{"dialog_answer", path ? json(*path) : json(nullptr)}};
  write(line.dump());
}

std::optional<json> Harness::wait_dialog(std::chrono::milliseconds timeout) {
  std::unique_lock l(mutex_);
  bool got = cv_.wait_for(l, timeout, [&] { return dialogs_.size() > dialogs_taken_ || eof_; });
  if (!got || dialogs_.size() <= dialogs_taken_) return std::nullopt;
  return dialogs_[dialogs_taken_++];
}

std::vector<json> Harness::stray_lines() const {
  std::lock_guard l(mutex_);
  return stray_;
}

void Harness::close_stdin() {
  std::lock_guard l(write_mutex_);
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

int Harness::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_status_) return *exit_status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    pid_t w = ::waitpid(pid_, &raw, WNOHANG);
    if (w == pid_) {
      // waitpid reports a child's end only once, so the status is kept for later calls, running()
      // and the destructor.
      exit_status_ = status_of(raw);
      return *exit_status_;
    }
    if (w < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Harness::running() {
  if (exit_status_) return false;
  // A zero time-out makes wait_exit() poll once, and a child found dead is reaped and its status
  // stored on the way.
  return wait_exit(std::chrono::milliseconds(0)) == -1;
}

std::string Harness::stderr_text() const {
  std::ifstream in(stderr_path_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tarnvale::support

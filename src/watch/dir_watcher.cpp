#include "watch/dir_watcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <latch>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/fswatch/fswatch.hpp"
#include "platform/process/fd.hpp"
#include "ssh/sftp_channels.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/task_pool.hpp"
#include "platform/text/text.hpp"
#include "remote/operations.hpp"
#include "state/app_state.hpp"
#include "transfer/engine.hpp"
#include "transfer/ignore_patterns.hpp"
#include "transfer/upload.hpp"

namespace tarnvale::watch {

namespace fs = std::filesystem;
namespace fswatch = platform::fswatch;

namespace {
constexpr const char* LOG_TARGET = "app_lib::sftp::dir_watcher";
// Files whose change time is this close before the last moment nothing was lost are sent again by a
// rescan after lost events (change times are coarser than the clock).
constexpr auto RESCAN_MARGIN = std::chrono::seconds(2);
// Retries of failed uploads back off to at most this many times the retry interval.
constexpr int RETRY_BACKOFF_LIMIT = 12;
// Files of one batch uploaded at the same time: two on each transfer channel over SSH, each on a
// pooled connection of its own over FTP.
constexpr std::size_t UPLOADS_AT_ONCE = 2 * ssh::TRANSFER_SFTP_POOL_SIZE;

std::mutex timings_mutex;
DirWatcherTimings timings_value;
std::atomic<std::size_t> running_tasks{0};

uint64_t now_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

std::string lossy(const fs::path& p) { return platform::text::utf8_lossy(p.native()); }

// `p` with the leading components of `root` removed; nothing when `p` does not lie below it.
std::optional<fs::path> relative_below(const fs::path& p, const fs::path& root) {
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri) {
    if (ri->empty()) continue;  // a trailing separator of the root
    if (pi == p.end() || *pi != *ri) return std::nullopt;
    ++pi;
  }
  fs::path rel;
  for (; pi != p.end(); ++pi) rel /= *pi;
  if (rel.empty()) return std::nullopt;
  return rel;
}

bool is_below(const fs::path& p, const fs::path& root) { return relative_below(p, root).has_value() || p == root; }

// A change of the tree as the handler forwards it.
struct Change {
  fs::path path;
  bool gone = false;
};

struct Shared {
  ActiveFlag active;
  platform::runtime::BoundedChannel<Change> channel{DIR_WATCHER_CHANNEL_CAPACITY};
  std::atomic<bool> lost{false};  // events were dropped (kernel queue or full channel): rescan
  std::atomic<bool> root_gone{false};   // the watched folder itself was removed or moved away
  std::atomic<bool> unwatched{false};   // a folder could not be watched: say so
};

// The identity of the watched folder: another folder made at the same path is not the one watched.
std::optional<std::pair<dev_t, ino_t>> folder_identity(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return std::make_pair(st.st_dev, st.st_ino);
}

// Where an open descriptor's file really is.
std::optional<fs::path> descriptor_path(int fd) {
  std::error_code ec;
  fs::path p = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  if (ec) return std::nullopt;
  return p;
}

std::string unwatched_text(std::size_t n, const std::string& local_dir, const std::string& reason) {
  return fmt::format("Cannot watch {} folder{} under '{}': {}", n, n == 1 ? "" : "s", local_dir, reason);
}

class UploadTask {
 public:
  UploadTask(base::AppHandle& app, state::AppState& state, std::shared_ptr<Shared> shared,
             std::unique_ptr<fswatch::Watcher> watcher, std::string watcher_id, std::string session_id,
             fs::path local_dir, fs::path canonical_root, std::string remote_dir, std::vector<std::string> patterns,
             std::pair<dev_t, ino_t> root_identity)
      : app_(app), state_(state), ticket_(std::make_shared<state::TaskCount::Ticket>(state.background_tasks())),
        shared_(std::move(shared)), watcher_(std::move(watcher)),
        watcher_id_(std::move(watcher_id)), session_id_(std::move(session_id)), local_dir_(std::move(local_dir)),
        canonical_root_(std::move(canonical_root)), remote_dir_(std::move(remote_dir)), patterns_(std::move(patterns)),
        root_identity_(root_identity), timings_(dir_watcher_timings()) {}

  void run();

 private:
  enum class Outcome { Skipped, Uploaded, Failed };
  bool active() const { return shared_->active->load(); }
  void process(const std::vector<fs::path>& batch);
  Outcome upload_file(const fs::path& local);
  Result<void> send(int fd, const std::string& remote_path, const std::string& parent);
  void emit(const std::string& filename, const std::string& rel, const std::string& remote, const char* status,
            const std::optional<std::string>& error);
  // A condition of the whole pairing, shown as an "error" event without a file.
  void emit_condition(const std::string& text);
  bool root_still_there();
  void report_unwatched();
  std::vector<fs::path> rescan_since(std::chrono::system_clock::time_point since);

  base::AppHandle& app_;
  state::AppState& state_;
  std::shared_ptr<state::TaskCount::Ticket> ticket_;  // the state waits for this task before it goes
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<fswatch::Watcher> watcher_;
  std::string watcher_id_, session_id_;
  fs::path local_dir_, canonical_root_;
  std::string remote_dir_;
  std::vector<std::string> patterns_;
  std::pair<dev_t, ino_t> root_identity_;
  DirWatcherTimings timings_;
  std::mutex mutex_;  // failed_ and known_dirs_ (a batch's files go up several at a time)
  std::set<fs::path> failed_;  // kept for the next retry, shown as "error" until then
  std::set<std::string> known_dirs_;  // remote folders that took an upload
  std::size_t reported_unwatched_ = 0;
};

bool UploadTask::root_still_there() {
  if (!shared_->root_gone.load()) {
    auto now = folder_identity(local_dir_);
    if (now && *now == root_identity_) return true;
  }
  return false;
}

void UploadTask::report_unwatched() {
  auto f = watcher_->failures();
  if (f.count == reported_unwatched_) return;
  reported_unwatched_ = f.count;
  if (f.count == 0) {
    state_.set_dir_watcher_condition(watcher_id_, std::nullopt);
    return;
  }
  std::string text = unwatched_text(f.count, local_dir_.string(), f.reason);
  log::warn(LOG_TARGET, "[dir-watcher] {}", text);
  state_.set_dir_watcher_condition(watcher_id_, text);
  emit_condition(text);
}

void UploadTask::emit_condition(const std::string& text) {
  std::string remote(remote_dir_);
  DirWatcherSyncEvent e{watcher_id_, session_id_, "", "", remote, "error", text, now_seconds()};
  try {
    app_.emit(DIR_WATCHER_EVENT, nlohmann::ordered_json(e));
  } catch (...) {
  }
}

void UploadTask::run() {
  using Clock = std::chrono::steady_clock;
  auto last_retry = Clock::now();
  auto retry_wait = timings_.retry_interval;
  auto clean_point = std::chrono::system_clock::now();  // nothing was lost before this moment
  reported_unwatched_ = watcher_->failures().count;  // the start already said so
  for (;;) {
    // Waiting.
    if (!active()) break;
    if (!root_still_there()) {
      const std::string text = fmt::format("Local folder '{}' is gone", local_dir_.string());
      log::warn(LOG_TARGET, "[dir-watcher] {}", text);
      state_.end_dir_watcher_with_error(watcher_id_, shared_->active, text);
      emit_condition(text);
      break;
    }
    shared_->unwatched.store(false);
    report_unwatched();  // also when the folders left unwatched went away
    if (!shared_->lost.load() && shared_->channel.size() == 0) clean_point = std::chrono::system_clock::now();
    BatchCollector batch(timings_.quiet, timings_.window);
    auto first = shared_->channel.recv_until(Clock::now() + timings_.idle_wait);
    if (!first && shared_->channel.closed()) break;
    if (first) {
      // Collecting.
      auto put = [&](Change& c) { c.gone ? batch.gone(c.path, Clock::now()) : batch.changed(c.path, Clock::now()); };
      put(*first);
      while (!batch.closed(Clock::now())) {
        auto next = shared_->channel.recv_until(batch.closes_at());
        if (!next) {
          if (shared_->channel.closed()) break;
          continue;
        }
        put(*next);
      }
    }
    if (!active()) break;
    std::vector<fs::path> paths = batch.take();
    if (shared_->lost.exchange(false)) {
      log::warn(LOG_TARGET, "[dir-watcher] Events were lost below '{}'; rescanning", lossy(local_dir_));
      for (auto& p : rescan_since(clean_point - RESCAN_MARGIN)) paths.push_back(std::move(p));
    }
    if (failed_.empty()) {
      retry_wait = timings_.retry_interval;
    } else if (Clock::now() - last_retry >= retry_wait) {
      // Each round that brings nothing back waits twice as long before the next, up to a limit.
      paths.insert(paths.end(), failed_.begin(), failed_.end());
      failed_.clear();
      last_retry = Clock::now();
      retry_wait = std::min(retry_wait * 2, timings_.retry_interval * RETRY_BACKOFF_LIMIT);
    }
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    const bool none_failed = failed_.empty();
    if (!paths.empty()) process(paths);
    if (none_failed && !failed_.empty()) last_retry = Clock::now();  // the first retry waits a full interval
  }
  // Ending releases the watch (every descriptor) and closes the channel.
  watcher_->stop();
  shared_->channel.close();
}

std::vector<fs::path> UploadTask::rescan_since(std::chrono::system_clock::time_point since) {
  std::vector<fs::path> all, out;
  collect_dir_files_recursive(local_dir_, local_dir_, patterns_, all);
  auto since_s = std::chrono::duration_cast<std::chrono::nanoseconds>(since.time_since_epoch()).count();
  for (auto& p : all) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    long long ctime_ns = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
    if (ctime_ns >= since_s) out.push_back(p);
  }
  return out;
}

void UploadTask::process(const std::vector<fs::path>& batch) {
  // Every file of the batch once, however many of its folders were reported with it.
  std::vector<fs::path> files;
  std::set<fs::path> seen;
  for (const auto& path : batch) {
    if (!active()) return;
    std::error_code ec;
    // The entry itself: a link is a file to check, never a folder to enter.
    auto st = fs::symlink_status(path, ec);
    if (ec) continue;
    std::vector<fs::path> found;
    if (st.type() == fs::file_type::directory) {
      collect_dir_files_recursive(path, local_dir_, patterns_, found);
    } else {
      found.push_back(path);  // what it is is decided on its descriptor
    }
    for (auto& f : found) {
      if (seen.insert(f).second) files.push_back(std::move(f));
    }
  }
  if (files.empty()) return;
  // One pause per batch lets its writers finish.
  std::this_thread::sleep_for(timings_.pause_before_upload);
  if (!active()) return;

  // Several files at a time, each on its own transfer channel of the session.
  const std::size_t workers = std::min<std::size_t>(files.size(), UPLOADS_AT_ONCE);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < files.size(); i = next++) {
      if (!active()) return;
      if (upload_file(files[i]) == Outcome::Failed) {
        std::lock_guard l(mutex_);
        failed_.insert(files[i]);
      }
    }
  };
  std::latch done(static_cast<std::ptrdiff_t>(workers - 1));
  for (std::size_t w = 1; w < workers; ++w) {
    platform::runtime::global_pool().spawn([&] {
      work();
      done.count_down();
    });
  }
  work();
  done.wait();
}

UploadTask::Outcome UploadTask::upload_file(const fs::path& local) {
  auto rel = relative_below(local, local_dir_);
  if (!rel) return Outcome::Skipped;
  if (should_ignore_file(*rel, patterns_)) return Outcome::Skipped;
  auto remote = remote_target(remote_dir_, *rel);
  if (!remote) {
    log::warn(LOG_TARGET, "[dir-watcher] Skipped '{}': its name cannot be placed below '{}'", lossy(local), remote_dir_);
    return Outcome::Skipped;
  }
  // Opened once: a link is not followed and a FIFO does not wait for a writer. What is uploaded is
  // this descriptor's file, checked here; the name is never opened again.
  platform::process::Fd fd(::open(local.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    log::warn(LOG_TARGET, "[dir-watcher] Failed to read local file '{}': {}", lossy(local),
              std::system_category().message(errno));
    return Outcome::Skipped;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    log::warn(LOG_TARGET, "[dir-watcher] Skipped '{}': not a regular file", lossy(local));
    return Outcome::Skipped;
  }
  // A folder above it may have been swapped for a link: where the descriptor is decides.
  auto real = descriptor_path(fd.get());
  if (!real || !relative_below(*real, canonical_root_)) {
    log::warn(LOG_TARGET, "[dir-watcher] Skipped '{}': it leads outside the watched folder", lossy(local));
    return Outcome::Skipped;
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);

  std::string rel_text = lossy(*rel);
  std::string filename = local.has_filename() ? lossy(local.filename()) : std::string();
  auto slash = remote->rfind('/');
  std::string parent = (slash == std::string::npos || slash == 0) ? std::string() : remote->substr(0, slash);

  emit(filename, rel_text, *remote, "syncing", std::nullopt);
  auto r = send(fd.get(), *remote, parent);
  if (r.ok()) {
    state_.record_dir_watcher_upload(watcher_id_, filename);
    emit(filename, rel_text, *remote, "uploaded", std::nullopt);
    return Outcome::Uploaded;
  }
  log::error(LOG_TARGET, "[dir-watcher] Upload error for '{}': {}", *remote, r.error());
  state_.record_dir_watcher_error(watcher_id_, r.error());
  emit(filename, rel_text, *remote, "error", r.error());
  return Outcome::Failed;
}

// One file over the session's engine, its remote folders made first. A folder that took an upload
// is not made again for the next file (each try costs round trips); should it vanish meanwhile,
// both protocols make the parents of a file they cannot create. The upload reads the descriptor
// itself on a connection of its own (a pooled FTP one, an SFTP transfer channel).
Result<void> UploadTask::send(int fd, const std::string& remote_path, const std::string& parent) {
  bool make_parent = false;
  {
    std::lock_guard l(mutex_);
    make_parent = !parent.empty() && !known_dirs_.count(parent);
  }
  Result<void> r = ok();
  try {
    auto found = remote::find_target(state_, session_id_);
    if (!found) return make_error(fmt::format("Session '{}' disconnected", session_id_));
    r = found->engine->upload_descriptor(fd, remote_path, make_parent ? std::optional<std::string>(parent) : std::nullopt,
                                         [this] { return !active(); });
  } catch (const std::exception& e) {
    r = make_error(e.what());
  }
  std::lock_guard l(mutex_);
  if (r.ok() && !parent.empty()) {
    known_dirs_.insert(parent);
  } else {
    known_dirs_.erase(parent);
  }
  return r;
}

void UploadTask::emit(const std::string& filename, const std::string& rel, const std::string& remote,
                      const char* status, const std::optional<std::string>& error) {
  DirWatcherSyncEvent e{watcher_id_, session_id_, filename, rel, remote, status, error, now_seconds()};
  try {
    app_.emit(DIR_WATCHER_EVENT, nlohmann::ordered_json(e));
  } catch (...) {
    // An event that cannot be emitted does not stop the file's handling.
  }
}

}  // namespace

const std::vector<std::string> BUILTIN_IGNORE_PATTERNS = {
    ".git",   "node_modules", ".vscode", ".idea",     "dist",      "build",     ".next", ".nuxt",
    "target", ".cache",       ".turbo",  "vendor",    "__pycache__", ".DS_Store", "Thumbs.db", ".tarnvale",
    "*.swp",  "*.tmp",        "*.log",   "*~",        ".#*",       ".goutputstream-*"};

const std::vector<std::string> DEFAULT_IGNORE_PATTERNS = {".git", "node_modules", ".vscode", ".idea",
                                                          "target", "dist", "build", "*.log"};

void to_json(nlohmann::ordered_json& j, const DirWatcherSyncEvent& e) {
  using OJ = nlohmann::ordered_json;
  j = OJ::object();
  j["watcher_id"] = e.watcher_id;
  j["session_id"] = e.session_id;
  j["filename"] = e.filename;
  j["relative_path"] = e.relative_path;
  j["remote_path"] = e.remote_path;
  j["status"] = e.status;
  j["error"] = e.error ? OJ(*e.error) : OJ(nullptr);
  j["timestamp"] = e.timestamp;
}

bool should_ignore_file(const fs::path& relative, const std::vector<std::string>& patterns) {
  std::string text = lossy(relative);
  std::replace(text.begin(), text.end(), '\\', '/');
  std::string name = relative.has_filename() ? lossy(relative.filename()) : std::string("file");
  if (transfer::get_matching_ignore_pattern(name, text, patterns)) return true;
  return transfer::get_matching_ignore_pattern(name, text, BUILTIN_IGNORE_PATTERNS).has_value();
}

std::optional<std::string> remote_target(std::string_view remote_dir, const fs::path& relative) {
  std::string out(remote_dir);
  while (!out.empty() && out.back() == '/') out.pop_back();
  bool any = false;
  for (const auto& part : relative) {
    const std::string& c = part.native();
    if (c.empty() || c == "." || c == ".." || c.find('/') != std::string::npos || c.find('\0') != std::string::npos)
      return std::nullopt;
    out += '/';
    out += c;
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

void BatchCollector::touch(Clock::time_point now) {
  if (!started_) {
    started_ = true;
    first_ = now;
  }
  last_ = now;
}

void BatchCollector::changed(const fs::path& p, Clock::time_point now) {
  touch(now);
  paths_.insert(p);
}

void BatchCollector::gone(const fs::path& p, Clock::time_point now) {
  touch(now);
  paths_.erase(p);
}

BatchCollector::Clock::time_point BatchCollector::closes_at() const {
  return std::min(last_ + quiet_, first_ + window_);
}

std::vector<fs::path> BatchCollector::take() {
  std::vector<fs::path> out(paths_.begin(), paths_.end());
  paths_.clear();
  started_ = false;
  return out;
}

void set_dir_watcher_timings(const DirWatcherTimings& t) {
  std::lock_guard l(timings_mutex);
  timings_value = t;
}

DirWatcherTimings dir_watcher_timings() {
  std::lock_guard l(timings_mutex);
  return timings_value;
}

std::size_t running_dir_watcher_tasks() { return running_tasks.load(); }

void collect_dir_files_recursive(const fs::path& dir, const fs::path& root, const std::vector<std::string>& patterns,
                                 std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    auto rel = relative_below(it->path(), root);
    if (!rel || should_ignore_file(*rel, patterns)) continue;
    std::error_code tec;
    auto type = it->symlink_status(tec).type();
    if (tec) continue;
    if (type == fs::file_type::regular || type == fs::file_type::symlink) {
      out.push_back(it->path());
    } else if (type == fs::file_type::directory) {
      collect_dir_files_recursive(it->path(), root, patterns, out);
    }
  }
}

std::string normalize_local_dir(std::string_view dir) {
  std::string out;
  for (char c : dir) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

Result<std::unique_ptr<ActiveDirWatcherHandle>> start_directory_watcher(
    base::AppHandle& app, state::AppState& state, const std::string& watcher_id, const std::string& session_id,
    const fs::path& local_dir_given, const std::string& remote_dir, const std::vector<std::string>& patterns) {
  const fs::path local_dir = normalize_local_dir(local_dir_given.native());
  auto shared = std::make_shared<Shared>();
  shared->active = make_active_flag();
  std::weak_ptr<Shared> weak = shared;
  fswatch::Options options;
  options.max_watches = dir_watcher_timings().watch_limit;
  // Ignored folders get no watch: they are never uploaded, and watches are a scarce resource.
  options.folder_filter = [local_dir, patterns](const fs::path& dir) {
    auto rel = relative_below(dir, local_dir);
    return !rel || !should_ignore_file(*rel, patterns);
  };
  auto watcher = fswatch::Watcher::create([weak, local_dir](const fswatch::Event& e) {
    auto s = weak.lock();
    if (!s || !s->active->load()) return;
    using K = fswatch::Kind;
    if (e.kind == K::Overflow) {
      s->lost.store(true);
      return;
    }
    if (e.kind == K::Unwatched) {
      s->unwatched.store(true);
      return;
    }
    if (e.kind == K::MovedSelf || e.kind == K::DeletedSelf) {
      if (e.path == local_dir) s->root_gone.store(true);
      return;
    }
    bool gone = e.kind == K::MovedFrom || e.kind == K::Deleted;
    bool change = e.kind == K::Created || e.kind == K::Modified || e.kind == K::Attrib || e.kind == K::MovedTo;
    if (!gone && !change) return;
    // Never blocks the watcher's thread: a path that does not fit is answered by a rescan.
    if (s->channel.try_send(Change{e.path, gone}) == platform::runtime::BoundedChannel<Change>::TrySend::Full)
      s->lost.store(true);
  }, options);
  if (!watcher) return make_error(fmt::format("Failed to create filesystem watcher: {}", watcher.error()));
  auto root_identity = folder_identity(local_dir);
  auto added = watcher.value()->add(local_dir, fswatch::Mode::Recursive);
  if (!added) return make_error(fmt::format("Failed to watch directory '{}': {}", lossy(local_dir), added.error()));
  std::error_code ec;
  fs::path canonical_root = fs::canonical(local_dir, ec);
  if (ec || !root_identity) {
    return make_error(fmt::format("Failed to watch directory '{}': {}", lossy(local_dir),
                                  ec ? ec.message() : std::system_category().message(ENOTDIR)));
  }

  auto handle = std::make_unique<ActiveDirWatcherHandle>();
  handle->watcher_id = watcher_id;
  handle->active = shared->active;
  if (auto f = watcher.value()->failures(); f.count > 0) {
    handle->start_error = unwatched_text(f.count, local_dir.string(), f.reason);
    log::warn(LOG_TARGET, "[dir-watcher] {}", *handle->start_error);
  }
  auto task = std::make_shared<UploadTask>(app, state, shared, std::move(watcher.value()), watcher_id, session_id,
                                           local_dir, canonical_root, remote_dir, patterns, *root_identity);
  ++running_tasks;
  platform::runtime::global_pool().spawn([task]() mutable {
    task->run();
    --running_tasks;
    task.reset();  // the state's ticket goes last: a state waiting for it sees the count already down
  });
  return handle;
}

}  // namespace tarnvale::watch

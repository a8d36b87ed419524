/*
 * Starts child processes with posix_spawn and collects their output and exit status. spawn_child
 * does the common work: it finds the program, builds its environment and arguments, and connects
 * its standard streams. run then feeds and drains the pipes in one poll loop while watching for
 * the child's end and the deadline. The launch functions use /dev/null instead and leave reaping
 * to a background thread, unless the checked one sees the child end early. Each path after a
 * successful spawn leads to a waitpid, so that no zombie stays behind.
 */
#include "platform/process/process.hpp"
#include "platform/process/fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace tarnvale::platform::process {
namespace {

constexpr const char* DEFAULT_PATH = "/bin:/usr/bin";
constexpr std::size_t READ_CHUNK = 64 * 1024;
constexpr int POLL_TICK_MS = 50;  // used only where pidfd is unavailable

// Writing to a child whose input pipe closed must fail with EPIPE, not end our process.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::string errno_text(int err) { return std::strerror(err); }

// Close-on-exec keeps both ends out of children that other threads start meanwhile; the dup2 in
// spawn_child gives our own child an inheritable copy.
bool make_pipe(Fd& read_end, Fd& write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  read_end = Fd(p[0]);
  write_end = Fd(p[1]);
  return true;
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The environment of the child: ours, with the extra entries added or replacing.
std::vector<std::string> build_env(const Options& options) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string_view key = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [k, v] : options.env) {
      if (k == key) replaced = true;
    }
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [k, v] : options.env) out.push_back(k + "=" + v);
  return out;
}

std::string path_variable(const Options& options) {
  for (const auto& [k, v] : options.env) {
    if (k == "PATH") return v;
  }
  const char* p = std::getenv("PATH");
  return p ? std::string(p) : std::string(DEFAULT_PATH);
}

struct Spawned {
  pid_t pid = -1;
  std::string error;
};

// Starts the child with the given descriptors for 0, 1, 2 (-1: /dev/null).
Spawned spawn_child(const std::vector<std::string>& argv, const Options& options, int in_fd, int out_fd,
                    int err_fd) {
  Spawned s;
  if (argv.empty() || argv[0].empty()) {
    s.error = "empty command";
    return s;
  }
  std::string program;
  if (argv[0].find('/') != std::string::npos) {
    program = argv[0];
  } else {
    auto found = find_program(argv[0], path_variable(options));
    if (!found) {
      s.error = errno_text(ENOENT);
      return s;
    }
    program = found->string();
  }

  std::vector<std::string> env = build_env(options);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // posix_spawn wants arrays of writable char pointers ended by null; the strings in `args` and
  // `env` own that memory and must outlive the call.
  std::vector<std::string> args(argv);
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);

  auto bind = [&](int fd, int target, int null_flags) {
    if (fd >= 0) {
      posix_spawn_file_actions_adddup2(&fa, fd, target);
    } else {
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", null_flags, 0);
    }
  };
  // File actions run in the order added: the pipe ends must reach 0, 1 and 2 before everything
  // from 3 up is closed.
  bind(in_fd, STDIN_FILENO, O_RDONLY);
  bind(out_fd, STDOUT_FILENO, O_WRONLY);
  bind(err_fd, STDERR_FILENO, O_WRONLY);
  // Descriptors opened by other threads without O_CLOEXEC must not leak into the child either.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // The change happens before exec, so a relative program path with a slash is looked up from this
  // folder.
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&fa, options.cwd->c_str());

  // Ignored signals and the signal mask pass through exec, so without these resets the child would
  // inherit our ignored SIGPIPE.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGCHLD, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM}) {
    sigaddset(&defaults, sig);
  }
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty_mask);
  // Group 0 makes the child leader of a new group numbered by its own pid, which run() relies on
  // to kill it with its helpers.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    s.error = errno_text(rc);
    return s;
  }
  s.pid = pid;
  return s;
}

void record_status(Output& out, int status) {
  if (WIFEXITED(status)) {
    out.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  }
}

// Returns the raw wait status, or -1 when there is none to collect; a real status is not negative.
int wait_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// A pidfd turns readable when the process ends, so poll can wait for that along with the pipes.
// Callers must cope with -1, given where the system lacks it.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  return -1;
#endif
}

}  // namespace

std::optional<std::filesystem::path> find_program(const std::string& name, const std::string& path_var) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) return std::filesystem::path(name);
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path_var.find(':', start);
    std::string dir = path_var.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty entry means the current folder: for ":/usr/bin" and "ls" the loop tries "./ls",
    // then "/usr/bin/ls".
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return std::filesystem::path(candidate);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

Output run(const std::vector<std::string>& argv, const Options& options) {
  ignore_sigpipe_once();
  Output out;
  // Empty data needs no pipe; /dev/null gives the child the same end of input.
  const bool feed_stdin = options.stdin_data && !options.stdin_data->empty();
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if ((feed_stdin && !make_pipe(in_r, in_w)) || (options.capture_stdout && !make_pipe(out_r, out_w)) ||
      (options.capture_stderr && !make_pipe(err_r, err_w))) {
    out.start_error = errno_text(errno);
    return out;
  }
  Spawned s = spawn_child(argv, options, in_r.get(), out_w.get(), err_w.get());
  // Our copies of the child's ends must go: a write end held here would keep end of output from
  // ever arriving, and a read end would hide that the child stopped reading.
  in_r.reset();
  out_w.reset();
  err_w.reset();
  if (s.pid < 0) {
    out.start_error = s.error;
    return out;
  }
  out.started = true;
  const pid_t pid = s.pid;

  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = Clock::now() + *options.timeout;

  // A blocking write could stall while the child itself waits for us to drain its output, and a
  // blocking read could outlast the deadline.
  if (in_w.valid()) set_nonblocking(in_w.get());
  if (out_r.valid()) set_nonblocking(out_r.get());
  if (err_r.valid()) set_nonblocking(err_r.get());
  Fd pidfd(open_pidfd(pid));
  std::size_t written = 0;
  bool reaped = false;
  int status = 0;
  char buf[READ_CHUNK];

  // Reads until the pipe is empty for now (EAGAIN) or finished; closing the descriptor is what
  // tells the main loop that this stream is done.
  auto read_into = [&](Fd& fd, std::string& sink) {
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        sink.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      fd.reset();  // end of output or a read error
      return;
    }
  };

  // Runs until the output streams have ended and the child is reaped, or the deadline passes.
  while (out_r.valid() || err_r.valid() || in_w.valid() || !reaped) {
    if (!out_r.valid() && !err_r.valid() && !in_w.valid() && !deadline) {
      status = wait_blocking(pid);
      reaped = true;
      break;
    }
    pollfd fds[4];
    int n = 0;
    int i_in = -1, i_out = -1, i_err = -1;
    if (in_w.valid()) {
      fds[n] = {in_w.get(), POLLOUT, 0};
      i_in = n++;
    }
    if (out_r.valid()) {
      fds[n] = {out_r.get(), POLLIN, 0};
      i_out = n++;
    }
    if (err_r.valid()) {
      fds[n] = {err_r.get(), POLLIN, 0};
      i_err = n++;
    }
    if (!reaped && pidfd.valid()) {
      fds[n] = {pidfd.get(), POLLIN, 0};
      ++n;
    }
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      // Whole milliseconds count: with 0.4 ms left this is 0 and the limit has passed.
      if (left <= 0) {
        out.timed_out = true;
        break;
      }
      // The cap keeps the value within int; a 90 s limit just takes another turn of the loop after
      // 60 s.
      wait_ms = static_cast<int>(std::min<long long>(left, 60'000));
    }
    // Without a pidfd the child's end wakes nothing, so poll must return at least every 50 ms for
    // the waitpid below; a deadline only 20 ms away still wins.
    if (!reaped && !pidfd.valid()) wait_ms = wait_ms < 0 ? POLL_TICK_MS : std::min(wait_ms, POLL_TICK_MS);
    int rc = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (rc < 0 && errno != EINTR) break;
    if (rc > 0) {
      if (i_in >= 0 && fds[i_in].revents) {
        if (fds[i_in].revents & (POLLERR | POLLHUP)) {
          in_w.reset();
        } else {
          const std::string& data = *options.stdin_data;
          // A pipe may take only part: if it accepts 65536 of 100000 bytes, the next round offers
          // the other 34464. Closing in_w after the last byte gives the child its end of input.
          ssize_t w = ::write(in_w.get(), data.data() + written, data.size() - written);
          if (w > 0) written += static_cast<std::size_t>(w);
          if (w < 0 && errno != EAGAIN && errno != EINTR) in_w.reset();  // EPIPE: the child stopped reading
          if (written >= data.size()) in_w.reset();
        }
      }
      if (i_out >= 0 && fds[i_out].revents) read_into(out_r, out.stdout_data);
      if (i_err >= 0 && fds[i_err].revents) read_into(err_r, out.stderr_data);
    }
    if (!reaped) {
      int st = 0;
      // Being reaped does not end the loop by itself: a helper that inherited the output pipes can
      // still write, and reading goes on until they close or the deadline passes.
      pid_t w = ::waitpid(pid, &st, WNOHANG);
      if (w == pid) {
        status = st;
        reaped = true;
        pidfd.reset();
      } else if (w < 0 && errno == ECHILD) {
        reaped = true;  // someone else reaped it; no status to report
        status = -1;
      }
    }
  }

  if (out.timed_out) {
    // Kill the whole process group so helpers that hold our pipes go too.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    if (!reaped) {
      status = wait_blocking(pid);
      reaped = true;
    }
  } else if (!reaped) {
    status = wait_blocking(pid);
  }
  // -1 means the status was lost; exit_code and signal then stay empty, so success() is false.
  if (status != -1) record_status(out, status);
  return out;
}

namespace {
// Spawns the program with its standard streams on /dev/null; `s.pid` < 0 when it could not start.
Launch spawn_detached(const std::vector<std::string>& argv, const Options& options, Spawned& s) {
  ignore_sigpipe_once();
  Launch l;
  s = spawn_child(argv, options, -1, -1, -1);
  if (s.pid < 0) {
    l.start_error = s.error;
    return l;
  }
  l.started = true;
  l.pid = s.pid;
  return l;
}

void reap_in_background(int pid) {
  std::thread([pid] { wait_blocking(pid); }).detach();
}
}  // namespace

Launch launch_detached(const std::vector<std::string>& argv, const Options& options) {
  Spawned s;
  Launch l = spawn_detached(argv, options, s);
  if (l.started) reap_in_background(s.pid);
  return l;
}

Launch launch_detached_checked(const std::vector<std::string>& argv, std::chrono::milliseconds exit_wait,
                               const Options& options) {
  Spawned s;
  Launch l = spawn_detached(argv, options, s);
  if (!l.started) return l;
  Fd pidfd(open_pidfd(s.pid));
  if (pidfd) {
    pollfd p{pidfd.get(), POLLIN, 0};
    int n = 0;
    do {
      n = ::poll(&p, 1, static_cast<int>(exit_wait.count()));
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      const int status = wait_blocking(s.pid);
      if (status >= 0 && WIFEXITED(status)) l.early_exit = WEXITSTATUS(status);
      // Signals are folded into the same number as shells do: SIGTERM, 15, gives 143.
      if (status >= 0 && WIFSIGNALED(status)) l.early_exit = 128 + WTERMSIG(status);
      return l;
    }
  }
  // Reached when the program outlasts the wait or no pidfd was opened; early_exit stays empty.
  reap_in_background(s.pid);
  return l;
}

}  // namespace tarnvale::platform::process

/*
 * Runs a program as a child process and carries a byte stream over two pipes joined to its
 * standard input and output. Spawning hands both parent ends to the transport, sends write
 * straight to the child, and receives poll the child's output together with an eventfd. Closing
 * only signals that eventfd, which ends a receive blocked in another thread; the descriptors stay
 * open until the destructor, which also reaps the child.
 */
#include "platform/sftpclient/pipe_transport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace tarnvale::platform::sftpclient {
namespace {
constexpr std::size_t RECV_CHUNK = 256 * 1024;
constexpr auto CHILD_EXIT_GRACE = std::chrono::milliseconds(1000);

// With SIGPIPE ignored, writing to a child that has gone fails with EPIPE, which send() returns as
// an error, instead of killing this process.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}
}  // namespace

Result<std::unique_ptr<PipeTransport>> PipeTransport::spawn(const std::vector<std::string>& argv,
                                                            const std::optional<std::filesystem::path>& cwd) {
  ignore_sigpipe();
  if (argv.empty()) return make_error("No program given");
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps the parent's ends out of the child; dup2 clears the flag on descriptors 0
  // and 1. A child holding its own copy of the write end would never see end of input.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return make_error(std::strerror(errno));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return make_error(std::strerror(e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  if (cwd) posix_spawn_file_actions_addchdir_np(&fa, cwd->c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // Takes argv[0] as a path, without a PATH search, and returns the error number rather than
  // setting errno.
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    return make_error(std::strerror(rc));
  }
  std::unique_ptr<PipeTransport> t(new PipeTransport());
  t->pid_ = pid;
  t->to_child_ = in_pipe[1];
  t->from_child_ = out_pipe[0];
  t->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return t;
}

PipeTransport::~PipeTransport() {
  close();
  // The pipes must close before the wait below, since end of input is what tells the child to
  // exit.
  if (to_child_ >= 0) ::close(to_child_);
  if (from_child_ >= 0) ::close(from_child_);
  if (wake_ >= 0) ::close(wake_);
  if (pid_ > 0) {
    // The server ends on end of input; give it a moment, then stop it.
    auto until = std::chrono::steady_clock::now() + CHILD_EXIT_GRACE;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

Result<void> PipeTransport::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(to_child_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(std::strerror(errno));
    }
    // A pipe may accept only part of the data, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

Transport::RecvStatus PipeTransport::recv(std::string& out, std::chrono::steady_clock::time_point deadline,
                                          std::string& reason) {
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    int timeout_ms = 0;
    if (deadline > now) {
      // The cast truncates, so one is added: 2.7 ms left polls for 3 ms, not 2, and never wakes
      // before the deadline.
      timeout_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
    }
    pollfd fds[2] = {{from_child_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int rc = ::poll(fds, 2, timeout_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      reason = std::strerror(errno);
      return RecvStatus::Closed;
    }
    // Checked before the data, so closing wins over unread bytes. Nothing drains the eventfd, so
    // later calls end here too.
    if (fds[1].revents) {
      reason = "Channel closed";
      return RecvStatus::Closed;
    }
    if (rc == 0) return RecvStatus::TimedOut;
    std::size_t old = out.size();
    out.resize(old + RECV_CHUNK);
    ssize_t n = ::read(from_child_, out.data() + old, RECV_CHUNK);
    int err = errno;
    // Trims to what arrived; earlier content of `out` is kept.
    out.resize(old + static_cast<std::size_t>(n > 0 ? n : 0));
    if (n < 0) {
      if (err == EINTR || err == EAGAIN) continue;
      reason = std::strerror(err);
      return RecvStatus::Closed;
    }
    if (n == 0) {
      reason = "The server closed the channel";
      return RecvStatus::Closed;
    }
    return RecvStatus::Data;
  }
}

void PipeTransport::close() {
  if (wake_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake_, &one, sizeof one);
  }
}

}  // namespace tarnvale::platform::sftpclient

#pragma once
// A peer client (`sftp`, `ssh -tt`) kept running on one connection for the whole benchmark: the
// benchmark writes its commands to the peer's stdin and reads its stdout until a marker shows the
// command is done, so the peer is timed on an open connection, as our session is.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bench {

class PeerProcess {
 public:
  PeerProcess() = default;
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() { stop(); }

  // Starts argv[0] from PATH with pipes for stdin and stdout; stderr goes to `err_file`.
  bool start(const std::vector<std::string>& argv, const std::filesystem::path& err_file) {
    err_file_ = err_file;
    int in[2], out[2];
    if (::pipe(in) != 0) return false;
    if (::pipe(out) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return false;
    }
    ::signal(SIGPIPE, SIG_IGN);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      FILE* e = std::fopen(err_file.c_str(), "w");
      if (e) ::dup2(::fileno(e), 2);
      for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::fcntl(out[0], F_SETPIPE_SZ, 1 << 20);  // fewer switches between a fast writer and this reader
    to_ = in[1];
    from_ = out[0];
    return pid_ > 0;
  }

  bool send(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(to_, text.data(), text.size());
      if (n <= 0) return false;
      text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads stdout until `needle` appears in what arrived since the last wait; counts the bytes.
  bool wait_for(std::string_view needle, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string carry;  // the last bytes of the previous read, for a needle split between reads
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      ssize_t n = ::read(from_, buf_.data(), buf_.size());
      if (n <= 0) return false;
      bytes_ += static_cast<uint64_t>(n);
      std::string_view got(buf_.data(), static_cast<size_t>(n));
      if (got.find(needle) != std::string_view::npos) return true;
      if (!carry.empty()) {
        std::string joined = carry + std::string(got.substr(0, std::min(got.size(), needle.size())));
        if (joined.find(needle) != std::string::npos) return true;
      }
      carry.assign(got.substr(got.size() - std::min(got.size(), needle.size())));
    }
  }

  uint64_t bytes_read() const { return bytes_; }
  void reset_count() { bytes_ = 0; }

  // What the peer wrote to stderr so far.
  std::string errors() const {
    std::ifstream in(err_file_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Closes its stdin, waits up to five seconds for it to end, then kills it.
  void stop() {
    if (pid_ <= 0) return;
    if (to_ >= 0) ::close(to_);
    to_ = -1;
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (from_ >= 0) ::close(from_);
    from_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  uint64_t bytes_ = 0;
  std::vector<char> buf_ = std::vector<char>(1 << 20);
  std::filesystem::path err_file_;
};

}  // namespace bench

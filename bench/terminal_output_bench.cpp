// Terminal-output throughput: `cat` of a large file through a live session's PTY into an attached
// byte channel, against OpenSSH's `ssh -tt`, same sshd, same run. The headline compares like with
// like: one `ssh -tt` logged in before the timing, with the cipher our connection negotiated, is
// sent the same command line on stdin as our session, and its output is read and counted here up to
// the same end marker. A second line keeps `ssh -tt host cat file > /dev/null` as typed: its login
// in its time and its own default cipher. Prints the rates, the ratios (target: at least 1.0) and
// the ciphers negotiated.
//
//   terminal_output_bench [size_mib=200] [rounds=2]
//
// TARNVALE_BENCH_CIPHERS sets our cipher preference; the open `ssh` follows it.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process.hpp"
#include "base/app_handle.hpp"
#include "ssh/client.hpp"
#include "ssh/host_key_prompt.hpp"
#include "ssh/session.hpp"
#include "state/app_state.hpp"
#include "support/sshd_fixture.hpp"

#include "bench_common.hpp"
#include "peer_process.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tarnvale::support::Sshd;

using bench::load_average;
using bench::median;
using bench::mib;

namespace {

constexpr const char* END_MARK = "__TARNVALE_BENCH_END__";

// Counts channel bytes and notices the end marker; answers host-key prompts with "accept".
class CountingApp : public bench::QuietApp {
 public:
  using QuietApp::QuietApp;
  bool send_channel(uint64_t, std::span<const uint8_t> bytes) override {
    bytes_ += bytes.size();
    tail_.append(reinterpret_cast<const char*>(bytes.data()), std::min<size_t>(bytes.size(), 256));
    if (bytes.size() > 256) tail_.assign(reinterpret_cast<const char*>(bytes.data() + bytes.size() - 256), 256);
    if (tail_.size() > 512) tail_.erase(0, tail_.size() - 512);
    if (tail_.find(END_MARK) != std::string::npos) {
      std::lock_guard l(m_);
      done_ = true;
      cv_.notify_all();
    }
    return true;
  }
  void reset() {
    std::lock_guard l(m_);
    done_ = false;
    bytes_ = 0;
    tail_.clear();
  }
  bool wait_done(std::chrono::seconds limit) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, limit, [&] { return done_; });
  }
  uint64_t bytes() const { return bytes_; }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<uint64_t> bytes_{0};
  std::string tail_;
};

}  // namespace

int main(int argc, char** argv) {
  const uint64_t size_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  tarnvale::support::TempDir dir("tarnvale-bench");
  Sshd sshd;
  auto key = tarnvale::support::generate_key(dir.path(), "bench_key", "ed25519");
  sshd.authorize(Sshd::TEST_USER, key.pub);
  chmod(key.priv.c_str(), 0600);

  // A file without line breaks, so the PTY passes it through unchanged.
  fs::path file = dir.path() / "payload.bin";
  {
    auto r = tarnvale::platform::process::run(
        {"sh", "-c", "head -c " + std::to_string(size_mib * 1024 * 1024) + " /dev/zero | tr '\\0' 'a' > '" +
                         file.string() + "'; chmod 0644 '" + file.string() + "'"});
    if (!r.success()) {
      std::fprintf(stderr, "could not create the payload file\n");
      return 1;
    }
  }
  const uint64_t file_size = fs::file_size(file);

  // Tarnvale: the same through a live session into an attached byte channel.
  if (const char* c = std::getenv("TARNVALE_BENCH_CIPHERS"); c && *c) {
    auto o = tarnvale::ssh::client_options();
    o.connection.ciphers = c;
    tarnvale::ssh::set_client_options(o);
  }
  CountingApp app(dir.path() / "data");
  fs::create_directories(dir.path() / "data");
  tarnvale::state::AppState state;
  auto session = bench::connect_bench_session(app, {"127.0.0.1", static_cast<uint16_t>(sshd.port())}, key.priv, state);
  if (!session) {
    std::fprintf(stderr, "connect failed: %s\n", session.error().c_str());
    return 1;
  }
  auto& s = *session.value();
  s.attach_stdout_channel(1);
  const std::string our_cipher = s.connection() ? s.connection()->cipher() : std::string();

  // The marker is printed by printf from octal escapes, so the echoed command line never holds it.
  const std::string mark_cmd = "printf '\\137\\137TARNVALE_BENCH_END\\137\\137\\n'\n";
  const std::string cmd = "cat '" + file.string() + "'; " + mark_cmd;
  auto ours_run = [&](const std::string& line) {
    app.reset();
    (void)s.send_stdin(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
    return app.wait_done(std::chrono::seconds(600));
  };
  // Both shells ready before any timing: each has printed the marker once.
  if (!ours_run(mark_cmd)) {
    std::fprintf(stderr, "our shell did not answer\n");
    return 1;
  }
  const std::vector<std::string> ssh_base = {"ssh", "-tt", "-q", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                                             "-o", "UserKnownHostsFile=/dev/null", "-i", key.priv.string(), "-p",
                                             std::to_string(sshd.port())};
  std::vector<std::string> open_argv = ssh_base;
  open_argv.insert(open_argv.end(), {"-c", our_cipher, std::string(Sshd::TEST_USER) + "@127.0.0.1"});
  bench::PeerProcess open_ssh;
  if (!open_ssh.start(open_argv, dir.path() / "ssh_open.err") || !open_ssh.send(mark_cmd) ||
      !open_ssh.wait_for(END_MARK, std::chrono::seconds(60))) {
    std::fprintf(stderr, "ssh -tt did not answer: %s\n", open_ssh.errors().c_str());
    return 1;
  }

  // Rounds interleave the clients (ssh -tt as typed, the open ssh -tt, ours), so a change of load on
  // the shared machine hits every side of a ratio alike.
  std::vector<double> open_rates, typed_rates, our_rates, ratios, typed_ratios;
  uint64_t history_size = 0;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    std::string typed = "ssh -tt -q -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -i '" +
                        key.priv.string() + "' -p " + std::to_string(sshd.port()) + " " + Sshd::TEST_USER +
                        "@127.0.0.1 cat '" + file.string() + "' > /dev/null";
    auto r = tarnvale::platform::process::run({"sh", "-c", typed});
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r.success()) {
      std::fprintf(stderr, "ssh failed: %s\n", r.stderr_data.c_str());
      return 1;
    }
    typed_rates.push_back(mib(file_size) / secs);

    open_ssh.reset_count();
    t0 = Clock::now();
    if (!open_ssh.send(cmd) || !open_ssh.wait_for(END_MARK, std::chrono::seconds(600))) {
      std::fprintf(stderr, "ssh -tt failed: %s\n", open_ssh.errors().c_str());
      return 1;
    }
    secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (open_ssh.bytes_read() < file_size) {
      std::fprintf(stderr, "ssh -tt lost output: %llu of %llu bytes\n",
                   static_cast<unsigned long long>(open_ssh.bytes_read()), static_cast<unsigned long long>(file_size));
      return 1;
    }
    open_rates.push_back(mib(file_size) / secs);

    t0 = Clock::now();
    if (!ours_run(cmd)) {
      std::fprintf(stderr, "timed out waiting for the output\n");
      return 1;
    }
    secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (app.bytes() < file_size) {
      std::fprintf(stderr, "lost output: %llu of %llu bytes\n", static_cast<unsigned long long>(app.bytes()),
                   static_cast<unsigned long long>(file_size));
      return 1;
    }
    our_rates.push_back(mib(file_size) / secs);
    ratios.push_back(our_rates.back() / open_rates.back());
    typed_ratios.push_back(our_rates.back() / typed_rates.back());
    history_size = s.history_copy().size();
    std::printf("  round %d: ssh -tt %.1f ours %.1f MiB/s (%.2fx); ssh -tt as typed %.1f (%.2fx); load %s\n", i + 1,
                open_rates.back(), our_rates.back(), ratios.back(), typed_rates.back(), typed_ratios.back(),
                load_average().c_str());
    std::fflush(stdout);
  }
  open_ssh.send("exit\n");
  open_ssh.stop();
  s.close();
  std::string seen;
  {
    std::string log = sshd.log_text();
    for (size_t pos = 0; (pos = log.find("kex: client->server cipher: ", pos)) != std::string::npos;) {
      size_t end = log.find(' ', pos + 28);
      std::string c = log.substr(pos + 28, end - pos - 28);
      if (seen.find(c) == std::string::npos) seen += (seen.empty() ? "" : ", ") + c;
      pos = end;
    }
  }

  auto range = [](const std::vector<double>& v) {
    char b[64];
    std::snprintf(b, sizeof b, "[%.2f-%.2f]", *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
    return std::string(b);
  };
  std::printf("terminal output, %llu MiB through the PTY (median of %d interleaved rounds, range in brackets)\n",
              static_cast<unsigned long long>(size_mib), rounds);
  std::printf(" both on an open connection, one command line each, %s on both sides:\n", our_cipher.c_str());
  std::printf("  ssh -tt %8.1f MiB/s   tarnvale %8.1f MiB/s   ratio %5.2fx %s (target >= 1.0)\n", median(open_rates),
              median(our_rates), median(ratios), range(ratios).c_str());
  std::printf(" ssh -tt host cat file > /dev/null as typed (its login in its time, its own cipher):\n");
  std::printf("  ssh -tt %8.1f MiB/s   tarnvale %8.1f MiB/s   ratio %5.2fx %s\n", median(typed_rates),
              median(our_rates), median(typed_ratios), range(typed_ratios).c_str());
  std::printf("  history kept: %llu bytes; ciphers negotiated: tarnvale %s; sshd logged %s\n",
              static_cast<unsigned long long>(history_size), our_cipher.c_str(), seen.c_str());
  return 0;
}

// Terminal-output throughput: `cat` of a large file through a live session's PTY into an attached
// byte channel, against OpenSSH's `ssh -tt` doing the same into /dev/null, same sshd, same run.
// Prints both rates and their ratio (target: at least 1.0) and the ciphers negotiated.
//
//   terminal_output_bench [size_mib=200] [rounds=2]
//
// TARNVALE_BENCH_CIPHERS sets our cipher preference (e.g. the one `ssh` picks, for a like-for-like run).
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
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the prompt settle

  // Rounds interleave the clients (ssh -tt cat file > /dev/null, then ours), so a change of load on
  // the shared machine hits both sides of a ratio alike. ssh's time includes its log-in.
  double best_ssh = 0, best_ours = 0;
  std::vector<double> ratios;
  uint64_t history_size = 0;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto r = tarnvale::platform::process::run(
        {"sh", "-c",
         "ssh -tt -q -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -i '" +
             key.priv.string() + "' -p " + std::to_string(sshd.port()) + " " + Sshd::TEST_USER + "@127.0.0.1 cat '" +
             file.string() + "' > /dev/null"});
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r.success()) {
      std::fprintf(stderr, "ssh failed: %s\n", r.stderr_data.c_str());
      return 1;
    }
    const double ssh_rate = mib(file_size) / secs;
    best_ssh = std::max(best_ssh, ssh_rate);

    app.reset();
    // The marker is printed by printf from octal escapes, so the echoed command line never holds it.
    std::string cmd = "cat '" + file.string() + "'; printf '\\137\\137TARNVALE_BENCH_END\\137\\137\\n'\n";
    t0 = Clock::now();
    (void)s.send_stdin(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(cmd.data()), cmd.size()));
    if (!app.wait_done(std::chrono::seconds(600))) {
      std::fprintf(stderr, "timed out waiting for the output\n");
      return 1;
    }
    secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (app.bytes() < file_size) {
      std::fprintf(stderr, "lost output: %llu of %llu bytes\n", static_cast<unsigned long long>(app.bytes()),
                   static_cast<unsigned long long>(file_size));
      return 1;
    }
    const double our_rate = mib(file_size) / secs;
    best_ours = std::max(best_ours, our_rate);
    ratios.push_back(our_rate / ssh_rate);
    history_size = s.history_copy().size();
    std::printf("  round %d: ssh -tt %.1f ours %.1f MiB/s (%.2fx); load %s\n", i + 1, ssh_rate, our_rate,
                ratios.back(), load_average().c_str());
    std::fflush(stdout);
  }
  const std::string our_cipher = s.connection() ? s.connection()->cipher() : std::string();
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

  std::printf("terminal output, %llu MiB through the PTY (best of %d interleaved rounds)\n",
              static_cast<unsigned long long>(size_mib), rounds);
  std::printf("  ssh -tt > /dev/null : %8.1f MiB/s\n", best_ssh);
  std::printf("  tarnvale session    : %8.1f MiB/s  (history kept: %llu bytes)\n", best_ours,
              static_cast<unsigned long long>(history_size));
  std::printf("  ratio               : %8.2fx of the best rates (target >= 1.0); median of the rounds %.2fx [%.2f-%.2f]\n",
              best_ours / best_ssh, median(ratios), *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()));
  std::printf("  ciphers negotiated  : tarnvale %s; sshd logged %s\n", our_cipher.c_str(), seen.c_str());
  return 0;
}

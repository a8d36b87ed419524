// Single-file transfer throughput: the download and upload engines over a live session against
// OpenSSH's `sftp` on the same sshd, same files, same run. Prints both rates and their ratios
// (targets: at least 1.5 each way over loopback), packets and CPU time per MiB of our transfers,
// and the ciphers negotiated.
//
//   transfer_bench [size_mib=1024] [rounds=3]
//
// TARNVALE_BENCH_CIPHERS sets our cipher preference and TARNVALE_BENCH_PEER_CIPHERS is passed to
// `sftp -c`, for like-for-like comparisons of one cipher.
//
// With TARNVALE_BENCH_NETNS set (bench/delay_link.sh up), a second sshd with the same keys and
// logins runs inside that network namespace on 10.77.0.2:2222 and both clients reach it over the
// delayed link instead of loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process.hpp"
#include "base/app_handle.hpp"
#include "platform/sftpclient/channel_transport.hpp"
#include "transfer/download.hpp"
#include "transfer/upload.hpp"
#include "ssh/client.hpp"
#include "ssh/host_key_prompt.hpp"
#include "ssh/sftp_channels.hpp"
#include "state/app_state.hpp"
#include "support/sshd_fixture.hpp"

#include "bench_common.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tarnvale::support::Sshd;
using bench::Endpoint;
using bench::QuietApp;
using bench::start_sshd_in_netns;

using bench::load_average;
using bench::median;
using bench::mib;

namespace {

bool same_size(const fs::path& a, const fs::path& b) {
  std::error_code e1, e2;
  return fs::file_size(a, e1) == fs::file_size(b, e2) && !e1 && !e2;
}

bool run_sftp(const Endpoint& at, const fs::path& key, const fs::path& batch) {
  std::vector<std::string> argv = {"sftp", "-q", "-b", batch.string(), "-o", "BatchMode=yes", "-o",
                                   "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-i", key.string(),
                                   "-P", std::to_string(at.port)};
  if (const char* c = std::getenv("TARNVALE_BENCH_PEER_CIPHERS"); c && *c) {
    argv.push_back("-c");
    argv.push_back(c);
  }
  argv.push_back(std::string(Sshd::TEST_USER) + "@" + at.host);
  auto r = tarnvale::platform::process::run(argv);
  if (!r.success()) std::fprintf(stderr, "sftp failed: %s\n", r.stderr_data.c_str());
  return r.success();
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t size_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  tarnvale::support::TempDir dir("tarnvale-bench");
  ::chmod(dir.path().c_str(), 0777);
  const fs::path srv = dir.path() / "srv";
  const fs::path loc = dir.path() / "local";
  fs::create_directories(srv);
  fs::create_directories(loc);
  ::chmod(srv.c_str(), 0777);
  Sshd sshd;
  auto key = tarnvale::support::generate_key(dir.path(), "bench_key", "ed25519");
  sshd.authorize(Sshd::TEST_USER, key.pub);
  ::chmod(key.priv.c_str(), 0600);

  const fs::path remote_src = srv / "payload.bin";
  {
    auto r = tarnvale::platform::process::run(
        {"sh", "-c", "head -c " + std::to_string(size_mib * 1024 * 1024) + " /dev/urandom > '" + remote_src.string() +
                         "' && chmod 0644 '" + remote_src.string() + "' && cp '" + remote_src.string() + "' '" +
                         (loc / "upload.bin").string() + "'"});
    if (!r.success()) {
      std::fprintf(stderr, "could not create the payload files\n");
      return 1;
    }
  }
  const uint64_t file_size = fs::file_size(remote_src);
  Endpoint at{"127.0.0.1", sshd.port()};
  pid_t ns_sshd = -1;
  const char* ns = std::getenv("TARNVALE_BENCH_NETNS");
  if (ns && *ns) ns_sshd = start_sshd_in_netns(sshd, ns, at);

  const fs::path get_batch = dir.path() / "get.batch", put_batch = dir.path() / "put.batch";
  std::ofstream(get_batch) << "get " << remote_src.string() << " " << (loc / "openssh_dl.bin").string() << "\n";
  std::ofstream(put_batch) << "put " << (loc / "upload.bin").string() << " " << (srv / "openssh_ul.bin").string()
                           << "\n";

  // Tarnvale: the engines over a transfer channel of a live session (key login, like sftp).
  if (const char* c = std::getenv("TARNVALE_BENCH_CIPHERS"); c && *c) {
    auto o = tarnvale::ssh::client_options();
    o.connection.ciphers = c;
    tarnvale::ssh::set_client_options(o);
  }
  QuietApp app(dir.path() / "data");
  fs::create_directories(dir.path() / "data");
  tarnvale::state::AppState state;
  auto session = bench::connect_bench_session(app, at, key.priv, state);
  if (!session) {
    std::fprintf(stderr, "connect failed: %s\n", session.error().c_str());
    return 1;
  }
  state.add_session(session.value());
  auto channel = tarnvale::ssh::get_transfer_sftp(*session.value());
  if (!channel) {
    std::fprintf(stderr, "no SFTP channel: %s\n", channel.error().c_str());
    return 1;
  }
  // The transfer channel's flow, as the connection thread saw it (uploads are what it is about).
  auto print_flow = [&](const char* what) {
    auto* ct = dynamic_cast<const tarnvale::platform::sftpclient::ChannelTransport*>(&channel.value()->transport());
    if (!ct) return;
    auto f = ct->channel().flow_stats();
    std::printf(
        "  %s flow: server window at first write %u, max %u, min while writes waited %u; window stalls %llu; window "
        "re-open to send avg %.0f us max %llu us; most queued in channel %.2f MiB; most SFTP write bytes in flight "
        "%.2f MiB\n",
        what, f.initial_remote_window, f.max_remote_window, f.min_remote_window == UINT32_MAX ? 0 : f.min_remote_window,
        static_cast<unsigned long long>(f.window_stalls),
        f.reopen_count ? static_cast<double>(f.reopen_to_send_us_total) / static_cast<double>(f.reopen_count) : 0.0,
        static_cast<unsigned long long>(f.reopen_to_send_us_max), mib(f.max_pending_write),
        mib(channel.value()->max_write_bytes_in_flight()));
  };

  // Packets each way per MiB of payload, as libssh counted them on our connection, and the CPU time
  // of this process (every thread: connection, SFTP reader, engine) per MiB.
  auto conn = session.value()->connection();
  struct Cost {
    tarnvale::platform::sshconn::TrafficStats t;
    double cpu_s = 0;
  };
  auto cost_now = [&] {
    Cost c;
    c.t = conn->traffic();
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    c.cpu_s = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    return c;
  };
  auto print_cost = [&](const char* what, const Cost& a, const Cost& b) {
    double m = mib(file_size);
    std::printf("    %s: %.0f packets in and %.0f out per MiB, %.2f ms CPU per MiB in this process\n", what,
                static_cast<double>(b.t.in_packets - a.t.in_packets) / m,
                static_cast<double>(b.t.out_packets - a.t.out_packets) / m, (b.cpu_s - a.cpu_s) * 1000 / m);
  };

  // CPU time of finished child processes (sftp and its ssh) so far.
  auto children_cpu = [] {
    rusage ru{};
    ::getrusage(RUSAGE_CHILDREN, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  };
  double peer_down_cpu = 0, peer_up_cpu = 0;

  // Rounds interleave the clients (sftp get, our download, sftp put, our upload), so a change of
  // load on the shared machine or the link hits both sides of a ratio alike.
  std::vector<double> ssh_down, ssh_up, our_down, our_up;
  for (int i = 0; i < rounds; ++i) {
    fs::remove(loc / "openssh_dl.bin");
    double pc = children_cpu();
    auto t0 = Clock::now();
    if (!run_sftp(at, key.priv, get_batch)) return 1;
    peer_down_cpu = children_cpu() - pc;
    ssh_down.push_back(mib(file_size) / std::chrono::duration<double>(Clock::now() - t0).count());

    fs::remove(loc / "ours_dl.bin");
    tarnvale::transfer::DownloadRequest d{remote_src.string(), (loc / "ours_dl.bin").string(), "bench-dl-" + std::to_string(i),
                                      std::nullopt, std::nullopt};
    auto c0 = cost_now();
    t0 = Clock::now();
    auto r = tarnvale::transfer::download_file(app, [&] { return state.is_transfer_cancelled(d.transfer_id); }, *channel.value(), d);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    auto c1 = cost_now();
    if (!r || !same_size(remote_src, loc / "ours_dl.bin")) {
      std::fprintf(stderr, "download failed: %s\n", r ? "size differs" : r.error().c_str());
      return 1;
    }
    our_down.push_back(mib(file_size) / secs);

    pc = children_cpu();
    t0 = Clock::now();
    if (!run_sftp(at, key.priv, put_batch)) return 1;
    peer_up_cpu = children_cpu() - pc;
    ssh_up.push_back(mib(file_size) / std::chrono::duration<double>(Clock::now() - t0).count());

    tarnvale::transfer::UploadRequest u{(loc / "upload.bin").string(), (srv / "ours_ul.bin").string(),
                                    "bench-ul-" + std::to_string(i), std::nullopt, std::nullopt};
    auto c2 = cost_now();
    t0 = Clock::now();
    auto w = tarnvale::transfer::upload_file(app, [&] { return state.is_transfer_cancelled(u.transfer_id); }, *channel.value(), u);
    secs = std::chrono::duration<double>(Clock::now() - t0).count();
    auto c3 = cost_now();
    if (!w || !same_size(loc / "upload.bin", srv / "ours_ul.bin")) {
      std::fprintf(stderr, "upload failed: %s\n", w ? "size differs" : w.error().c_str());
      return 1;
    }
    our_up.push_back(mib(file_size) / secs);
    std::printf("  round %d: download sftp %.1f ours %.1f (%.2fx), upload sftp %.1f ours %.1f (%.2fx) MiB/s; load %s\n",
                i + 1, ssh_down.back(), our_down.back(), our_down.back() / ssh_down.back(), ssh_up.back(),
                our_up.back(), our_up.back() / ssh_up.back(), load_average().c_str());
    print_cost("download", c0, c1);
    print_cost("upload", c2, c3);
    std::printf("    sftp and ssh: %.2f ms CPU per MiB for get, %.2f for put\n", peer_down_cpu * 1000 / mib(file_size),
                peer_up_cpu * 1000 / mib(file_size));
    std::fflush(stdout);
  }
  print_flow("upload");
  const std::string our_cipher = conn->cipher();
  session.value()->close();
  if (ns_sshd > 0) {
    ::kill(-ns_sshd, SIGTERM);
    ::waitpid(ns_sshd, nullptr, 0);
  }

  // The ciphers: ours as libssh negotiated it, and every one sshd logged (ours and sftp's).
  {
    std::string log = sshd.log_text();
    if (ns_sshd > 0) {
      std::ifstream nl(sshd.dir() / "sshd_ns.log");
      log = std::string(std::istreambuf_iterator<char>(nl), {});
    }
    std::string seen;
    for (size_t pos = 0; (pos = log.find("kex: client->server cipher: ", pos)) != std::string::npos;) {
      size_t end = log.find(' ', pos + 28);
      std::string c = log.substr(pos + 28, end - pos - 28);
      if (seen.find(c) == std::string::npos) seen += (seen.empty() ? "" : ", ") + c;
      pos = end;
    }
    std::printf("ciphers negotiated: tarnvale %s; sshd logged %s\n", our_cipher.c_str(), seen.c_str());
  }
  std::vector<double> down_ratio, up_ratio;
  for (size_t i = 0; i < our_down.size(); ++i) {
    down_ratio.push_back(our_down[i] / ssh_down[i]);
    up_ratio.push_back(our_up[i] / ssh_up[i]);
  }
  std::printf("single-file transfer, %llu MiB over %s (median of %d interleaved rounds, ratio range in brackets)\n",
              static_cast<unsigned long long>(size_mib), ns_sshd > 0 ? "the delayed link" : "loopback", rounds);
  std::printf("  download: sftp get %8.1f MiB/s   tarnvale %8.1f MiB/s   ratio %5.2fx [%.2f-%.2f]\n", median(ssh_down),
              median(our_down), median(down_ratio), *std::min_element(down_ratio.begin(), down_ratio.end()),
              *std::max_element(down_ratio.begin(), down_ratio.end()));
  std::printf("  upload:   sftp put %8.1f MiB/s   tarnvale %8.1f MiB/s   ratio %5.2fx [%.2f-%.2f]\n", median(ssh_up),
              median(our_up), median(up_ratio), *std::min_element(up_ratio.begin(), up_ratio.end()),
              *std::max_element(up_ratio.begin(), up_ratio.end()));
  return 0;
}

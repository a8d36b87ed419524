// Single-file transfer throughput: the download and upload engines over a live session against
// OpenSSH's `sftp` on the same sshd, same files, same run. The headline compares like with like:
// `sftp` on a connection it opened before the timing (one process for the run, its commands on
// stdin) with the cipher our connection negotiated. A second line keeps `sftp` as typed: a new
// process per transfer, its login in its time, its own default cipher. Also prints packets and CPU
// time per MiB of our transfers, and the ciphers negotiated.
//
//   transfer_bench [size_mib=1024] [rounds=3]
//
// TARNVALE_BENCH_CIPHERS sets our cipher preference (the open `sftp` follows it);
// TARNVALE_BENCH_PEER_CIPHERS is passed to every `sftp -c` instead.
//
// With TARNVALE_BENCH_NETNS set (bench/delay_link.sh up), a second sshd with the same keys and
// logins runs inside that network namespace on 10.77.0.2:2222 and both clients reach it over the
// delayed link instead of loopback.
//
// TARNVALE_BENCH_FRESH=1 (with TARNVALE_BENCH_NETNS): the link rows instead. Each round measures
// raw TCP (the file sent by sendfile from inside the namespace to a plain socket here), `sftp get`
// with its login, a login-only `sftp` run, and our download on a new connection made for the round
// (its connect and SFTP start timed apart from the download). The headline ratio counts both logins;
// the second takes both off (the login-only run from sftp's time, connect and start from ours).
// TARNVALE_BENCH_SNDBUF_MIB raises the namespace's largest TCP send buffer (net.ipv4.tcp_wmem) for
// the run, for sshd and the raw sender alike; TARNVALE_BENCH_SS=1 prints `ss -ti` of both ends of our socket in the middle of each download;
// TARNVALE_BENCH_EXEC_CAT=1 then also times the file as `cat` output on a session channel of our connection.
// TARNVALE_BENCH_WINDOW_MIB, TARNVALE_BENCH_REGROW_MIB and TARNVALE_BENCH_READS override our channel's
// receive window, its top-up step and the SFTP reads in flight, TARNVALE_BENCH_PAUSE_MIB the bytes a
// channel queues before it stops topping the window up (to compare settings in one build).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "peer_process.hpp"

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

// The peer's cipher: TARNVALE_BENCH_PEER_CIPHERS when set, else `fallback` (empty: sftp's own default).
std::string peer_cipher(const std::string& fallback) {
  const char* c = std::getenv("TARNVALE_BENCH_PEER_CIPHERS");
  return c && *c ? std::string(c) : fallback;
}

std::vector<std::string> sftp_argv(const Endpoint& at, const fs::path& key, const std::string& batch,
                                   const std::string& cipher) {
  std::vector<std::string> argv = {"sftp", "-q", "-b", batch, "-o", "BatchMode=yes", "-o",
                                   "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-i", key.string(),
                                   "-P", std::to_string(at.port)};
  if (!cipher.empty()) {
    argv.push_back("-c");
    argv.push_back(cipher);
  }
  argv.push_back(std::string(Sshd::TEST_USER) + "@" + at.host);
  return argv;
}

// One `sftp` process for the batch: its time includes its start and its login.
bool run_sftp(const Endpoint& at, const fs::path& key, const fs::path& batch) {
  auto r = tarnvale::platform::process::run(sftp_argv(at, key, batch.string(), peer_cipher("")));
  if (!r.success()) std::fprintf(stderr, "sftp failed: %s\n", r.stderr_data.c_str());
  return r.success();
}

// `sftp` on an open connection: one process for the whole run, reading its commands from stdin.
// A command is done when the `lpwd` sent after it has answered (sftp runs them in order).
class OpenSftp {
 public:
  bool start(const Endpoint& at, const fs::path& key, const std::string& cipher, const fs::path& err_file) {
    return p_.start(sftp_argv(at, key, "-", cipher), err_file) && run("lpwd");
  }
  bool run(const std::string& command) {
    if (p_.send(command + "\nlpwd\n") && p_.wait_for("Local working directory", std::chrono::seconds(600))) return true;
    std::fprintf(stderr, "sftp failed on '%s': %s\n", command.c_str(), p_.errors().c_str());
    return false;
  }
  void stop() { p_.stop(); }

 private:
  bench::PeerProcess p_;
};

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// `--raw-send PORT FILE`: run inside the namespace; sends FILE to every connection on PORT.
int raw_send(uint16_t port, const char* file) {
  ::signal(SIGPIPE, SIG_IGN);
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 4) != 0) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    int c = ::accept(ls, nullptr, nullptr);
    if (c < 0) continue;
    int f = ::open(file, O_RDONLY);
    off_t off = 0;
    struct stat st {};
    ::fstat(f, &st);
    while (off < st.st_size && ::sendfile(c, f, &off, static_cast<size_t>(st.st_size - off)) > 0) {
    }
    ::close(f);
    ::close(c);
  }
}

// Receives everything the raw sender sends; the rate from connect to end of stream.
double raw_receive(const std::string& host, uint16_t port, uint64_t expect) {
  auto t0 = Clock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return 0;
  }
  std::vector<char> buf(1 << 20);
  uint64_t got = 0;
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) got += static_cast<uint64_t>(n);
  ::close(fd);
  double secs = seconds_since(t0);
  return got == expect ? mib(got) / secs : 0;
}

std::string command_output(const std::string& cmd) {
  auto r = tarnvale::platform::process::run({"sh", "-c", cmd});
  return r.stdout_data;
}

// The link rows: every round on new connections (see the header).
int link_rows(const std::string& ns, const Endpoint& at, const fs::path& key, const fs::path& remote_src,
              const fs::path& loc, const fs::path& dir, int rounds) {
  const uint64_t file_size = fs::file_size(remote_src);
  const uint16_t raw_port = 5201;
  int out_pipe[2];
  if (::pipe(out_pipe) != 0) return 1;
  pid_t sender = ::fork();
  if (sender == 0) {
    ::setpgid(0, 0);
    ::dup2(out_pipe[1], 1);
    std::string self = fs::read_symlink("/proc/self/exe").string(), port = std::to_string(raw_port);
    ::execl("/usr/sbin/ip", "ip", "netns", "exec", ns.c_str(), self.c_str(), "--raw-send", port.c_str(),
            remote_src.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  char ready[16] = {};
  if (::read(out_pipe[0], ready, sizeof ready - 1) <= 0) return 1;
  ::close(out_pipe[0]);

  const fs::path get_batch = dir / "get.batch", login_batch = dir / "login.batch";
  std::ofstream(get_batch) << "get " << remote_src.string() << " " << (loc / "openssh_dl.bin").string() << "\n";
  std::ofstream(login_batch) << "pwd\n";
  const bool show_ss = std::getenv("TARNVALE_BENCH_SS") != nullptr;

  std::vector<double> raw, peer, peer_net, ours, ours_login, r_raw, r_peer, r_peer_net;
  for (int i = 0; i < rounds; ++i) {
    raw.push_back(raw_receive(at.host, raw_port, file_size));

    fs::remove(loc / "openssh_dl.bin");
    auto t0 = Clock::now();
    if (!run_sftp(at, key, get_batch)) return 1;
    double peer_s = seconds_since(t0);
    t0 = Clock::now();
    if (!run_sftp(at, key, login_batch)) return 1;
    double login_s = seconds_since(t0);
    peer.push_back(mib(file_size) / peer_s);
    peer_net.push_back(mib(file_size) / std::max(1e-3, peer_s - login_s));

    // Ours: a new session for the round.
    QuietApp app(dir / "data");
    tarnvale::state::AppState state;
    t0 = Clock::now();
    tarnvale::ssh::SshConnectConfig cfg;
    cfg.host = at.host;
    cfg.port = at.port;
    cfg.username = Sshd::TEST_USER;
    cfg.auth.method = tarnvale::ssh::KeyFileAuth{key.string(), std::nullopt};
    auto session = tarnvale::ssh::spawn_ssh_session(app, cfg, "bench-link-" + std::to_string(i), &state);
    if (!session) {
      std::fprintf(stderr, "connect failed: %s\n", session.error().c_str());
      return 1;
    }
    state.add_session(session.value());
    double connect_s = seconds_since(t0);
    t0 = Clock::now();
    auto channel = tarnvale::ssh::get_transfer_sftp(*session.value());
    if (!channel) {
      std::fprintf(stderr, "no SFTP channel: %s\n", channel.error().c_str());
      return 1;
    }
    double sftp_s = seconds_since(t0);
    fs::remove(loc / "ours_dl.bin");
    tarnvale::transfer::DownloadRequest d{remote_src.string(), (loc / "ours_dl.bin").string(),
                                          "bench-link-" + std::to_string(i), std::nullopt, std::nullopt};
    std::atomic<bool> done{false};
    std::string ss_here, ss_there;
    std::thread probe([&] {
      if (!show_ss) return;
      // Half-way through at the raw rate, or once the download is well under way.
      for (int k = 0; k < 40 && !done; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (done) return;
      ss_here = command_output("ss -tinm dst " + at.host + ":" + std::to_string(at.port));
      ss_there = command_output("ip netns exec " + ns + " ss -tinm src " + at.host + ":" + std::to_string(at.port));
    });
    t0 = Clock::now();
    auto r = tarnvale::transfer::download_file(app, [&] { return state.is_transfer_cancelled(d.transfer_id); }, *channel.value(), d);
    double secs = seconds_since(t0);
    done = true;
    probe.join();
    if (!r || fs::file_size(loc / "ours_dl.bin") != file_size) {
      std::fprintf(stderr, "download failed: %s\n", r ? "size differs" : r.error().c_str());
      return 1;
    }
    ours.push_back(mib(file_size) / secs);
    ours_login.push_back(mib(file_size) / (connect_s + sftp_s + secs));
    if (std::getenv("TARNVALE_BENCH_EXEC_CAT")) {
      // The same bytes as a command's output on our connection: sshd's channel path without sftp-server.
      auto conn = session.value()->connection();
      auto ch = conn ? conn->open_session_channel() : decltype(conn->open_session_channel())(tarnvale::base::Error("no connection"));
      if (ch && (*ch)->request_exec("cat '" + remote_src.string() + "'").ok()) {
        auto c0 = Clock::now();
        uint64_t got = 0;
        tarnvale::platform::sshconn::ChannelMessage m;
        while ((*ch)->recv(m, Clock::now() + std::chrono::seconds(30)) ==
               tarnvale::platform::sshconn::Channel::RecvStatus::Message) {
          if (m.kind == tarnvale::platform::sshconn::ChannelMessage::Kind::Data) got += m.data.size();
        }
        std::printf("    exec cat on our connection: %.1f MiB/s (%llu bytes)\n", mib(got) / seconds_since(c0),
                    static_cast<unsigned long long>(got));
      }
    }
    session.value()->close();
    r_raw.push_back(ours.back() / raw.back());
    r_peer.push_back(ours_login.back() / peer.back());
    r_peer_net.push_back(ours.back() / peer_net.back());
    std::printf(
        "  round %d: raw TCP %.1f, sftp get %.1f (%.1f without its %.2f s login), ours %.1f MiB/s (connect %.2f s, "
        "SFTP start %.2f s; %.1f with them): %.2f of raw TCP, %.2fx sftp with both logins (%.2fx without them); load %s\n",
        i + 1, raw.back(), peer.back(), peer_net.back(), login_s, ours.back(), connect_s, sftp_s, ours_login.back(),
        r_raw.back(), r_peer.back(), r_peer_net.back(), load_average().c_str());
    if (show_ss) std::printf("    ss here:\n%s    ss in the namespace:\n%s", ss_here.c_str(), ss_there.c_str());
    std::fflush(stdout);
  }
  ::kill(-sender, SIGTERM);
  ::waitpid(sender, nullptr, 0);
  auto range = [](const std::vector<double>& v) {
    char b[64];
    std::snprintf(b, sizeof b, "[%.2f-%.2f]", *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
    return std::string(b);
  };
  std::printf("fresh-connection download, %.0f MiB over the delayed link, %d rounds (median, range of the rounds)\n",
              mib(file_size), rounds);
  std::printf("  raw TCP %.1f MiB/s, sftp get %.1f MiB/s (%.1f without its login), tarnvale %.1f MiB/s (%.1f with its "
              "connect and SFTP start)\n",
              median(raw), median(peer), median(peer_net), median(ours), median(ours_login));
  std::printf("  tarnvale / sftp, both timed with their login: %.2fx %s\n", median(r_peer), range(r_peer).c_str());
  std::printf("  tarnvale / sftp, both without it: %.2fx %s; tarnvale's download / raw TCP %.2f %s\n", median(r_peer_net),
              range(r_peer_net).c_str(), median(r_raw), range(r_raw).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--raw-send") {
    return raw_send(static_cast<uint16_t>(std::atoi(argv[2])), argv[3]);
  }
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
  {
    auto o = tarnvale::ssh::client_options();
    if (const char* c = std::getenv("TARNVALE_BENCH_CIPHERS"); c && *c) o.connection.ciphers = c;
    if (const char* w = std::getenv("TARNVALE_BENCH_WINDOW_MIB"); w && *w) {
      o.connection.read_chunk = static_cast<uint32_t>(std::strtoul(w, nullptr, 10) << 20);
    }
    if (const char* g = std::getenv("TARNVALE_BENCH_REGROW_MIB"); g && *g) {
      o.connection.window_regrow = static_cast<uint32_t>(std::strtoul(g, nullptr, 10) << 20);
    }
    if (const char* q = std::getenv("TARNVALE_BENCH_PAUSE_MIB"); q && *q) {
      o.connection.channel_buffered_bytes = static_cast<size_t>(std::strtoul(q, nullptr, 10)) << 20;
    }
    tarnvale::ssh::set_client_options(o);
    auto so = tarnvale::ssh::sftp_channel_options();
    if (const char* r = std::getenv("TARNVALE_BENCH_READS"); r && *r) {
      so.client.max_reads_in_flight = static_cast<uint32_t>(std::strtoul(r, nullptr, 10));
    }
    tarnvale::ssh::set_sftp_channel_options(so);
    std::printf("our settings: receive window %.1f MiB, topped up every %.1f MiB, paused at %.1f MiB queued, %u SFTP "
                "reads in flight\n",
                mib(o.connection.read_chunk), mib(o.connection.window_regrow), mib(o.connection.channel_buffered_bytes),
                so.client.max_reads_in_flight);
  }
  if (const char* fresh = std::getenv("TARNVALE_BENCH_FRESH"); fresh && *fresh && ns_sshd > 0) {
    std::string restore;
    if (const char* sb = std::getenv("TARNVALE_BENCH_SNDBUF_MIB"); sb && *sb) {
      const std::string sys = "ip netns exec " + std::string(ns) + " sysctl -qn net.ipv4.tcp_wmem";
      restore = command_output(sys);
      restore.erase(std::remove(restore.begin(), restore.end(), '\n'), restore.end());
      command_output("ip netns exec " + std::string(ns) + " sysctl -qw net.ipv4.tcp_wmem='4096 16384 " +
                     std::to_string(std::strtoull(sb, nullptr, 10) * 1024 * 1024) + "'");
      std::printf("namespace tcp_wmem: %s (was %s)\n", command_output(sys).c_str(), restore.c_str());
    }
    int rc = link_rows(ns, at, key.priv, remote_src, loc, dir.path(), rounds);
    if (!restore.empty()) command_output("ip netns exec " + std::string(ns) + " sysctl -qw net.ipv4.tcp_wmem='" + restore + "'");
    ::kill(-ns_sshd, SIGTERM);
    ::waitpid(ns_sshd, nullptr, 0);
    return rc;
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

  // CPU time of finished child processes (the per-round sftp and its ssh) so far.
  auto children_cpu = [] {
    rusage ru{};
    ::getrusage(RUSAGE_CHILDREN, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  };
  double peer_down_cpu = 0, peer_up_cpu = 0;

  // The peer connected as we are: one `sftp` for the run, with our negotiated cipher unless told.
  const std::string open_cipher = peer_cipher(conn->cipher());
  OpenSftp open_sftp;
  if (!open_sftp.start(at, key.priv, open_cipher, dir.path() / "sftp_open.err")) return 1;
  const std::string open_get = "get " + remote_src.string() + " " + (loc / "openssh_dl.bin").string();
  const std::string open_put = "put " + (loc / "upload.bin").string() + " " + (srv / "openssh_ul.bin").string();
  auto timed_open = [&](const std::string& command) {
    auto t0 = Clock::now();
    if (!open_sftp.run(command)) return 0.0;
    return mib(file_size) / seconds_since(t0);
  };

  // Rounds interleave the clients (a new sftp for a get, sftp get on its open connection, our
  // download, then the same for put and our upload), so a change of load on the shared machine or
  // the link hits every side of a ratio alike.
  std::vector<double> ssh_down, ssh_up, open_down, open_up, our_down, our_up;
  for (int i = 0; i < rounds; ++i) {
    fs::remove(loc / "openssh_dl.bin");
    double pc = children_cpu();
    auto t0 = Clock::now();
    if (!run_sftp(at, key.priv, get_batch)) return 1;
    peer_down_cpu = children_cpu() - pc;
    ssh_down.push_back(mib(file_size) / seconds_since(t0));
    fs::remove(loc / "openssh_dl.bin");
    open_down.push_back(timed_open(open_get));
    if (open_down.back() == 0 || !same_size(remote_src, loc / "openssh_dl.bin")) return 1;

    fs::remove(loc / "ours_dl.bin");
    tarnvale::transfer::DownloadRequest d{remote_src.string(), (loc / "ours_dl.bin").string(), "bench-dl-" + std::to_string(i),
                                      std::nullopt, std::nullopt};
    auto c0 = cost_now();
    t0 = Clock::now();
    auto r = tarnvale::transfer::download_file(app, [&] { return state.is_transfer_cancelled(d.transfer_id); }, *channel.value(), d);
    double secs = seconds_since(t0);
    auto c1 = cost_now();
    if (!r || !same_size(remote_src, loc / "ours_dl.bin")) {
      std::fprintf(stderr, "download failed: %s\n", r ? "size differs" : r.error().c_str());
      return 1;
    }
    our_down.push_back(mib(file_size) / secs);

    fs::remove(srv / "openssh_ul.bin");
    pc = children_cpu();
    t0 = Clock::now();
    if (!run_sftp(at, key.priv, put_batch)) return 1;
    peer_up_cpu = children_cpu() - pc;
    ssh_up.push_back(mib(file_size) / seconds_since(t0));
    fs::remove(srv / "openssh_ul.bin");
    open_up.push_back(timed_open(open_put));
    if (open_up.back() == 0 || !same_size(loc / "upload.bin", srv / "openssh_ul.bin")) return 1;

    fs::remove(srv / "ours_ul.bin");
    tarnvale::transfer::UploadRequest u{(loc / "upload.bin").string(), (srv / "ours_ul.bin").string(),
                                    "bench-ul-" + std::to_string(i), std::nullopt, std::nullopt};
    auto c2 = cost_now();
    t0 = Clock::now();
    auto w = tarnvale::transfer::upload_file(app, [&] { return state.is_transfer_cancelled(u.transfer_id); }, *channel.value(), u);
    secs = seconds_since(t0);
    auto c3 = cost_now();
    if (!w || !same_size(loc / "upload.bin", srv / "ours_ul.bin")) {
      std::fprintf(stderr, "upload failed: %s\n", w ? "size differs" : w.error().c_str());
      return 1;
    }
    our_up.push_back(mib(file_size) / secs);
    std::printf(
        "  round %d: download sftp %.1f ours %.1f (%.2fx; sftp with its login %.1f, %.2fx), upload sftp %.1f ours %.1f "
        "(%.2fx; with its login %.1f, %.2fx) MiB/s; load %s\n",
        i + 1, open_down.back(), our_down.back(), our_down.back() / open_down.back(), ssh_down.back(),
        our_down.back() / ssh_down.back(), open_up.back(), our_up.back(), our_up.back() / open_up.back(), ssh_up.back(),
        our_up.back() / ssh_up.back(), load_average().c_str());
    print_cost("download", c0, c1);
    print_cost("upload", c2, c3);
    std::printf("    sftp with its login, and its ssh: %.2f ms CPU per MiB for get, %.2f for put\n",
                peer_down_cpu * 1000 / mib(file_size), peer_up_cpu * 1000 / mib(file_size));
    std::fflush(stdout);
  }
  open_sftp.stop();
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
  auto ratios = [](const std::vector<double>& ours, const std::vector<double>& peer) {
    std::vector<double> r;
    for (size_t i = 0; i < ours.size(); ++i) r.push_back(ours[i] / peer[i]);
    return r;
  };
  auto row = [](const char* what, const std::vector<double>& peer, const std::vector<double>& ours,
                const std::vector<double>& r) {
    std::printf("  %s %8.1f MiB/s   tarnvale %8.1f MiB/s   ratio %5.2fx [%.2f-%.2f]\n", what, median(peer), median(ours),
                median(r), *std::min_element(r.begin(), r.end()), *std::max_element(r.begin(), r.end()));
  };
  std::printf("single-file transfer, %llu MiB over %s (median of %d interleaved rounds, ratio range in brackets)\n",
              static_cast<unsigned long long>(size_mib), ns_sshd > 0 ? "the delayed link" : "loopback", rounds);
  std::printf(" both on an open connection, sftp with %s, tarnvale with %s:\n", open_cipher.c_str(), our_cipher.c_str());
  row("download: sftp get", open_down, our_down, ratios(our_down, open_down));
  row("upload:   sftp put", open_up, our_up, ratios(our_up, open_up));
  std::printf(" a new sftp per transfer (its login in its time, cipher %s), tarnvale on its open connection:\n",
              peer_cipher("its default").c_str());
  row("download: sftp get", ssh_down, our_down, ratios(our_down, ssh_down));
  row("upload:   sftp put", ssh_up, our_up, ratios(our_up, ssh_up));
  return 0;
}

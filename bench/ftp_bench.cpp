// FTP transfers against lftp on the same vsftpd, same files, same run: one large file (download and
// upload) and a tree of small files (download and upload), over explicit TLS by default.
//
//   ftp_bench [file_mib=1024] [files=2000] [rounds=3]
//
// Ours runs through the command handlers as the dispatcher calls them (in-process): `ftp_connect`,
// then at once `sftp_download` / `sftp_upload` for the one file; for the tree `sftp_crawl_remote_paths`,
// `sftp_batch_create_local_dirs` and N `sftp_download`s at a time (the queue's way), and for the
// upload `sftp_crawl_local_paths`, `sftp_batch_create_remote_dirs` and N `sftp_upload`s at a time.
// lftp runs `get`, `put`, `mirror --no-perms --parallel=N` and `mirror -R --no-perms --parallel=N`
// with `ftp:use-mdtm off` (otherwise mirror sends an MDTM per downloaded file and permission
// commands, which ours does not: per file both then send PASV and RETR or STOR). Each timing starts
// from no connection on both sides: our `ftp_connect` is inside our time as lftp's login is inside
// its, and nothing of either side runs outside its time.
// Every result is checked by sha256 against its source after each step.
//
// Environment:
//   TARNVALE_BENCH_NETNS     a namespace made by bench/delay_link.sh: a second vsftpd with the same
//                            configuration and login listens inside it and both clients use it
//   TARNVALE_BENCH_ADDR      the namespace's address (default 10.77.0.2)
//   TARNVALE_BENCH_FTP_TLS   0: plain FTP on both sides (default 1: TLS on control and data)
//   TARNVALE_BENCH_PARALLEL  transfers at a time for the tree, a comma list (default "3,10": the
//                            queue's default and its maximum); lftp gets the same N
//   TARNVALE_BENCH_LFTP_PARALLEL  lftp's `mirror --parallel` when it should differ from ours (1: as typed)
//   TARNVALE_BENCH_PARTS     "file", "tree" or "file,tree" (default)
//
// Ratios are lftp's time over ours (above 1.0 we are faster). For the one file each round also
// times lftp logging in alone and prints the ratio with the logins taken off: lftp's time less that
// login over ours less our `ftp_connect` (ours from a connected session). The FTP commands each client sent per
// step, counted from the server's protocol log, show round trips per file, logins (connections),
// TYPE and PASV (data connections).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/commands.hpp"
#include "local/checksum.hpp"
#include "platform/process/process.hpp"
#include "state/app_state.hpp"
#include "support/ftp_fixture.hpp"
#include "support/sshd_fixture.hpp"

#include "bench_common.hpp"

namespace fs = std::filesystem;
namespace proc = tarnvale::platform::process;
using Clock = std::chrono::steady_clock;
using tarnvale::test::FtpFixture;
using tarnvale::test::FtpServerKind;

using bench::load_average;
using bench::median;
using bench::mib;

namespace {

constexpr uint16_t NETNS_PORT = 2121;
constexpr int TREE_FOLDERS = 20;
constexpr double TREE_MIN_SIZE = 4096.0, TREE_MAX_SIZE = 65536.0;
constexpr auto LFTP_LIMIT = std::chrono::minutes(30);

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

std::vector<std::string> split_commas(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// A failed step: the run stops, and the servers and temporary folders go as the stack unwinds.
struct BenchFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A process group stopped on the way out.
struct GroupGuard {
  pid_t pid = -1;
  ~GroupGuard() {
    if (pid > 0) {
      ::kill(-pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

void run_or_die(const std::vector<std::string>& argv) {
  auto r = proc::run(argv);
  if (!r.success()) {
    throw BenchFailure(argv[0] + " failed: " + r.start_error + r.stderr_data);
  }
}

// ---- payloads and their digests ---------------------------------------------------------------

void write_random_file(const fs::path& p, uint64_t size, std::mt19937_64& rng) {
  std::ofstream out(p, std::ios::binary);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  for (uint64_t left = size; left > 0;) {
    for (auto& w : block) w = rng();
    const uint64_t n = std::min<uint64_t>(left, block.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// TREE_FOLDERS folders of small files, sizes spread evenly on a log scale, every file's bytes its own.
void write_tree(const fs::path& root, int files) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> log_size(std::log(TREE_MIN_SIZE), std::log(TREE_MAX_SIZE));
  for (int i = 0; i < files; ++i) {
    const fs::path d = root / ("d" + std::to_string(i % TREE_FOLDERS));
    fs::create_directories(d);
    write_random_file(d / ("f" + std::to_string(i) + ".bin"), static_cast<uint64_t>(std::exp(log_size(rng))), rng);
  }
}

std::string sha256(const fs::path& p) {
  auto r = tarnvale::local::calculate_local_checksum(p.string(), "sha256");
  return r ? r.value() : "error: " + r.error();
}

// Relative path -> sha256 of every regular file under root, hashed on a few threads.
std::map<std::string, std::string> tree_digests(const fs::path& root) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(it->path());
  }
  std::vector<std::string> sums(files.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < 4; ++t) {
    pool.emplace_back([&] {
      for (size_t i = next++; i < files.size(); i = next++) sums[i] = sha256(files[i]);
    });
  }
  for (auto& t : pool) t.join();
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < files.size(); ++i) out[fs::relative(files[i], root).string()] = sums[i];
  return out;
}

bool same_tree(const std::map<std::string, std::string>& want, const fs::path& got, const std::string& what) {
  auto have = tree_digests(got);
  if (have == want) return true;
  size_t missing = 0, differing = 0;
  for (const auto& [k, v] : want) {
    auto it = have.find(k);
    if (it == have.end()) ++missing;
    else if (it->second != v) ++differing;
  }
  std::fprintf(stderr, "%s: %zu of %zu files missing, %zu differ, %zu extra\n", what.c_str(), missing, want.size(),
               differing, have.size() + missing - want.size());
  return false;
}

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// ---- the server -------------------------------------------------------------------------------

// A CA and a server certificate for `ip`, for the vsftpd in the namespace (the fixture's name
// 127.0.0.1 only).
void make_certificates(const fs::path& dir, const std::string& ip) {
  const std::string ca = (dir / "ca.pem").string(), ca_key = (dir / "ca.key").string();
  run_or_die({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", ca_key, "-out", ca, "-days", "3", "-subj", "/CN=Tarnvale Bench CA", "-addext",
              "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  run_or_die({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", (dir / "server.key").string(), "-out", (dir / "server.pem").string(), "-days", "3", "-subj",
              "/CN=" + ip, "-addext", "subjectAltName=IP:" + ip, "-addext", "basicConstraints=critical,CA:FALSE",
              "-addext", "extendedKeyUsage=serverAuth", "-CA", ca, "-CAkey", ca_key});
  ::chmod((dir / "server.key").c_str(), 0644);
}

// The fixture's vsftpd configuration, listening on `ip` inside the namespace with passive replies
// naming that address; returns the process group.
pid_t start_vsftpd_in_netns(const FtpFixture& ftp, const std::string& ns, const std::string& ip,
                            const fs::path& work, const fs::path& log) {
  const fs::path fixture_dir = ftp.root().parent_path();
  std::ifstream in(fixture_dir / "vsftpd.conf");
  std::string line, cfg;
  auto starts = [&](const char* key) { return line.rfind(key, 0) == 0; };
  while (std::getline(in, line)) {
    if (starts("listen_address=")) line = "listen_address=" + ip;
    else if (starts("listen_port=")) line = "listen_port=" + std::to_string(NETNS_PORT);
    else if (starts("pasv_address=")) line = "pasv_address=" + ip;
    else if (starts("vsftpd_log_file=")) line = "vsftpd_log_file=" + log.string();
    else if (starts("rsa_cert_file=")) line = "rsa_cert_file=" + (work / "server.pem").string();
    else if (starts("rsa_private_key_file=")) line = "rsa_private_key_file=" + (work / "server.key").string();
    cfg += line + "\n";
  }
  const fs::path conf = work / "vsftpd_ns.conf";
  std::ofstream(conf) << cfg;
  ::chmod(conf.c_str(), 0600);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execl("/usr/sbin/ip", "ip", "netns", "exec", ns.c_str(), "/usr/sbin/vsftpd", conf.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 100 && !bench::port_open(ip, NETNS_PORT); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!bench::port_open(ip, NETNS_PORT)) {
    ::kill(-pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    throw BenchFailure("vsftpd in namespace " + ns + " did not listen on " + ip + ":" + std::to_string(NETNS_PORT));
  }
  return pid;
}

// FTP commands by verb in the server's protocol log from byte `from` on ("FTP command: Client
// "<ip>", "<VERB> ...""); the log is vsftpd's own.
std::map<std::string, int> count_commands(const fs::path& log, std::streamoff from) {
  std::ifstream in(log);
  in.seekg(from);
  std::map<std::string, int> counts;
  const std::string mark = "FTP command: Client \"";
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find(mark);
    if (at == std::string::npos) continue;
    at = line.find("\", \"", at + mark.size());
    if (at == std::string::npos) continue;
    at += 4;
    size_t end = line.find_first_of(" \"", at);
    std::string verb = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
    for (auto& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ++counts[verb];
  }
  // Each TLS handshake (control and data) as vsftpd's debug line names it, e.g. "TLSv1.3
  // TLS_AES_256_GCM_SHA384 reused".
  in.clear();
  in.seekg(from);
  const std::string tls_mark = "\"SSL version: ";
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find(tls_mark);
    if (at == std::string::npos) continue;
    std::string what = line.substr(at + tls_mark.size());
    what = what.substr(0, what.find(", no cert"));
    for (const char* drop : {" SSL cipher:", ","}) {
      for (size_t k; (k = what.find(drop)) != std::string::npos;) what.erase(k, std::strlen(drop));
    }
    ++counts["[" + what + "]"];
  }
  return counts;
}

// The server's last lines and its last error replies (4xx, 5xx), shown when a step fails.
void print_log_tail(const fs::path& log, size_t lines) {
  std::ifstream in(log);
  std::vector<std::string> tail, errors;
  auto keep = [](std::vector<std::string>& v, std::string l, size_t n) {
    v.push_back(std::move(l));
    if (v.size() > n) v.erase(v.begin());
  };
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("FTP response: Client \"");
    const size_t reply = at == std::string::npos ? at : line.find("\", \"", at);
    if (reply != std::string::npos && reply + 4 < line.size() && (line[reply + 4] == '4' || line[reply + 4] == '5')) {
      keep(errors, line, lines);
    }
    keep(tail, line, lines);
  }
  std::fprintf(stderr, "server log, last %zu error replies:\n", errors.size());
  for (const auto& l : errors) std::fprintf(stderr, "  %s\n", l.c_str());
  std::fprintf(stderr, "server log, last %zu lines:\n", tail.size());
  for (const auto& l : tail) std::fprintf(stderr, "  %s\n", l.c_str());
}

std::streamoff log_size(const fs::path& log) {
  std::error_code ec;
  auto n = fs::file_size(log, ec);
  return ec ? 0 : static_cast<std::streamoff>(n);
}

std::string describe_counts(const std::map<std::string, int>& counts) {
  std::string s;
  for (const auto& [verb, n] : counts) s += (s.empty() ? "" : " ") + verb + "=" + std::to_string(n);
  return s.empty() ? "(none logged)" : s;
}

// ---- the two clients --------------------------------------------------------------------------

struct Server {
  std::string host;
  uint16_t port = 0;
  std::string user, password;
  fs::path ca;
  bool tls = true;
};

// mirror's settings for a like-for-like tree: no MDTM per downloaded file (ours keeps no times).
constexpr const char* MIRROR_SETTINGS = "set ftp:use-mdtm off\n";

class Lftp {
 public:
  Lftp(const Server& s, fs::path dir) : server_(s), dir_(std::move(dir)) {}

  // Runs one command after the login; false (with lftp's words) when it failed.
  bool run(const std::string& command) {
    const fs::path script = dir_ / "lftp.script";
    {
      std::ofstream out(script);
      out << "set cmd:fail-exit yes\n"
          << "set net:max-retries 2\nset net:timeout 30\nset net:reconnect-interval-base 1\n"
          << "set xfer:clobber on\n";
      if (server_.tls) {
        out << "set ftp:ssl-allow yes\nset ftp:ssl-force yes\nset ftp:ssl-protect-data yes\n"
            << "set ftp:ssl-protect-list yes\nset ssl:verify-certificate yes\nset ssl:check-hostname yes\n"
            << "set ssl:ca-file " << server_.ca.string() << "\n"
            // Over TLS 1.3 lftp closes an upload's data connection with vsftpd's session tickets
            // unread; the reset loses the tail ("426 Failure reading network stream"), so lftp
            // speaks TLS 1.2, which has no tickets after the handshake.
            << "set ssl:priority NORMAL:-VERS-TLS1.3\n";
      } else {
        out << "set ftp:ssl-allow no\n";
      }
      out << "open -u " << server_.user << "," << server_.password << " -p " << server_.port << " " << server_.host
          << "\n"
          << command << "\n";
    }
    ::chmod(script.c_str(), 0600);  // holds the password
    proc::Options o;
    o.env = {{"HOME", dir_.string()}};  // no user rc files
    o.timeout = LFTP_LIMIT;
    auto r = proc::run({"lftp", "-f", script.string()}, o);
    if (!r.success()) {
      std::fprintf(stderr, "lftp '%s' failed (exit %d): %s%s\n", command.c_str(), r.exit_code.value_or(-1),
                   r.stderr_data.c_str(), r.stdout_data.c_str());
    }
    return r.success();
  }

 private:
  Server server_;
  fs::path dir_;
};

class Ours {
 public:
  Ours(const Server& s, fs::path data) : server_(s), app_(std::move(data)), registry_(tarnvale::lib::build_registry()) {}

  tarnvale::lib::Reply call(const std::string& cmd, const nlohmann::json& args) {
    try {
      tarnvale::lib::Args a(cmd, args);
      tarnvale::lib::Context c{app_, state_, a};
      return (*registry_.find(cmd))(c);
    } catch (const std::exception& e) {
      return tarnvale::lib::Reply::error(cmd + " threw: " + e.what());
    }
  }

  // A fresh session, as a user connects before a transfer; its id, or empty after printing why.
  std::string connect() {
    const auto t0 = Clock::now();
    auto r = call("ftp_connect", {{"host", server_.host},
                                  {"port", server_.port},
                                  {"username", server_.user},
                                  {"password", server_.password},
                                  {"secure", server_.tls}});
    if (r.is_error()) {
      std::fprintf(stderr, "ftp_connect failed: %s\n", r.error_text().c_str());
      return {};
    }
    connect_secs = seconds_since(t0);
    return nlohmann::json::parse(r.json_text()).get<std::string>();
  }

  double connect_secs = 0;  // the last `ftp_connect`, part of the timed step

  void disconnect(const std::string& id) { call("ssh_disconnect", {{"sessionId", id}}); }

  // A fresh session and the transfer at once, as lftp logs in and runs `get` or `put`.
  bool single(bool download, const std::string& remote, const fs::path& local, uint64_t size) {
    const std::string id = connect();
    if (id.empty()) return false;
    auto r = call(download ? "sftp_download" : "sftp_upload", {{"sessionId", id},
                                                               {"transferId", "bench-" + std::to_string(++serial_)},
                                                               {"remotePath", remote},
                                                               {"localPath", local.string()},
                                                               {"fileSize", size},
                                                               {"ftpTransferMode", "auto"}});
    if (r.is_error()) std::fprintf(stderr, "%s failed: %s\n", download ? "download" : "upload", r.error_text().c_str());
    pending_disconnect_ = id;
    return !r.is_error();
  }

  // The queue's folder transfer: crawl, folders first, then `parallel` transfers at a time.
  bool tree(bool download, const std::string& source, const std::string& target, int parallel) {
    const std::string id = connect();
    if (id.empty()) return false;
    pending_disconnect_ = id;
    const std::string crawl_id = "bench-crawl-" + std::to_string(++serial_);
    auto crawl = download ? call("sftp_crawl_remote_paths", {{"sessionId", id},
                                                            {"paths", nlohmann::json::array({source})},
                                                            {"targetLocalDir", target},
                                                            {"crawlId", crawl_id}})
                          : call("sftp_crawl_local_paths", {{"paths", nlohmann::json::array({source})},
                                                           {"targetRemoteDir", target},
                                                           {"crawlId", crawl_id}});
    if (crawl.is_error()) {
      std::fprintf(stderr, "crawl failed: %s\n", crawl.error_text().c_str());
      return false;
    }
    const auto plan = nlohmann::json::parse(crawl.json_text());
    nlohmann::json dirs = nlohmann::json::array();
    for (const auto& d : plan.value("directories", nlohmann::json::array())) {
      dirs.push_back(d[download ? "local_path" : "remote_path"]);
    }
    if (!dirs.empty()) {
      auto made = download ? call("sftp_batch_create_local_dirs", {{"paths", dirs}})
                           : call("sftp_batch_create_remote_dirs", {{"sessionId", id}, {"paths", dirs}});
      if (made.is_error()) {
        std::fprintf(stderr, "creating folders failed: %s\n", made.error_text().c_str());
        return false;
      }
    }
    const auto& files = plan["files"];
    std::atomic<size_t> next{0};
    std::atomic<int> failures{0};
    std::mutex first_error_lock;
    std::string first_error;
    std::vector<std::thread> workers;
    for (int w = 0; w < parallel; ++w) {
      workers.emplace_back([&] {
        for (size_t i = next++; i < files.size(); i = next++) {
          const auto& f = files[i];
          auto r = call(download ? "sftp_download" : "sftp_upload",
                        {{"sessionId", id},
                         {"transferId", "bench-" + std::to_string(serial_) + "-" + std::to_string(i)},
                         {"remotePath", f["remote_path"]},
                         {"localPath", f["local_path"]},
                         {"fileSize", f["size"]},
                         {"ftpTransferMode", "auto"}});
          if (r.is_error()) {
            ++failures;
            std::lock_guard<std::mutex> g(first_error_lock);
            if (first_error.empty()) first_error = r.error_text();
          }
        }
      });
    }
    for (auto& w : workers) w.join();
    if (failures > 0) std::fprintf(stderr, "%d transfers failed, first: %s\n", failures.load(), first_error.c_str());
    return failures == 0;
  }

  // Closes the last session outside the timed part.
  void finish() {
    if (!pending_disconnect_.empty()) disconnect(pending_disconnect_);
    pending_disconnect_.clear();
  }

 private:
  Server server_;
  bench::QuietApp app_;
  tarnvale::state::AppState state_;
  tarnvale::lib::Registry registry_;
  int serial_ = 0;
  std::string pending_disconnect_;
};

// ---- rounds and figures -----------------------------------------------------------------------

struct Step {
  std::string name;  // e.g. "1 GiB download"
  uint64_t bytes = 0;
  std::vector<double> lftp, ours;  // seconds per round
  std::vector<double> ours_connect;  // of which our `ftp_connect`
  std::vector<double> lftp_login;    // lftp logging in and nothing else, same round (file steps)
  std::map<std::string, int> lftp_cmds, ours_cmds;  // commands of the last round
};

// lftp's time with its login taken off over ours from a connected session (our `ftp_connect` taken
// off), round i.
double ratio_without_logins(const Step& s, size_t i) {
  return (s.lftp[i] - s.lftp_login[i]) / (s.ours[i] - s.ours_connect[i]);
}

void print_round(const Step& s, int round) {
  const double l = s.lftp.back(), o = s.ours.back();
  std::printf(
      "  round %d %-26s lftp %8.2f s %8.1f MiB/s   ours %8.2f s %8.1f MiB/s (connect %.2f s)   ratio %5.2fx   load %s\n",
      round, s.name.c_str(), l, mib(s.bytes) / l, o, mib(s.bytes) / o, s.ours_connect.back(), l / o,
      load_average().c_str());
  if (!s.lftp_login.empty()) {
    std::printf("          logins off: lftp login alone %.2f s, lftp %.2f s / ours %.2f s   ratio %5.2fx\n",
                s.lftp_login.back(), l - s.lftp_login.back(), o - s.ours_connect.back(),
                ratio_without_logins(s, s.ours.size() - 1));
  }
  std::fflush(stdout);
}

void print_summary(const Step& s) {
  std::vector<double> ratio;
  for (size_t i = 0; i < s.ours.size(); ++i) ratio.push_back(s.lftp[i] / s.ours[i]);
  if (ratio.empty()) return;
  std::printf("  %-28s lftp %8.2f s   ours %8.2f s   ratio %5.2fx [%.2f-%.2f]\n", s.name.c_str(), median(s.lftp),
              median(s.ours), median(ratio), *std::min_element(ratio.begin(), ratio.end()),
              *std::max_element(ratio.begin(), ratio.end()));
  if (!s.lftp_login.empty()) {
    std::vector<double> off;
    for (size_t i = 0; i < s.ours.size(); ++i) off.push_back(ratio_without_logins(s, i));
    std::printf("  %-28s lftp login alone %.2f s, ours connect %.2f s   ratio, logins off %5.2fx [%.2f-%.2f]\n", "",
                median(s.lftp_login), median(s.ours_connect), median(off), *std::min_element(off.begin(), off.end()),
                *std::max_element(off.begin(), off.end()));
  }
  std::printf("      commands, lftp: %s\n      commands, ours: %s\n", describe_counts(s.lftp_cmds).c_str(),
              describe_counts(s.ours_cmds).c_str());
}

}  // namespace

int run(int argc, char** argv) {
  const uint64_t file_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int n_files = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  const bool tls = env_or("TARNVALE_BENCH_FTP_TLS", "1") != "0";
  const std::string ns = env_or("TARNVALE_BENCH_NETNS", "");
  const std::string ns_ip = env_or("TARNVALE_BENCH_ADDR", "10.77.0.2");
  std::vector<int> parallels;
  for (const auto& p : split_commas(env_or("TARNVALE_BENCH_PARALLEL", "3,10"))) parallels.push_back(std::stoi(p));
  // lftp's own parallelism when it should differ from ours (1 is `mirror` as typed).
  const std::string lftp_parallel = env_or("TARNVALE_BENCH_LFTP_PARALLEL", "");
  const auto parts = split_commas(env_or("TARNVALE_BENCH_PARTS", "file,tree"));
  const bool do_file = std::find(parts.begin(), parts.end(), "file") != parts.end();
  const bool do_tree = std::find(parts.begin(), parts.end(), "tree") != parts.end();

  tarnvale::support::TempDir dir("tarnvale-ftp-bench");
  const fs::path local = dir.path() / "local", work = dir.path() / "work";
  fs::create_directories(local);
  fs::create_directories(work);
  ::chmod(work.c_str(), 0755);

  auto ftp = FtpFixture::start(FtpServerKind::Vsftpd);
  const fs::path srv = ftp->root();
  Server server{ftp->host(), static_cast<uint16_t>(ftp->port()), ftp->user(), ftp->password(), ftp->ca_file(), tls};
  fs::path log = srv.parent_path() / "server.log";
  GroupGuard ns_vsftpd;
  if (!ns.empty()) {
    make_certificates(work, ns_ip);
    log = work / "vsftpd_ns.log";
    ns_vsftpd.pid = start_vsftpd_in_netns(*ftp, ns, ns_ip, work, log);
    server.host = ns_ip;
    server.port = NETNS_PORT;
    server.ca = work / "ca.pem";
  }
  ::setenv("SSL_CERT_FILE", server.ca.c_str(), 1);  // our client trusts the CA the way a system store would

  // Sources: the file and the tree on the server for downloads, copies of both locally for uploads.
  const fs::path remote_file = srv / "payload.bin", local_file = local / "payload.bin";
  const fs::path remote_tree = srv / "tree", local_tree = local / "tree";
  std::string file_sum;
  std::map<std::string, std::string> tree_sums;
  if (do_file) {
    std::mt19937_64 rng(7);
    write_random_file(local_file, file_mib * 1024 * 1024, rng);
    fs::copy_file(local_file, remote_file);
    file_sum = sha256(local_file);
  }
  if (do_tree) {
    write_tree(local_tree, n_files);
    fs::copy(local_tree, remote_tree, fs::copy_options::recursive);
    tree_sums = tree_digests(local_tree);
  }
  ftp->hand_over(srv);
  uint64_t tree_bytes = 0;
  if (do_tree) {
    for (const auto& e : fs::recursive_directory_iterator(local_tree)) {
      if (e.is_regular_file()) tree_bytes += e.file_size();
    }
  }
  std::string lftp_version = proc::run({"lftp", "--version"}).stdout_data;
  lftp_version = lftp_version.substr(0, lftp_version.find(" | Copyright"));

  Lftp lftp(server, work);
  Ours ours(server, dir.path() / "data");
  fs::create_directories(dir.path() / "data");

  std::vector<Step> steps;
  auto step = [&](const std::string& name, uint64_t bytes) -> Step& {
    for (auto& s : steps) {
      if (s.name == name) return s;
    }
    steps.push_back({name, bytes, {}, {}, {}, {}, {}, {}});
    return steps.back();
  };
  // Times one client's run of a step and checks its result; the command counts are the server's.
  auto timed = [&](const std::function<bool()>& run, const std::function<bool()>& check,
                   std::vector<double>& secs, std::map<std::string, int>& cmds) {
    const auto from = log_size(log);
    const auto t0 = Clock::now();
    if (!run()) {
      print_log_tail(log, 40);
      throw BenchFailure("a client failed");
    }
    secs.push_back(seconds_since(t0));
    ours.finish();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the server's log catch up
    cmds = count_commands(log, from);
    if (!check()) throw BenchFailure("a result differs from its source");
  };
  // lftp's login alone (it connects at its first command; NOOP adds one round trip).
  auto lftp_login = [&](std::vector<double>& secs) {
    const auto t0 = Clock::now();
    if (!lftp.run("quote NOOP")) throw BenchFailure("lftp's login failed");
    secs.push_back(seconds_since(t0));
  };
  auto same_file = [&](const fs::path& p, const char* what) {
    if (sha256(p) == file_sum) return true;
    std::fprintf(stderr, "%s: sha256 differs from the source\n", what);
    return false;
  };

  const std::string file_label = std::to_string(file_mib) + " MiB";
  std::printf("FTP benchmark over %s, %s, vsftpd at %s:%u; %s\n", ns.empty() ? "loopback" : "the delayed link",
              tls ? "explicit TLS (control and data)" : "plain FTP", server.host.c_str(), server.port,
              lftp_version.c_str());
  std::fflush(stdout);
  for (int round = 1; round <= rounds; ++round) {
    if (do_file) {
      const fs::path l_dl = local / "lftp_dl.bin", o_dl = local / "ours_dl.bin";
      const fs::path l_ul = srv / "lftp_ul.bin", o_ul = srv / "ours_ul.bin";
      Step& down = step(file_label + " download", file_mib * 1024 * 1024);
      lftp_login(down.lftp_login);
      timed([&] { return lftp.run("get " + remote_file.string() + " -o " + l_dl.string()); },
            [&] { return same_file(l_dl, "lftp get"); }, down.lftp, down.lftp_cmds);
      timed([&] { return ours.single(true, remote_file.string(), o_dl, down.bytes); },
            [&] { return same_file(o_dl, "our download"); }, down.ours, down.ours_cmds);
      down.ours_connect.push_back(ours.connect_secs);
      print_round(down, round);
      fs::remove(l_dl);
      fs::remove(o_dl);
      Step& up = step(file_label + " upload", file_mib * 1024 * 1024);
      lftp_login(up.lftp_login);
      timed([&] { return lftp.run("put " + local_file.string() + " -o " + l_ul.string()); },
            [&] { return same_file(l_ul, "lftp put"); }, up.lftp, up.lftp_cmds);
      timed([&] { return ours.single(false, o_ul.string(), local_file, up.bytes); },
            [&] { return same_file(o_ul, "our upload"); }, up.ours, up.ours_cmds);
      up.ours_connect.push_back(ours.connect_secs);
      print_round(up, round);
      fs::remove(l_ul);
      fs::remove(o_ul);
    }
    if (do_tree) {
      for (int n : parallels) {
        const std::string ln = lftp_parallel.empty() ? std::to_string(n) : lftp_parallel;
        const std::string files_label =
            std::to_string(n_files) + " files" + (lftp_parallel.empty() ? "" : " (lftp x" + ln + ")");
        const fs::path l_dl = local / "lftp_tree", o_dl = local / "ours_tree";
        const fs::path l_ul = srv / "lftp_up", o_ul = srv / "ours_up";
        // The folders a user would pick as targets exist; the server's login owns those on its side.
        for (const auto& d : {l_dl, o_dl, l_ul, o_ul}) fs::create_directories(d);
        ftp->hand_over(l_ul);
        ftp->hand_over(o_ul);
        // Both put the tree's folder under their target: lftp's mirror names the folder itself.
        Step& down = step(files_label + " download x" + std::to_string(n), tree_bytes);
        timed([&] { return lftp.run(std::string(MIRROR_SETTINGS) + "mirror --no-perms --parallel=" + ln + " " + remote_tree.string() + " " +
                                    (l_dl / "tree").string()); },
              [&] { return same_tree(tree_sums, l_dl / "tree", "lftp mirror"); }, down.lftp, down.lftp_cmds);
        timed([&] { return ours.tree(true, remote_tree.string(), o_dl.string(), n); },
              [&] { return same_tree(tree_sums, o_dl / "tree", "our folder download"); }, down.ours,
              down.ours_cmds);
        down.ours_connect.push_back(ours.connect_secs);
        print_round(down, round);
        remove_tree(l_dl);
        remove_tree(o_dl);
        Step& up = step(files_label + " upload x" + std::to_string(n), tree_bytes);
        timed([&] { return lftp.run(std::string(MIRROR_SETTINGS) + "mirror -R --no-perms --parallel=" + ln + " " + local_tree.string() + " " +
                                    (l_ul / "tree").string()); },
              [&] { return same_tree(tree_sums, l_ul / "tree", "lftp mirror -R"); }, up.lftp, up.lftp_cmds);
        timed([&] { return ours.tree(false, local_tree.string(), o_ul.string(), n); },
              [&] { return same_tree(tree_sums, o_ul / "tree", "our folder upload"); }, up.ours, up.ours_cmds);
        up.ours_connect.push_back(ours.connect_secs);
        print_round(up, round);
        remove_tree(l_ul);
        remove_tree(o_ul);
      }
    }
  }

  std::printf("FTP transfers over %s, %s (median of %d interleaved rounds; ratio = lftp time / ours, range in "
              "brackets)\n",
              ns.empty() ? "loopback" : "the delayed link", tls ? "explicit TLS" : "plain FTP", rounds);
  if (do_tree) std::printf("  tree: %d files, %.1f MiB in %d folders\n", n_files, mib(tree_bytes), TREE_FOLDERS);
  for (const auto& s : steps) print_summary(s);
  return 0;
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ftp_bench: %s\n", e.what());
    return 1;
  }
}

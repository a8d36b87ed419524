// Folder watcher: latency from a local save (temporary renamed over the file) to the new content in
// the paired remote folder, median and 95th percentile over N saves; then a burst of M new files
// mirrored completely (count and content checked) beside `rsync -a` of the same burst over ssh to
// the same sshd, in the same run.
//
//   watch_bench [saves=100] [burst=1000]
// With TARNVALE_BENCH_NETNS set (bench/delay_link.sh up) the session and rsync use an sshd inside
// that namespace on 10.77.0.2:2222 (the namespace shares this file system, so the remote side is
// read from disk here).
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/commands.hpp"
#include "platform/process/process.hpp"
#include "ssh/client.hpp"
#include "state/app_state.hpp"
#include "support/sshd_fixture.hpp"

#include "bench_common.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tarnvale::support::Sshd;
using bench::Endpoint;
using bench::QuietApp;

namespace {

constexpr auto POLL = std::chrono::milliseconds(1);
constexpr auto GIVE_UP = std::chrono::seconds(600);

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void save_by_rename(const fs::path& p, const std::string& content) {
  fs::path tmp = p;
  tmp += ".part";
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << content;
  fs::rename(tmp, p);
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Files below `dir` whose content equals the expected one.
size_t mirrored(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& files) {
  size_t n = 0;
  for (const auto& [rel, content] : files) {
    std::error_code ec;
    if (fs::file_size(dir / rel, ec) == content.size() && !ec && read_all(dir / rel) == content) ++n;
  }
  return n;
}

void chown_to(const fs::path& p, const char* user) {
  if (auto* pw = ::getpwnam(user)) [[maybe_unused]] int rc = ::chown(p.c_str(), pw->pw_uid, pw->pw_gid);
}

}  // namespace

int main(int argc, char** argv) {
  const int saves = argc > 1 ? std::atoi(argv[1]) : 100;
  const int burst = argc > 2 ? std::atoi(argv[2]) : 1000;
  tarnvale::support::TempDir dir("tarnvale-bench");
  ::chmod(dir.path().c_str(), 0755);
  const fs::path local = dir.path() / "local";
  const fs::path site = dir.path() / "site";
  const fs::path rsync_dst = dir.path() / "rsync";
  fs::create_directories(local);
  for (const auto& d : {site, rsync_dst}) {
    fs::create_directories(d);
    chown_to(d, Sshd::TEST_USER);
  }

  Sshd sshd;
  auto key = tarnvale::support::generate_key(dir.path(), "bench_key", "ed25519");
  sshd.authorize(Sshd::TEST_USER, key.pub);
  ::chmod(key.priv.c_str(), 0600);
  Endpoint at{"127.0.0.1", sshd.port()};
  pid_t ns_sshd = -1;
  const char* ns = std::getenv("TARNVALE_BENCH_NETNS");
  if (ns && *ns) ns_sshd = bench::start_sshd_in_netns(sshd, ns, at);

  QuietApp app(dir.path() / "data");
  fs::create_directories(dir.path() / "data");
  tarnvale::state::AppState state;
  auto session = bench::connect_bench_session(app, at, key.priv, state);
  if (!session) {
    std::fprintf(stderr, "connect failed: %s\n", session.error().c_str());
    return 1;
  }
  state.add_session(session.value());
  const tarnvale::lib::Registry registry = tarnvale::lib::build_registry();
  const nlohmann::json args{{"sessionId", "bench"}, {"localDir", local.string()}, {"remoteDir", site.string()}};
  tarnvale::lib::Args a("sftp_start_dir_watcher", args);
  tarnvale::lib::Context c{app, state, a};
  auto started = (*registry.find("sftp_start_dir_watcher"))(c);
  if (started.is_error()) {
    std::fprintf(stderr, "watcher failed: %s\n", started.error_text().c_str());
    return 1;
  }
  const std::string load_before = bench::load_average();

  // Saves of one file, one after another: each waits for its content on the server.
  std::vector<double> latencies;
  const fs::path doc = local / "doc.txt";
  for (int i = 0; i < saves; ++i) {
    std::string content = "save " + std::to_string(i) + " " + std::string(4096, static_cast<char>('a' + i % 26));
    auto t0 = Clock::now();
    save_by_rename(doc, content);
    while (read_all(site / "doc.txt") != content) {
      if (Clock::now() - t0 > GIVE_UP) {
        std::fprintf(stderr, "save %d never arrived\n", i);
        return 1;
      }
      std::this_thread::sleep_for(POLL);
    }
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }

  // A burst of new files in 10 folders, written as fast as the disk takes them.
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < burst; ++i)
    files.emplace_back("burst/d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".txt",
                       "file " + std::to_string(i) + " " + std::string(1024 + i % 512, 'x'));
  auto t0 = Clock::now();
  for (const auto& [rel, content] : files) {
    fs::create_directories((local / rel).parent_path());
    std::ofstream(local / rel, std::ios::binary) << content;
  }
  size_t done = 0;
  while ((done = mirrored(site, files)) < files.size()) {
    if (Clock::now() - t0 > GIVE_UP) {
      std::fprintf(stderr, "burst incomplete: %zu of %zu files\n", done, files.size());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double burst_secs = std::chrono::duration<double>(Clock::now() - t0).count();

  // rsync -a of the same burst over ssh to the same server. Its login is made beforehand (a master
  // connection it reuses), as the watcher's session was logged in before its clock started.
  const std::string ssh_opts = "-i " + key.priv.string() + " -p " + std::to_string(at.port) +
                               " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null";
  const std::string control = (dir.path() / "ssh-control").string();
  const std::string login = std::string(Sshd::TEST_USER) + "@" + at.host;
  auto split = [](const std::string& text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
      size_t j = text.find(' ', i);
      if (j == std::string::npos) j = text.size();
      if (j > i) out.push_back(text.substr(i, j - i));
      i = j + 1;
    }
    return out;
  };
  std::vector<std::string> master = {"ssh", "-M", "-S", control, "-f", "-N"};
  for (auto& o : split(ssh_opts)) master.push_back(o);
  master.push_back(login);
  auto m = tarnvale::platform::process::run(master);
  if (!m.success()) std::fprintf(stderr, "ssh master failed: %s\n", m.stderr_data.c_str());
  t0 = Clock::now();
  auto r = tarnvale::platform::process::run(
      {"rsync", "-a", "-e", "ssh -S " + control + " " + ssh_opts, (local / "burst").string(),
       login + ":" + rsync_dst.string() + "/"});
  const double rsync_secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const size_t rsync_done = mirrored(rsync_dst, files);
  (void)tarnvale::platform::process::run({"ssh", "-S", control, "-O", "exit", login});

  session.value()->close();
  if (ns_sshd > 0) {
    ::kill(-ns_sshd, SIGTERM);
    ::waitpid(ns_sshd, nullptr, 0);
  }
  std::printf("folder watcher over %s (load average %s before, %s after)\n",
              ns_sshd > 0 ? "the delayed link" : "loopback", load_before.c_str(), bench::load_average().c_str());
  std::printf("  save to remote content, %d saves: median %.0f ms, p95 %.0f ms, min %.0f ms, max %.0f ms\n", saves,
              percentile(latencies, 0.5), percentile(latencies, 0.95), percentile(latencies, 0.0),
              percentile(latencies, 1.0));
  std::printf("  burst of %d files: %zu mirrored with their content in %.2f s\n", burst, done, burst_secs);
  std::printf("  rsync -a of the same burst (login made before): %zu files in %.2f s%s\n", rsync_done, rsync_secs,
              r.success() ? "" : (" (rsync failed: " + r.stderr_data + ")").c_str());
  std::printf("  burst ratio watcher / rsync: %.1fx\n", rsync_secs > 0 ? burst_secs / rsync_secs : 0.0);
  return done == files.size() ? 0 : 1;
}

// Folder download: the remote crawl followed by three downloads (or runs of files) at a time
// through the command handlers (sftp_crawl_remote_paths, sftp_download or sftp_download_files),
// against OpenSSH's `sftp -r get` of the same folder on the same sshd, same run. Prints both times
// and the ratio (target: at least 3x over the 50 ms link).
//
//   transfer_crawl_bench [files=2000]
//   TARNVALE_BENCH_RUNS=1 TARNVALE_BENCH_MAX_KIB=64 transfer_crawl_bench 2000   # the queue's runs
// With TARNVALE_BENCH_NETNS set (bench/delay_link.sh up) both clients use an sshd inside that
// namespace on 10.77.0.2:2222, as in transfer_bench.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/commands.hpp"
#include "platform/process/process.hpp"
#include "base/app_handle.hpp"
#include "ssh/client.hpp"
#include "ssh/host_key_prompt.hpp"
#include "state/app_state.hpp"
#include "support/sshd_fixture.hpp"

#include "bench_common.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tarnvale::support::Sshd;
using bench::Endpoint;
using bench::QuietApp;
using bench::start_sshd_in_netns;

namespace {

// Walks root recursively and returns the summed size of its regular files; directories are entered
// but add nothing. The count goes out through files, which is reset first, so an earlier value in
// it is lost.
uint64_t tree_bytes(const fs::path& root, size_t& files) {
  uint64_t total = 0;
  files = 0;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) {
      total += e.file_size();
      ++files;
    }
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const int n_files = argc > 1 ? std::atoi(argv[1]) : 2000;
  tarnvale::support::TempDir dir("tarnvale-bench");
  ::chmod(dir.path().c_str(), 0777);
  const fs::path srv = dir.path() / "srv";
  const fs::path tree = srv / "tree";
  fs::create_directories(tree);
  ::chmod(srv.c_str(), 0777);

  // 2,000 files of 4 KiB to 1 MiB (sizes spread evenly on a log scale) in 20 folders; the largest
  // size can be set (TARNVALE_BENCH_MAX_KIB=64: the queue benchmark's files).
  const char* max_kib = std::getenv("TARNVALE_BENCH_MAX_KIB");
  // The variable is in KiB, and an unset or empty one means 1024. The result is the upper bound of
  // the size distribution below, so it must not fall under that distribution's lower bound of 4096
  // bytes.
  const double largest = (max_kib && *max_kib ? std::atof(max_kib) : 1024.0) * 1024.0;
  // The fixed seed gives the same sizes and bytes on every run of one build with the same
  // arguments, so runs can be compared.
  std::mt19937 rng(42);
  // Drawing the logarithm evenly makes small files as common as large ones per doubling. With 4
  // KiB to 1 MiB, half the files fall under 64 KiB, the geometric middle; with a 64 KiB maximum
  // the middle is 16 KiB.
  std::uniform_real_distribution<double> log_size(std::log(4096.0), std::log(largest));
  std::vector<char> junk(1 << 20);
  for (auto& c : junk) c = static_cast<char>(rng());
  for (int i = 0; i < n_files; ++i) {
    // The index modulo 20 spreads the files evenly: f0, f20 and f40 go to d0, and 2,000 files give
    // 100 per folder.
    fs::path d = tree / ("d" + std::to_string(i % 20));
    fs::create_directories(d);
    // Each file is a prefix of the same random buffer. The temporary stream closes at the end of
    // the statement, so the data is written out before the tree is measured.
    std::ofstream(d / ("f" + std::to_string(i) + ".bin"), std::ios::binary)
        .write(junk.data(), static_cast<std::streamsize>(std::exp(log_size(rng))));
  }
  ::system(("chmod -R a+rX '" + srv.string() + "'").c_str());
  size_t count = 0;
  // The size found on disk is the reference that both downloaded trees must match at the end.
  const uint64_t bytes = tree_bytes(tree, count);

  Sshd sshd;
  auto key = tarnvale::support::generate_key(dir.path(), "bench_key", "ed25519");
  sshd.authorize(Sshd::TEST_USER, key.pub);
  ::chmod(key.priv.c_str(), 0600);
  Endpoint at{"127.0.0.1", sshd.port()};
  // Stays -1 on loopback. A positive value later decides that the server's process group is
  // stopped and which link the report names.
  pid_t ns_sshd = -1;
  const char* ns = std::getenv("TARNVALE_BENCH_NETNS");
  if (ns && *ns) ns_sshd = start_sshd_in_netns(sshd, ns, at);

  // OpenSSH: sftp -r get of the folder.
  const fs::path ssh_out = dir.path() / "openssh";
  // Because this folder already exists, sftp puts the download in a "tree" folder inside it. The
  // recursive size check is not affected by the extra level.
  fs::create_directories(ssh_out);
  const fs::path batch = dir.path() / "get.batch";
  std::ofstream(batch) << "get -r " << tree.string() << " " << ssh_out.string() << "\n";
  // This time covers the whole sftp process: start, login, listing and transfer.
  auto t0 = Clock::now();
  auto r = tarnvale::platform::process::run(
      {"sftp", "-q", "-b", batch.string(), "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
       "UserKnownHostsFile=/dev/null", "-i", key.priv.string(), "-P", std::to_string(at.port),
       std::string(Sshd::TEST_USER) + "@" + at.host});
  const double ssh_secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!r.success()) {
    std::fprintf(stderr, "sftp failed: %s\n", r.stderr_data.c_str());
    return 1;
  }

  // Tarnvale: crawl, then three downloads at a time, each through its command handler.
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
  // Runs a command handler by its registered name; the lookup result is dereferenced unchecked, so
  // the name must exist. The workers call this concurrently: Args and Context are made per call,
  // while app, state and registry are shared.
  auto call = [&](const std::string& cmd, const nlohmann::json& args) {
    tarnvale::lib::Args a(cmd, args);
    tarnvale::lib::Context c{app, state, a};
    return (*registry.find(cmd))(c);
  };
  const fs::path our_out = dir.path() / "tarnvale";
  // The clock starts after our session is connected and is not restarted after the crawl, so
  // crawl_secs is a part of our_secs, not an addition to it.
  t0 = Clock::now();
  auto crawl = call("sftp_crawl_remote_paths", {{"sessionId", "bench"},
                                                {"paths", nlohmann::json::array({tree.string()})},
                                                {"targetLocalDir", our_out.string()},
                                                {"crawlId", "bench-crawl"}});
  if (crawl.is_error()) {
    std::fprintf(stderr, "crawl failed: %s\n", crawl.error_text().c_str());
    return 1;
  }
  auto plan = nlohmann::json::parse(crawl.json_text());
  const double crawl_secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::atomic<size_t> next{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  // TARNVALE_BENCH_RUNS=1: the files go as the window's queue sends them, in runs of up to 128
  // files and 4 MiB per sftp_download_files call (a file over 512 KiB alone by sftp_download).
  const char* runs_env = std::getenv("TARNVALE_BENCH_RUNS");
  const bool runs = runs_env && std::string(runs_env) == "1";
  // Held while a run is put together, so that checking, reading and advancing next act as one step
  // and each run is a contiguous stretch of the plan. The download itself happens outside the
  // lock.
  std::mutex take;
  for (int w = 0; w < 3 && runs; ++w) {
    workers.emplace_back([&] {
      for (;;) {
        nlohmann::json files = nlohmann::json::array();
        {
          std::lock_guard l(take);
          uint64_t run_bytes = 0;
          while (next < plan["files"].size() && files.size() < 128) {
            const auto& f = plan["files"][next.load()];
            const uint64_t size = f["size"].get<uint64_t>();
            // A large file never joins a run already begun. With 300 KiB then 600 KiB, the first
            // run ends after 300 KiB, and the next one takes the 600 KiB file alone.
            if (size > 512 * 1024 && !files.empty()) break;
            // Exactly 4 MiB is still allowed: eight files of 512 KiB fit, a ninth starts a new
            // run.
            if (!files.empty() && run_bytes + size > 4u << 20) break;
            files.push_back({{"transferId", "bench-" + std::to_string(next.load())},
                             {"remotePath", f["remote_path"]},
                             {"localPath", f["local_path"]},
                             {"fileSize", f["size"]}});
            ++next;
            run_bytes += size;
            if (size > 512 * 1024) break;
          }
        }
        // The first file is accepted whatever its size, so an empty run can only mean that the
        // plan is used up.
        if (files.empty()) return;
        auto d = call("sftp_download_files", {{"sessionId", "bench"}, {"conflictAction", "overwrite"}, {"files", files}});
        if (d.is_error()) {
          // An error for the call as a whole counts every file of the run as failed.
          failures += static_cast<int>(files.size());
          continue;
        }
        // A successful call returns one entry per file, and an entry other than null counts as a
        // failure.
        for (const auto& o : nlohmann::json::parse(d.json_text())) failures += o.is_null() ? 0 : 1;
      }
    });
  }
  for (int w = 0; w < 3 && !runs; ++w) {
    workers.emplace_back([&] {
      // The atomic increment hands each index to one worker without the mutex. Each worker stops
      // at its first index past the end, so next may finish above the file count.
      for (size_t i = next++; i < plan["files"].size(); i = next++) {
        const auto& f = plan["files"][i];
        auto d = call("sftp_download", {{"sessionId", "bench"},
                                        {"transferId", "bench-" + std::to_string(i)},
                                        {"remotePath", f["remote_path"]},
                                        {"localPath", f["local_path"]},
                                        {"fileSize", f["size"]}});
        if (d.is_error()) ++failures;
      }
    });
  }
  // Joining first means the time covers the slowest worker and no call still uses the session when
  // it is closed.
  for (auto& w : workers) w.join();
  const double our_secs = std::chrono::duration<double>(Clock::now() - t0).count();
  session.value()->close();
  if (ns_sshd > 0) {
    ::kill(-ns_sshd, SIGTERM);
    ::waitpid(ns_sshd, nullptr, 0);
  }
  size_t ours = 0, theirs = 0;
  const uint64_t our_bytes = tree_bytes(our_out, ours), their_bytes = tree_bytes(ssh_out, theirs);
  // Byte totals are compared, not contents; any mismatch or failure ends the run without printing
  // a ratio.
  if (failures > 0 || our_bytes != bytes || their_bytes != bytes) {
    std::fprintf(stderr, "incomplete: %d failures, %llu / %llu / %llu bytes\n", failures.load(),
                 static_cast<unsigned long long>(our_bytes), static_cast<unsigned long long>(their_bytes),
                 static_cast<unsigned long long>(bytes));
    return 1;
  }
  std::printf("folder download, %zu files, %.1f MiB over %s\n", count, bytes / 1048576.0,
              ns_sshd > 0 ? "the delayed link" : "loopback");
  std::printf("  sftp -r get              %7.2f s\n", ssh_secs);
  std::printf("  tarnvale crawl + 3 x %s %7.2f s  (crawl %.2f s)\n", runs ? "run" : "dl ", our_secs, crawl_secs);
  // The target is only printed: a lower ratio still exits with 0. For example, 60 s against 15 s
  // prints 4.00x.
  std::printf("  ratio                    %7.2fx (target >= 3.00)\n", ssh_secs / our_secs);
  return 0;
}

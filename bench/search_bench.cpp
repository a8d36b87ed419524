// Content search on the server: `sftp_search_remote` (content) through its command handler on a
// live session, against `grep -rIl` of the same tree on the same sshd, same run. The headline is
// like for like: OpenSSH runs its grep over a master connection that is already open (`ssh -S`),
// as ours runs over its connected session; the second line has OpenSSH log in for every search,
// as typed. The tree holds 20,000 text files (200 MB by default); a few of them hold the needle.
// The page cache is warmed first; the rounds alternate and each side's median and spread are
// printed with the ratios (OpenSSH time / ours; target: at least 1.0 like for like).
//
//   search_bench [files=20000] [bytes_per_file=10000] [rounds=7]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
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

int main(int argc, char** argv) {
  const size_t files = argc > 1 ? std::stoul(argv[1]) : 20000;
  const size_t per_file = argc > 2 ? std::stoul(argv[2]) : 10000;
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 7;
  const std::string needle = "tarnvale-needle-42";

  tarnvale::support::TempDir dir("tarnvale-search-bench");
  ::chmod(dir.path().c_str(), 0755);
  const fs::path tree = dir.path() / "tree";
  std::mt19937 rng(7);
  const std::string words[] = {"alpha", "beta", "gamma", "delta", "server", "config", "value", "listen", "path"};
  for (size_t i = 0; i < files; ++i) {
    const fs::path folder = tree / ("d" + std::to_string(i / 200)) / ("e" + std::to_string(i % 10));
    fs::create_directories(folder);
    std::string text;
    while (text.size() < per_file) {
      text += words[rng() % 9];
      text += (rng() % 8 == 0) ? '\n' : ' ';
    }
    text.resize(per_file - 1);
    text += '\n';
    if (i % 1000 == 17) text.replace(per_file / 2, needle.size(), needle);
    std::ofstream(folder / ("f" + std::to_string(i) + ".txt"), std::ios::binary) << text;
  }
  ::system(("chmod -R a+rX '" + dir.path().string() + "'").c_str());

  Sshd sshd;
  auto key = tarnvale::support::generate_key(dir.path(), "bench_key", "ed25519");
  sshd.authorize(Sshd::TEST_USER, key.pub);
  ::chmod(key.priv.c_str(), 0600);

  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  bench::QuietApp app(data);
  tarnvale::state::AppState state;
  auto session = bench::connect_bench_session(app, {"127.0.0.1", static_cast<uint16_t>(sshd.port())}, key.priv, state);
  if (!session) {
    std::fprintf(stderr, "connect failed: %s\n", session.error().c_str());
    return 1;
  }
  state.add_session(session.value());
  const tarnvale::lib::Registry registry = tarnvale::lib::build_registry();

  auto ours = [&]() -> std::pair<double, size_t> {
    nlohmann::json q = {{"session_id", "bench"}, {"base_path", tree.string()}, {"query", needle},
                        {"search_type", "content"}, {"case_sensitive", true}, {"max_results", 500u}};
    nlohmann::json args = {{"query", q}};
    tarnvale::lib::Args a("sftp_search_remote", args);
    tarnvale::lib::Context c{app, state, a};
    auto t0 = Clock::now();
    auto reply = (*registry.find("sftp_search_remote"))(c);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    return {s, reply.is_error() ? 0 : nlohmann::json::parse(reply.json_text()).size()};
  };
  // OpenSSH, once with a new connection per run and once over a master connection kept open (as
  // ours is: the session is connected before the search).
  const std::string control = (dir.path() / "cm.sock").string();
  auto ssh_argv = [&](std::vector<std::string> extra) {
    std::vector<std::string> v = {"ssh", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
                                  "UserKnownHostsFile=/dev/null", "-i", key.priv.string(), "-p",
                                  std::to_string(sshd.port())};
    v.insert(v.end(), extra.begin(), extra.end());
    v.push_back(std::string(Sshd::TEST_USER) + "@127.0.0.1");
    return v;
  };
  auto master = ssh_argv({"-M", "-S", control, "-f", "-N"});
  if (!tarnvale::platform::process::run(master).success()) {
    std::fprintf(stderr, "ssh master connection failed\n");
    return 1;
  }
  auto peer_run = [&](bool reuse) -> std::pair<double, size_t> {
    auto argv = reuse ? ssh_argv({"-S", control}) : ssh_argv({});
    for (const char* a : {"grep", "-rIl", "--"}) argv.push_back(a);
    argv.push_back(needle);
    argv.push_back(tree.string());
    auto t0 = Clock::now();
    auto r = tarnvale::platform::process::run(argv);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    size_t lines = std::count(r.stdout_data.begin(), r.stdout_data.end(), '\n');
    return {s, lines};
  };
  auto peer = [&] { return peer_run(false); };
  auto peer_reused = [&] { return peer_run(true); };

  (void)ours();
  (void)peer();  // warm the page cache
  std::vector<double> a, b, m, like, login;  // times, and the per-round ratios
  size_t hits_ours = 0, hits_peer = 0;
  for (int i = 0; i < rounds; ++i) {
    auto o = ours();
    auto r = peer_reused();
    auto p = peer();
    a.push_back(o.first);
    b.push_back(p.first);
    m.push_back(r.first);
    like.push_back(r.first / o.first);
    login.push_back(p.first / o.first);
    hits_ours = o.second;
    hits_peer = p.second;
  }
  for (auto* v : {&a, &b, &m, &like, &login}) std::sort(v->begin(), v->end());
  auto median = [](const std::vector<double>& v) { return v[v.size() / 2]; };
  std::printf("tree: %zu files, %.1f MB; hits: ours %zu, grep -rIl %zu\n", files, files * per_file / 1e6, hits_ours,
              hits_peer);
  std::printf("ours        median %.3f s (min %.3f, max %.3f)\n", median(a), a.front(), a.back());
  std::printf("ssh -S grep median %.3f s (min %.3f, max %.3f)  [over an open master connection]\n", median(m),
              m.front(), m.back());
  std::printf("ssh grep    median %.3f s (min %.3f, max %.3f)  [a new connection per search]\n", median(b),
              b.front(), b.back());
  std::printf("ratio, like for like (ssh -S grep / ours): median %.2fx (rounds %.2fx - %.2fx)\n", median(like),
              like.front(), like.back());
  std::printf("ratio, peer logging in per search (ssh grep / ours): median %.2fx (rounds %.2fx - %.2fx)\n",
              median(login), login.front(), login.back());
  (void)tarnvale::platform::process::run({"ssh", "-S", control, "-O", "exit", "x"});
  session.value()->close();
  return 0;
}

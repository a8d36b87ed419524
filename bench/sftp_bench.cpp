// SFTP engine benchmarks against OpenSSH's `sftp` on the same sshd in the same run:
//   1. listing a folder of 100,000 entries: sftp_list_remote through the harness vs `sftp -b` "ls -l";
//      (and the engine's listing alone, without the JSON answer and the harness);
//   2. reading a 25 MiB file: the engine's whole-file read (read_remote_file_binary over an SSH
//      channel) and the sftp_read_file_binary command through the harness vs `sftp -b` "get".
// The `sftp` times have the cost of a session that only runs "pwd" taken off, so both sides measure
// the operation alone. Prints the times and ratios (ours faster: ratio above 1.0).
//
//   sftp_bench [entries=100000] [rounds=3]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process/process.hpp"
#include "platform/sftpclient/channel_transport.hpp"
#include "platform/sshconn/connection.hpp"
#include "remote/ops.hpp"
#include "support/harness.hpp"
#include "support/sftp_test_server.hpp"
#include "support/sshd_fixture.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tarnvale::support::Sshd;
namespace support = tarnvale::support;
namespace sc = tarnvale::platform::sftpclient;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct OpenSsh {
  uint16_t port;
  fs::path key;
  fs::path dir;
  // Runs `sftp -b` with the batch lines; returns the wall time.
  double run(const std::string& batch) const {
    fs::path b = dir / "batch.txt";
    std::ofstream(b) << batch;
    auto t0 = Clock::now();
    auto out = tarnvale::platform::process::run(
        {"sftp", "-q", "-b", b.string(), "-i", key.string(), "-P", std::to_string(port), "-o",
         "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes",
         std::string(Sshd::TEST_USER) + "@127.0.0.1"},
        {std::nullopt, true, true});
    double t = seconds_since(t0);
    if (!out.success()) std::fprintf(stderr, "sftp failed: %s\n", out.stderr_data.c_str());
    return t;
  }
};

double best(int rounds, const std::function<double()>& f) {
  double b = 1e9;
  for (int i = 0; i < rounds; ++i) b = std::min(b, f());
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  int entries = argc > 1 ? std::atoi(argv[1]) : 100000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  auto ids = support::test_user_ids();
  if (!ids) {
    std::fprintf(stderr, "needs the user tarnvale-test\n");
    return 2;
  }
  Sshd sshd;
  support::TempDir dir("tarnvale-sftp-bench");
  auto key = support::generate_key(dir.path(), "id_bench", "ed25519");
  sshd.authorize(Sshd::TEST_USER, key.pub);
  fs::path tree = fs::canonical(dir.path()) / "tree";
  fs::create_directories(tree / "many");
  for (int i = 0; i < entries; ++i) std::ofstream(tree / "many" / ("file-" + std::to_string(i) + ".txt")) << "x";
  const std::string big = support::random_bytes(25 * 1024 * 1024, 5);
  std::ofstream(tree / "big.bin", std::ios::binary) << big;
  tarnvale::platform::process::run({"chown", "-R", std::to_string(ids->first) + ":" + std::to_string(ids->second),
                                    dir.path().string()});
  ::chmod(dir.path().c_str(), 0755);
  OpenSsh ossh{sshd.port(), key.priv, dir.path()};

  std::fprintf(stderr, "tree ready\n");
  // --- OpenSSH sftp ---
  double base = best(rounds, [&] { return ossh.run("pwd\n"); });
  double ls = best(rounds, [&] { return ossh.run("ls -l " + (tree / "many").string() + "\n"); }) - base;
  double get = best(rounds, [&] { return ossh.run("get " + (tree / "big.bin").string() + " /dev/null\n"); }) - base;

  std::fprintf(stderr, "sftp: base %.3f s\n", base);
  // --- Ours, listing through the harness ---
  support::Harness h;
  support::json config = {{"host", "127.0.0.1"},
                          {"port", sshd.port()},
                          {"username", Sshd::TEST_USER},
                          {"auth", {{"type", "KeyFile"}, {"value", {{"path", key.priv.string()}}}}}};
  auto cid = h.send("ssh_connect", {{"config", config}});
  if (auto prompt = h.wait_event("ssh:host_key_prompt", 20s)) {
    h.call("ssh_host_key_respond", {{"requestId", (*prompt)["payload"]["request_id"]}, {"accept", true}});
  }
  auto connected = h.wait_reply(cid, 30s);
  if (!connected || !connected->contains("ok")) {
    std::fprintf(stderr, "connect failed: %s\n", connected ? connected->dump().c_str() : "no reply");
    return 1;
  }
  std::string sid = (*connected)["ok"];
  std::fprintf(stderr, "connected\n");
  h.call("sftp_ping", {{"sessionId", sid}});  // opens the primary channel
  size_t listed = 0;
  double list = best(rounds, [&] {
    auto t0 = Clock::now();
    auto r = h.call("sftp_list_remote", {{"sessionId", sid}, {"path", (tree / "many").string()}}, 120s);
    double t = seconds_since(t0);
    listed = r.contains("ok") ? r["ok"][1].size() : 0;
    return t;
  });
  std::printf("listing %d entries (%zu listed): ours %.3f s, sftp ls -l %.3f s, ratio %.2fx\n", entries, listed, list,
              ls, ls / list);
  std::fflush(stdout);
  std::fprintf(stderr, "listing done\n");
  // --- Ours, the engine's whole-file read over an SSH channel ---
  auto conn = tarnvale::platform::sshconn::Connection::start();
  auto hs = conn->handshake("127.0.0.1", sshd.port(), Clock::now() + 10s);
  if (!hs) return 1;
  ssh_key_free(hs->host_key);
  if (conn->auth_password(Sshd::TEST_USER, Sshd::TEST_PASSWORD).outcome !=
      tarnvale::platform::sshconn::AuthOutcome::Accepted) {
    std::fprintf(stderr, "password login failed\n");
    return 1;
  }
  auto transport = sc::open_sftp_channel(*conn, Clock::now() + 15s);
  if (!transport) return 1;
  auto client = sc::Client::start(std::move(transport.value()), {}, Clock::now() + 15s);
  if (!client) return 1;
  double engine_list = best(rounds, [&] {
    auto t0 = Clock::now();
    auto r = tarnvale::remote::list_remote_dir(*client.value(), (tree / "many").string());
    double t = seconds_since(t0);
    if (!r || r->entries.size() != size_t(entries)) std::fprintf(stderr, "engine listing failed\n");
    return t;
  });
  std::printf("listing %d entries, engine alone (no JSON, no harness): %.3f s, ratio %.2fx\n", entries, engine_list,
              ls / engine_list);
  std::fflush(stdout);
  double engine_read = best(rounds, [&] {
    auto t0 = Clock::now();
    auto r = tarnvale::remote::read_remote_file_binary(*client.value(), (tree / "big.bin").string());
    double t = seconds_since(t0);
    if (!r || r.value() != big) std::fprintf(stderr, "engine read failed\n");
    return t;
  });

  std::printf("reading 25 MiB: engine %.3f s, sftp get %.3f s, ratio %.2fx\n", engine_read, get, get / engine_read);
  std::fflush(stdout);
  double cmd_read = best(1, [&] {
    auto t0 = Clock::now();
    auto r = h.call("sftp_read_file_binary", {{"sessionId", sid}, {"path", (tree / "big.bin").string()}}, 120s);
    double t = seconds_since(t0);
    // Bytes come back base64-encoded: four characters per three bytes, padded.
    const bool whole = r.contains("ok_bytes_b64") && r["ok_bytes_b64"].get<std::string>().size() == (big.size() + 2) / 3 * 4;
    if (!whole) std::fprintf(stderr, "command read failed\n");
    return t;
  });

  std::printf("reading 25 MiB as sftp_read_file_binary (raw bytes, base64 through the harness): %.3f s, ratio %.2fx\n",
              cmd_read, get / cmd_read);
  return 0;
}

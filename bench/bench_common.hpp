#pragma once
// Pieces shared by the benchmark programs: an application handle that accepts host keys, and the
// second sshd that listens inside the delaying network namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_handle.hpp"
#include "ssh/client.hpp"
#include "ssh/host_key_prompt.hpp"
#include "state/app_state.hpp"
#include "support/sshd_fixture.hpp"

namespace bench {

namespace fs = std::filesystem;

inline double mib(uint64_t b) { return static_cast<double>(b) / (1024.0 * 1024.0); }

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? 0.0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

// The 1-minute load average of the shared machine.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

// Answers host-key prompts with "accept"; drops every other event and all channel bytes.
class QuietApp : public tarnvale::base::AppHandle {
 public:
  explicit QuietApp(fs::path dir) : dir_(std::move(dir)) {}
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    if (event == "ssh:host_key_prompt") {
      std::string id = payload["request_id"].get<std::string>();
      std::thread([id] { tarnvale::ssh::resolve_host_key_prompt(id, true); }).detach();
    }
  }
  bool send_channel(uint64_t, std::span<const uint8_t>) override { return true; }
  fs::path app_data_dir() override { return dir_; }
  fs::path app_log_dir() override { return dir_; }
  void request_exit(int) override {}
  std::optional<fs::path> show_file_dialog(const tarnvale::base::FileDialogRequest&) override {
    return std::nullopt;
  }

 private:
  fs::path dir_;
};

struct Endpoint {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
};

inline bool port_open(const std::string& host, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The fixture's sshd configuration, listening inside the namespace instead; returns its process group.
inline pid_t start_sshd_in_netns(const tarnvale::support::Sshd& sshd, const std::string& ns, Endpoint& at) {
  std::ifstream in(sshd.dir() / "sshd_config");
  std::string line, cfg;
  while (std::getline(in, line)) {
    if (line.rfind("ListenAddress ", 0) == 0) line = "ListenAddress 10.77.0.2:2222";
    if (line.rfind("PidFile ", 0) == 0) line = "PidFile " + (sshd.dir() / "sshd_ns.pid").string();
    cfg += line + "\n";
  }
  const fs::path conf = sshd.dir() / "sshd_ns_config";
  std::ofstream(conf) << cfg;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    std::string log = (sshd.dir() / "sshd_ns.log").string();
    ::execl("/usr/sbin/ip", "ip", "netns", "exec", ns.c_str(), "/usr/sbin/sshd", "-D", "-f", conf.c_str(), "-E",
            log.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  at = {"10.77.0.2", 2222};
  for (int i = 0; i < 100 && !port_open(at.host, at.port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return pid;
}

// A session to the test sshd as its test user with `key`, under the id "bench".
inline auto connect_bench_session(tarnvale::base::AppHandle& app, const Endpoint& at, const fs::path& key,
                                  tarnvale::state::AppState& state) {
  tarnvale::ssh::SshConnectConfig cfg;
  cfg.host = at.host;
  cfg.port = at.port;
  cfg.username = tarnvale::support::Sshd::TEST_USER;
  cfg.auth.method = tarnvale::ssh::KeyFileAuth{key.string(), std::nullopt};
  return tarnvale::ssh::spawn_ssh_session(app, cfg, "bench", &state);
}

}  // namespace bench

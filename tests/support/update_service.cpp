/*
 * Runs the Python update service as a child process for the lifetime of one object and gives tests
 * its URLs, key and files. The constructor makes a temporary folder, forks, and polls the child's
 * captured output until the port appears. From then on the folder is the channel between both
 * sides: files and replies are written into it, the public key and the logs are read back from it.
 * The destructor ends the child before it removes the folder.
 */
#include "support/update_service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process/process.hpp"
#include "platform/text/text.hpp"

namespace tarnvale::support {

namespace fs = std::filesystem;

namespace {

constexpr auto START_TIMEOUT = std::chrono::seconds(20);
constexpr const char* PYTHON = "/usr/bin/python3";

// A file that cannot be opened gives an empty string, so the constructor can poll the output file
// before the child has created it.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace

UpdateService::UpdateService() {
  std::string tmpl = (fs::temp_directory_path() / "tarnvale-update-service-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  const fs::path script = fs::path(TARNVALE_SOURCE_DIR) / "tests/support/update_service.py";
  const fs::path out = dir_ / "service.out";
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    setpgid(0, 0);
    // The setting survives exec, so the service gets SIGTERM when the forking thread ends, even if
    // no destructor runs.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    int devnull = open("/dev/null", O_RDWR);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(devnull, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    // Descriptors inherited from the test process would otherwise stay open in the service; 0 to 2
    // were set just above.
    for (int i = 3; i < 1024; ++i) close(i);
    execl(PYTHON, PYTHON, script.c_str(), dir_.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec fails. _exit skips the exit handlers and stdio buffers that fork
    // copied from the test process.
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + START_TIMEOUT;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = slurp(out);
    // The newline must be there too: without it "PORT 43" could be the first half of "PORT 43817".
    // stoi then stops at the line's end.
    if (auto p = text.find("PORT "); p != std::string::npos && text.find('\n', p) != std::string::npos) {
      port_ = static_cast<uint16_t>(std::stoi(text.substr(p + 5)));
      if (auto q = text.find("PROXY "); q != std::string::npos) {
        proxy_port_ = static_cast<uint16_t>(std::stoi(text.substr(q + 6)));
      }
      return;
    }
    int status = 0;
    // Noticing an early exit here reports the child's output at once instead of waiting out the
    // whole timeout.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("update service exited: " + text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("update service did not start");
}

// Waits for the child after SIGTERM, so nothing writes to the folder while it is removed. The
// error_code overload keeps remove_all from throwing out of the destructor.
UpdateService::~UpdateService() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string UpdateService::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::string UpdateService::public_key() const { return slurp(dir_ / "public_key.txt"); }

std::string UpdateService::requests_log() const { return slurp(dir_ / "requests.log"); }

std::string UpdateService::proxy_log() const { return slurp(dir_ / "proxy.log"); }

void UpdateService::add_file(const std::string& name, const std::string& bytes) const {
  spit(dir_ / "files" / name, bytes);
}

void UpdateService::add_reply(const std::string& name, const std::string& json_body) const {
  spit(dir_ / "replies" / (name + ".json"), json_body);
}

// Message and signature pass through two files with fixed names, so each call overwrites the last
// one and calls must not overlap. -rawin hands openssl the message itself instead of a digest, as
// Ed25519 needs.
std::string UpdateService::sign(const std::string& bytes) const {
  const fs::path msg = dir_ / "to-sign.bin";
  const fs::path sig = dir_ / "to-sign.sig";
  spit(msg, bytes);
  auto r = platform::process::run({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", (dir_ / "sign.key").string(),
                                   "-in", msg.string(), "-out", sig.string()});
  if (!r.success()) throw std::runtime_error("openssl pkeyutl failed: " + r.stderr_data);
  return platform::text::base64_encode(slurp(sig));
}

updater::UpdateSettings UpdateService::settings(const std::string& endpoint_path) const {
  updater::UpdateSettings s;
  s.endpoint = url(endpoint_path);
  s.trusted_hosts = {"127.0.0.1"};
  s.trusted_domain = "tarnvale.test";
  s.public_key = public_key();
  s.ca_file = ca_file().string();
  return s;
}

fs::path UpdateService::write_settings_file(const std::string& endpoint_path) const {
  auto s = settings(endpoint_path);
  nlohmann::json j = {{"endpoint", s.endpoint},
                      {"trusted_hosts", s.trusted_hosts},
                      {"trusted_domain", s.trusted_domain},
                      {"public_key", s.public_key},
                      {"ca_file", *s.ca_file}};
  const fs::path p = dir_ / "settings.json";
  spit(p, j.dump());
  return p;
}

}  // namespace tarnvale::support

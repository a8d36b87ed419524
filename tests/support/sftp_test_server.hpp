#pragma once
// An SFTP client over pipes to a real OpenSSH sftp-server (optionally behind the slow-server
// proxy), started in a fresh temporary folder.
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "platform/sftpclient/client.hpp"

namespace tarnvale::support {

struct SftpProxyOptions {
  std::vector<std::string> args;  // e.g. {"--delay", "REALPATH=5"}
  bool use_proxy = false;
  bool as_test_user = false;  // run the server as the non-root user "tarnvale-test"
};

// Uid and gid of the non-root test user, or nothing when it does not exist.
std::optional<std::pair<unsigned, unsigned>> test_user_ids();

class SftpTestServer {
 public:
  explicit SftpTestServer(SftpProxyOptions proxy = {},
                          tarnvale::platform::sftpclient::Settings settings = {});
  ~SftpTestServer();

  const std::filesystem::path& root() const { return root_; }
  // Absolute path on the server of a path relative to the root.
  std::string path(const std::string& rel) const { return (root_ / rel).string(); }
  std::shared_ptr<tarnvale::platform::sftpclient::Client>& client() { return client_; }
  // Starts another client on a new server process (same root and proxy options).
  std::shared_ptr<tarnvale::platform::sftpclient::Client> connect_again();
  const std::string& start_error() const { return start_error_; }
  int server_pid() const { return pid_; }
  // The proxy's request log ("REQ <TYPE> <len>[ <path>]" lines).
  std::vector<std::string> request_log() const;
  size_t count_requests(const std::string& type) const;
  // Paths of the logged requests of one type, in order.
  std::vector<std::string> request_paths(const std::string& type) const;
  void clear_log() const;

  // Argv of a child that speaks SFTP on its standard streams.
  std::vector<std::string> server_argv() const;

  // Test files.
  void write_file(const std::string& rel, const std::string& content) const;
  std::string read_file(const std::string& rel) const;
  void make_dir(const std::string& rel) const;

 private:
  std::filesystem::path root_;
  std::filesystem::path log_;
  SftpProxyOptions proxy_;
  tarnvale::platform::sftpclient::Settings settings_;
  std::shared_ptr<tarnvale::platform::sftpclient::Client> client_;
  std::string start_error_;
  int pid_ = -1;
};

std::string sftp_proxy_script();
std::string random_bytes(size_t n, unsigned seed = 1);

}  // namespace tarnvale::support

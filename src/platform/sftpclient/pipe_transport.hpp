#pragma once
// Transport over the standard streams of a child process (an sftp-server, or a relay in front of one).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sftpclient/transport.hpp"

namespace tarnvale::platform::sftpclient {

class PipeTransport : public Transport {
 public:
  // Starts argv[0] (a full path) with its standard input and output on pipes; standard error is
  // inherited. The child runs in `cwd` when given.
  static Result<std::unique_ptr<PipeTransport>> spawn(const std::vector<std::string>& argv,
                                                      const std::optional<std::filesystem::path>& cwd = {});
  ~PipeTransport() override;

  Result<void> send(std::string_view bytes) override;
  RecvStatus recv(std::string& out, std::chrono::steady_clock::time_point deadline, std::string& reason) override;
  void close() override;
  int pid() const { return pid_; }

 private:
  PipeTransport() = default;
  int pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  int wake_ = -1;  // eventfd that close() signals
};

}  // namespace tarnvale::platform::sftpclient

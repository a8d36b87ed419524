#pragma once
// Transport over an SSH channel of the "sftp" subsystem.
#include <memory>

#include "platform/sftpclient/transport.hpp"
#include "platform/sshconn/connection.hpp"

namespace tarnvale::platform::sftpclient {

class ChannelTransport : public Transport {
 public:
  explicit ChannelTransport(std::shared_ptr<sshconn::Channel> channel) : channel_(std::move(channel)) {}
  ~ChannelTransport() override;

  Result<void> send(std::string_view bytes) override;
  Result<void> send_owned(std::string bytes) override;
  RecvStatus recv(std::string& out, std::chrono::steady_clock::time_point deadline, std::string& reason) override;
  void close() override;
  const sshconn::Channel& channel() const { return *channel_; }

 private:
  std::shared_ptr<sshconn::Channel> channel_;
};

// Opens a session channel on the connection and requests the "sftp" subsystem, with the texts
// "Failed to open SFTP channel: {}" and "Failed to request SFTP subsystem from remote server: {}".
Result<std::unique_ptr<Transport>> open_sftp_channel(sshconn::Connection& connection,
                                                     std::chrono::steady_clock::time_point deadline);

}  // namespace tarnvale::platform::sftpclient

/*
 * Carries the SFTP byte stream over one SSH channel. Sending passes straight through, while recv
 * loops over the channel's messages until it has data, the end or the deadline. open_sftp_channel
 * opens the channel, asks for the subsystem and wraps the channel only once both have succeeded.
 */
#include "platform/sftpclient/channel_transport.hpp"

#include <fmt/format.h>

namespace tarnvale::platform::sftpclient {

ChannelTransport::~ChannelTransport() { channel_->close(); }

Result<void> ChannelTransport::send(std::string_view bytes) { return channel_->write(bytes); }

Result<void> ChannelTransport::send_owned(std::string bytes) { return channel_->write_owned(std::move(bytes)); }

Transport::RecvStatus ChannelTransport::recv(std::string& out, std::chrono::steady_clock::time_point deadline,
                                             std::string& reason) {
  for (;;) {
    // out may already hold bytes, so only growth counts as data. It is tested before the status,
    // so bytes appended together with an end are delivered first.
    const std::size_t before = out.size();
    auto st = channel_->recv_data(out, deadline);
    if (out.size() > before) return RecvStatus::Data;
    if (st == sshconn::Channel::RecvStatus::TimedOut) return RecvStatus::TimedOut;
    if (st == sshconn::Channel::RecvStatus::End) {
      reason = channel_->end_reason();
      return RecvStatus::Closed;
    }
    // The next message is not data (standard error, EOF, exit status): take it and go on.
    sshconn::ChannelMessage m;
    auto t = channel_->try_recv(m);
    if (t == sshconn::Channel::RecvStatus::End) {
      reason = channel_->end_reason();
      return RecvStatus::Closed;
    }
    // Data can arrive between the two calls; try_recv has then taken it off the channel, so it
    // must be appended here.
    if (t == sshconn::Channel::RecvStatus::Message && m.kind == sshconn::ChannelMessage::Kind::Data) {
      out.append(reinterpret_cast<const char*>(m.data.data()), m.data.size());
      return RecvStatus::Data;
    }
    // Keeps a run of non-data messages from holding the caller past the deadline.
    if (std::chrono::steady_clock::now() >= deadline) return RecvStatus::TimedOut;
  }
}

void ChannelTransport::close() { channel_->close(); }

Result<std::unique_ptr<Transport>> open_sftp_channel(sshconn::Connection& connection,
                                                     std::chrono::steady_clock::time_point deadline) {
  auto ch = connection.open_session_channel(deadline);
  if (!ch) return make_error(fmt::format("Failed to open SFTP channel: {}", ch.error()));
  if (auto r = ch.value()->request_subsystem("sftp"); !r) {
    return make_error(fmt::format("Failed to request SFTP subsystem from remote server: {}", r.error()));
  }
  return std::unique_ptr<Transport>(new ChannelTransport(std::move(ch.value())));
}

}  // namespace tarnvale::platform::sftpclient

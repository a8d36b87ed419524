#pragma once
// The SFTP channels of an SSH session: the primary channel shared by every remote file command,
// opened on first use, and the pool of up to four extra channels for transfers.
//
//   auto sftp = ssh::get_sftp(session);          // Result<SftpSession>
//   if (!sftp) return error(sftp.error());
//   sftp.value()->stat("/etc");
//
// A channel found closed (its connection or channel ended) is dropped from the slot or the pool,
// so the next call opens a fresh one. An SftpSession is shared: a caller keeps working with the
// one it got even when the slot or pool is emptied meanwhile.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "platform/sftpclient/client.hpp"
#include "platform/sftpclient/transport.hpp"
#include "ssh/session.hpp"

namespace tarnvale::ssh {

using SftpSession = std::shared_ptr<platform::sftpclient::Client>;

constexpr std::size_t TRANSFER_SFTP_POOL_SIZE = 4;

struct SftpChannelOptions {
  std::chrono::milliseconds init_timeout{15000};   // version exchange and extension detection
  platform::sftpclient::Settings client;           // 32 reads / 32 writes in flight, 30 s, 256 KiB, 64 KiB
};

// Replaces the options for channels opened from now on (tests shorten the limits).
void set_sftp_channel_options(const SftpChannelOptions& options);
SftpChannelOptions sftp_channel_options();

// Opens the byte stream of a new "sftp" subsystem channel on the session's connection. Its error
// texts are "Failed to open SFTP channel: {}" and "Failed to request SFTP subsystem from remote
// server: {}". Without an installed opener the session's SSH connection is used; tests install pipes.
using SftpTransportOpener =
    std::function<Result<std::unique_ptr<platform::sftpclient::Transport>>(ActiveSession&, std::chrono::steady_clock::time_point)>;
void set_sftp_transport_opener(SftpTransportOpener opener);

// A new SFTP session on a new channel; touches neither the primary slot nor the pool.
Result<SftpSession> open_sftp_subsystem(ActiveSession& session);
// The primary SFTP session, opened on first use (concurrent first uses open exactly one).
Result<SftpSession> get_sftp(ActiveSession& session);
// An SFTP session for one transfer: a new pooled channel while fewer than four exist, else the
// pooled ones in turn; the primary one when no extra channel can be had.
Result<SftpSession> get_transfer_sftp(ActiveSession& session);
// Empties the primary slot and the pool (the session ended or was closed).
void drop_sftp_channels(ActiveSession& session);
// Number of channels in the pool (for tests and logs).
std::size_t transfer_sftp_pool_size(ActiveSession& session);

}  // namespace tarnvale::ssh

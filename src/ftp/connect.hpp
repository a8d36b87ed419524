#pragma once
// Opening a logged-in control connection: TCP, the welcome, explicit TLS when asked, log-in,
// FEAT (once per session: later connections take the session's answer), image type and the initial
// working folder. Every failure is one sentence for the user.
#include <atomic>
#include <optional>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ftp/client.hpp"

namespace tarnvale::ftp {

struct FtpConnectParams {
  std::string host;
  uint16_t port = 21;
  std::string username;
  std::string password;
  bool secure = false;
  bool allow_invalid_certs = false;
  // Shared by the connections of one session: the server refused "TYPE A N", so "TYPE A" is sent.
  std::shared_ptr<std::atomic<bool>> plain_ascii_type = std::make_shared<std::atomic<bool>>(false);
  std::optional<FtpFeatures> features;  // known from the session's first log-in: FEAT is not asked
  bool await_ticket = true;  // false once a log-in of the session saw no TLS 1.3 ticket in time
};

struct ConnectedStream {
  std::unique_ptr<FtpClientStream> stream;
  std::string initial_dir;  // the folder of PWD after log-in, "/" when PWD failed
  FtpFeatures features;
  bool ticket_seen = true;  // see FtpConnectParams::await_ticket
};

// `attach`, when given, is called with the connection as soon as its socket is open and with null
// before it is handed out or dropped, so that another thread can interrupt the log-in meanwhile.
Result<ConnectedStream> connect_ftp_stream(const FtpConnectParams& p,
                                              const std::function<void(FtpClientStream*)>& attach = {});

// The message for a failed switch to TLS (pure; the host as typed).
std::string classify_tls_failure(const std::string& host, const std::string& error_text, bool allow_invalid_certs);

}  // namespace tarnvale::ftp

#pragma once
// One live FTP connection as the application state sees it.
#include <cstdint>
#include <string>

namespace tarnvale::ftp {

class ActiveFtpSession {
 public:
  ActiveFtpSession(std::string session_id, std::string host, uint16_t port, std::string username, bool secure)
      : session_id(std::move(session_id)), host(std::move(host)), port(port), username(std::move(username)),
        secure(secure) {}
  virtual ~ActiveFtpSession() = default;

  const std::string session_id;  // "ftp-" + UUID
  const std::string host;
  const uint16_t port;
  const std::string username;
  const bool secure;

  // Sends QUIT on every connection (failures ignored).
  virtual void close() {}
};

}  // namespace tarnvale::ftp

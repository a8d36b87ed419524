#pragma once
// One live FTP session as the application state sees it: the fields that listing and the session
// table read without touching the connection, and its close. The FTP module derives the real session.
#include <cstdint>
#include <string>

#include "base/result.hpp"

namespace tarnvale::ftp {

class ActiveFtpSession {
 public:
  ActiveFtpSession(std::string session_id, std::string host, uint16_t port, std::string username, bool secure)
      : session_id(std::move(session_id)), host(std::move(host)), port(port), username(std::move(username)),
        secure(secure) {}
  virtual ~ActiveFtpSession() = default;
  ActiveFtpSession(const ActiveFtpSession&) = delete;
  ActiveFtpSession& operator=(const ActiveFtpSession&) = delete;

  const std::string session_id;  // "ftp-" + UUID, also its key in the table
  const std::string host;
  const uint16_t port;
  const std::string username;
  const bool secure;  // explicit TLS ("ftps" in session listings)

  // Sends QUIT on every pooled connection and the primary one (failures ignored). Blocking; the
  // error is only "Failed to close FTP session: {}" when that work could not run to its end.
  virtual Result<void> close() { return ok(); }
};

}  // namespace tarnvale::ftp

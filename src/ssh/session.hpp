#pragma once
// One live SSH connection as the application state sees it.
#include <atomic>
#include <cstdint>
#include <string>

namespace tarnvale::ssh {

class ActiveSession {
 public:
  ActiveSession(std::string session_id, std::string host, uint16_t port, std::string username)
      : session_id(std::move(session_id)), host(std::move(host)), port(port), username(std::move(username)) {}
  virtual ~ActiveSession() = default;

  const std::string session_id;
  const std::string host;
  const uint16_t port;
  const std::string username;

  // Set when the shell has ended; the session then stays in the table until it is removed.
  bool is_closed() const { return closed_.load(); }
  void mark_closed() { closed_.store(true); }

  // Ends the connection and waits for it to be gone. Safe to call more than once.
  virtual void close() { mark_closed(); }

 private:
  std::atomic<bool> closed_{false};
};

}  // namespace tarnvale::ssh

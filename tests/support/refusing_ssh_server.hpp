#pragma once
// A minimal SSH server on libssh's server API, on 127.0.0.1 and a free port, for client behaviour
// that OpenSSH cannot be made to show: it accepts any password, opens session channels, refuses
// every exec request and keeps the channel open. One connection at a time; stopped by the destructor.
#include <atomic>
#include <cstdint>
#include <thread>

namespace tarnvale::support {

class RefusingSshServer {
 public:
  RefusingSshServer();  // throws std::runtime_error when it cannot listen
  ~RefusingSshServer();
  RefusingSshServer(const RefusingSshServer&) = delete;
  RefusingSshServer& operator=(const RefusingSshServer&) = delete;

  uint16_t port() const { return port_; }
  int exec_requests_refused() const { return refused_.load(); }

 private:
  void serve();
  void* bind_ = nullptr;  // ssh_bind
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> session_fd_{-1};
  std::atomic<int> refused_{0};
  std::thread thread_;
};

}  // namespace tarnvale::support

#pragma once
// The sockets of the FTP client: TCP, optionally wrapped in TLS, driven non-blocking with poll
// deadlines (every socket step waits at most `FtpLimits::io`), and the store of TLS sessions a
// control connection and its data connections resume.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ftp/error.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace tarnvale::ftp {

struct SessionStore;

// Time limits of the FTP client (tests shorten them).
struct FtpLimits {
  std::chrono::milliseconds io{30000};  // each connect step, each read and write of a control or data socket
  std::chrono::milliseconds remove_dir{60000};   // how long the folder deletion command waits
  std::chrono::milliseconds remove_file{15000};  // how long the file deletion command waits
  std::chrono::milliseconds quit{2000};          // the QUIT of a disconnect, reply included
  std::chrono::milliseconds session_ticket{1000};  // the wait for a TLS 1.3 ticket after the log-in
};
FtpLimits& ftp_limits();

// A TCP socket, optionally wrapped in TLS, driven non-blocking with poll deadlines.
class FtpSocket {
 public:
  FtpSocket() = default;
  ~FtpSocket();
  FtpSocket(const FtpSocket&) = delete;
  FtpSocket& operator=(const FtpSocket&) = delete;

  Result<void> connect(const sockaddr* addr, socklen_t len);
  // The non-blocking half of `connect`: true when already connected, false while in progress
  // (poll `fd()` for POLLOUT, then `connect_result`).
  Result<bool> start_connect(const sockaddr* addr, socklen_t len);
  Result<void> connect_result();
  // server_name is checked against the certificate unless the context skips verification; a
  // session to resume is offered in the handshake; `groups` (when not empty) orders the key
  // exchange groups.
  Result<void> start_tls(SSL_CTX* ctx, const std::string& server_name, SSL* resume_from,
                           const std::string& groups = {}, std::shared_ptr<SessionStore> resume_store = {});
  // The sessions of this control connection (and its data connections), for data connections.
  const std::shared_ptr<SessionStore>& session_store() const { return store_; }
  // Session tickets received on this connection.
  uint64_t tickets_received() const { return tickets_; }
  // Whether a data connection of this TLS 1.3 control connection has no session left to resume:
  // the server hands out tickets, and every one received has served once (a TLS 1.3 ticket is for
  // one connection; a server may take it only once). Reads the tickets that already arrived first.
  bool out_of_tls13_sessions();
  Result<std::size_t> read_some(char* buf, std::size_t len);  // 0 at end of data
  Result<void> write_all(std::string_view data);
  Result<void> shutdown_tls();  // sends close_notify; the socket stays open
  // Every later wait ends by this time (earlier than `FtpLimits::io` allows).
  void set_deadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
  // Ends both directions of the connection, from any thread: a blocked read or write returns.
  void interrupt();
  // Reads what the server sent after the handshake (TLS 1.3 session tickets) until `done` holds,
  // the server is silent for `limit` (0: what has arrived), or application data is waiting.
  void read_post_handshake(std::chrono::milliseconds limit, const std::function<bool()>& done);
  bool is_tls() const { return ssl_ != nullptr; }
  SSL* ssl() const { return ssl_; }
  int fd() const { return fd_; }
  // After a handshake: the groups it offered with the one the server chose first, in the form of
  // `TlsConfig::groups`; empty when that cannot be told.
  std::string groups_preferring_negotiated() const;

 private:
  static void on_tls_message(int write_p, int version, int content_type, const void* buf, std::size_t len, SSL* ssl,
                             void* arg);
  Result<void> wait(short events);
  std::atomic<int> fd_{-1};
  SSL* ssl_ = nullptr;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::shared_ptr<SessionStore> store_;
  uint64_t tickets_ = 0;
  std::vector<uint16_t> offered_groups_;  // of our last ClientHello, as TLS group ids
};

// Keeps every session the server hands out on a control connection and its data connections, for
// those data connections to resume (servers may demand resumption; a TLS 1.3 ticket may serve once).
void enable_session_resumption(SSL_CTX* ctx);

// Counts of the TLS handshakes of FTP connections, control and data.
struct FtpTlsCounters {
  std::atomic<uint64_t> client_hellos{0};
  std::atomic<uint64_t> hello_retries{0};  // HelloRetryRequests received: a round trip lost each
};
FtpTlsCounters& ftp_tls_counters();

// "<strerror> (os error <n>)".
std::string os_error(int err);

}  // namespace tarnvale::ftp

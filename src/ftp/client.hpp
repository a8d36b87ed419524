#pragma once
// The blocking FTP client: one control connection, plain or switched to TLS by AUTH TLS, with
// passive data connections to the control peer's address: EPSV (always over IPv6; over IPv4 when
// the server names it in FEAT, PASV after a refusal), else PASV. Its sockets are ftp/tls_socket's.
// Dropping a client closes its socket without QUIT.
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
#include "ftp/reply.hpp"
#include "ftp/tls_socket.hpp"

namespace tarnvale::ftp {

// One open data connection of a RETR, STOR, LIST or MLSD.
class FtpDataStream {
 public:
  explicit FtpDataStream(std::unique_ptr<FtpSocket> socket) : socket_(std::move(socket)) {}
  Result<std::size_t> read(char* buf, std::size_t len) { return socket_->read_some(buf, len); }
  Result<void> write(std::string_view data) { return socket_->write_all(data); }
  bool is_tls() const { return socket_->is_tls(); }
  // Ends the data of an upload on TLS (close_notify), so the server sees a complete file.
  Result<void> flush() { return socket_->is_tls() ? socket_->shutdown_tls() : Result<void>{}; }

 private:
  friend class FtpClientStream;
  std::unique_ptr<FtpSocket> socket_;
};

// A TLS client configuration shared by a control connection and its data connections.
struct TlsConfig {
  std::shared_ptr<SSL_CTX> ctx;
  std::string server_name;  // the host exactly as the user gave it
  // Key-exchange groups in order of preference ("P-256:X25519:..."), empty for the library's
  // defaults. The first one gets the key share of the ClientHello.
  std::string groups;
};

// What a server names in its FEAT reply (RFC 2389), asked once per session after the log-in.
struct FtpFeatures {
  bool known = false;  // FEAT was answered with 211
  bool epsv = false;
  bool mlsd = false;   // "MLST"
  bool size = false;
  bool utf8 = false;
  bool rest = false;   // "REST STREAM"
  bool operator==(const FtpFeatures&) const = default;
};
// The features of a 211 reply's text (every line; the first and last are not features).
FtpFeatures parse_feat_reply(std::string_view text);
// The port of a 229 reply, "(|||port|)" with any delimiter (RFC 2428).
std::optional<uint16_t> parse_epsv_port(std::string_view text);

// One control connection.
class FtpClientStream {
 public:
  enum class Kind { Plain, Tls };

  // TCP to each address of host:port in turn, then the 220 welcome.
  // `attach`, when given, gets the connection before the welcome is read (and null when that fails),
  // so that another thread can interrupt the wait.
  static Result<std::unique_ptr<FtpClientStream>> open(const std::string& host, uint16_t port,
                                                             const std::function<void(FtpClientStream*)>& attach = {});

  Kind kind() const { return tls_ ? Kind::Tls : Kind::Plain; }
  // The key-exchange groups of this connection's data connections (see `TlsConfig::groups`).
  std::string tls_groups() const { return tls_ ? tls_->groups : std::string(); }

  // AUTH TLS, the handshake, PBSZ 0 and PROT P; data connections are then protected too.
  // The handshake offers `config.groups` first; afterwards `tls_groups()` prefers the group the
  // server chose.
  Result<void> secure(TlsConfig config);
  Result<void> login(const std::string& user, const std::string& password);
  // FEAT; a refusal leaves the features unknown (not an error).
  Result<FtpFeatures> feat();
  const FtpFeatures& features() const { return features_; }
  void set_features(const FtpFeatures& f) { features_ = f; }
  // On TLS 1.3, waits (at most `FtpLimits::session_ticket`) until the server's session ticket for
  // this connection has arrived, so data connections resume this connection's session. False when
  // none came.
  bool await_session_ticket();

  // A command line and its reply, whatever its code (arguments checked for CR, LF and NUL).
  Result<FtpReply> raw(std::string_view verb, std::string_view arg = {});
  // A command whose reply must carry one of the accepted codes.
  Result<FtpReply> expect(std::string_view verb, std::string_view arg, std::initializer_list<int> accepted);

  Result<std::string> pwd();
  Result<void> cwd(std::string_view path);
  Result<void> type_binary();
  // "TYPE A N"; on a 5xx reply "TYPE A" (the same type), which is then sent from the start on every
  // connection sharing `plain_ascii_type`.
  Result<void> type_ascii();
  void share_plain_ascii_type(std::shared_ptr<std::atomic<bool>> flag) { plain_ascii_type_ = std::move(flag); }
  Result<void> noop();
  Result<void> quit();
  // QUIT and its reply within `limit` at most.
  Result<void> quit_within(std::chrono::milliseconds limit);
  // See FtpSocket::interrupt: the running command fails as a lost connection.
  void interrupt() { socket_->interrupt(); }
  Result<uint64_t> size(std::string_view path);
  Result<void> mkd(std::string_view path);
  Result<void> rmd(std::string_view path);
  Result<void> dele(std::string_view path);
  Result<void> rename(std::string_view from, std::string_view to);
  // The lines of a listing of the current folder (CR LF removed, empty lines dropped): "LIST -a",
  // and "LIST" when the server refuses that with a 5xx reply.
  Result<std::vector<std::string>> list();
  Result<std::vector<std::string>> mlsd(std::string_view path);
  // Opens the data of a download or upload; `finish` closes it and reads the closing reply.
  Result<std::unique_ptr<FtpDataStream>> retr(std::string_view path);
  Result<std::unique_ptr<FtpDataStream>> stor(std::string_view path);
  Result<void> finish(std::unique_ptr<FtpDataStream> data);
  // Closes a data connection without waiting for the server's reply to it. The control connection
  // is then out of step (that reply is still to come), so every later command fails as a lost
  // connection and the session reconnects.
  void abandon(std::unique_ptr<FtpDataStream> data) {
    data.reset();
    broken_ = true;
  }

  Result<FtpReply> read_reply();

  // How many transfer commands on this connection got their preliminary reply: while it stays the
  // same, a failure moved no file data either way.
  uint64_t transfers_started() const { return transfers_started_; }

 private:
  FtpClientStream() = default;
  Result<void> send_line(std::string_view verb, std::string_view arg);
  Result<sockaddr_storage> passive_address();
  Result<std::unique_ptr<FtpDataStream>> open_data(std::string_view verb, std::string_view arg);
  Result<std::vector<std::string>> read_lines(std::string_view verb, std::string_view arg);

  std::unique_ptr<FtpSocket> socket_;
  sockaddr_storage peer_{};
  socklen_t peer_len_ = 0;
  std::optional<TlsConfig> tls_;
  // The data connection of a refused transfer, closed once the next PASV has been answered: a
  // server may take our closing a connection it still holds for the end of a transfer and answer
  // with a stray reply, which would put every later reply one out of step.
  std::unique_ptr<FtpSocket> refused_data_;
  std::string buf_;  // control bytes read but not yet consumed
  bool broken_ = false;
  uint64_t transfers_started_ = 0;
  std::shared_ptr<std::atomic<bool>> plain_ascii_type_ = std::make_shared<std::atomic<bool>>(false);
  FtpFeatures features_;
  bool epsv_refused_ = false;  // over IPv4: PASV from then on
};

}  // namespace tarnvale::ftp

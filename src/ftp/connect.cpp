/*
 * Builds a logged-in control connection in a fixed order: argument checks, TLS context, TCP, the
 * switch to TLS, log-in, features, session ticket, binary type and working folder. A failed step
 * before the folder query ends the attempt, and the local stream is dropped with it. A
 * process-wide table of key-exchange groups is read before a handshake and updated after it, so
 * later connections profit from earlier ones. Two text classifiers search lower-cased error texts
 * for markers, one to word TLS failures, the other to recognise lost connections.
 */
#include "ftp/connect.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "platform/text/text.hpp"

namespace tarnvale::ftp {
namespace {

// Takes the oldest entry of this thread's OpenSSL error queue and empties the rest, so a later
// failure is not reported with a leftover error.
std::string openssl_error_text() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  // Cuts a long text to the buffer and still ends it with a NUL.
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// TLS 1.2-1.3, the system trust store (OpenSSL's default paths, which honour SSL_CERT_FILE), and
// verification off only when the profile allows invalid certificates (the handshake signatures are
// still checked against the presented certificate).
Result<std::shared_ptr<SSL_CTX>> make_tls_context(bool allow_invalid_certs) {
  // The deleter frees the context on each early return below; once returned, the last holder frees
  // it.
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return fail(fmt::format("Failed to configure FTPS TLS protocol versions: {}", openssl_error_text()));
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
    return fail(fmt::format("Failed to configure FTPS TLS protocol versions: {}", openssl_error_text()));
  }
  if (allow_invalid_certs) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  } else {
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      return fail(fmt::format("Failed to initialize OS TLS certificate verifier: {}", openssl_error_text()));
    }
    // On a client this makes the handshake fail when the server's chain does not verify against
    // the store loaded above.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  }
  enable_session_resumption(ctx.get());
  return ctx;
}

// The key-exchange groups each server's last handshake preferred (`TlsConfig::groups`), by address
// text, so the further connections of a session (the transfer pool, the crawl, a reconnect) send
// the key share that server takes in their first ClientHello.
class GroupMemo {
 public:
  // Returns a copy made under the lock, since another thread may replace or erase the entry
  // afterwards. An unknown address gives an empty string, which stands for the library's defaults.
  std::string get(const std::string& address) {
    std::lock_guard l(mutex_);
    auto it = groups_.find(address);
    return it == groups_.end() ? std::string() : it->second;
  }
  void put(const std::string& address, std::string groups) {
    // With no group to remember, an earlier entry for the address stays.
    if (groups.empty()) return;
    std::lock_guard l(mutex_);
    // Makes room only for a new address: with 64 stored, a 65th removes the first in text order,
    // not the oldest, while an update removes none. A removed server merely loses its hint.
    if (groups_.size() >= MAX_SERVERS && !groups_.count(address)) groups_.erase(groups_.begin());
    groups_[address] = std::move(groups);
  }

 private:
  static constexpr std::size_t MAX_SERVERS = 64;
  std::mutex mutex_;
  std::map<std::string, std::string> groups_;
};

// Built on the first call, which C++ makes thread-safe, and shared by every connection of the
// process.
GroupMemo& group_memo() {
  static GroupMemo memo;
  return memo;
}

// Entries must be lower case, because they are searched for in lower-cased text.
constexpr std::array<const char*, 10> CERT_MARKERS = {
    "certificate", "invalid peer certificate", "unknownissuer", "unknown issuer", "untrusted",
    "self-signed", "self signed",  "notvalidforname",          "expired",       "cert"};

}  // namespace

std::string classify_tls_failure(const std::string& host, const std::string& error_text, bool allow_invalid_certs) {
  // With verification already off, advice to allow untrusted certificates would be pointless, so
  // the markers are not consulted.
  if (allow_invalid_certs) {
    return fmt::format(
        "Failed to establish TLS encryption (FTPS): {}. If this server does not support TLS/FTPS, try connecting "
        "with 'FTP (Plain)' protocol.",
        error_text);
  }
  const std::string lower = platform::text::ascii_lower(error_text);
  for (const char* m : CERT_MARKERS) {
    if (lower.find(m) != std::string::npos) {
      return fmt::format(
          "TLS certificate verification failed for '{}': {}. If connecting to a self-signed FTPS server, you can "
          "enable \"Allow self-signed / untrusted TLS certificates\" in the connection profile.",
          host, error_text);
    }
  }
  return fmt::format(
      "Failed to establish TLS encryption (FTPS) with '{}': {}. If this server uses a self-signed certificate, "
      "enable \"Allow self-signed / untrusted TLS certificates\" in the connection profile; if it does not "
      "support TLS/FTPS, try 'FTP (Plain)'.",
      host, error_text);
}

Result<ConnectedStream> connect_ftp_stream(const FtpConnectParams& p,
                                              const std::function<void(FtpClientStream*)>& attach) {
  // Also the key of the group memo, so two ports of one host are remembered separately.
  const std::string address = fmt::format("{}:{}", p.host, p.port);
  // CR, LF or NUL would cut the host name short or split the USER and PASS lines.
  if (has_control_chars(p.host)) return fail("Invalid host: contains control characters");
  if (has_control_chars(p.username)) return fail("Invalid user name: contains control characters");
  if (has_control_chars(p.password)) return fail("Invalid password: contains control characters");
  std::shared_ptr<SSL_CTX> ctx;
  if (p.secure) {
    auto c = make_tls_context(p.allow_invalid_certs);
    if (!c) return c.failure();
    ctx = std::move(c.value());
  }
  auto opened = FtpClientStream::open(p.host, p.port, attach);
  if (!opened) {
    return fail(fmt::format("Failed to connect to FTP server {}: {}", address, opened.error()), opened.failure());
  }
  std::unique_ptr<FtpClientStream> stream = std::move(opened.value());
  // Attached by `open`; declared after `stream`, so it detaches before the stream goes.
  struct Detach {
    // On success the stream has already moved into the result when this runs, so the connection is
    // still alive while the other thread's pointer is withdrawn.
    const std::function<void(FtpClientStream*)>& attach;
    ~Detach() {
      if (attach) attach(nullptr);
    }
  } detach{attach};
  if (p.secure) {
    // Runs before the log-in, so the user name and password travel encrypted. The memo gives an
    // empty string on first contact.
    if (auto s = stream->secure(TlsConfig{ctx, p.host, group_memo().get(address)}); !s) {
      return fail(classify_tls_failure(p.host, s.error(), p.allow_invalid_certs), s.failure());
    }
    group_memo().put(address, stream->tls_groups());
  }
  stream->share_plain_ascii_type(p.plain_ascii_type);
  if (auto l = stream->login(p.username, p.password); !l) {
    return fail(fmt::format("FTP authentication failed for user '{}': {}", p.username, l.error()), l.failure());
  }
  // Features handed in save a round trip. Otherwise a refused FEAT is tolerated, and only a lost
  // connection ends the attempt.
  if (p.features) {
    stream->set_features(*p.features);
  } else if (auto f = stream->feat(); !f && f.failure().connection_lost()) {
    return fail(fmt::format("Failed to connect to FTP server {}: {}", address, f.error()), f.failure());
  }
  // TLS 1.3 hands out the session for data connections to resume after the handshake.
  const bool ticket_seen = !p.await_ticket || stream->await_session_ticket();
  if (auto t = stream->type_binary(); !t) {
    return fail(fmt::format("FTP failed to set binary mode: {}", t.error()), t.failure());
  }
  auto dir = stream->pwd();
  std::string initial = dir ? dir.value() : std::string("/");
  // Copied before the return, whose braces are evaluated left to right: the stream has been moved
  // from by the time the third member is set.
  FtpFeatures features = stream->features();
  // When no wait was asked for, `ticket_seen` is true without a check, so the second condition
  // turns the reported value into false. True therefore means that this connection waited and
  // succeeded.
  return ConnectedStream{std::move(stream), std::move(initial), features, ticket_seen && p.await_ticket};
}

// A marker counts anywhere in the text and in any case: "Session Closed" matches through "closed".
// An empty text gives false.
bool is_connection_error(std::string_view text) {
  static constexpr std::array<const char*, 14> MARKERS = {
      "10053",        "10054",  "421",           "broken pipe", "connection reset", "connection was aborted",
      "connection aborted", "connection closed", "connection error", "closed", "not connected", "eof",
      "timed out",    "timeout"};
  const std::string lower = platform::text::ascii_lower(text);
  for (const char* m : MARKERS) {
    if (lower.find(m) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tarnvale::ftp

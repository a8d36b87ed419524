/*
 * Runs one TCP connection, plain or wrapped in TLS, on a non-blocking descriptor: an operation
 * tries its system or OpenSSL call first and, when that would block, goes through wait() and tries
 * again. A connect call sets fd_, start_tls then builds ssl_ on top of it, and reading and writing
 * choose their path by whether ssl_ is set. Sessions the server issues reach a SessionStore
 * through an OpenSSL callback; a control connection creates the store, and start_tls of a data
 * connection takes a session out of it. A second callback watches handshake messages to record
 * tickets, offered groups and the shared counters.
 */
#include "ftp/tls_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace tarnvale::ftp {
namespace {

// Takes the oldest entry of this thread's OpenSSL error queue and prefers its short reason to the
// full formatted string, which remains the fallback. The rest of the queue is dropped so that it
// cannot be mistaken for the error of a later call.
std::string tls_error_text() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "TLS failure";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  std::string out = buf;
  const char* reason = ERR_reason_error_string(e);
  if (reason) out = reason;
  ERR_clear_error();
  return out;
}

// OpenSSL writes to the socket without MSG_NOSIGNAL, so writing to a closed peer would raise
// SIGPIPE and end the process. The setting holds for the whole process, hence the once_flag.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Sessions the server handed out on one control connection and its data connections, newest last.
// A TLS 1.3 ticket may be good for one resumption only, so each data connection takes a fresh one;
// a server that demands reuse wants its own control connection's session, never another's.
struct SessionStore {
  // Guards `fresh`, which the callbacks of several connections add to while others take sessions
  // out.
  std::mutex mutex;
  std::vector<SSL_SESSION*> fresh;
  ~SessionStore() {
    // The vector owns one reference to each session still in it; one that was taken out belongs to
    // its taker.
    for (auto* s : fresh) SSL_SESSION_free(s);
  }
};

namespace {

constexpr std::size_t MAX_STORED_SESSIONS = 8;

int store_index() {
  // One slot number serves the whole process: the static is initialised on the first call, and
  // setting and looking up the store must use the same number.
  static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int on_new_session(SSL* ssl, SSL_SESSION* session) {
  auto* store = static_cast<SessionStore*>(SSL_get_ex_data(ssl, store_index()));
  // The return value decides ownership: 0 leaves the reference with OpenSSL, which releases it,
  // and 1 keeps it here.
  if (!store) return 0;
  std::lock_guard l(store->mutex);
  store->fresh.push_back(session);
  // With eight sessions stored, a ninth pushes out the front one, the oldest, and its reference is
  // freed with it.
  if (store->fresh.size() > MAX_STORED_SESSIONS) {
    SSL_SESSION_free(store->fresh.front());
    store->fresh.erase(store->fresh.begin());
  }
  return 1;  // the store owns the session now
}

bool store_empty(SessionStore& store) {
  std::lock_guard l(store.mutex);
  return store.fresh.empty();
}

// The newest stored session, taken out; else the control connection's own.
SSL_SESSION* session_to_resume(SessionStore& store, SSL* control) {
  {
    std::lock_guard l(store.mutex);
    if (!store.fresh.empty()) {
      // Removed without being freed, so the vector's reference passes to the caller, and no second
      // connection can take the same session.
      SSL_SESSION* s = store.fresh.back();
      store.fresh.pop_back();
      return s;
    }
  }
  // get1 adds a reference, so the caller has one to free on either path. The result is null when
  // the control connection has no session.
  return SSL_get1_session(control);
}

// High byte first: 0x01 0x02 gives 258. The caller must have checked that both bytes exist.
uint16_t be16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The supported_groups extension of a ClientHello handshake message (header included).
std::vector<uint16_t> client_hello_groups(const unsigned char* m, std::size_t len) {
  constexpr uint16_t SUPPORTED_GROUPS = 10;
  std::size_t at = 4 + 2 + 32;  // header, legacy version, random
  // Steps over one field that starts with its own length, held in `width` bytes. From offset 38, a
  // 32-byte session id moves `at` to 38 + 1 + 32 = 71. False means that the field runs past the
  // message.
  auto skip = [&](std::size_t width) {
    if (at + width > len) return false;
    std::size_t n = width == 1 ? m[at] : be16(m + at);
    at += width + n;
    return at <= len;
  };
  if (!skip(1) || !skip(2) || !skip(1)) return {};  // session id, cipher suites, compression
  if (at + 2 > len) return {};
  // The declared length is cut to the message, so the loop below cannot read past `len` even when
  // the two disagree.
  std::size_t end = std::min(len, at + 2 + be16(m + at));
  at += 2;
  while (at + 4 <= end) {
    uint16_t type = be16(m + at);
    std::size_t n = be16(m + at + 2);
    at += 4;
    if (at + n > end) return {};
    if (type == SUPPORTED_GROUPS && n >= 2) {
      std::vector<uint16_t> ids;
      // The list has a length of its own, cut here to the extension that holds it. A list length
      // of 4 yields two ids; an odd last byte is left out by the loop condition.
      std::size_t list_end = std::min(at + 2 + be16(m + at), at + n);
      for (std::size_t i = at + 2; i + 2 <= list_end; i += 2) ids.push_back(be16(m + i));
      return ids;
    }
    at += n;
  }
  return {};
}

// A ServerHello whose random is this fixed value is a HelloRetryRequest (RFC 8446, 4.1.3).
bool is_hello_retry(const unsigned char* m, std::size_t len) {
  static constexpr unsigned char HRR_RANDOM[32] = {
      0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
      0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
  // The random starts at offset 6, after the 4-byte header and the 2-byte version; the length test
  // comes first to keep the comparison inside the message.
  return len >= 4 + 2 + 32 && std::memcmp(m + 6, HRR_RANDOM, sizeof HRR_RANDOM) == 0;
}

}  // namespace

FtpTlsCounters& ftp_tls_counters() {
  static FtpTlsCounters counters;
  return counters;
}

void enable_session_resumption(SSL_CTX* ctx) {
  // OpenSSL calls the new-session callback only with client caching on; NO_INTERNAL_STORE stops
  // the context from keeping sessions itself, so the SessionStore is the one place they gather.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, on_new_session);
}
FtpLimits& ftp_limits() {
  static FtpLimits limits;
  return limits;
}

// --- FtpSocket --------------------------------------------------------------------------------

FtpSocket::~FtpSocket() {
  // The SSL goes first because it still refers to the descriptor and holds a raw pointer to the
  // store; store_ is released after this body, as a member. SSL_free does not close a descriptor
  // given by SSL_set_fd, so that is done here.
  if (ssl_) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

// Waits for the shorter of the io limit and the time left to the deadline: with 30000 ms and 1200
// ms left, poll gets 1200. A deadline already past gives 0, which still checks the socket once. An
// error or hang-up also counts as ready, and the call that is then retried reports it.
Result<void> FtpSocket::wait(short events) {
  pollfd p{fd_, events, 0};
  auto limit = ftp_limits().io;
  if (deadline_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
    limit = std::clamp(left, std::chrono::milliseconds(0), limit);
  }
  for (;;) {
    int n = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (n > 0) return {};
    if (n == 0) return timeout_error("operation timed out");
    if (errno != EINTR) return io_error(os_error(errno));
  }
}

// Uses shutdown, not close: a thread in poll wakes up, while the descriptor number stays taken
// until the destructor, so it cannot come to mean another file in the meantime.
void FtpSocket::interrupt() {
  const int fd = fd_;
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

bool FtpSocket::out_of_tls13_sessions() {
  if (!ssl_ || !store_ || SSL_version(ssl_) != TLS1_3_VERSION) return false;
  if (!store_empty(*store_)) return false;
  read_post_handshake(std::chrono::milliseconds(0), [&] { return !store_empty(*store_); });
  // Without any ticket the answer is false: the server does not hand them out, and
  // session_to_resume falls back on the control connection's own session.
  return tickets_ > 0 && store_empty(*store_);
}

void FtpSocket::read_post_handshake(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  if (!ssl_) return;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // Decrypted reply bytes are already buffered, and poll would not show them; they are left for
    // read_some.
    if (SSL_pending(ssl_) > 0) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);  // what has arrived is still read
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // Peeking handles the post-handshake messages and leaves any reply bytes unread.
    ERR_clear_error();
    char c;
    int r = SSL_peek(ssl_, &c, 1);
    if (r > 0) return;
    int e = SSL_get_error(ssl_, r);
    // Wanting more input is the normal outcome after a ticket, which carries no application data;
    // the loop then tests `done` again. Other errors end the reading quietly, as there is no
    // result to put them in.
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      return;
    }
  }
}

Result<bool> FtpSocket::start_connect(const sockaddr* addr, socklen_t len) {
  ignore_sigpipe();
  // SOCK_NONBLOCK is what the retry loops of this class depend on: without it a call could block
  // beyond the limit that wait() enforces.
  fd_ = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return io_error(os_error(errno));
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd_, addr, len) == 0) return true;
  if (errno != EINPROGRESS) return io_error(os_error(errno));
  return false;
}

// Call it once the socket polls writable. A refused connection becomes writable too, so only
// SO_ERROR tells success from failure.
Result<void> FtpSocket::connect_result() {
  int err = 0;
  socklen_t elen = sizeof err;
  ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &elen);
  if (err != 0) return io_error(os_error(err));
  return {};
}

Result<void> FtpSocket::connect(const sockaddr* addr, socklen_t len) {
  auto started = start_connect(addr, len);
  if (!started) return started.failure();
  if (started.value()) return {};
  if (auto w = wait(POLLOUT); !w) return w.failure();
  return connect_result();
}

// OpenSSL calls this from inside its own calls for each protocol message sent or received, with
// `arg` being the socket that start_tls registered. A handshake message has its type in the first
// of four header bytes, so shorter ones are ignored.
void FtpSocket::on_tls_message(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*,
                               void* arg) {
  if (content_type != SSL3_RT_HANDSHAKE || len < 4) return;
  const auto* m = static_cast<const unsigned char*>(buf);
  if (write_p && m[0] == SSL3_MT_CLIENT_HELLO) {
    // A handshake with a retry counts here twice, as two ClientHellos go out.
    ftp_tls_counters().client_hellos++;
    // After a HelloRetryRequest the second ClientHello repeats the list.
    static_cast<FtpSocket*>(arg)->offered_groups_ = client_hello_groups(m, len);
  } else if (!write_p && m[0] == SSL3_MT_SERVER_HELLO && is_hello_retry(m, len)) {
    ftp_tls_counters().hello_retries++;
  } else if (!write_p && m[0] == SSL3_MT_NEWSESSION_TICKET) {
    static_cast<FtpSocket*>(arg)->tickets_++;
  }
}

// Puts the negotiated group first and keeps the others in their offered order: A, B, C with B
// chosen gives "B:A:C".
std::string FtpSocket::groups_preferring_negotiated() const {
  if (!ssl_) return {};
  int negotiated = SSL_get_negotiated_group(ssl_);
  if (negotiated <= 0) return {};
  const char* first = SSL_group_to_name(ssl_, negotiated);
  if (!first) return {};
  std::string out = first;
  bool offered = false;
  for (uint16_t id : offered_groups_) {
    // The recorded ids are raw TLS numbers; the added flag tells OpenSSL to read them as such and
    // not as its own NIDs.
    const char* name = SSL_group_to_name(ssl_, static_cast<int>(TLSEXT_nid_unknown | id));
    if (!name) return {};  // a group we could not name again: keep the defaults
    if (std::string_view(first) == name) {
      offered = true;
      continue;
    }
    out += ':';
    out += name;
  }
  // If the chosen group is missing from the recorded offer, the two do not fit together and no
  // preference is given.
  return offered ? out : std::string();
}

// Needs a connected socket. Everything set on the SSL must be in place before the loop at the end,
// which runs the handshake. A non-null `resume_from` marks this as a data connection.
Result<void> FtpSocket::start_tls(SSL_CTX* ctx, const std::string& server_name, SSL* resume_from,
                                   const std::string& groups, std::shared_ptr<SessionStore> resume_store) {
  ssl_ = SSL_new(ctx);
  if (!ssl_) return secure_error(tls_error_text());
  SSL_set_fd(ssl_, fd_);
  // A data connection files what it is handed under its control connection.
  store_ = resume_from ? resume_store : std::make_shared<SessionStore>();
  // The SSL gets a raw pointer, which store_ keeps valid. For a data connection given no store it
  // is null, and on_new_session then declines the sessions.
  SSL_set_ex_data(ssl_, store_index(), store_.get());
  SSL_set_msg_callback(ssl_, on_tls_message);
  SSL_set_msg_callback_arg(ssl_, this);
  // A list the library refuses leaves its defaults in place.
  if (!groups.empty() && SSL_set1_groups_list(ssl_, groups.c_str()) != 1) ERR_clear_error();
  // The certificate must name the host as typed: an IP literal is matched against IP entries.
  unsigned char ipbuf[16];
  // Only the success of parsing matters, not the bytes; 16 of them hold either kind of address.
  bool is_ip = inet_pton(AF_INET, server_name.c_str(), ipbuf) == 1 || inet_pton(AF_INET6, server_name.c_str(), ipbuf) == 1;
  if (is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), server_name.c_str());
  } else {
    // Two separate jobs: the first names the host to the server so that it can pick a certificate,
    // the second sets the name the certificate is checked against. An IP literal gets no server
    // name, as that extension carries host names only.
    SSL_set_tlsext_host_name(ssl_, server_name.c_str());
    SSL_set1_host(ssl_, server_name.c_str());
  }
  if (resume_from) {
    // Data connections resume the control connection's TLS session (servers demand it).
    SSL_SESSION* s = store_ ? session_to_resume(*store_, resume_from) : SSL_get1_session(resume_from);
    if (s) {
      // SSL_set_session takes its own reference, so ours is released at once. If the server
      // declines the session, the handshake goes on as a full one.
      SSL_set_session(ssl_, s);
      SSL_SESSION_free(s);
    }
  }
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier call
    // would turn a plain "want read" into a failure.
    ERR_clear_error();
    int r = SSL_connect(ssl_);
    if (r == 1) return {};
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (auto w = wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !w) return w.failure();
      continue;
    }
    if (e == SSL_ERROR_SYSCALL && errno != 0) return io_error(os_error(errno));
    // The verification result says why a certificate was refused, such as being expired; the error
    // queue would only say that verification failed.
    long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return secure_error(fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify)));
    }
    return secure_error(tls_error_text());
  }
}

Result<std::size_t> FtpSocket::read_some(char* buf, std::size_t len) {
  for (;;) {
    if (ssl_) {
      ERR_clear_error();
      int n = SSL_read(ssl_, buf, static_cast<int>(len));
      if (n > 0) return static_cast<std::size_t>(n);
      int e = SSL_get_error(ssl_, n);
      // Reported once the peer's close_notify has arrived, so 0 marks a deliberate end of data,
      // unlike the bare close handled below.
      if (e == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        // A TLS read may have to send first, so the direction to wait for comes from OpenSSL and
        // not from the operation.
        if (auto w = wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !w) return w.failure();
        continue;
      }
      if (e == SSL_ERROR_SYSCALL && errno != 0) return io_error(os_error(errno));
      // The peer closed the socket without a close_notify: the data may be cut short.
      return io_error(fmt::format("connection closed: {}", tls_error_text()));
    }
    ssize_t n = ::recv(fd_, buf, len, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto w = wait(POLLIN); !w) return w.failure();
      continue;
    }
    return io_error(os_error(errno));
  }
}

// Sends from the front and trims what was accepted, so short writes are continued. Empty data
// succeeds without a call. On failure, part of the data may already be out.
Result<void> FtpSocket::write_all(std::string_view data) {
  while (!data.empty()) {
    if (ssl_) {
      ERR_clear_error();
      // SSL_write takes an int length, so one call is capped at 2^30 bytes; 3 GiB needs at least
      // three calls.
      int n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)));
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      int e = SSL_get_error(ssl_, n);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (auto w = wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !w) return w.failure();
        // `data` has not changed, so the repeat passes the same pointer and length, as OpenSSL
        // requires of a retried write.
        continue;
      }
      if (e == SSL_ERROR_SYSCALL && errno != 0) return io_error(os_error(errno));
      return io_error(fmt::format("connection closed: {}", tls_error_text()));
    }
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto w = wait(POLLOUT); !w) return w.failure();
      continue;
    }
    return io_error(os_error(errno));
  }
  return {};
}

Result<void> FtpSocket::shutdown_tls() {
  if (!ssl_) return {};

  // Our close_notify ends the data; then whatever the server still sends (its session tickets, its
  // own close_notify) is read until it closes, so closing never resets a connection with unread
  // bytes, which a server may take as a cut-short upload.
  bool sent = false;
  char sink[4096];
  // Bounds a server that keeps sending: one round sends our close_notify, leaving at most 63 reads
  // of 4096 bytes, or 258048 bytes. Running out of rounds counts as success, since our side has
  // ended properly.
  for (int rounds = 0; rounds < 64; ++rounds) {
    ERR_clear_error();
    int r = sent ? SSL_read(ssl_, sink, sizeof sink) : SSL_shutdown(ssl_);
    // SSL_shutdown gives 0 when our close_notify is out but the peer's has not come; from then on
    // the loop reads instead.
    if (!sent && r >= 0) {
      if (r == 1) return {};  // both sides have closed
      sent = true;
      continue;
    }
    if (sent && r > 0) continue;
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (auto w = wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !w) return w.failure();
      continue;
    }
    if (sent) return {};  // the server closed: done
    if (e == SSL_ERROR_SYSCALL && errno != 0) return io_error(os_error(errno));
    return io_error(fmt::format("connection closed: {}", tls_error_text()));
  }
  return {};
}
}  // namespace tarnvale::ftp

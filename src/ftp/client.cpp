#include "ftp/client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace tarnvale::ftp {
namespace {

constexpr std::size_t READ_CHUNK = 16384;
constexpr std::size_t MAX_LISTING_BYTES = 256u << 20;  // one folder listing held in memory

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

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

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

bool has_arg_control_chars(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

}  // namespace

// Sessions the server handed out on one control connection and its data connections, newest last.
// A TLS 1.3 ticket may be good for one resumption only, so each data connection takes a fresh one;
// a server that demands reuse wants its own control connection's session, never another's.
struct SessionStore {
  std::mutex mutex;
  std::vector<SSL_SESSION*> fresh;
  ~SessionStore() {
    for (auto* s : fresh) SSL_SESSION_free(s);
  }
};

namespace {

constexpr std::size_t MAX_STORED_SESSIONS = 8;

int store_index() {
  static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int on_new_session(SSL* ssl, SSL_SESSION* session) {
  auto* store = static_cast<SessionStore*>(SSL_get_ex_data(ssl, store_index()));
  if (!store) return 0;
  std::lock_guard l(store->mutex);
  store->fresh.push_back(session);
  if (store->fresh.size() > MAX_STORED_SESSIONS) {
    SSL_SESSION_free(store->fresh.front());
    store->fresh.erase(store->fresh.begin());
  }
  return 1;  // the store owns the session now
}

// The newest stored session, taken out; else the control connection's own.
SSL_SESSION* session_to_resume(SessionStore& store, SSL* control) {
  {
    std::lock_guard l(store.mutex);
    if (!store.fresh.empty()) {
      SSL_SESSION* s = store.fresh.back();
      store.fresh.pop_back();
      return s;
    }
  }
  return SSL_get1_session(control);
}

uint16_t be16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The supported_groups extension of a ClientHello handshake message (header included).
std::vector<uint16_t> client_hello_groups(const unsigned char* m, std::size_t len) {
  constexpr uint16_t SUPPORTED_GROUPS = 10;
  std::size_t at = 4 + 2 + 32;  // header, legacy version, random
  auto skip = [&](std::size_t width) {
    if (at + width > len) return false;
    std::size_t n = width == 1 ? m[at] : be16(m + at);
    at += width + n;
    return at <= len;
  };
  if (!skip(1) || !skip(2) || !skip(1)) return {};  // session id, cipher suites, compression
  if (at + 2 > len) return {};
  std::size_t end = std::min(len, at + 2 + be16(m + at));
  at += 2;
  while (at + 4 <= end) {
    uint16_t type = be16(m + at);
    std::size_t n = be16(m + at + 2);
    at += 4;
    if (at + n > end) return {};
    if (type == SUPPORTED_GROUPS && n >= 2) {
      std::vector<uint16_t> ids;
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
  return len >= 4 + 2 + 32 && std::memcmp(m + 6, HRR_RANDOM, sizeof HRR_RANDOM) == 0;
}

}  // namespace

FtpTlsCounters& ftp_tls_counters() {
  static FtpTlsCounters counters;
  return counters;
}

void enable_session_resumption(SSL_CTX* ctx) {
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, on_new_session);
}

bool has_control_chars(std::string_view arg) { return has_arg_control_chars(arg); }

FtpLimits& ftp_limits() {
  static FtpLimits limits;
  return limits;
}

// --- FtpSocket --------------------------------------------------------------------------------

FtpSocket::~FtpSocket() {
  if (ssl_) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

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

void FtpSocket::interrupt() {
  const int fd = fd_;
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void FtpSocket::read_post_handshake(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  if (!ssl_) return;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (SSL_pending(ssl_) > 0) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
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
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      return;
    }
  }
}

Result<bool> FtpSocket::start_connect(const sockaddr* addr, socklen_t len) {
  ignore_sigpipe();
  fd_ = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return io_error(os_error(errno));
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd_, addr, len) == 0) return true;
  if (errno != EINPROGRESS) return io_error(os_error(errno));
  return false;
}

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

void FtpSocket::on_tls_message(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*,
                               void* arg) {
  if (content_type != SSL3_RT_HANDSHAKE || len < 4) return;
  const auto* m = static_cast<const unsigned char*>(buf);
  if (write_p && m[0] == SSL3_MT_CLIENT_HELLO) {
    ftp_tls_counters().client_hellos++;
    // After a HelloRetryRequest the second ClientHello repeats the list.
    static_cast<FtpSocket*>(arg)->offered_groups_ = client_hello_groups(m, len);
  } else if (!write_p && m[0] == SSL3_MT_SERVER_HELLO && is_hello_retry(m, len)) {
    ftp_tls_counters().hello_retries++;
  } else if (!write_p && m[0] == SSL3_MT_NEWSESSION_TICKET) {
    static_cast<FtpSocket*>(arg)->tickets_++;
  }
}

std::string FtpSocket::groups_preferring_negotiated() const {
  if (!ssl_) return {};
  int negotiated = SSL_get_negotiated_group(ssl_);
  if (negotiated <= 0) return {};
  const char* first = SSL_group_to_name(ssl_, negotiated);
  if (!first) return {};
  std::string out = first;
  bool offered = false;
  for (uint16_t id : offered_groups_) {
    const char* name = SSL_group_to_name(ssl_, static_cast<int>(TLSEXT_nid_unknown | id));
    if (!name) return {};  // a group we could not name again: keep the defaults
    if (std::string_view(first) == name) {
      offered = true;
      continue;
    }
    out += ':';
    out += name;
  }
  return offered ? out : std::string();
}

Result<void> FtpSocket::start_tls(SSL_CTX* ctx, const std::string& server_name, SSL* resume_from,
                                   const std::string& groups, std::shared_ptr<SessionStore> resume_store) {
  ssl_ = SSL_new(ctx);
  if (!ssl_) return secure_error(tls_error_text());
  SSL_set_fd(ssl_, fd_);
  // A data connection files what it is handed under its control connection.
  store_ = resume_from ? resume_store : std::make_shared<SessionStore>();
  SSL_set_ex_data(ssl_, store_index(), store_.get());
  SSL_set_msg_callback(ssl_, on_tls_message);
  SSL_set_msg_callback_arg(ssl_, this);
  // A list the library refuses leaves its defaults in place.
  if (!groups.empty() && SSL_set1_groups_list(ssl_, groups.c_str()) != 1) ERR_clear_error();
  // The certificate must name the host as typed: an IP literal is matched against IP entries.
  unsigned char ipbuf[16];
  bool is_ip = inet_pton(AF_INET, server_name.c_str(), ipbuf) == 1 || inet_pton(AF_INET6, server_name.c_str(), ipbuf) == 1;
  if (is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), server_name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, server_name.c_str());
    SSL_set1_host(ssl_, server_name.c_str());
  }
  if (resume_from) {
    // Data connections resume the control connection's TLS session (servers demand it).
    SSL_SESSION* s = store_ ? session_to_resume(*store_, resume_from) : SSL_get1_session(resume_from);
    if (s) {
      SSL_set_session(ssl_, s);
      SSL_SESSION_free(s);
    }
  }
  for (;;) {
    ERR_clear_error();
    int r = SSL_connect(ssl_);
    if (r == 1) return {};
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (auto w = wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !w) return w.failure();
      continue;
    }
    if (e == SSL_ERROR_SYSCALL && errno != 0) return io_error(os_error(errno));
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
      if (e == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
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

Result<void> FtpSocket::write_all(std::string_view data) {
  while (!data.empty()) {
    if (ssl_) {
      ERR_clear_error();
      int n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)));
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      int e = SSL_get_error(ssl_, n);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (auto w = wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !w) return w.failure();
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
  for (int rounds = 0; rounds < 64; ++rounds) {
    ERR_clear_error();
    int r = sent ? SSL_read(ssl_, sink, sizeof sink) : SSL_shutdown(ssl_);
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

// --- FtpClientStream ---------------------------------------------------------------------------

namespace {

// getaddrinfo on a thread of its own, waited for at most `limit`; a lookup still running then
// frees its own answer when it ends.
Result<addrinfo*> lookup_address(const std::string& host, uint16_t port, std::chrono::milliseconds limit) {
  struct Lookup {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    int rc = 0;
    addrinfo* res = nullptr;
  };
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, service = std::to_string(port)] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    std::lock_guard l(lookup->mutex);
    if (lookup->abandoned) {
      if (rc == 0 && res) ::freeaddrinfo(res);
      return;
    }
    lookup->rc = rc;
    lookup->res = rc == 0 ? res : nullptr;
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();
  std::unique_lock l(lookup->mutex);
  if (!lookup->cv.wait_for(l, limit, [&] { return lookup->done; })) {
    lookup->abandoned = true;
    return timeout_error("failed to lookup address information: operation timed out");
  }
  if (lookup->rc != 0) {
    return io_error(fmt::format("failed to lookup address information: {}", gai_strerror(lookup->rc)));
  }
  return lookup->res;
}

}  // namespace

FtpFeatures parse_feat_reply(std::string_view text) {
  FtpFeatures f;
  f.known = true;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto eol = text.find('\n', start);
    std::string_view line = text.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    start = eol == std::string_view::npos ? text.size() + 1 : eol + 1;
    // Feature lines start with a blank; the first ("211-...") and last ("211 End") do not.
    if (line.empty() || line.front() != ' ') continue;
    std::string upper;
    for (char c : line) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    std::string_view l = upper;
    while (!l.empty() && l.front() == ' ') l.remove_prefix(1);
    const std::string_view word = l.substr(0, l.find(' '));
    if (word == "EPSV") f.epsv = true;
    if (word == "MLST") f.mlsd = true;
    if (word == "SIZE") f.size = true;
    if (word == "UTF8") f.utf8 = true;
    if (word == "REST" && l.find("STREAM") != std::string_view::npos) f.rest = true;
  }
  return f;
}

std::optional<uint16_t> parse_epsv_port(std::string_view text) {
  const auto open = text.find('(');
  if (open == std::string_view::npos || open + 5 > text.size()) return std::nullopt;
  const char d = text[open + 1];
  if (d < 33 || d > 126 || (d >= '0' && d <= '9') || text[open + 2] != d || text[open + 3] != d) return std::nullopt;
  uint32_t port = 0;
  std::size_t i = open + 4;
  const std::size_t digits = i;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    port = port * 10 + static_cast<uint32_t>(text[i] - '0');
    if (port > 65535) return std::nullopt;
  }
  if (i == digits || port == 0 || i + 1 >= text.size() || text[i] != d || text[i + 1] != ')') return std::nullopt;
  return static_cast<uint16_t>(port);
}

Result<std::unique_ptr<FtpClientStream>> FtpClientStream::open(
    const std::string& host, uint16_t port, const std::function<void(FtpClientStream*)>& attach) {
  auto looked_up = lookup_address(host, port, ftp_limits().io);
  if (!looked_up) return looked_up.failure();
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(looked_up.value(), ::freeaddrinfo);
  addrinfo* res = guard.get();
  Error last = io_error("no address");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    auto sock = std::make_unique<FtpSocket>();
    auto c = sock->connect(ai->ai_addr, ai->ai_addrlen);
    if (!c) {
      last = c.failure();
      continue;
    }
    std::unique_ptr<FtpClientStream> s(new FtpClientStream());
    s->socket_ = std::move(sock);
    std::memcpy(&s->peer_, ai->ai_addr, ai->ai_addrlen);
    s->peer_len_ = static_cast<socklen_t>(ai->ai_addrlen);
    if (attach) attach(s.get());
    auto welcome = s->read_reply();
    if (!welcome || welcome->code != 220) {
      if (attach) attach(nullptr);
      if (!welcome) return welcome.failure();
      return unexpected_reply(welcome.value());
    }
    return s;
  }
  return last;
}

Result<FtpReply> FtpClientStream::read_reply() {
  ReplyAssembler assembler;
  auto lost = [this](Error e) {
    broken_ = true;
    return e;
  };
  for (;;) {
    auto eol = buf_.find('\n');
    if (eol == std::string::npos) {
      if (buf_.size() > MAX_REPLY_LINE + 2) return lost(syntax_error());
      char chunk[READ_CHUNK];
      auto n = socket_->read_some(chunk, sizeof chunk);
      if (!n) return lost(n.failure());
      if (n.value() == 0) return lost(io_error("connection closed by the server"));
      buf_.append(chunk, n.value());
      continue;
    }
    std::string_view line(buf_.data(), eol);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto step = assembler.feed(line);
    buf_.erase(0, eol + 1);
    if (auto* r = std::get_if<FtpReply>(&step)) return std::move(*r);
    if (auto* e = std::get_if<Error>(&step)) return lost(std::move(*e));
  }
}

Result<void> FtpClientStream::send_line(std::string_view verb, std::string_view arg) {
  // CR, LF or NUL would end the command early and start another: refused before anything is sent.
  if (has_arg_control_chars(arg)) return invalid_argument();
  if (broken_) return io_error("connection closed after an interrupted transfer");
  std::string line(verb);
  if (!arg.empty()) {
    line += ' ';
    line += arg;
  }
  line += "\r\n";
  auto w = socket_->write_all(line);
  if (!w) broken_ = true;
  return w;
}

Result<FtpReply> FtpClientStream::raw(std::string_view verb, std::string_view arg) {
  if (auto s = send_line(verb, arg); !s) return s.failure();
  return read_reply();
}

Result<FtpReply> FtpClientStream::expect(std::string_view verb, std::string_view arg,
                                               std::initializer_list<int> accepted) {
  auto r = raw(verb, arg);
  if (!r) return r.failure();
  for (int code : accepted) {
    if (r->code == code) return r;
  }
  return unexpected_reply(r.value());
}

Result<void> FtpClientStream::secure(TlsConfig config) {
  auto auth = expect("AUTH", "TLS", {234});
  if (!auth) return auth.failure();
  if (auto t = socket_->start_tls(config.ctx.get(), config.server_name, nullptr, config.groups); !t) return t.failure();
  // Data connections offer the key share of the group the server just chose: a server that takes
  // another than the first of the defaults would answer each of them with a HelloRetryRequest.
  if (std::string preferred = socket_->groups_preferring_negotiated(); !preferred.empty()) {
    config.groups = std::move(preferred);
  }
  tls_ = std::move(config);
  if (auto r = expect("PBSZ", "0", {200}); !r) return r.failure();
  if (auto r = expect("PROT", "P", {200}); !r) return r.failure();
  return {};
}

Result<void> FtpClientStream::login(const std::string& user, const std::string& password) {
  auto u = expect("USER", user, {230, 331});
  if (!u) return u.failure();
  if (u->code == 230) return {};
  if (auto p = expect("PASS", password, {230}); !p) return p.failure();
  return {};
}

Result<FtpFeatures> FtpClientStream::feat() {
  auto r = raw("FEAT");
  if (!r) return r.failure();
  features_ = r->code == 211 ? parse_feat_reply(r->text) : FtpFeatures{};
  return features_;
}

bool FtpClientStream::await_session_ticket() {
  SSL* ssl = socket_->ssl();
  if (!ssl || SSL_version(ssl) != TLS1_3_VERSION || !buf_.empty()) return true;
  socket_->read_post_handshake(ftp_limits().session_ticket, [&] { return socket_->tickets_received() > 0; });
  return socket_->tickets_received() > 0;
}

Result<void> FtpClientStream::quit_within(std::chrono::milliseconds limit) {
  socket_->set_deadline(std::chrono::steady_clock::now() + limit);
  return quit();
}

Result<std::string> FtpClientStream::pwd() {
  auto r = expect("PWD", {}, {257});
  if (!r) return r.failure();
  auto folder = parse_pwd_reply(r->text);
  if (!folder) return syntax_error();
  return std::move(*folder);
}

#define FTP_EXPECT(verb, arg, ...)                                       \
  do {                                                                   \
    auto r_ = expect(verb, arg, {__VA_ARGS__});                          \
    if (!r_) return r_.failure();                                          \
    return {};                                                           \
  } while (0)

Result<void> FtpClientStream::cwd(std::string_view path) { FTP_EXPECT("CWD", path, 250); }
Result<void> FtpClientStream::type_binary() { FTP_EXPECT("TYPE", "I", 200); }
Result<void> FtpClientStream::noop() { FTP_EXPECT("NOOP", {}, 200); }
Result<void> FtpClientStream::quit() { FTP_EXPECT("QUIT", {}, 221); }
Result<void> FtpClientStream::mkd(std::string_view path) { FTP_EXPECT("MKD", path, 257); }
Result<void> FtpClientStream::rmd(std::string_view path) { FTP_EXPECT("RMD", path, 250); }
Result<void> FtpClientStream::dele(std::string_view path) { FTP_EXPECT("DELE", path, 250); }
#undef FTP_EXPECT

Result<void> FtpClientStream::type_ascii() {
  if (!plain_ascii_type_->load()) {
    auto r = raw("TYPE", "A N");
    if (!r) return r.failure();
    if (r->code == 200) return {};
    if (r->code < 500 || r->code > 599) return unexpected_reply(r.value());
  }
  auto r = expect("TYPE", "A", {200});
  if (!r) return r.failure();
  plain_ascii_type_->store(true);
  return {};
}

Result<void> FtpClientStream::rename(std::string_view from, std::string_view to) {
  // Both names are checked before RNFR goes out, so a bad RNTO never leaves a pending rename.
  if (has_arg_control_chars(from) || has_arg_control_chars(to))
    return invalid_argument();
  if (auto r = expect("RNFR", from, {350}); !r) return r.failure();
  if (auto r = expect("RNTO", to, {250}); !r) return r.failure();
  return {};
}

Result<uint64_t> FtpClientStream::size(std::string_view path) {
  auto r = expect("SIZE", path, {213});
  if (!r) return r.failure();
  auto n = parse_size_reply(r->text);
  if (!n) return syntax_error();
  return *n;
}

Result<sockaddr_storage> FtpClientStream::passive_address() {
  const bool v6 = peer_.ss_family == AF_INET6;
  std::optional<uint16_t> port;
  if (v6 || (features_.epsv && !epsv_refused_)) {
    auto r = raw("EPSV");
    if (!r) return r.failure();
    if (r->code == 229) {
      port = parse_epsv_port(r->text);
      if (!port) return invalid_address(r->text);
    } else if (v6 || r->code < 500 || r->code > 599) {
      // PASV names IPv4 addresses only.
      return unexpected_reply(r.value());
    } else {
      epsv_refused_ = true;
    }
  }
  if (!port) {
    auto r = expect("PASV", {}, {227});
    if (!r) return r.failure();
    port = parse_pasv_port(r->text);
    if (!port) return invalid_address(r->text);
  }
  // The address in the reply is not trusted: the data connection goes to the control peer.
  sockaddr_storage addr = peer_;
  if (addr.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(*port);
  } else if (addr.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(*port);
  }
  return addr;
}

Result<std::unique_ptr<FtpDataStream>> FtpClientStream::open_data(std::string_view verb, std::string_view arg) {
  if (has_arg_control_chars(arg)) return invalid_argument();
  auto addr = passive_address();
  refused_data_.reset();  // the server has let go of it for the new one
  if (!addr) return addr.failure();
  auto sock = std::make_unique<FtpSocket>();
  auto started = sock->start_connect(reinterpret_cast<const sockaddr*>(&addr.value()), peer_len_);
  if (!started) return started.failure();
  // The transfer command goes out while the data connection is being made, so their round trips
  // overlap. Then both are awaited: the connect within the data socket's limit, the preliminary
  // reply as any reply. A refusal ends at once and closes the half-open data socket.
  if (auto s = send_line(verb, arg); !s) return s.failure();
  bool connected = started.value();
  bool replied = false;
  auto accept_reply = [&]() -> Result<void> {
    auto r = read_reply();
    if (!r) return r.failure();
    if (r->code != 125 && r->code != 150) {
      refused_data_ = std::move(sock);
      return unexpected_reply(r.value());
    }
    replied = true;
    ++transfers_started_;
    return {};
  };
  const auto deadline = std::chrono::steady_clock::now() + ftp_limits().io;
  while (!connected) {
    // A reply already read from the socket (into our buffer or TLS's) shows no readiness.
    if (!replied && (buf_.find('\n') != std::string::npos || (socket_->ssl() && SSL_pending(socket_->ssl()) > 0))) {
      if (auto a = accept_reply(); !a) return a.failure();
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      broken_ = true;  // the server still owes the reply to the command, or waits for the connection
      return timeout_error("operation timed out");
    }
    pollfd fds[2] = {{sock->fd(), POLLOUT, 0}, {socket_->fd(), POLLIN, 0}};
    int n = ::poll(fds, replied ? 1 : 2, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) {
      broken_ = true;
      return io_error(os_error(errno));
    }
    if (n <= 0) continue;
    if (!replied && fds[1].revents != 0) {
      if (auto a = accept_reply(); !a) return a.failure();
    }
    if (fds[0].revents != 0) {
      if (auto c = sock->connect_result(); !c) {
        broken_ = true;
        return c.failure();
      }
      connected = true;
    }
  }
  if (!replied) {
    if (auto a = accept_reply(); !a) return a.failure();
  }
  if (tls_) {
    if (auto t = sock->start_tls(tls_->ctx.get(), tls_->server_name, socket_->ssl(), tls_->groups,
                                 socket_->session_store());
        !t) {
      broken_ = true;  // the server's reply to the transfer is still to come
      return t.failure();
    }
  }
  return std::make_unique<FtpDataStream>(std::move(sock));
}

Result<void> FtpClientStream::finish(std::unique_ptr<FtpDataStream> data) {
  if (data->socket_->is_tls()) (void)data->socket_->shutdown_tls();
  data.reset();
  auto r = read_reply();
  if (!r) return r.failure();
  if (r->code != 226 && r->code != 250) return unexpected_reply(r.value());
  return {};
}

Result<std::vector<std::string>> FtpClientStream::read_lines(std::string_view verb, std::string_view arg) {
  auto data = open_data(verb, arg);
  if (!data) return data.failure();
  std::string bytes;
  char chunk[READ_CHUNK];
  for (;;) {
    auto n = data.value()->read(chunk, sizeof chunk);
    if (!n) {
      abandon(std::move(data.value()));
      return n.failure();
    }
    if (n.value() == 0) break;
    if (bytes.size() + n.value() > MAX_LISTING_BYTES) {
      abandon(std::move(data.value()));
      return io_error("listing too large");
    }
    bytes.append(chunk, n.value());
  }
  if (auto f = finish(std::move(data.value())); !f) return f.failure();
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < bytes.size()) {
    auto eol = bytes.find('\n', start);
    std::size_t end = eol == std::string::npos ? bytes.size() : eol;
    std::string_view line(bytes.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

Result<std::vector<std::string>> FtpClientStream::list() {
  // "-a" asks for dot files too; a server that refuses the option (5xx) is asked again without it.
  auto all = read_lines("LIST", "-a");
  if (all || all.failure().code < 500 || all.failure().code > 599) {
    return all;
  }
  return read_lines("LIST", {});
}
Result<std::vector<std::string>> FtpClientStream::mlsd(std::string_view path) { return read_lines("MLSD", path); }
Result<std::unique_ptr<FtpDataStream>> FtpClientStream::retr(std::string_view path) { return open_data("RETR", path); }
Result<std::unique_ptr<FtpDataStream>> FtpClientStream::stor(std::string_view path) { return open_data("STOR", path); }

}  // namespace tarnvale::ftp

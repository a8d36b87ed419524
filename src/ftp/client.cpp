/*
 * Speaks the client side of FTP over one control connection, plain or TLS, with a new passive data
 * connection for each transfer. Commands leave through send_line and answers come back through
 * read_reply; both share the receive buffer and the broken_ mark, which makes later commands fail
 * at once. A connection is opened, optionally secured, then logged in; feat fills the features
 * that passive_address consults. A transfer runs from open_data to finish, whose closing reply has
 * to be read before the next command. Listings take that whole path inside read_lines.
 */
#include "ftp/client.hpp"
#include "ftp/retry.hpp"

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

// The view is given its length of 3 because the literal contains a NUL; built from the bare
// literal it would end after the line feed and let NUL through.
bool has_arg_control_chars(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

}  // namespace

bool has_control_chars(std::string_view arg) { return has_arg_control_chars(arg); }

namespace {
thread_local uint64_t t_transfers_begun = 0;
}  // namespace

// Counts the transfers whose preliminary reply was accepted on the calling thread. It is never
// reset, so a caller learns whether a transfer began by comparing two readings.
uint64_t transfers_begun_on_this_thread() { return t_transfers_begun; }

// --- FtpClientStream ---------------------------------------------------------------------------

namespace {

// getaddrinfo on a thread of its own, waited for at most `limit`; a lookup still running then
// frees its own answer when it ends.
Result<addrinfo*> lookup_address(const std::string& host, uint16_t port, std::chrono::milliseconds limit) {
  // Shared by the waiting caller and the detached thread, so it lives until the later of the two
  // lets go. The mutex guards all its fields.
  struct Lookup {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    int rc = 0;
    addrinfo* res = nullptr;
  };
  auto lookup = std::make_shared<Lookup>();
  // The thread owns copies of the host and the port text, since the caller may have timed out and
  // returned while the lookup still runs.
  std::thread([lookup, host, service = std::to_string(port)] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // Runs without the lock; holding it here would keep the waiter from giving up when its limit
    // passes.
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
  // The predicate covers an answer that came before the wait began as well as spurious wake-ups.
  // Setting abandoned under the same lock decides who frees the list: the thread if the caller
  // gave up first, the caller otherwise.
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

// Sets known even when no feature is recognised, which tells an answered FEAT from one that was
// refused.
FtpFeatures parse_feat_reply(std::string_view text) {
  FtpFeatures f;
  f.known = true;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto eol = text.find('\n', start);
    std::string_view line = text.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    // Past the last line, start becomes size + 1, which ends the loop even when the text has no
    // final newline.
    start = eol == std::string_view::npos ? text.size() + 1 : eol + 1;
    // Feature lines start with a blank; the first ("211-...") and last ("211 End") do not.
    if (line.empty() || line.front() != ' ') continue;
    std::string upper;
    for (char c : line) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    std::string_view l = upper;
    while (!l.empty() && l.front() == ' ') l.remove_prefix(1);
    // Only the first word counts, so " MLST type*;size*;" matches as "MLST".
    const std::string_view word = l.substr(0, l.find(' '));
    if (word == "EPSV") f.epsv = true;
    // Servers announce MLSD under the name MLST; there is no separate feature line for it.
    if (word == "MLST") f.mlsd = true;
    if (word == "SIZE") f.size = true;
    if (word == "UTF8") f.utf8 = true;
    if (word == "REST" && l.find("STREAM") != std::string_view::npos) f.rest = true;
  }
  return f;
}

// Reads the port from a reply such as "Entering Extended Passive Mode (|||6446|)", which gives
// 6446. The address fields between the first three delimiters must be empty.
std::optional<uint16_t> parse_epsv_port(std::string_view text) {
  const auto open = text.find('(');
  if (open == std::string_view::npos || open + 5 > text.size()) return std::nullopt;
  const char d = text[open + 1];
  // The delimiter may be any printable ASCII character except a digit, which could not be told
  // from the port, and must appear three times in a row.
  if (d < 33 || d > 126 || (d >= '0' && d <= '9') || text[open + 2] != d || text[open + 3] != d) return std::nullopt;
  uint32_t port = 0;
  std::size_t i = open + 4;
  const std::size_t digits = i;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    port = port * 10 + static_cast<uint32_t>(text[i] - '0');
    // Tested after each digit, so a long run of digits is refused before the 32-bit value can
    // overflow.
    if (port > 65535) return std::nullopt;
  }
  // Refuses a missing number, port 0, and a number not followed by the same delimiter and a
  // closing parenthesis.
  if (i == digits || port == 0 || i + 1 >= text.size() || text[i] != d || text[i + 1] != ')') return std::nullopt;
  return static_cast<uint16_t>(port);
}

// Tries the resolved addresses in turn until one accepts a connection. From then on the choice is
// final: a bad welcome fails the call and the remaining addresses are not tried. `attach` receives
// the stream before the welcome is read, and null before a failed stream is destroyed, so its
// holder is not left with a dangling pointer.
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
    // Kept because data connections go to this same address; passive_address changes only the
    // port.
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

// Feeds whole lines to the assembler until it yields a reply or an error; any other step means
// more lines are due. Bytes after the reply stay in buf_ for the next call. Each failure marks the
// connection broken, since the position in the reply stream is then unknown.
Result<FtpReply> FtpClientStream::read_reply() {
  ReplyAssembler assembler;
  auto lost = [this](Error e) {
    broken_ = true;
    return e;
  };
  for (;;) {
    auto eol = buf_.find('\n');
    if (eol == std::string::npos) {
      // Bounds the buffer against a line that never ends. The 2 leaves room for the CR and LF.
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
    // The line is a view into buf_, so it must be fed to the assembler before this erase.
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
  // Part of the command may already have gone out, so nothing more can be sent in a known state.
  if (!w) broken_ = true;
  return w;
}

Result<FtpReply> FtpClientStream::raw(std::string_view verb, std::string_view arg) {
  if (auto s = send_line(verb, arg); !s) return s.failure();
  return read_reply();
}

// A reply with another code is an error to the caller but leaves the connection usable, because
// the reply was read in full.
Result<FtpReply> FtpClientStream::expect(std::string_view verb, std::string_view arg,
                                               std::initializer_list<int> accepted) {
  auto r = raw(verb, arg);
  if (!r) return r.failure();
  for (int code : accepted) {
    if (r->code == code) return r;
  }
  return unexpected_reply(r.value());
}

// The order is fixed: AUTH in plain text, then the handshake, then PBSZ and PROT over TLS. PROT P
// makes the server expect TLS on data connections too.
Result<void> FtpClientStream::secure(TlsConfig config) {
  auto auth = expect("AUTH", "TLS", {234});
  if (!auth) return auth.failure();
  if (auto t = socket_->start_tls(config.ctx.get(), config.server_name, nullptr, config.groups); !t) return t.failure();
  // Data connections offer the key share of the group the server just chose: a server that takes
  // another than the first of the defaults would answer each of them with a HelloRetryRequest.
  if (std::string preferred = socket_->groups_preferring_negotiated(); !preferred.empty()) {
    config.groups = std::move(preferred);
  }
  // Moved only now because the handshake above still uses config. Once tls_ is set, open_data
  // wraps each data connection in TLS.
  tls_ = std::move(config);
  if (auto r = expect("PBSZ", "0", {200}); !r) return r.failure();
  if (auto r = expect("PROT", "P", {200}); !r) return r.failure();
  return {};
}

Result<void> FtpClientStream::login(const std::string& user, const std::string& password) {
  auto u = expect("USER", user, {230, 331});
  if (!u) return u.failure();
  // A 230 straight after USER means the server wants no password, so PASS is not sent.
  if (u->code == 230) return {};
  if (auto p = expect("PASS", password, {230}); !p) return p.failure();
  return {};
}

Result<FtpFeatures> FtpClientStream::feat() {
  auto r = raw("FEAT");
  if (!r) return r.failure();
  // A server that refuses FEAT is no failure: the features go back to their defaults. Only a lost
  // connection is returned as an error.
  features_ = r->code == 211 ? parse_feat_reply(r->text) : FtpFeatures{};
  return features_;
}

bool FtpClientStream::await_session_ticket() {
  SSL* ssl = socket_->ssl();
  // TLS 1.3 servers send tickets after the handshake, so only there is waiting of use. With bytes
  // already in buf_, reading is skipped as well; these cases answer true.
  if (!ssl || SSL_version(ssl) != TLS1_3_VERSION || !buf_.empty()) return true;
  socket_->read_post_handshake(ftp_limits().session_ticket, [&] { return socket_->tickets_received() > 0; });
  return socket_->tickets_received() > 0;
}

Result<void> FtpClientStream::quit_within(std::chrono::milliseconds limit) {
  // The deadline is set on the socket, so it spans both sending QUIT and reading its answer. It is
  // not lifted afterwards.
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

// Sends one command, returns its failure from the enclosing method, and succeeds only on the
// listed codes.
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

// Asks for "A N" first and falls back to "A" when that gets a 5xx. The fallback is remembered only
// after it worked, so later calls skip the refused form. Any other reply, such as a 4xx, is
// returned as an error without trying "A".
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
  // The server holds the source name after a 350, so RNTO must be the very next command.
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

// Asks the server for a data port. An IPv6 peer gets EPSV alone; an IPv4 peer gets EPSV if it was
// announced and not yet refused, otherwise PASV.
Result<sockaddr_storage> FtpClientStream::passive_address() {
  const bool v6 = peer_.ss_family == AF_INET6;
  std::optional<uint16_t> port;
  if (v6 || (features_.epsv && !epsv_refused_)) {
    auto r = raw("EPSV");
    if (!r) return r.failure();
    if (r->code == 229) {
      port = parse_epsv_port(r->text);
      // A 229 without a readable port is an error; PASV is tried only after a 5xx.
      if (!port) return invalid_address(r->text);
    } else if (v6 || r->code < 500 || r->code > 599) {
      // PASV names IPv4 addresses only.
      return unexpected_reply(r.value());
    } else {
      // Remembered for the life of this connection, so later transfers go straight to PASV.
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

// Returns once the server has accepted the command, the data socket is connected and, with TLS,
// its handshake is done. The caller must then end the transfer with finish or abandon, because the
// server still owes a closing reply.
Result<std::unique_ptr<FtpDataStream>> FtpClientStream::open_data(std::string_view verb, std::string_view arg) {
  if (has_arg_control_chars(arg)) return invalid_argument();
  // A server that demands reuse refuses a data connection without a session to resume, after its
  // transfer command was taken. Nothing is sent: the connection counts as lost before any transfer
  // began, so the work moves to a new control connection, whose log-in brings new tickets.
  if (tls_ && buf_.empty() && socket_->out_of_tls13_sessions()) {
    broken_ = true;
    return io_error("no TLS session left for a data connection to resume");
  }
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
  // Accepts 125 or 150 and counts the transfer as begun. On any other code the data socket is
  // parked in refused_data_ and stays open until a later call has asked for a new passive address.
  // The control connection remains usable.
  auto accept_reply = [&]() -> Result<void> {
    auto r = read_reply();
    if (!r) return r.failure();
    if (r->code != 125 && r->code != 150) {
      refused_data_ = std::move(sock);
      return unexpected_reply(r.value());
    }
    replied = true;
    ++transfers_started_;
    ++t_transfers_begun;
    return {};
  };
  // One deadline for the whole loop, so repeated wake-ups do not extend the wait.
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
    // The control socket is second in the array so that a count of 1 leaves it out once the reply
    // is in.
    int n = ::poll(fds, replied ? 1 : 2, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) {
      broken_ = true;
      return io_error(os_error(errno));
    }
    // A time-out or an interrupted poll goes back to the top, where the time left is worked out
    // afresh.
    if (n <= 0) continue;
    if (!replied && fds[1].revents != 0) {
      // A refusal moves sock away, so this return must come before the data socket is looked at
      // below.
      if (auto a = accept_reply(); !a) return a.failure();
    }
    if (fds[0].revents != 0) {
      // The socket also becomes ready when the connect has failed, so readiness alone does not
      // mean success.
      if (auto c = sock->connect_result(); !c) {
        broken_ = true;
        return c.failure();
      }
      connected = true;
    }
  }
  // The data connection may be up before the server has answered; the loop ends then, and the
  // reply is still to be read.
  if (!replied) {
    if (auto a = accept_reply(); !a) return a.failure();
  }
  if (tls_) {
    // Passing the control connection's SSL and session store lets the data connection resume its
    // session, which some servers demand.
    if (auto t = sock->start_tls(tls_->ctx.get(), tls_->server_name, socket_->ssl(), tls_->groups,
                                 socket_->session_store());
        !t) {
      broken_ = true;  // the server's reply to the transfer is still to come
      return t.failure();
    }
  }
  return std::make_unique<FtpDataStream>(std::move(sock));
}

// The data connection is closed before the reply is read: in an upload the close marks the end of
// the file, and waiting first would leave both sides waiting. The TLS shutdown result is ignored;
// the server's 226 or 250 decides.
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
      // Not finish here: the stream stopped midway, so the transfer is given up instead of being
      // closed as complete.
      abandon(std::move(data.value()));
      return n.failure();
    }
    if (n.value() == 0) break;
    // Tested before appending, so the buffer never grows beyond the limit.
    if (bytes.size() + n.value() > MAX_LISTING_BYTES) {
      abandon(std::move(data.value()));
      return io_error("listing too large");
    }
    bytes.append(chunk, n.value());
  }
  // The closing reply is awaited before any line is returned, so a listing the server reports as
  // failed is not handed on as a shorter one.
  if (auto f = finish(std::move(data.value())); !f) return f.failure();
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < bytes.size()) {
    auto eol = bytes.find('\n', start);
    std::size_t end = eol == std::string::npos ? bytes.size() : eol;
    std::string_view line(bytes.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines are dropped, and a last line without a newline is kept: "a\r\n\r\nb" gives "a"
    // and "b".
    if (!line.empty()) lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

Result<std::vector<std::string>> FtpClientStream::list() {
  // "-a" asks for dot files too; a server that refuses the option (5xx) is asked again without it.
  auto all = read_lines("LIST", "-a");
  // Success and any failure outside 500 to 599 are returned as they are; a second LIST would not
  // answer those.
  if (all || all.failure().code < 500 || all.failure().code > 599) {
    return all;
  }
  return read_lines("LIST", {});
}
// An empty path sends MLSD without an argument, which lists the current folder.
Result<std::vector<std::string>> FtpClientStream::mlsd(std::string_view path) { return read_lines("MLSD", path); }
Result<std::unique_ptr<FtpDataStream>> FtpClientStream::retr(std::string_view path) { return open_data("RETR", path); }
Result<std::unique_ptr<FtpDataStream>> FtpClientStream::stor(std::string_view path) { return open_data("STOR", path); }

}  // namespace tarnvale::ftp

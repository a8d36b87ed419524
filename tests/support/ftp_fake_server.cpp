/*
 * Serves scripted FTP dialogues on the loopback address from threads inside the test process. One
 * thread accepts connections and starts a worker for each, which reads commands, records them,
 * asks the test's handler for that verb and otherwise gives a default answer. Listings and file
 * transfers use a data listener that an earlier PASV must have opened. Handlers, listings, files,
 * records and open sockets are shared with the test under one mutex, while the current folder and
 * the data listener belong to a single worker. Shutdown ends the accept thread first and the
 * workers after it.
 */
#include "support/ftp_fake_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace tarnvale::test {
namespace {

int listen_local(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays zero, so the kernel picks a free one, which getsockname reads back below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("fake FTP server: cannot listen");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Accepts one connection within 5 s.
int accept_within(int fd) {
  pollfd p{fd, POLLIN, 0};
  // The limit keeps a client that asks for a transfer but never connects from blocking its worker
  // for good. A timeout and an error both give -1.
  if (::poll(&p, 1, 5000) <= 0) return -1;
  return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

void send_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    // One call may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return, where SIGPIPE would end the whole test process.
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// Gives each line its CR LF: "211-a\n211 End" goes out as "211-a\r\n211 End\r\n". An empty text
// still sends one empty line.
void reply(int fd, const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto eol = text.find('\n', start);
    std::string line = text.substr(start, eol == std::string::npos ? std::string::npos : eol - start);
    out += line + "\r\n";
    if (eol == std::string::npos) break;
    start = eol + 1;
  }
  send_all(fd, out);
}

std::string upper(std::string s) {
  // toupper is undefined for negative values, so bytes above 127 have to pass as unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

FakeFtpServer::FakeFtpServer() {
  // Listening begins before the thread starts, so the port is known when the constructor returns
  // and early clients wait in the backlog.
  listen_fd_ = listen_local(&port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeFtpServer::~FakeFtpServer() {
  // Set before the shutdown wakes the accept call, so the loop ends even if a connection arrives
  // at that moment. The acceptor is joined before the workers because it is the one that adds to
  // workers_.
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  {
    // The lock must be released before the joins: a worker takes it on its way out, and joining
    // while holding it would deadlock. The sockets are only shut down here, which ends a blocked
    // recv; each worker closes its own.
    std::lock_guard l(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
}

void FakeFtpServer::on(const std::string& verb, Handler h) {
  std::lock_guard l(mutex_);
  handlers_[verb] = std::move(h);
}

void FakeFtpServer::set_listing(const std::string& folder, std::string text) {
  std::lock_guard l(mutex_);
  listings_[folder] = std::move(text);
}

void FakeFtpServer::set_file(const std::string& path, std::string content) {
  std::lock_guard l(mutex_);
  files_[path] = std::move(content);
}

std::optional<std::string> FakeFtpServer::file(const std::string& path) const {
  std::lock_guard l(mutex_);
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  // Returns a copy, since a worker may replace the content as soon as the lock is gone.
  return it->second;
}

std::vector<std::string> FakeFtpServer::log() const {
  std::lock_guard l(mutex_);
  return log_;
}

std::vector<std::string> FakeFtpServer::verbs(int conn) const {
  std::lock_guard l(mutex_);
  std::vector<std::string> out;
  for (const auto& c : calls_) {
    // A command without an argument is given as the bare verb, with no trailing space.
    if (c.conn == conn) out.push_back(c.arg.empty() ? c.verb : c.verb + " " + c.arg);
  }
  return out;
}

void FakeFtpServer::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 || stop_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int conn = ++conn_count_;
    // Held over both steps, so the destructor and the workers see a socket and its thread
    // registered together.
    std::lock_guard l(mutex_);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd, conn] { serve(fd, conn); });
  }
}

void FakeFtpServer::serve(int fd, int conn) {
  std::string cwd = "/";
  int data_listen = -1;
  std::string pending;
  auto close_data_listener = [&] {
    if (data_listen >= 0) ::close(data_listen);
    data_listen = -1;
  };
  reply(fd, "220 fake server ready");
  for (;;) {
    // TCP keeps no line limits: a command may arrive in pieces or several at once. What follows
    // the first CR LF stays in pending for the next round.
    auto eol = pending.find("\r\n");
    if (eol == std::string::npos) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    std::string line = pending.substr(0, eol);
    pending.erase(0, eol + 2);
    auto sp = line.find(' ');
    // Only the first space separates: "retr a b.txt" gives RETR with the argument "a b.txt".
    Call call{conn, upper(line.substr(0, sp)), sp == std::string::npos ? "" : line.substr(sp + 1)};
    Handler h;
    {
      std::lock_guard l(mutex_);
      calls_.push_back(call);
      log_.push_back(std::to_string(conn) + ": " + call.verb + (call.verb == "PASS" ? " ****" : (call.arg.empty() ? "" : " " + call.arg)));
      auto it = handlers_.find(call.verb);
      // The handler is copied so that it runs without the lock and may itself call set_file or on.
      if (it != handlers_.end()) h = it->second;
    }
    if (h) {
      if (auto r = h(call)) {
        if (*r == DROP) break;
        reply(fd, *r);
        // An overridden CWD moves the connection only if its reply accepts the change, so later
        // listings come from the right folder.
        if (call.verb == "CWD" && r->rfind("250", 0) == 0) cwd = call.arg;
        continue;
      }
    }
    const std::string& v = call.verb;
    if (v == "USER") {
      reply(fd, "331 password please");
    } else if (v == "PASS") {
      reply(fd, "230 logged in");
    } else if (v == "TYPE" || v == "NOOP") {
      reply(fd, "200 ok");
    } else if (v == "PWD") {
      std::string q;
      // FTP doubles a quote inside a quoted path: a"b is sent as "a""b".
      for (char c : cwd) q += c == '"' ? std::string("\"\"") : std::string(1, c);
      reply(fd, "257 \"" + q + "\" is the current directory");
    } else if (v == "CWD") {
      // The argument is stored as sent and not joined to the previous folder, so listings must be
      // keyed by exactly the text the client uses.
      cwd = call.arg;
      reply(fd, "250 ok");
    } else if (v == "QUIT") {
      reply(fd, "221 bye");
      break;
    } else if (v == "MKD") {
      reply(fd, "257 \"" + call.arg + "\" created");
    } else if (v == "RMD" || v == "DELE") {
      reply(fd, "250 ok");
    } else if (v == "RNFR") {
      reply(fd, "350 ready");
    } else if (v == "RNTO") {
      reply(fd, "250 ok");
    } else if (v == "SIZE") {
      std::lock_guard l(mutex_);
      auto it = files_.find(call.arg);
      if (it == files_.end()) {
        reply(fd, "550 no such file");
      } else {
        reply(fd, "213 " + std::to_string(it->second.size()));
      }
    } else if (v == "PASV") {
      // A repeated PASV replaces the listener of the one before.
      close_data_listener();
      int p = 0;
      data_listen = listen_local(&p);
      std::string addr;
      {
        std::lock_guard l(mutex_);
        addr = pasv_address_;
      }
      // The port goes out as its high and low byte: 50000 becomes 195,80, as 195 * 256 + 80 =
      // 50000.
      reply(fd, "227 Entering Passive Mode (" + addr + "," + std::to_string(p / 256) + "," + std::to_string(p % 256) + ")");
    } else if (v == "LIST" || v == "RETR" || v == "STOR" || v == "MLSD") {
      if (data_listen < 0) {
        reply(fd, "425 use PASV first");
        continue;
      }
      std::optional<std::string> content;
      if (v == "LIST") {
        std::lock_guard l(mutex_);
        // A folder without a listing is shown as empty, not as an error.
        content = listings_.count(cwd) ? listings_[cwd] : std::string();
      } else if (v == "RETR") {
        std::lock_guard l(mutex_);
        if (files_.count(call.arg)) content = files_[call.arg];
      } else if (v == "MLSD") {
        // Even after a PASV this verb is refused by default; a test that wants it answered
        // installs a handler.
        close_data_listener();
        reply(fd, "500 unknown command");
        continue;
      }
      if (v == "RETR" && !content) {
        close_data_listener();
        reply(fd, "550 no such file");
        continue;
      }
      // Sent before the accept. A client that connected earlier is already waiting in the
      // listener's backlog.
      reply(fd, "150 opening data connection");
      int d = accept_within(data_listen);
      // Each PASV is good for one transfer.
      close_data_listener();
      if (d < 0) {
        reply(fd, "425 no data connection");
        continue;
      }
      if (v == "STOR") {
        std::string got;
        char buf[4096];
        // The client marks the end of an upload by closing the data connection; the file appears
        // under its name only after that.
        for (;;) {
          ssize_t n = ::recv(d, buf, sizeof buf, 0);
          if (n <= 0) break;
          got.append(buf, static_cast<std::size_t>(n));
        }
        std::lock_guard l(mutex_);
        files_[call.arg] = std::move(got);
      } else {
        send_all(d, *content);
      }
      ::close(d);
      // Comes after the upload is stored and the data socket closed, so a test that has seen this
      // reply can call file() at once.
      reply(fd, "226 transfer complete");
    } else if (v == "SITE") {
      reply(fd, "200 ok");
    } else {
      reply(fd, "502 not implemented");
    }
  }
  close_data_listener();
  ::shutdown(fd, SHUT_RDWR);
  // The socket leaves the list and is closed under one lock. Otherwise the destructor could shut
  // down a number the system had already given to something else.
  std::lock_guard l(mutex_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

}  // namespace tarnvale::test

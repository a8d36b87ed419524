// Round trips of FTP data connections: the transfer command goes out while the data connection is
// still being made, a refusal closes the half-open socket and leaves the control connection in
// step, and TLS data connections offer the key share of the group the server chose, so a server
// that takes only P-256 (vsftpd and pure-ftpd here) answers no HelloRetryRequest after the first
// handshake.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "ftp/connect.hpp"
#include "support/ftp_fake_server.hpp"
#include "support/ftp_fixture.hpp"

using namespace tarnvale::ftp;
using tarnvale::ErrorKind;
using tarnvale::Result;
using tarnvale::test::FakeFtpServer;
using tarnvale::test::FtpFixture;
using tarnvale::test::FtpFixtureOptions;
using tarnvale::test::FtpServerKind;

namespace {

// A passive listener whose accept queue is full: a client's SYN is dropped (and sent again a
// second later) until the queued connection is taken, so the data connection is certainly not
// up while the server reads the transfer command.
struct FullListener {
  int fd = -1;
  int filler = -1;
  int port = 0;
  FullListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 0) != 0) throw std::runtime_error("listen");
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(filler, reinterpret_cast<sockaddr*>(&a), len) != 0) throw std::runtime_error("connect");
  }
  ~FullListener() {
    ::close(filler);
    ::close(fd);
  }
  std::string pasv_reply() const {
    return "227 Entering Passive Mode (127,0,0,1," + std::to_string(port / 256) + "," + std::to_string(port % 256) + ")";
  }
  // Called when the transfer command arrives: whether a client connection is queued besides the
  // filler (it must not be), then that client's connection once it comes (within 5 s), or -1.
  int take_client(bool* was_queued) {
    ::close(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));  // the filler
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    int early = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    *was_queued = early >= 0;
    if (early >= 0) return early;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return -1;
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
};

struct ShortLimits {
  std::chrono::milliseconds saved = ftp_limits().io;
  explicit ShortLimits(std::chrono::milliseconds io) { ftp_limits().io = io; }
  ~ShortLimits() { ftp_limits().io = saved; }
};

TEST(FtpDataConnection, TransferCommandGoesOutBeforeTheDataConnectionIsUp) {
  ShortLimits limits(std::chrono::milliseconds(8000));
  // (STOR takes the same path; this server could not answer 150 before its data arrives.)
  for (std::string verb : {"RETR", "LIST"}) {
    SCOPED_TRACE(verb);
    FakeFtpServer server;
    FullListener data;
    bool queued_at_command = true;
    server.on("PASV", [&](const auto&) { return data.pasv_reply(); });
    server.on(verb, [&](const auto&) -> std::optional<std::string> {
      int d = data.take_client(&queued_at_command);
      if (d < 0) return std::string("425 no data connection");
      std::string body = verb == "LIST" ? "-rw-r--r-- 1 u g 5 Jan 01 12:00 a.txt\r\n" : "hello";
      (void)::send(d, body.data(), body.size(), MSG_NOSIGNAL);
      ::close(d);
      return std::string("150 opening\n226 done");
    });
    auto c = connect_ftp_stream({"127.0.0.1", static_cast<uint16_t>(server.port()), "u", "pw", false, false});
    ASSERT_TRUE(c.ok()) << c.error();
    auto& s = *c.value().stream;
    if (verb == "LIST") {
      auto lines = s.list();
      ASSERT_TRUE(lines) << lines.error();
      EXPECT_EQ(lines.value(), std::vector<std::string>{"-rw-r--r-- 1 u g 5 Jan 01 12:00 a.txt"});
    } else {
      auto d = s.retr("/f");
      ASSERT_TRUE(d) << d.error();
      char buf[64];
      auto n = d.value()->read(buf, sizeof buf);
      ASSERT_TRUE(n);
      EXPECT_EQ(std::string(buf, n.value()), "hello");
      EXPECT_TRUE(s.finish(std::move(d.value())));
    }
    EXPECT_FALSE(queued_at_command) << "the data connection was made before " << verb << " was sent";
    EXPECT_TRUE(s.noop());
  }
}

TEST(FtpDataConnection, RefusalWhileTheDataConnectionIsPendingKeepsTheControlConnection) {
  ShortLimits limits(std::chrono::milliseconds(8000));
  FakeFtpServer server;
  FullListener data;
  server.on("PASV", [&](const auto&) { return data.pasv_reply(); });
  server.on("RETR", [](const auto&) { return std::string("550 no such file"); });
  auto c = connect_ftp_stream({"127.0.0.1", static_cast<uint16_t>(server.port()), "u", "pw", false, false});
  ASSERT_TRUE(c.ok()) << c.error();
  auto& s = *c.value().stream;
  const auto t0 = std::chrono::steady_clock::now();
  auto d = s.retr("/missing");
  ASSERT_FALSE(d);
  // The reply ends the wait at once, not the connect limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(d.failure().code, 550);
  EXPECT_EQ(d.error(), "Invalid response: [550] 550 no such file");
  EXPECT_FALSE(d.connection_lost());
  EXPECT_TRUE(s.noop());
  EXPECT_EQ(server.verbs(1).back(), "NOOP");
}

TEST(FtpDataConnection, DataConnectionThatCannotBeMadeIsALostConnection) {
  ShortLimits limits(std::chrono::milliseconds(1500));
  FakeFtpServer server;
  FullListener data;  // nobody ever takes the queued connection
  server.on("PASV", [&](const auto&) { return data.pasv_reply(); });
  server.on("RETR", [](const auto&) { return std::string("150 waiting for you"); });
  auto c = connect_ftp_stream({"127.0.0.1", static_cast<uint16_t>(server.port()), "u", "pw", false, false});
  ASSERT_TRUE(c.ok()) << c.error();
  auto& s = *c.value().stream;
  auto d = s.retr("/f");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "Connection error: operation timed out");
  EXPECT_TRUE(d.connection_lost());
  // The server still waits for that connection: nothing more is sent on this control connection.
  EXPECT_FALSE(s.noop());
}

std::string join(const std::string& dir, const std::string& name) {
  return dir + (dir.back() == '/' ? "" : "/") + name;
}

Result<std::string> download(FtpClientStream& s, const std::string& path) {
  auto d = s.retr(path);
  if (!d) return d.failure();
  std::string got;
  char buf[16384];
  for (;;) {
    auto n = d.value()->read(buf, sizeof buf);
    if (!n) return n.failure();
    if (n.value() == 0) break;
    got.append(buf, n.value());
  }
  if (auto f = s.finish(std::move(d.value())); !f) return f.failure();
  return got;
}

TEST(FtpDataConnection, TransfersListingsAndRefusalsOnEveryServer) {
  const std::string body(300000, 'x');
  for (auto kind : {FtpServerKind::Vsftpd, FtpServerKind::PureFtpd, FtpServerKind::Pyftpdlib}) {
    for (bool tls : {false, true}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(kind)) + (tls ? " tls" : " plain"));
      auto f = FtpFixture::start(kind);
      ::setenv("SSL_CERT_FILE", f->ca_file().c_str(), 1);
      auto c = connect_ftp_stream({f->host(), static_cast<uint16_t>(f->port()), f->user(), f->password(), tls, false});
      ASSERT_TRUE(c.ok()) << c.error();
      auto& s = *c.value().stream;
      const std::string file = join(f->home_path(), "up.bin");
      for (int round = 0; round < 2; ++round) {
        auto up = s.stor(file);
        ASSERT_TRUE(up) << up.error();
        ASSERT_TRUE(up.value()->write(body));
        ASSERT_TRUE(up.value()->flush());
        auto done = s.finish(std::move(up.value()));
        ASSERT_TRUE(done) << done.error();
        auto got = download(s, file);
        ASSERT_TRUE(got) << got.error();
        EXPECT_TRUE(got.value() == body);

        // A refused transfer: the server's reply, the control connection still in step.
        auto missing = s.retr(join(f->home_path(), "missing.bin"));
        ASSERT_FALSE(missing);
        EXPECT_NE(missing.failure().kind, ErrorKind::Lost) << missing.error();
        EXPECT_EQ(missing.failure().code / 100, 5) << missing.error();

        auto cd = s.cwd(f->home_path());
        ASSERT_TRUE(cd) << cd.error() << "\n" << f->log_text();
        auto lines = s.list();
        ASSERT_TRUE(lines) << lines.error() << "\n" << f->log_text();
        bool listed = false;
        for (const auto& l : lines.value()) listed |= l.size() >= 6 && l.compare(l.size() - 6, 6, "up.bin") == 0;
        EXPECT_TRUE(listed);
        if (kind != FtpServerKind::Vsftpd) {  // vsftpd has no MLSD
          auto facts = s.mlsd(f->home_path());
          ASSERT_TRUE(facts) << facts.error();
          EXPECT_FALSE(facts.value().empty());
        }
      }
      EXPECT_TRUE(s.quit());
    }
  }
  ::unsetenv("SSL_CERT_FILE");
}

std::set<std::string> split_groups(const std::string& list) {
  std::set<std::string> out;
  std::stringstream in(list);
  for (std::string g; std::getline(in, g, ':');) out.insert(g);
  return out;
}

TEST(FtpTlsGroups, LaterHandshakesOfferTheGroupTheServerChose) {
  std::set<std::string> offered;
  // Host spellings differ where a reused port could meet the previous case's remembered groups.
  struct Case {
    FtpServerKind kind;
    const char* host;
    const char* chosen;
    uint64_t first_retries;  // on the session's first handshake
  } cases[] = {{FtpServerKind::Pyftpdlib, "127.0.0.1", "x25519", 0},
               {FtpServerKind::PureFtpd, "localhost", "secp256r1", 1},
               {FtpServerKind::Vsftpd, "127.0.0.1", "secp256r1", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.kind)));
    auto f = FtpFixture::start(c.kind);
    ::setenv("SSL_CERT_FILE", f->ca_file().c_str(), 1);
    FtpConnectParams p{c.host, static_cast<uint16_t>(f->port()), f->user(), f->password(), true, false};
    auto& counters = ftp_tls_counters();
    const uint64_t retries0 = counters.hello_retries.load(), hellos0 = counters.client_hellos.load();

    auto primary = connect_ftp_stream(p);
    ASSERT_TRUE(primary.ok()) << primary.error();
    EXPECT_EQ(counters.hello_retries.load() - retries0, c.first_retries);
    auto& s = *primary.value().stream;
    const std::string groups = s.tls_groups();
    EXPECT_EQ(groups.rfind(std::string(c.chosen) + ":", 0), 0u) << groups;
    // Reordered, never narrowed: every server's list holds the same groups.
    if (offered.empty()) offered = split_groups(groups);
    EXPECT_EQ(split_groups(groups), offered);

    const std::string file = join(f->home_path(), "g.txt");
    for (int i = 0; i < 3; ++i) {
      auto up = s.stor(file);
      ASSERT_TRUE(up) << up.error();
      ASSERT_TRUE(up.value()->write("groups"));
      ASSERT_TRUE(up.value()->flush());
      ASSERT_TRUE(s.finish(std::move(up.value())));
      auto got = download(s, file);
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got.value(), "groups");
    }
    // A further connection of the session (as the transfer pool opens them) and its data.
    auto pooled = connect_ftp_stream(p);
    ASSERT_TRUE(pooled.ok()) << pooled.error();
    auto again = download(*pooled.value().stream, file);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(counters.hello_retries.load() - retries0, c.first_retries);
    // One ClientHello per handshake (two control, seven data) plus the retried one.
    EXPECT_EQ(counters.client_hellos.load() - hellos0, 9 + c.first_retries);
  }
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace

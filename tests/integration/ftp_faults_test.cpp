// FTP sessions against a server with injected faults (pyftpdlib over explicit TLS): dropped and
// closed control connections, refused connections, a PASV reply naming another address, refused
// and IPv6-only passive modes, a frozen server at disconnect, and crafted listing lines during a
// recursive removal.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "ftp/session.hpp"
#include "remote/delete.hpp"
#include "support/ftp_fake_server.hpp"
#include "support/ftp_fixture.hpp"

using namespace tarnvale::ftp;
using tarnvale::test::FakeFtpServer;
using tarnvale::test::FtpFixture;
using tarnvale::test::FtpFixtureOptions;
using tarnvale::test::FtpServerKind;
namespace fs = std::filesystem;

namespace {

struct Faulty {
  std::unique_ptr<FtpFixture> server;
  FtpConnectParams params;

  explicit Faulty(std::vector<std::string> faults) {
    FtpFixtureOptions o;
    o.fault_args = std::move(faults);
    server = FtpFixture::start(FtpServerKind::Pyftpdlib, o);
    ::setenv("SSL_CERT_FILE", server->ca_file().c_str(), 1);
    params = {server->host(), static_cast<uint16_t>(server->port()), server->user(), server->password(), true, false};
  }
  std::shared_ptr<ActiveFtpSession> open() {
    auto c = connect_ftp_stream(params);
    if (!c) throw std::runtime_error(c.error());
    return std::make_shared<ActiveFtpSession>("ftp-faults", params, std::move(c.value()));
  }
  void write(const std::string& rel, const std::string& content) {
    fs::create_directories((server->root() / rel).parent_path());
    std::ofstream(server->root() / rel, std::ios::binary) << content;
  }
};

TEST(FtpFaults, LostConnectionsAreRetriedOnce) {
  {
    Faulty f({"--drop-on", "LIST", "--fault-times", "1"});
    f.write("a.txt", "A");
    auto s = f.open();
    auto l = s->list_dir("/");
    ASSERT_TRUE(l.ok()) << l.error();
    ASSERT_EQ(l->entries.size(), 1u);
    EXPECT_EQ(l->entries[0].name, "a.txt");
  }
  {
    Faulty f({"--421-on", "RETR", "--fault-times", "1"});
    f.write("a.txt", "A");
    auto s = f.open();
    auto r = s->read_file_binary("/a.txt");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), "A");
  }
  {
    // Every attempt dropped: one retry, then the failure is reported.
    Faulty f({"--drop-on", "LIST"});
    auto s = f.open();
    auto l = s->list_dir("/");
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().rfind("Failed to list directory: Connection error: ", 0), 0u) << l.error();
  }
}

// A disconnect that answers while the session is logging in again ends that reconnect: the new
// connection sends nothing after its log-in, and the operation fails.
TEST(FtpFaults, ADisconnectEndsAReconnectUnderWay) {
  FakeFtpServer server;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  server.on("LIST", [](const FakeFtpServer::Call& c) -> std::optional<std::string> {
    if (c.conn == 1) return FakeFtpServer::DROP;
    return "550 not here";
  });
  server.on("PASS", [released](const FakeFtpServer::Call& c) -> std::optional<std::string> {
    if (c.conn == 2) released.wait_for(std::chrono::seconds(30));
    return "230 ok";
  });
  FtpConnectParams params{"127.0.0.1", static_cast<uint16_t>(server.port()), "u", "p", false, false};
  auto c = connect_ftp_stream(params);
  ASSERT_TRUE(c.ok()) << c.error();
  auto session = std::make_shared<ActiveFtpSession>("ftp-closing", params, std::move(c.value()));
  auto listing = std::async(std::launch::async, [&] { return session->list_dir("/"); });
  auto logged = [&](const std::string& line) {
    for (const auto& l : server.log()) {
      if (l == line) return true;
    }
    return false;
  };
  for (int i = 0; i < 3000 && !logged("2: PASS ****"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(logged("2: PASS ****"));
  ASSERT_TRUE(session->close().ok());
  release.set_value();
  auto l = listing.get();
  EXPECT_FALSE(l.ok());
  std::vector<std::string> after;
  bool past_login = false;
  for (const auto& verb : server.verbs(2)) {
    if (past_login && verb != "QUIT") after.push_back(verb);
    past_login = past_login || verb.rfind("PASS", 0) == 0;
  }
  EXPECT_TRUE(after.empty()) << "the reconnect went on after the disconnect: " << ::testing::PrintToString(after);
}

TEST(FtpFaults, RefusedAndClosingServers) {
  {
    Faulty f({"--refuse-connections"});
    auto c = connect_ftp_stream(f.params);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().rfind("Failed to connect to FTP server 127.0.0.1:" + std::to_string(f.server->port()) +
                                  ": Connection error: ",
                              0),
              0u)
        << c.error();
  }
  {
    Faulty f({"--greeting-421"});
    auto c = connect_ftp_stream(f.params);
    ASSERT_FALSE(c.ok());
    EXPECT_NE(c.error().find(": Invalid response: [421]"), std::string::npos) << c.error();
  }
}

TEST(FtpFaults, PassiveReplyNamingAnotherAddress) {
  // 192.0.2.1 is reserved for documentation: nothing answers there, so only the control peer works.
  // EPSV, which the server names in FEAT, is refused: over IPv4 the session takes PASV instead.
  Faulty f({"--pasv-address", "192.0.2.1", "--refuse-on", "EPSV"});
  f.write("x.bin", "xyz");
  auto s = f.open();
  auto l = s->list_dir("/");
  ASSERT_TRUE(l.ok()) << l.error();
  EXPECT_EQ(l->entries.size(), 1u);
  auto r = s->read_file_binary("/x.bin");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "xyz");
  EXPECT_TRUE(s->features().epsv);
}

// Over IPv6 every data connection comes from EPSV (PASV can name no IPv6 address); the features
// of the log-in stay on the session. A refused EPSV is a failure there, with no PASV after it.
TEST(FtpFaults, Ipv6DataConnectionsUseExtendedPassiveMode) {
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "EPSV refused" : "EPSV");
    FtpFixtureOptions o;
    o.tls = false;
    o.fault_args = {"--host", "::1", "--verbose"};
    if (refuse) o.fault_args.insert(o.fault_args.end(), {"--refuse-on", "EPSV"});
    auto server = FtpFixture::start(FtpServerKind::Pyftpdlib, o);
    FtpConnectParams p{"::1", static_cast<uint16_t>(server->port()), server->user(), server->password(), false, false};
    auto c = connect_ftp_stream(p);
    ASSERT_TRUE(c.ok()) << c.error();
    auto s = std::make_shared<ActiveFtpSession>("ftp-v6", p, std::move(c.value()));
    EXPECT_TRUE(s->features().known && s->features().epsv && s->features().mlsd && s->features().size &&
                s->features().utf8 && s->features().rest);
    std::ofstream(server->root() / "in.txt", std::ios::binary) << "six";
    auto l = s->list_dir("/");
    auto w = s->write_file_binary("/out.bin", "written");
    auto r = s->read_file_binary("/in.txt");
    if (refuse) {
      ASSERT_FALSE(l.ok());
      EXPECT_NE(l.error().find("502"), std::string::npos) << l.error();
      EXPECT_EQ(server->log_text().find("PASV"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(l.ok()) << l.error();
    EXPECT_EQ(l->entries.size(), 1u);
    ASSERT_TRUE(w.ok()) << w.error();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), "six");
    std::ifstream in(server->root() / "out.bin", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "written");
  }
}

// A frozen server: disconnecting answers within the QUIT limit, for the idle pooled connections and
// the primary one at once, and does not wait for an operation that holds the primary connection.
TEST(FtpFaults, DisconnectFromAFrozenServerIsQuick) {
  Faulty f({});
  auto idle = f.open();
  for (int i = 0; i < 3; ++i) {
    auto c = connect_ftp_stream(f.params);
    ASSERT_TRUE(c.ok()) << c.error();
    idle->pool().register_checked_out();
    idle->pool().checkin(PooledFtpStream{std::move(c.value().stream), FtpFileType::Image});
  }
  auto busy = f.open();
  ASSERT_EQ(::kill(f.server->pid(), SIGSTOP), 0);
  auto body = std::async(std::launch::async, [&] { return busy->list_dir("/"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (auto* s : {&idle, &busy}) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE((*s)->close().ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  // The running operation was cut, and not reconnected behind the disconnect.
  ASSERT_EQ(body.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(body.get().ok());
  EXPECT_FALSE(busy->reconnect().ok());
  ::kill(f.server->pid(), SIGCONT);
}

TEST(FtpFaults, CraftedNamesNeverLeaveTheFolderBeingRemoved) {
  const fs::path lines = fs::temp_directory_path() / ("ftp-crafted-" + std::to_string(::getpid()) + ".txt");
  std::ofstream(lines) << "-rw-r--r-- 1 u g 1 Jan 01 12:00 real.txt\n"
                       << "-rw-r--r-- 1 u g 1 Jan 01 12:00 ../outside.txt\n"
                       << "-rw-r--r-- 1 u g 1 Jan 01 12:00 ..\\outside.txt\n";
  Faulty f({"--list-file", lines.string()});
  f.write("t/real.txt", "r");
  f.write("outside.txt", "keep");
  auto s = f.open();
  auto r = tarnvale::remote::remove_tree(*tarnvale::remote::ftp_fs(s), "/t", {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(fs::exists(f.server->root() / "t"));
  EXPECT_TRUE(fs::exists(f.server->root() / "outside.txt"));
  const std::string log = f.server->log_text();
  EXPECT_EQ(log.find("DELE /t/.."), std::string::npos) << log;
  fs::remove(lines);
}

}  // namespace

// FTP sessions against a server with injected faults (pyftpdlib over explicit TLS): dropped and
// closed control connections, refused connections, a PASV reply naming another address, and
// crafted listing lines during a recursive removal.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "ftp/session.hpp"
#include "support/ftp_fixture.hpp"

using namespace tarnvale::ftp;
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
  Faulty f({"--pasv-address", "192.0.2.1"});
  f.write("x.bin", "xyz");
  auto s = f.open();
  auto l = s->list_dir("/");
  ASSERT_TRUE(l.ok()) << l.error();
  EXPECT_EQ(l->entries.size(), 1u);
  auto r = s->read_file_binary("/x.bin");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "xyz");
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
  auto r = s->remove_dir("/t");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(fs::exists(f.server->root() / "t"));
  EXPECT_TRUE(fs::exists(f.server->root() / "outside.txt"));
  const std::string log = f.server->log_text();
  EXPECT_EQ(log.find("DELE /t/.."), std::string::npos) << log;
  fs::remove(lines);
}

}  // namespace

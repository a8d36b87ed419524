// The FTP server fixtures, checked with curl as an independent client: each server lists, stores
// and retrieves over explicit TLS with the test CA trusted, refuses certificates that do not fit,
// and the scriptable server injects the faults it is asked for.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "platform/process/process.hpp"
#include "support/ftp_fixture.hpp"
#include "support/sshd_fixture.hpp"

using namespace tarnvale;
using test::FtpCert;
using test::FtpFixture;
using test::FtpServerKind;
namespace fs = std::filesystem;
namespace proc = platform::process;

namespace {

constexpr int CURL_PEER_CERTIFICATE_ERROR = 60;
constexpr auto CURL_LIMIT = std::chrono::seconds(20);

const char* kind_name(FtpServerKind k) {
  switch (k) {
    case FtpServerKind::Vsftpd: return "vsftpd";
    case FtpServerKind::PureFtpd: return "pure-ftpd";
    case FtpServerKind::Pyftpdlib: return "pyftpdlib";
  }
  return "?";
}

std::vector<FtpServerKind> kinds() {
  // vsftpd and pure-ftpd log in as a system user, which needs root (as on CI).
  if (geteuid() != 0) return {FtpServerKind::Pyftpdlib};
  return {FtpServerKind::Vsftpd, FtpServerKind::PureFtpd, FtpServerKind::Pyftpdlib};
}

std::string url(const FtpFixture& f, const std::string& rel = "") {
  return "ftp://" + f.host() + ":" + std::to_string(f.port()) + "/" + rel;
}

// curl with explicit TLS required and the fixture's login; `extra` before the URL.
proc::Output curl(const FtpFixture& f, std::vector<std::string> extra, const std::string& rel,
                  bool trust_ca = true, bool tls = true) {
  std::vector<std::string> argv = {"curl", "--silent", "--show-error", "--user", f.user() + ":" + f.password()};
  if (tls) argv.push_back("--ssl-reqd");
  if (tls && trust_ca) argv.insert(argv.end(), {"--cacert", f.ca_file().string()});
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url(f, rel));
  proc::Options o;
  o.timeout = CURL_LIMIT;
  return proc::run(argv, o);
}

}  // namespace

TEST(FtpFixture, ListsStoresAndRetrievesOverExplicitTls) {
  support::TempDir local("tarnvale-ftpfix");
  const std::string payload = std::string(300000, 'x') + "\r\nend\n";
  support::write_text_file(local.path() / "up.bin", payload);
  for (auto kind : kinds()) {
    SCOPED_TRACE(kind_name(kind));
    const auto start = std::chrono::steady_clock::now();
    auto f = FtpFixture::start(kind);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    support::write_text_file(f->root() / "served.txt", "served by the fixture\n");

    auto list = curl(*f, {"--list-only"}, "");
    ASSERT_TRUE(list.success()) << list.stderr_data << f->log_text();
    EXPECT_NE(list.stdout_data.find("served.txt"), std::string::npos) << list.stdout_data;

    // curl closes a TLS 1.3 upload's data connection with the server's session tickets unread, so
    // the kernel resets it and vsftpd loses the tail ("426 Failure reading network stream"); a
    // client that drains the connection before closing it is not affected. Capped here for curl.
    std::vector<std::string> up = {"--upload-file", (local.path() / "up.bin").string()};
    if (kind == FtpServerKind::Vsftpd) up.insert(up.begin(), {"--tls-max", "1.2"});
    auto store = curl(*f, up, "up.bin");
    ASSERT_TRUE(store.success()) << store.stderr_data << f->log_text();
    EXPECT_EQ(support::read_text_file(f->root() / "up.bin"), payload);

    EXPECT_FALSE(curl(*f, {"--tls-max", "1.1", "--list-only"}, "").success());  // TLS 1.2 at least

    auto get = curl(*f, {}, "served.txt");
    ASSERT_TRUE(get.success()) << get.stderr_data << f->log_text();
    EXPECT_EQ(get.stdout_data, "served by the fixture\n");

    // A file the test wrote becomes the login's to change.
    f->hand_over(f->root() / "served.txt");
    auto chmod = curl(*f, {"--quote", "SITE CHMOD 600 served.txt", "--list-only"}, "");
    EXPECT_TRUE(chmod.success()) << chmod.stderr_data << f->log_text();
    EXPECT_EQ(fs::status(f->root() / "served.txt").permissions(), fs::perms::owner_read | fs::perms::owner_write);

    // The login names its home as home_path().
    auto pwd = curl(*f, {"--verbose", "--list-only"}, "");
    EXPECT_NE(pwd.stderr_data.find("257 \"" + f->home_path() + "\""), std::string::npos) << pwd.stderr_data;
  }
}

TEST(FtpFixture, CertificatesThatDoNotFitAreRefused) {
  for (auto kind : kinds()) {
    for (auto cert : {FtpCert::WrongName, FtpCert::SelfSigned}) {
      SCOPED_TRACE(std::string(kind_name(kind)) + (cert == FtpCert::WrongName ? " wrong name" : " self-signed"));
      auto f = FtpFixture::start(kind, {.cert = cert, .fault_args = {}});
      auto refused = curl(*f, {"--list-only"}, "");
      EXPECT_EQ(refused.exit_code, CURL_PEER_CERTIFICATE_ERROR) << refused.stderr_data;
      // Without verification the same server serves: the refusal is the certificate's.
      auto accepted = curl(*f, {"--insecure", "--list-only"}, "", false);
      EXPECT_TRUE(accepted.success()) << accepted.stderr_data << f->log_text();
    }
  }
}

TEST(FtpFixture, RequiredTlsRefusesPlainLoginsAndPlainServersServe) {
  for (auto kind : kinds()) {
    SCOPED_TRACE(kind_name(kind));
    auto strict = FtpFixture::start(kind, {.require_tls = true, .fault_args = {}});
    EXPECT_FALSE(curl(*strict, {"--list-only"}, "", false, false).success());
    EXPECT_TRUE(curl(*strict, {"--list-only"}, "").success()) << strict->log_text();

    auto plain = FtpFixture::start(kind, {.tls = false, .fault_args = {}});
    auto ok = curl(*plain, {"--list-only"}, "", false, false);
    EXPECT_TRUE(ok.success()) << ok.stderr_data << plain->log_text();
    EXPECT_FALSE(curl(*plain, {"--list-only"}, "").success());  // no AUTH TLS offered
  }
}

TEST(FtpFixture, MachineListingsWhereTheServerHasThem) {
  for (auto kind : kinds()) {
    SCOPED_TRACE(kind_name(kind));
    auto f = FtpFixture::start(kind);
    support::write_text_file(f->root() / "m.txt", "12345");
    auto mlsd = curl(*f, {"--request", "MLSD"}, "");
    if (kind == FtpServerKind::Vsftpd) {
      EXPECT_FALSE(mlsd.success());
    } else {
      ASSERT_TRUE(mlsd.success()) << mlsd.stderr_data;
      EXPECT_NE(mlsd.stdout_data.find("ize=5;"), std::string::npos) << mlsd.stdout_data;
      EXPECT_NE(mlsd.stdout_data.find(" m.txt"), std::string::npos) << mlsd.stdout_data;
    }
  }
}

TEST(FtpFixture, ScriptedFaults) {
  support::TempDir scratch("tarnvale-ftpfix");
  const fs::path lines = scratch.path() / "lines";
  support::write_text_file(lines, "-rw-r--r-- 1 u g 3 Jan 01 12:00 ../../escape\ncrafted line two\n");

  auto crafted = FtpFixture::start(FtpServerKind::Pyftpdlib, {.fault_args = {"--list-file", lines.string()}});
  auto listing = curl(*crafted, {}, "");
  ASSERT_TRUE(listing.success()) << listing.stderr_data;
  std::string received = listing.stdout_data;  // curl turns CRLF into LF in ASCII type
  std::erase(received, '\r');
  EXPECT_EQ(received, "-rw-r--r-- 1 u g 3 Jan 01 12:00 ../../escape\ncrafted line two\n");

  // Faults fire on the command named, as many times as asked.
  auto drop = FtpFixture::start(FtpServerKind::Pyftpdlib, {.fault_args = {"--drop-on", "PASV", "--drop-on", "EPSV",
                                                                          "--fault-times", "1"}});
  EXPECT_FALSE(curl(*drop, {"--list-only"}, "").success());
  EXPECT_TRUE(curl(*drop, {"--list-only"}, "").success()) << drop->log_text();

  auto reply_421 = FtpFixture::start(FtpServerKind::Pyftpdlib, {.fault_args = {"--421-after", "2"}});
  auto r421 = curl(*reply_421, {"--verbose", "--list-only"}, "");
  EXPECT_FALSE(r421.success());
  EXPECT_NE(r421.stderr_data.find("< 421 "), std::string::npos) << r421.stderr_data;

  auto refuse = FtpFixture::start(FtpServerKind::Pyftpdlib, {.fault_args = {"--refuse-connections"}});
  EXPECT_FALSE(curl(*refuse, {"--list-only"}, "").success());

  // "TYPE A N" is accepted; the PASV reply names the address asked for (curl, by default, connects
  // to the control connection's address instead, so nothing leaves 127.0.0.1).
  auto pasv = FtpFixture::start(FtpServerKind::Pyftpdlib, {.fault_args = {"--pasv-address", "192.0.2.1"}});
  support::write_text_file(pasv->root() / "t.txt", "text\n");
  auto typed = curl(*pasv, {"--verbose", "--disable-epsv", "--ftp-skip-pasv-ip", "--quote", "TYPE A N"}, "t.txt");
  ASSERT_TRUE(typed.success()) << typed.stderr_data;
  EXPECT_EQ(typed.stdout_data, "text\n");
  EXPECT_NE(typed.stderr_data.find("(192,0,2,1,"), std::string::npos) << typed.stderr_data;

  // A data connection cut halfway: fewer bytes and a failure, never a complete file.
  auto cut = FtpFixture::start(FtpServerKind::Pyftpdlib, {.fault_args = {"--drop-data-after", "100000"}});
  support::write_text_file(cut->root() / "big.bin", std::string(1 << 20, 'b'));
  auto partial = curl(*cut, {}, "big.bin");
  EXPECT_FALSE(partial.success());
  EXPECT_LE(partial.stdout_data.size(), 100000u);
  // The server logs the abort after curl has seen the connection end.
  EXPECT_TRUE(support::wait_for([&] { return cut->log_text().find("transfer aborted") != std::string::npos; }))
      << cut->log_text();
}

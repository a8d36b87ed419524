// TLS 1.3 session reuse on data connections, against ProFTPD (unpacked by scripts/setup.sh), which
// refuses a data connection that does not resume its own control connection's session. Two control
// connections to one server take turns, so a session handed out on one never serves the other.
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ftp/session.hpp"
#include "transfer/ftp_stream.hpp"
#include "transfer/whole_file.hpp"
#include "support/recording_app.hpp"
#include "platform/process/process.hpp"
#include "support/sshd_fixture.hpp"

using namespace tarnvale::ftp;
namespace fs = std::filesystem;
namespace support = tarnvale::support;

namespace {

// Built from the source directory fixed at compile time, so the test finds the server whatever
// folder it is started from.
const fs::path PROFTPD_ROOT = fs::path(TARNVALE_SOURCE_DIR) / "third_party_bin" / "proftpd";

// Runs one ProFTPD process for the life of the object. The constructor writes certificate,
// password file and configuration into a temporary folder, starts the server and returns once the
// port accepts; the destructor stops it. `dir_` is declared first among the members, so it is
// destroyed last, after everything that refers to its files.
class Proftpd {
 public:
  Proftpd() {
    const passwd* pw = ::getpwnam(support::Sshd::TEST_USER);
    if (!pw) throw std::runtime_error("no test user");
    home_ = dir_ / "home";
    // The test runs as root, so the folder is then given to the test user; without that the
    // server, working as that user, could not store uploads in it.
    fs::create_directories(home_);
    ::chown(home_.c_str(), pw->pw_uid, pw->pw_gid);
    const fs::path cert = dir_ / "cert.pem", key = dir_ / "key.pem";
    // The certificate signs itself, and `-nodes` leaves the key without a passphrase, since nobody
    // is there to type one when the server starts.
    auto made = tarnvale::platform::process::run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                                  "-keyout", key.string(), "-out", cert.string(), "-days", "2",
                                                  "-subj", "/CN=127.0.0.1"});
    if (!made.success()) throw std::runtime_error("openssl: " + made.stderr_data);
    // The server's password file holds a crypt hash and not the password; `-6` selects the SHA-512
    // form.
    auto hash = tarnvale::platform::process::run({"/usr/bin/openssl", "passwd", "-6", PASSWORD});
    // The hash is cut at the newline that openssl prints, which would otherwise split the entry
    // over two lines. The numeric ids are the test user's, so the files belong to that account
    // although the log-in name differs.
    std::ofstream(dir_ / "passwd") << fmt::format("{}:{}:{}:{}::{}:/bin/sh\n", USER, hash.stdout_data.substr(0, hash.stdout_data.find('\n')),
                                                  pw->pw_uid, pw->pw_gid, home_.string());
    // ProFTPD's file-based log-in rejects a password file that everyone can read. The temporary
    // stream above is closed at the end of its statement, so the content is on disk by now.
    fs::permissions(dir_ / "passwd", fs::perms::owner_read | fs::perms::owner_write);
    port_ = support::free_tcp_port();
    const fs::path conf = dir_ / "proftpd.conf";
    // TLS is required on control and data connections and limited to version 1.3. No option
    // relaxes the reuse of sessions, so ProFTPD's default of demanding it applies. `DefaultRoot ~`
    // makes the home folder "/" for the client, so "/a.txt" is `home_`/a.txt on disk.
    std::ofstream(conf) << fmt::format(
        "ServerType standalone\nPort {0}\nDefaultAddress 127.0.0.1\nSocketBindTight on\nUser nobody\nGroup nogroup\n"
        "UseIPv6 off\nUseReverseDNS off\nWtmpLog off\nScoreboardFile {1}/scoreboard\nPidFile {1}/pid\n"
        "DelayTable none\nAuthOrder mod_auth_file.c\nAuthUserFile {1}/passwd\nRequireValidShell off\n"
        "DefaultRoot ~\nModulePath {2}/usr/lib/proftpd\nLoadModule mod_tls.c\nTLSEngine on\nTLSRequired on\n"
        "TLSProtocol TLSv1.3\nTLSRSACertificateFile {3}\nTLSRSACertificateKeyFile {4}\nTLSVerifyClient off\n"
        "TLSLog {1}/tls.log\nSystemLog {1}/system.log\n<Directory />\n  AllowOverwrite on\n</Directory>\n",
        port_, dir_.str(), PROFTPD_ROOT.string(), cert.string(), key.string());
    // The server is unpacked and not installed, so its libraries are found through the
    // environment. `-n` keeps it in the foreground; otherwise it would detach and `pid_` would no
    // longer be the running server.
    pid_ = support::spawn({"/usr/bin/env", "LD_LIBRARY_PATH=" + (PROFTPD_ROOT / "usr/lib/x86_64-linux-gnu").string(),
                           (PROFTPD_ROOT / "usr/sbin/proftpd").string(), "-n", "-c", conf.string()},
                          dir_ / "out.log");
    // Starting the process does not mean that it listens yet; a test connecting right away could
    // be refused.
    if (!support::wait_for([&] { return support::port_accepts(port_); })) {
      throw std::runtime_error("proftpd did not listen: " + support::read_text_file(dir_ / "out.log"));
    }
  }
  ~Proftpd() {
    // Stopping comes first, so that the log is complete when it is printed. The file can still be
    // read here because the temporary folder goes away only after this body has run.
    support::stop_group(pid_);
    if (::testing::Test::HasFailure()) std::cerr << tls_log();
  }

  FtpConnectParams params() const { return {"127.0.0.1", port_, USER, PASSWORD, true, true}; }
  const fs::path& home() const { return home_; }
  std::string tls_log() const { return support::read_text_file(dir_ / "tls.log"); }

 private:
  static constexpr const char* USER = "tuser";
  static constexpr const char* PASSWORD = "Tarnvale-proftpd-pw-1";
  support::TempDir dir_{"tarnvale-proftpd"};
  fs::path home_;
  uint16_t port_ = 0;
  int pid_ = -1;
};

}  // namespace

TEST(FtpTlsReuse, DataConnectionsResumeTheirOwnControlConnectionsSession) {
  // Checked before the fixture is built, because its constructor throws without the test user. A
  // machine that lacks the setup then skips the test instead of failing it.
  if (::geteuid() != 0 || !fs::exists(PROFTPD_ROOT / "usr/sbin/proftpd") || !::getpwnam(support::Sshd::TEST_USER)) {
    GTEST_SKIP() << "needs root, the test user and ProFTPD from scripts/setup.sh";
  }
  Proftpd server;
  std::ofstream(server.home() / "a.txt") << "payload";
  auto first = connect_ftp_stream(server.params());
  ASSERT_TRUE(first.ok()) << first.error();
  auto a = std::make_shared<ActiveFtpSession>("ftp-a", server.params(), std::move(first.value()));
  auto second = connect_ftp_stream(a->params());
  ASSERT_TRUE(second.ok()) << second.error();
  // `b` refers into `second`, which therefore has to live to the end of the loop.
  auto& b = *second.value().stream;
  // Taking turns is what exposes a shared store of sessions: after a read on `a` the newest ticket
  // would belong to `a`, and the listing on `b` would offer it and be refused.
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    auto r = a->read_file_binary("/a.txt");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), "payload");
    auto lines = b.list();
    ASSERT_TRUE(lines.ok()) << lines.error();
    // "a.txt" is the sole file in the home folder during this loop, so the last line has to name
    // it. "w.bin" is written afterwards.
    EXPECT_NE(lines.value().back().find("a.txt"), std::string::npos);
  }
  auto w = a->write_file_binary("/w.bin", std::string(1000, 'w'));
  ASSERT_TRUE(w.ok()) << w.error();
  // The size is read from the disk and not over FTP, so it also shows that the end of the upload
  // was not cut off.
  EXPECT_EQ(fs::file_size(server.home() / "w.bin"), 1000u);
  // Fresh sessions whose first step is a data connection: the log-in waited for the ticket.
  for (int i = 0; i < 4; ++i) {
    auto c = connect_ftp_stream(server.params());
    ASSERT_TRUE(c.ok()) << c.error();
    // Works on the bare stream right after the log-in, with no earlier transfer that could have
    // brought a ticket.
    auto data = c.value().stream->retr("/a.txt");
    ASSERT_TRUE(data.ok()) << data.error();
    // Hands the data connection back and completes the transfer, so the server's verdict on it is
    // part of the check.
    EXPECT_TRUE(c.value().stream->finish(std::move(data.value())).ok());
  }
  // Looks at the server's own record of the whole test, printing it in full if a refusal is found.
  EXPECT_EQ(server.tls_log().find("did not reuse"), std::string::npos) << server.tls_log();
}

// A long run of one session's work of every kind: whole-file reads and writes, local files both
// ways, new files, listings and queued ASCII and image transfers on the pool. Each data connection
// takes a session to resume; none may fail for want of one.
TEST(FtpTlsReuse, ALongMixedRunNeverRunsOutOfSessionsToResume) {
  if (::geteuid() != 0 || !fs::exists(PROFTPD_ROOT / "usr/sbin/proftpd") || !::getpwnam(support::Sshd::TEST_USER)) {
    GTEST_SKIP() << "needs root, the test user and ProFTPD from scripts/setup.sh";
  }
  Proftpd server;
  support::TempDir local("tarnvale-proftpd-local");
  support::RecordingApp app;
  const tarnvale::transfer::CancelTest not_cancelled = [] { return false; };
  auto c = connect_ftp_stream(server.params());
  ASSERT_TRUE(c.ok()) << c.error();
  auto s = std::make_shared<ActiveFtpSession>("ftp-long", server.params(), std::move(c.value()));
  // Prepares a pooled connection while the loop already works on the primary one, so both kinds of
  // connection draw on sessions during the run.
  s->open_transfer_connection_in_background();
  // Several short lines matter here: the ASCII transfers translate line ends on the way, and the
  // text has to come back with its plain "\n" endings.
  const std::string text = "one\ntwo\nthree\n";
  std::ofstream(local.path() / "src.txt") << text;
  // Each round makes eight calls that reach the server, so twelve rounds make 96, far more than a
  // small stock of tickets from the log-in would cover.
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    // The round number goes into the file names, so a read cannot succeed on a file left by an
    // earlier round.
    const std::string n = std::to_string(i);
    auto w = s->write_file_binary("/w" + n + ".txt", text);
    ASSERT_TRUE(w.ok()) << w.error();
    auto r = s->read_file_binary("/w" + n + ".txt");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), text);
    auto made = s->create_file("/new" + n + ".txt");
    ASSERT_TRUE(made.ok()) << made.error();
    // Image transfer of a local file; the download after it fetches the same remote file, so the
    // order of the two matters.
    auto up = tarnvale::transfer::upload_whole_file(tarnvale::remote::ftp_target(s), local.path() / "src.txt", "/up" + n + ".txt");
    ASSERT_TRUE(up.ok()) << up.error();
    auto down = tarnvale::transfer::download_whole_file(tarnvale::remote::ftp_target(s), "/up" + n + ".txt", local.path() / ("down" + n));
    ASSERT_TRUE(down.ok()) << down.error();
    auto l = s->list_dir("/");
    ASSERT_TRUE(l.ok()) << l.error();
    // Names the remote file "/a" plus the round number, which the ASCII download below reads back.
    tarnvale::transfer::FtpStreamRequest ascii_up{"a" + n, (local.path() / "src.txt").string(), "/a" + n + ".txt",
                                                  std::nullopt, tarnvale::transfer::FtpTransferMode::Ascii, std::nullopt};
    auto au = tarnvale::transfer::ftp_upload_file(*s, app, not_cancelled, ascii_up);
    ASSERT_TRUE(au.result.ok()) << au.result.error();
    tarnvale::transfer::FtpStreamRequest ascii_down{"b" + n, (local.path() / ("b" + n + ".txt")).string(),
                                                    "/a" + n + ".txt", std::nullopt,
                                                    tarnvale::transfer::FtpTransferMode::Ascii, std::nullopt};
    auto ad = tarnvale::transfer::ftp_download_file(*s, app, not_cancelled, ascii_down);
    ASSERT_TRUE(ad.result.ok()) << ad.result.error();
    // Compares the file after both ASCII conversions with the original text; a line end changed in
    // one direction and not restored in the other would show here.
    EXPECT_EQ(support::read_text_file(local.path() / ("b" + n + ".txt")), text);
  }
  (void)s->close();
}

#pragma once
// Real FTP servers for integration tests, each on 127.0.0.1 on a free port with its own temporary
// folder, started in well under a second and stopped by pid:
//
//   auto ftp = test::FtpFixture::start(test::FtpServerKind::Vsftpd);          // explicit TLS
//   auto bad = test::FtpFixture::start(test::FtpServerKind::PureFtpd, {.cert = test::FtpCert::WrongName});
//   auto f = test::FtpFixture::start(test::FtpServerKind::Pyftpdlib, {.fault_args = {"--drop-on", "LIST"}});
//   connect to ftp->host():ftp->port() as ftp->user() / ftp->password(), trusting ftp->ca_file();
//   the login starts in ftp->home_path(), which is the local folder ftp->root().
//
// - Vsftpd: the system's vsftpd with the non-root user "tarnvale-test" (the sshd fixture's test user
//   and password). No MLSD; TLS data connections must reuse the control connection's session. Not
//   chrooted: home_path() is root()'s absolute path. Needs root. Over TLS 1.3 a client must drain
//   an upload's data connection (the server's session tickets) before closing it, or the kernel
//   resets it and vsftpd answers "426 Failure reading network stream" having lost the tail.
// - PureFtpd: pure-ftpd unpacked beside the tree (third_party_bin/, scripts/setup.sh), with MLSD and
//   TLS without session reuse; a virtual user of its own running as "tarnvale-test", chrooted to
//   root() (home_path() "/"). Needs root.
// - Pyftpdlib: tests/support/ftp_fault_server.py under /usr/bin/python3, running as the test
//   process's user, home_path() "/", with the faults of `fault_args` (see the script's --help). It
//   accepts "TYPE A N", which pyftpdlib alone refuses.
//
// Certificates: a test CA, a server certificate for 127.0.0.1 and localhost signed by it, one signed
// by it for another name, and a self-signed one for 127.0.0.1, made once per test process with the
// openssl command into a temporary folder removed at exit.
//
// Files a test (root) writes under root() can be read, renamed and deleted by the vsftpd and
// pure-ftpd logins; call hand_over() on them before the login must change or replace them.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tarnvale::test {

enum class FtpServerKind { Vsftpd, PureFtpd, Pyftpdlib };
enum class FtpCert { TestCa, WrongName, SelfSigned };

struct FtpFixtureOptions {
  bool tls = true;           // offer AUTH TLS
  bool require_tls = false;  // refuse logins and data connections without TLS
  FtpCert cert = FtpCert::TestCa;
  std::vector<std::string> fault_args;  // pyftpdlib only: see tests/support/ftp_fault_server.py --help
  bool one_passive_port = false;  // vsftpd only: every session's PASV listens on the same port
};

class FtpFixture {
 public:
  static std::unique_ptr<FtpFixture> start(FtpServerKind kind, FtpFixtureOptions options = {});  // throws on failure
  ~FtpFixture();  // stops the server by pid, removes its folders
  FtpFixture(const FtpFixture&) = delete;
  FtpFixture& operator=(const FtpFixture&) = delete;

  std::string host() const { return "127.0.0.1"; }
  int port() const { return port_; }
  std::string user() const { return user_; }
  std::string password() const { return password_; }
  std::filesystem::path root() const { return root_; }   // local folder the login sees as its home
  std::string home_path() const { return home_path_; }   // that folder as the server names it
  // A path below the login's home as the server names it.
  std::string path_of(const std::string& rel) const {
    return home_path_.empty() || home_path_.back() != '/' ? home_path_ + "/" + rel : home_path_ + rel;
  }
  std::filesystem::path ca_file() const;                 // PEM of the CA that signed the server's certificate

  FtpServerKind kind() const { return kind_; }
  // Gives `path` (and everything below a folder) to the login's system user, so the server may
  // change, replace and chmod it. No-op for pyftpdlib, which runs as the test's own user.
  void hand_over(const std::filesystem::path& path) const;
  // The server's own log (pyftpdlib logs every command; vsftpd its protocol and TLS errors).
  std::string log_text() const;
  int pid() const { return pid_; }
  // Stops the server by pid (its folders stay), and starts it again on the same port (pyftpdlib only).
  void stop();
  void restart();

 private:
  FtpFixture() = default;
  void start_vsftpd();
  void start_pure_ftpd();
  void start_pyftpdlib();
  void wait_until_listening(const std::string& what);

  FtpServerKind kind_ = FtpServerKind::Pyftpdlib;
  FtpFixtureOptions options_;
  std::filesystem::path dir_;
  std::filesystem::path root_;
  std::string home_path_;
  std::string user_;
  std::string password_;
  int port_ = 0;
  int pid_ = -1;
  int login_uid_ = -1;
  int login_gid_ = -1;
};

}  // namespace tarnvale::test

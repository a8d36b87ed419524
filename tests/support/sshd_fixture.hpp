#pragma once
// A real OpenSSH sshd for integration tests, started on 127.0.0.1 on a free port with its own
// temporary folder, config, host keys and log; plus helpers for ssh-keygen keys and ssh-agent.
//
//   support::Sshd sshd;                       // starts at once (throws std::runtime_error on failure)
//   auto key = support::generate_key(sshd.dir(), "id_ed", "ed25519");
//   sshd.authorize(support::Sshd::TEST_USER, key.pub);
//   connect to 127.0.0.1:sshd.port() as TEST_USER with key.priv, or with TEST_PASSWORD
//   sshd.log_text() holds sshd's DEBUG3 log.
//
// Logins: the non-root user "tarnvale-test" (password TEST_PASSWORD, set with chpasswd when the
// tests run as root) and the current user (key login only). Authorized keys live in
// <dir>/authorized_keys.<user>; user certificates are trusted when signed by a CA added with
// trust_user_ca(). Every sshd process (listener and per-connection children) is stopped by the
// destructor; should the test process die first, the listener gets SIGTERM (parent-death signal; start
// fixtures from a thread that outlives them, e.g. the test's own thread).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tarnvale::support {

struct SshdOptions {
  // The sftp subsystem command: "internal-sftp" or e.g. "/usr/lib/openssh/sftp-server" (or a wrapper script).
  std::string sftp_subsystem = "internal-sftp";
  // Extra sshd_config lines appended at the end (e.g. "PubkeyAcceptedAlgorithms -rsa-sha2-512").
  // Note: sshd uses the FIRST value of a keyword, so these only add keywords the base config lacks;
  // use `override_lines` to replace a base keyword.
  std::vector<std::string> extra_config;
  // Lines placed BEFORE the base config, so they win over it (first value counts in sshd_config).
  std::vector<std::string> override_lines;
  bool start = true;  // start in the constructor
};

class Sshd {
 public:
  static constexpr const char* TEST_USER = "tarnvale-test";
  static constexpr const char* TEST_PASSWORD = "Tarnvale-test-pw-1";

  explicit Sshd(SshdOptions options = {});
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  void start();    // writes the config, starts sshd, waits until the port accepts (throws on failure)
  void stop();     // stops every sshd process of this fixture (listener and connection processes)
  void kill_connections();  // SIGKILLs the per-connection processes; the listener stays
  void signal_connections(int sig);  // e.g. SIGSTOP: a server that stops answering
  void restart();  // stop + start on the same port and keys
  // Makes new host keys (all three types) and restarts: clients then see a "changed" key.
  void regenerate_host_keys();

  uint16_t port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path log_path() const { return dir_ / "sshd.log"; }
  std::string log_text() const;
  int pid() const { return pid_; }

  // Appends a public key (file with one "type base64 comment" line) to the user's authorized keys.
  void authorize(const std::string& user, const std::filesystem::path& pub_file);
  // Trusts user certificates signed by this CA public key (TrustedUserCAKeys).
  void trust_user_ca(const std::filesystem::path& ca_pub_file);
  // Host public key file of a type ("ed25519", "ecdsa", "rsa").
  std::filesystem::path host_pub(const std::string& type) const;

  // The login name of the current user (who runs the tests).
  static std::string current_user();
  // Whether TEST_USER exists and its password could be set (password logins are testable).
  bool password_login_available() const { return password_ok_; }

  SshdOptions options;

 private:
  void write_config();
  void make_host_keys();
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  int pid_ = -1;
  bool password_ok_ = false;
};

struct KeyPair {
  std::filesystem::path priv;
  std::filesystem::path pub;
};

// ssh-keygen -t <type> [-b bits] -N <passphrase> -C <comment> [-m PEM] -f <dir>/<name>. Throws on failure.
// type: "ed25519", "ecdsa", "rsa". bits 0 = ssh-keygen's default.
KeyPair generate_key(const std::filesystem::path& dir, const std::string& name, const std::string& type,
                     const std::string& passphrase = "", bool pem = false, const std::string& comment = "test-key",
                     int bits = 0);
// Signs pub with the CA's private key for `principal`; returns "<pub without .pub>-cert.pub".
std::filesystem::path sign_user_certificate(const std::filesystem::path& ca_priv, const std::filesystem::path& pub,
                                            const std::string& principal, const std::string& identity = "test-cert");

// A private ssh-agent on a socket in `dir` (foreground process, stopped by pid in the destructor).
class SshAgent {
 public:
  explicit SshAgent(const std::filesystem::path& dir);
  ~SshAgent();
  SshAgent(const SshAgent&) = delete;
  SshAgent& operator=(const SshAgent&) = delete;

  const std::filesystem::path& socket() const { return socket_; }
  // ssh-add <key> (a certificate "<key>-cert.pub" beside it is added too). Throws on failure.
  void add(const std::filesystem::path& priv);
  // Sets SSH_AUTH_SOCK of this process to the agent and restores the old value on destruction.
  void export_env();

 private:
  std::filesystem::path socket_;
  int pid_ = -1;
  bool exported_ = false;
  bool had_old_ = false;
  std::string old_;
};

// A fresh temporary folder (mkdtemp under /tmp) that is removed by the destructor (its owner's
// rights are restored first, so a test may leave it unreadable).
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tarnvale-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  operator const std::filesystem::path&() const { return path_; }
  std::filesystem::path operator/(const std::string& s) const { return path_ / s; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

std::string read_text_file(const std::filesystem::path& p);
// Writes the whole file, creating its folder when missing.
void write_text_file(const std::filesystem::path& p, const std::string& text);
// Polls pred every 20 ms until it holds or the limit passes; the last answer is returned.
bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10));
// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t free_tcp_port();

// Process helpers of the server fixtures.
// Starts argv (argv[0] a full path) in its own process group with output appended to `out_file`
// (empty: /dev/null); the child gets SIGTERM should the test process die. Returns the pid.
int spawn(const std::vector<std::string>& argv, const std::filesystem::path& out_file);
// Kills every descendant of pid and its process group, reaps it, and sets pid to -1.
void stop_group(int& pid);
// Whether a TCP connection to 127.0.0.1:port is accepted.
bool port_accepts(uint16_t port);
// Every process below pid.
std::vector<int> descendants(int pid);

}  // namespace tarnvale::support

/*
 * Runs a real FTP server (vsftpd, pure-ftpd or pyftpdlib) on the loopback address for a test and
 * takes it down again. start makes a temporary folder with the served root inside, then passes
 * control to the start method of the chosen kind, which sets the login, spawns the server and
 * waits until it is ready. The first two need root, because their files belong to a system test
 * user; the third runs a Python script. Certificates and the login preparation are made once per
 * process and shared by all fixtures. A server that fails to start is reported by an exception
 * carrying its log.
 */
#include "support/ftp_fixture.hpp"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/process/process.hpp"
#include "support/sshd_fixture.hpp"

namespace fs = std::filesystem;
namespace proc = tarnvale::platform::process;

namespace tarnvale::test {
namespace {

constexpr const char* VSFTPD = "/usr/sbin/vsftpd";
constexpr const char* PYTHON = "/usr/bin/python3";
constexpr const char* OPENSSL = "openssl";
constexpr const char* PURE_FTPD_USER = "tarnvale-ftp";
constexpr const char* PURE_FTPD_PASSWORD = "Tarnvale-ftp-pw-1";
constexpr const char* PYFTPDLIB_USER = "tarnvale";
constexpr const char* PYFTPDLIB_PASSWORD = "Tarnvale-py-pw-1";
// Counts for one attempt, so five attempts that all time out take about 50 seconds.
constexpr auto START_LIMIT = std::chrono::seconds(10);
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(10);
constexpr int START_ATTEMPTS = 5;  // a free port can be taken between choosing and binding it

// pure-ftpd is run from its unpacked folder in the source tree, not from a system installation.
fs::path pure_ftpd_root() { return fs::path(TARNVALE_SOURCE_DIR) / "third_party_bin" / "pure-ftpd"; }

void run_or_throw(const std::vector<std::string>& argv, const proc::Options& o = {}) {
  auto r = proc::run(argv, o);
  if (!r.success()) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    // Joins the command with the start error and both output streams, as a tool may explain its
    // failure in any of them.
    throw std::runtime_error("command failed: " + cmd + ": " + r.start_error + r.stderr_data + r.stdout_data);
  }
}

fs::path make_temp_dir(const std::string& prefix, mode_t mode) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp replaces the X's in place and makes the folder for its owner only; the chmod after it
  // widens that to the mode asked for, whatever the umask.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  chmod(tmpl.c_str(), mode);
  return tmpl;
}

// The test CA and the three server certificates, made once per process. The folder is readable by
// the servers' unprivileged processes; the keys are throw-away keys of this run only.
struct Certificates {
  fs::path dir;
  fs::path ca, server, server_key, wrong_name, wrong_name_key, self_signed, self_signed_key;

  // The authority comes first because the signed server certificates need its file and key.
  Certificates() {
    dir = make_temp_dir("tarnvale-ftp-certs", 0755);
    ca = dir / "ca.pem";
    const fs::path ca_key = dir / "ca.key";
    run_or_throw({OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-keyout", ca_key.string(), "-out", ca.string(), "-days", "3", "-subj", "/CN=Tarnvale Test CA",
                  "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    // Makes one server certificate with its own new key. Signed by the test CA it chains to
    // ca.pem; otherwise it signs itself.
    auto leaf = [&](const std::string& name, const std::string& cn, const std::string& san, bool signed_by_ca) {
      const fs::path cert = dir / (name + ".pem");
      const fs::path key = dir / (name + ".key");
      std::vector<std::string> argv = {OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string(), "-out",
                                       cert.string(), "-days", "3", "-subj", "/CN=" + cn, "-addext",
                                       "subjectAltName=" + san, "-addext", "basicConstraints=critical,CA:FALSE",
                                       "-addext", "extendedKeyUsage=serverAuth"};
      if (signed_by_ca) argv.insert(argv.end(), {"-CA", ca.string(), "-CAkey", ca_key.string()});
      run_or_throw(argv);
      chmod(key.c_str(), 0644);
      return std::pair{cert, key};
    };
    // Names both the address and the host name, so a client may connect by either.
    std::tie(server, server_key) = leaf("server", "localhost", "IP:127.0.0.1,DNS:localhost", true);
    // Issued by the trusted CA but for another host, so only a client's name check can refuse it.
    std::tie(wrong_name, wrong_name_key) = leaf("wrong-name", "wrong-name.invalid", "DNS:wrong-name.invalid", true);
    // The names are right but no known authority signed it, so only the check of the issuer can
    // refuse it.
    std::tie(self_signed, self_signed_key) = leaf("self-signed", "localhost", "IP:127.0.0.1,DNS:localhost", false);
  }
  ~Certificates() {
    // With an error code the removal does not throw, which a destructor must not do.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::pair<fs::path, fs::path> pick(FtpCert c) const {
    switch (c) {
      case FtpCert::WrongName: return {wrong_name, wrong_name_key};
      case FtpCert::SelfSigned: return {self_signed, self_signed_key};
      // Leaves the switch for the shared return below, which also gives a value outside the enum a
      // result.
      case FtpCert::TestCa: break;
    }
    return {server, server_key};
  }
};

const Certificates& certificates() {
  // Built by the first caller, even if several threads arrive together, and removed when the
  // process ends.
  static const Certificates certs;
  return certs;
}

struct SystemUser {
  int uid, gid;
};

// The non-root test user with its known password (set once per process; chpasswd can meet the
// lock of a concurrent run, so it is retried).
SystemUser test_user() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    if (geteuid() != 0) {
      failure = "the vsftpd and pure-ftpd fixtures need root (they log in as a system user)";
      return;
    }
    if (!getpwnam(support::Sshd::TEST_USER)) {
      failure = std::string("user ") + support::Sshd::TEST_USER + " is missing: run scripts/setup.sh";
      return;
    }
    proc::Options po;
    // chpasswd reads "user:password" lines from its standard input, which also keeps the password
    // off the command line.
    po.stdin_data = std::string(support::Sshd::TEST_USER) + ":" + support::Sshd::TEST_PASSWORD + "\n";
    for (int attempt = 0; attempt < 20; ++attempt) {
      auto r = proc::run({"chpasswd"}, po);
      if (r.success()) return;
      failure = "chpasswd failed: " + r.start_error + r.stderr_data;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  if (!failure.empty()) throw std::runtime_error(failure);
  const passwd* pw = getpwnam(support::Sshd::TEST_USER);
  // The ids are copied out at once because the record belongs to the C library and a later lookup
  // may overwrite it.
  return {static_cast<int>(pw->pw_uid), static_cast<int>(pw->pw_gid)};
}

// A crypt(3) SHA-512 hash of the pure-ftpd login's password (cheap to check, unlike pure-pw's
// default), made once.
const std::string& pure_ftpd_password_hash() {
  static const std::string hash = [] {
    // The salt is fixed, so the same password gives the same hash in each run.
    auto r = proc::run({OPENSSL, "passwd", "-6", "-salt", "tarnvaletest", PURE_FTPD_PASSWORD});
    if (!r.success()) throw std::runtime_error("openssl passwd failed: " + r.stderr_data);
    // openssl ends its output with a line break, which would split the one-line user record the
    // hash is put into.
    std::string h = r.stdout_data;
    while (!h.empty() && (h.back() == '\n' || h.back() == '\r')) h.pop_back();
    return h;
  }();
  return hash;
}

// Changes links themselves and not what they point to, and does not walk into linked folders, so
// nothing outside the tree changes owner.
void chown_tree(const fs::path& p, int uid, int gid) {
  if (lchown(p.c_str(), uid, gid) != 0) throw std::runtime_error("lchown failed: " + p.string());
  if (fs::is_directory(fs::symlink_status(p))) {
    for (const auto& e : fs::recursive_directory_iterator(p)) {
      if (lchown(e.path().c_str(), uid, gid) != 0) throw std::runtime_error("lchown failed: " + e.path().string());
    }
  }
}

// Does not wait. On true the child has also been reaped, so its process id is no longer ours to
// signal.
bool exited(int pid, int* status) { return waitpid(pid, status, WNOHANG) == pid; }

std::string describe_exit(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
  return "stopped";
}

}  // namespace

std::unique_ptr<FtpFixture> FtpFixture::start(FtpServerKind kind, FtpFixtureOptions options) {
  // Held by the pointer from the beginning, so an exception in any later step runs the destructor,
  // which stops the server and removes the folder.
  std::unique_ptr<FtpFixture> f(new FtpFixture());
  f->kind_ = kind;
  f->options_ = std::move(options);
  // Checked before anything is created, since the other two servers would ignore these arguments
  // and the test would run without its fault.
  if (!f->options_.fault_args.empty() && kind != FtpServerKind::Pyftpdlib) {
    throw std::invalid_argument("fault_args are for the pyftpdlib server only");
  }
  (void)certificates();
  // Open to other users for reading, because the server's login has to pass through it to reach
  // the root.
  f->dir_ = make_temp_dir("tarnvale-ftp", 0755);
  f->root_ = f->dir_ / "root";
  fs::create_directory(f->root_);
  // The umask may have narrowed the mode at creation, so it is set again in full.
  chmod(f->root_.c_str(), 0755);
  switch (kind) {
    case FtpServerKind::Vsftpd: f->start_vsftpd(); break;
    case FtpServerKind::PureFtpd: f->start_pure_ftpd(); break;
    case FtpServerKind::Pyftpdlib: f->start_pyftpdlib(); break;
  }
  return f;
}

FtpFixture::~FtpFixture() {
  // The server goes first, so that it no longer writes into the folder being deleted.
  support::stop_group(pid_);
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

fs::path FtpFixture::ca_file() const { return certificates().ca; }

void FtpFixture::stop() { support::stop_group(pid_); }

// The port, folder and login survive, so a client can come back to the same address and find the
// same files.
void FtpFixture::restart() {
  if (kind_ != FtpServerKind::Pyftpdlib) throw std::logic_error("restart: pyftpdlib only");
  stop();
  start_pyftpdlib();
}

// Files that a test creates as root would not be writable for the login; this gives them to it. A
// negative id means that the server has no system login, and nothing is changed.
void FtpFixture::hand_over(const fs::path& path) const {
  if (login_uid_ < 0) return;
  chown_tree(path, login_uid_, login_gid_);
}

std::string FtpFixture::log_text() const { return support::read_text_file(dir_ / "server.log"); }

// Returns only if the port answers and the child is still alive shortly after. An early exit, an
// exit after the port answered and a timeout each throw with the log attached.
void FtpFixture::wait_until_listening(const std::string& what) {
  const auto deadline = std::chrono::steady_clock::now() + START_LIMIT;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (support::port_accepts(static_cast<uint16_t>(port_))) {
      // Another process may have taken the port first: the server then fails to bind and exits.
      std::this_thread::sleep_for(POLL_INTERVAL);
      // The answer may have come from a stranger on that port, so the child is checked too.
      if (!exited(pid_, &status)) return;
      // exited has reaped the child, so its id may pass to another process and must not be kept
      // for a later stop.
      pid_ = -1;
      throw std::runtime_error(what + " " + describe_exit(status) + " after its port answered; log:\n" + log_text());
    }
    if (exited(pid_, &status)) {
      pid_ = -1;
      throw std::runtime_error(what + " " + describe_exit(status) + " before it listened (a bad option exits with "
                               "status 2); log:\n" + log_text());
    }
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
  // The child is still running here but not answering; it is stopped so that it does not outlive
  // the failed start.
  support::stop_group(pid_);
  throw std::runtime_error(what + " did not listen within the start limit; log:\n" + log_text());
}

void FtpFixture::start_vsftpd() {
  const SystemUser u = test_user();
  login_uid_ = u.uid;
  login_gid_ = u.gid;
  user_ = support::Sshd::TEST_USER;
  password_ = support::Sshd::TEST_PASSWORD;
  // This server does not chroot the login, so clients see the real path; the other two show the
  // root as "/".
  home_path_ = root_.string();
  chown_tree(root_, u.uid, u.gid);
  // vsftpd's unprivileged process chroots here: it must be empty and not writable by the login.
  const fs::path empty = dir_ / "empty";
  fs::create_directory(empty);
  chmod(empty.c_str(), 0555);

  const auto [cert, key] = certificates().pick(options_.cert);
  const std::string yes_no_tls = options_.tls ? "YES" : "NO";
  // Requiring TLS has an effect only when TLS is on at all.
  const std::string required = options_.tls && options_.require_tls ? "YES" : "NO";
  // Each attempt takes a new port and writes the configuration again, as the port is part of it.
  for (int attempt = 0; attempt < START_ATTEMPTS; ++attempt) {
    port_ = support::free_tcp_port();
    std::ostringstream c;
    // background=NO keeps the server as our direct child, whose exit can then be watched. The
    // failed-login delay is zero so that tests with wrong passwords do not wait, and with
    // require_ssl_reuse a data connection must resume the TLS session of its control connection.
    c << "listen=YES\nlisten_ipv6=NO\nbackground=NO\n"
      << "listen_address=127.0.0.1\nlisten_port=" << port_ << "\n"
      << "anonymous_enable=NO\nlocal_enable=YES\nwrite_enable=YES\nlocal_umask=022\nchmod_enable=YES\n"
      << "local_root=" << root_.string() << "\nchroot_local_user=NO\n"
      << "text_userdb_names=YES\nutf8_filesystem=YES\n"
      << "ascii_upload_enable=YES\nascii_download_enable=YES\nasync_abor_enable=YES\n"
      << "pasv_enable=YES\npasv_address=127.0.0.1\npasv_addr_resolve=NO\nport_enable=NO\n"
      << "max_clients=0\nmax_per_ip=0\ndelay_failed_login=0\n"
      << "secure_chroot_dir=" << empty.string() << "\n"
      << "pam_service_name=vsftpd\nseccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n"
      << "syslog_enable=NO\nvsftpd_log_file=" << (dir_ / "server.log").string() << "\n"
      << "xferlog_enable=YES\nxferlog_std_format=NO\nlog_ftp_protocol=YES\n"
      << "ftpd_banner=Test server ready.\n"
      << "ssl_enable=" << yes_no_tls << "\n"
      << "rsa_cert_file=" << cert.string() << "\nrsa_private_key_file=" << key.string() << "\n"
      << "ssl_sslv2=NO\nssl_sslv3=NO\nssl_tlsv1=NO\nssl_ciphers=HIGH:!aNULL:!MD5\nssl_request_cert=NO\n"
      << "allow_anon_ssl=NO\nforce_local_logins_ssl=" << required << "\nforce_local_data_ssl=" << required << "\n"
      << "require_ssl_reuse=YES\ndebug_ssl=YES\n";
    // Equal limits leave a single port for passive mode, so each transfer has to use the same one
    // again.
    if (options_.one_passive_port) {
      const int pasv = support::free_tcp_port();
      c << "pasv_min_port=" << pasv << "\npasv_max_port=" << pasv << "\n";
    }
    const fs::path conf = dir_ / "vsftpd.conf";
    support::write_text_file(conf, c.str());
    chmod(conf.c_str(), 0600);  // vsftpd refuses a configuration others can write
    pid_ = support::spawn({VSFTPD, conf.string()}, dir_ / "server.log");
    try {
      wait_until_listening("vsftpd");
      return;
    } catch (const std::runtime_error&) {
      support::stop_group(pid_);
      // The first four failures are dropped and lead to another try; the fifth reaches the caller
      // with its log text.
      if (attempt + 1 == START_ATTEMPTS) throw;
    }
  }
}

void FtpFixture::start_pure_ftpd() {
  const fs::path binary = pure_ftpd_root() / "usr/sbin/pure-ftpd";
  if (!fs::exists(binary)) throw std::runtime_error("pure-ftpd is not unpacked: run scripts/setup.sh");
  const SystemUser u = test_user();
  login_uid_ = u.uid;
  login_gid_ = u.gid;
  // This login exists only in the server's own user database. It is mapped to the test user's ids,
  // so uploaded files belong to that user on disk.
  user_ = PURE_FTPD_USER;
  password_ = PURE_FTPD_PASSWORD;
  // The login is chrooted, so the served root appears to clients as "/".
  home_path_ = "/";
  chown_tree(root_, u.uid, u.gid);

  // A virtual user: "name:hash:uid:gid:gecos:home/./" and twelve empty limit fields; "/./" chroots.
  const fs::path passwd = dir_ / "pureftpd.passwd";
  support::write_text_file(passwd, user_ + ":" + pure_ftpd_password_hash() + ":" + std::to_string(u.uid) + ":" +
                                       std::to_string(u.gid) + "::" + root_.string() + "/./::::::::::::\n");
  chmod(passwd.c_str(), 0600);
  const fs::path pdb = dir_ / "pureftpd.pdb";
  // The server does not read the text file; mkdb turns it into the indexed database named in the
  // -l option.
  run_or_throw({(pure_ftpd_root() / "usr/bin/pure-pw").string(), "mkdb", pdb.string(), "-f", passwd.string()});

  const auto [cert, key] = certificates().pick(options_.cert);
  // Level 0 turns TLS off, 1 accepts both plain and encrypted sessions, and 3 demands TLS on the
  // control and the data connection.
  const std::string tls_level = !options_.tls ? "0" : options_.require_tls ? "3" : "1";
  for (int attempt = 0; attempt < START_ATTEMPTS; ++attempt) {
    port_ = support::free_tcp_port();
    // -E refuses anonymous logins, -A chroots each login, -H skips host name lookups and -D lists
    // dot files. The masks 133:022 give new files mode 644 and new folders 755. Nothing sends the
    // server to the background, so pid_ stays its own process.
    pid_ = support::spawn({binary.string(), "-S", "127.0.0.1," + std::to_string(port_), "-l", "puredb:" + pdb.string(),
                           "-E", "-A", "-H", "-D", "-u", "1", "-c", "200", "-C", "200", "-L", "2000000:32",
                           "-U", "133:022", "-Y", tls_level, "-2", cert.string() + "," + key.string(),
                           "-g", (dir_ / "pure-ftpd.pid").string()},
                          dir_ / "server.log");
    try {
      wait_until_listening("pure-ftpd");
      return;
    } catch (const std::runtime_error&) {
      support::stop_group(pid_);
      if (attempt + 1 == START_ATTEMPTS) throw;
    }
  }
}

// Sets no system ids, as the login exists only inside the script; hand_over relies on that to
// leave files alone.
void FtpFixture::start_pyftpdlib() {
  user_ = PYFTPDLIB_USER;
  password_ = PYFTPDLIB_PASSWORD;
  home_path_ = "/";
  const fs::path script = fs::path(TARNVALE_SOURCE_DIR) / "tests/support/ftp_fault_server.py";
  const fs::path port_file = dir_ / "port";
  std::error_code ec;
  // On a restart the old port file is still there, and the loop below would take it as a sign that
  // the new server is listening.
  fs::remove(port_file, ec);
  std::vector<std::string> argv = {PYTHON, script.string(), "--root", root_.string(), "--user", user_,
                                   "--password", password_, "--port-file", port_file.string()};
  if (port_ > 0) argv.insert(argv.end(), {"--port", std::to_string(port_)});  // a restart keeps its port
  // The certificate arguments are passed only with TLS on, and a demand for TLS only together with
  // them.
  if (options_.tls) {
    const auto [cert, key] = certificates().pick(options_.cert);
    argv.insert(argv.end(), {"--cert", cert.string(), "--key", key.string()});
    if (options_.require_tls) argv.push_back("--require-tls");
  }
  argv.insert(argv.end(), options_.fault_args.begin(), options_.fault_args.end());
  pid_ = support::spawn(argv, dir_ / "server.log");

  // The server binds any free port itself and names it in the port file once it listens.
  const auto deadline = std::chrono::steady_clock::now() + START_LIMIT;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(port_file)) {
      // A text that does not begin with a number makes stoi throw, which ends the start as well.
      port_ = std::stoi(support::read_text_file(port_file));
      return;
    }
    int status = 0;
    // There is no second attempt here: a first start lets the server bind a free port itself, so
    // no port can be lost between choosing and binding. An exit is therefore reported at once.
    if (exited(pid_, &status)) {
      pid_ = -1;
      throw std::runtime_error("the pyftpdlib server " + describe_exit(status) + "; log:\n" + log_text());
    }
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
  support::stop_group(pid_);
  throw std::runtime_error("the pyftpdlib server did not start; log:\n" + log_text());
}

}  // namespace tarnvale::test

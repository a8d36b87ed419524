/*
 * Runs a private sshd and ssh-agent for tests, with the keys, certificates and config files they
 * need. Short commands such as ssh-keygen run to their end and throw on failure, while long-lived
 * daemons are started by spawn() in a process group of their own and ended by stop_group(). A
 * server's files sit in one temporary folder: host keys are made first, the config is written
 * again before each start, and a start counts as done once the port accepts a connection.
 * Authorized keys and trusted CAs are added by appending to files that the config names.
 */
#include "support/sshd_fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/process/process.hpp"

namespace fs = std::filesystem;
namespace proc = tarnvale::platform::process;

namespace tarnvale::support {

// A file that cannot be opened reads as an empty string. descendants() relies on this when a
// process ends before its stat file is read.
std::string read_text_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

namespace {

const char* SSHD = "/usr/sbin/sshd";

void run_or_throw(const std::vector<std::string>& argv, const proc::Options& o = {}) {
  auto r = proc::run(argv, o);
  if (!r.success()) {
    std::string cmd;
    for (auto& a : argv) cmd += a + " ";
    throw std::runtime_error("command failed: " + cmd + ": " + r.start_error + r.stderr_data + r.stdout_data);
  }
}

}  // namespace

bool port_accepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On loopback a port with no listener refuses at once, so the polling loops that call this are
  // not held up by a long connect.
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Returns as soon as the fork is done. A program that cannot be executed shows up only later, as a
// child with exit status 127. execv does not search PATH, so argv[0] must be a full path.
int spawn(const std::vector<std::string>& argv, const fs::path& out_file) {
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Set here and again in the parent, so the group exists whichever of the two runs first;
    // stop_group() signals the whole group by this id.
    setpgid(0, 0);
    // A test process that is killed (time-out, crash) takes its fixtures with it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal will come; having been handed
    // to process 1 shows that case.
    if (getppid() == 1) _exit(1);
    // An ignored signal stays ignored across exec, so the default is put back for the daemon.
    signal(SIGPIPE, SIG_DFL);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    int out = out_file.empty() ? devnull : open(out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(out, 1);
    dup2(out, 2);
    // Keeps the test's own sockets and pipes out of the daemon, which could otherwise hold them
    // open after the test closes them.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process.
    _exit(127);
  }
  setpgid(pid, pid);
  return pid;
}

// Every descendant of pid (sshd's per-connection children start their own sessions).
std::vector<int> descendants(int pid) {
  // Takes one snapshot of parent links from /proc, then walks down from pid. The result leaves out
  // pid itself.
  std::vector<int> out;
  std::vector<std::pair<int, int>> all;  // (pid, ppid)
  for (auto& e : fs::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string stat = read_text_file(e.path() / "stat");
    // The command name stands in parentheses and may itself hold spaces or a ')', so parsing
    // starts after the last one: "42 (a) b) S 7" leaves "S 7", state S and parent 7.
    auto rp = stat.rfind(')');
    if (rp == std::string::npos) continue;
    std::istringstream is(stat.substr(rp + 2));
    char state;
    int ppid;
    is >> state >> ppid;
    all.emplace_back(std::stoi(name), ppid);
  }
  std::vector<int> frontier = {pid};
  while (!frontier.empty()) {
    int p = frontier.back();
    frontier.pop_back();
    for (auto& [c, pp] : all) {
      if (pp == p) {
        out.push_back(c);
        frontier.push_back(c);
      }
    }
  }
  return out;
}

void stop_group(int& pid) {
  if (pid <= 0) return;
  // Done while the parent still lives: once it is gone its children get another parent, and the
  // walk from pid no longer finds them.
  for (int c : descendants(pid)) kill(c, SIGKILL);
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  kill(pid, SIGTERM);
  // Allows about two seconds (100 rounds of 20 ms) for a normal end; the last round kills the
  // group and waits, so no zombie is left.
  for (int i = 0; i < 100; ++i) {
    int st;
    if (waitpid(pid, &st, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (i == 99) {
      kill(-pid, SIGKILL);
      waitpid(pid, &st, 0);
    }
  }
  kill(-pid, SIGKILL);  // per-connection children left in the group
  // Marks the process as gone, which makes a second stop do nothing and lets Sshd::start() run
  // again.
  pid = -1;
}


void write_text_file(const fs::path& p, const std::string& text) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the limit, so the condition is tested at least once even with a limit of
  // zero.
  return pred();
}

// Binds with port 0, so the kernel picks a free port, and reads the number back. The port is
// released on return and may be taken by others, so callers should be ready to try again.
uint16_t free_tcp_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t port = ntohs(a.sin_port);
  close(fd);
  return port;
}

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
  chmod(path_.c_str(), 0755);  // sshd's test user must reach files below it
}

TempDir::~TempDir() {
  std::error_code ec;
  // Gives the owner back any rights a test removed from the folder itself. Errors go to ec because
  // a destructor must not throw.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string Sshd::current_user() {
  if (auto* pw = getpwuid(geteuid())) return pw->pw_name;
  return "root";
}

Sshd::Sshd(SshdOptions o) : options(std::move(o)) {
  char tmpl[] = "/tmp/tarnvale-sshd-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  chmod(dir_.c_str(), 0755);
  make_host_keys();
  // The config names this file from the first start, so it exists, empty, until trust_user_ca()
  // adds to it.
  write_text_file(dir_ / "user_ca_keys", "");
  // Only root can set another user's password. password_ok_ records whether chpasswd accepted it.
  if (geteuid() == 0) {
    if (getpwnam(TEST_USER)) {
      proc::Options po;
      po.stdin_data = std::string(TEST_USER) + ":" + TEST_PASSWORD + "\n";
      password_ok_ = proc::run({"chpasswd"}, po).success();
    }
  }
  if (options.start) start();
}

Sshd::~Sshd() {
  stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void Sshd::make_host_keys() {
  for (const char* t : {"ed25519", "ecdsa", "rsa"}) {
    fs::path p = dir_ / (std::string("ssh_host_") + t + "_key");
    // ssh-keygen asks before it overwrites a key, so old files go first; regenerate_host_keys()
    // comes here with keys in place.
    fs::remove(p);
    fs::remove(p.string() + ".pub");
    std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", t, "-N", "", "-f", p.string()};
    if (std::string(t) == "rsa") {
      // Position 4 is just after the type, giving: ssh-keygen -q -t rsa -b 2048 -N ...
      argv.insert(argv.begin() + 4, {"-b", "2048"});
    }
    run_or_throw(argv);
  }
}

fs::path Sshd::host_pub(const std::string& type) const { return dir_ / ("ssh_host_" + type + "_key.pub"); }

void Sshd::write_config() {
  std::ostringstream c;
  // For a keyword with a single value sshd keeps the first one it reads, so these lines win over
  // the defaults below.
  for (auto& l : options.override_lines) c << l << "\n";
  // sshd replaces %u with the login name, which leads to the file that authorize() writes for that
  // user.
  c << "ListenAddress 127.0.0.1:" << port_ << "\n"
    << "HostKey " << (dir_ / "ssh_host_ed25519_key").string() << "\n"
    << "HostKey " << (dir_ / "ssh_host_ecdsa_key").string() << "\n"
    << "HostKey " << (dir_ / "ssh_host_rsa_key").string() << "\n"
    << "PidFile " << (dir_ / "sshd.pid").string() << "\n"
    << "AuthorizedKeysFile " << (dir_ / "authorized_keys.%u").string() << "\n"
    << "TrustedUserCAKeys " << (dir_ / "user_ca_keys").string() << "\n"
    << "StrictModes no\n"
    << "UsePAM no\n"
    << "PermitRootLogin yes\n"
    << "PasswordAuthentication yes\n"
    << "KbdInteractiveAuthentication no\n"
    << "PubkeyAuthentication yes\n"
    << "UseDNS no\n"
    << "PrintMotd no\n"
    << "PrintLastLog no\n"
    << "AcceptEnv COLORTERM LANG LC_*\n"
    << "MaxStartups 100\n"
    << "MaxSessions 100\n"
    << "MaxAuthTries 20\n"
    << "LogLevel DEBUG3\n"
    << "Subsystem sftp " << options.sftp_subsystem << "\n";
  // Placed last, so a Match block given here does not swallow the general settings above.
  for (auto& l : options.extra_config) c << l << "\n";
  write_text_file(dir_ / "sshd_config", c.str());
}

void Sshd::start() {
  if (pid_ > 0) return;
  fs::create_directories("/run/sshd");
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The first try keeps a port from an earlier run; later tries take a new one, in case the old
    // one is in use.
    if (port_ == 0 || attempt > 0) port_ = free_tcp_port();
    write_config();
    auto check = proc::run({SSHD, "-t", "-f", (dir_ / "sshd_config").string()});
    if (!check.success()) throw std::runtime_error("sshd config test failed: " + check.stderr_data);
    pid_ = spawn({SSHD, "-D", "-f", (dir_ / "sshd_config").string(), "-E", log_path().string()}, {});
    for (int i = 0; i < 250; ++i) {
      if (port_accepts(port_)) return;
      int st;
      // sshd ended early, for example because the port was taken. It has been reaped here, so
      // clearing pid_ keeps stop() from signalling a number that may be reused.
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
  }
  throw std::runtime_error("sshd did not start; log:\n" + log_text());
}

void Sshd::stop() { stop_group(pid_); }

void Sshd::kill_connections() { signal_connections(SIGKILL); }

void Sshd::signal_connections(int sig) {
  if (pid_ <= 0) return;
  // Reaches only the processes below the listener, so existing connections are hit while new ones
  // are still accepted.
  for (int c : descendants(pid_)) kill(c, sig);
}

// Comes back on the same port, so a client can reconnect to the address it knows. Unlike start(),
// it does not move to another port; it throws after about five seconds without a listener.
void Sshd::restart() {
  uint16_t keep = port_;
  stop();
  port_ = keep;
  fs::create_directories("/run/sshd");
  write_config();
  pid_ = spawn({SSHD, "-D", "-f", (dir_ / "sshd_config").string(), "-E", log_path().string()}, {});
  for (int i = 0; i < 250; ++i) {
    if (port_accepts(port_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("sshd did not restart; log:\n" + log_text());
}

// Keeps the port but changes the keys, which a client sees as a known host with a different key.
void Sshd::regenerate_host_keys() {
  make_host_keys();
  restart();
}

std::string Sshd::log_text() const { return read_text_file(log_path()); }

void Sshd::authorize(const std::string& user, const fs::path& pub_file) {
  std::ofstream f(dir_ / ("authorized_keys." + user), std::ios::app);
  f << read_text_file(pub_file);
  chmod((dir_ / ("authorized_keys." + user)).c_str(), 0644);
}

void Sshd::trust_user_ca(const fs::path& ca_pub_file) {
  std::ofstream f(dir_ / "user_ca_keys", std::ios::app);
  f << read_text_file(ca_pub_file);
}

KeyPair generate_key(const fs::path& dir, const std::string& name, const std::string& type,
                     const std::string& passphrase, bool pem, const std::string& comment, int bits) {
  fs::path p = dir / name;
  fs::remove(p);
  fs::remove(p.string() + ".pub");
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", comment};
  // An explicit size wins; otherwise RSA gets 2048 bits and other types use ssh-keygen's default.
  if (bits > 0) {
    argv.push_back("-b");
    argv.push_back(std::to_string(bits));
  } else if (type == "rsa") {
    argv.push_back("-b");
    argv.push_back("2048");
  }
  if (pem) {
    argv.push_back("-m");
    argv.push_back("PEM");
  }
  argv.push_back("-f");
  argv.push_back(p.string());
  run_or_throw(argv);
  // ssh tools refuse a private key that other users can read.
  chmod(p.c_str(), 0600);
  return {p, fs::path(p.string() + ".pub")};
}

fs::path sign_user_certificate(const fs::path& ca_priv, const fs::path& pub, const std::string& principal,
                               const std::string& identity) {
  // Valid from five minutes ago, which tolerates a small clock difference, until one hour from
  // now.
  run_or_throw({"ssh-keygen", "-q", "-s", ca_priv.string(), "-I", identity, "-n", principal, "-V", "-5m:+1h",
                pub.string()});
  std::string s = pub.string();
  // Follows ssh-keygen's naming: "id.pub" gives "id-cert.pub" in the same folder.
  if (s.size() > 4 && s.substr(s.size() - 4) == ".pub") s = s.substr(0, s.size() - 4);
  return fs::path(s + "-cert.pub");
}

SshAgent::SshAgent(const fs::path& dir) {
  // The process id and part of the object's address keep agents that share a folder apart.
  socket_ = dir / ("agent." + std::to_string(getpid()) + "." + std::to_string(reinterpret_cast<uintptr_t>(this) % 100000));
  fs::remove(socket_);
  pid_ = spawn({"/usr/bin/ssh-agent", "-D", "-a", socket_.string()}, {});
  for (int i = 0; i < 250 && !fs::exists(socket_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!fs::exists(socket_)) throw std::runtime_error("ssh-agent did not start");
}

SshAgent::~SshAgent() {
  // Puts the variable back as it was before the first export_env(), including unset, before the
  // agent goes away.
  if (exported_) {
    if (had_old_) setenv("SSH_AUTH_SOCK", old_.c_str(), 1);
    else unsetenv("SSH_AUTH_SOCK");
  }
  stop_group(pid_);
  std::error_code ec;
  fs::remove(socket_, ec);
}

void SshAgent::add(const fs::path& priv) {
  proc::Options o;
  o.env = {{"SSH_AUTH_SOCK", socket_.string()}};
  run_or_throw({"ssh-add", priv.string()}, o);
}

void SshAgent::export_env() {
  // Only the first call saves the old value; a second one would save this agent's own socket and
  // lose it.
  if (!exported_) {
    const char* old = getenv("SSH_AUTH_SOCK");
    had_old_ = old != nullptr;
    if (old) old_ = old;
    exported_ = true;
  }
  setenv("SSH_AUTH_SOCK", socket_.c_str(), 1);
}

}  // namespace tarnvale::support

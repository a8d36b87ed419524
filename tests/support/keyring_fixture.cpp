/*
 * Gives a test process a private D-Bus session with its own unlocked gnome-keyring-daemon, all
 * kept under one temp folder. The constructor starts the bus, reads its address from a pipe,
 * exports it to this process and then starts the daemon. The daemon can be stopped and started
 * again on the same bus and folders, and both steps watch the org.freedesktop.secrets name to
 * learn when the change has taken effect. Teardown runs the other way: daemon, bus, files. The
 * exported address is process-wide, so it affects other code here that uses the session bus.
 */
#include "support/keyring_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gio/gio.h>

extern char** environ;

namespace tarnvale::support {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Applies separately to the bus address and to the daemon's name, so the constructor may wait for
// about 30 seconds in total.
constexpr auto START_LIMIT = std::chrono::seconds(15);
// terminate() can spend this twice, once after SIGTERM and once after SIGKILL.
constexpr auto STOP_LIMIT = std::chrono::seconds(5);
constexpr auto POLL_STEP = std::chrono::milliseconds(20);

std::vector<std::string> environment_with(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    // Inherited entries that are overridden are dropped here and appended below with the new
    // value, so HOME, for example, appears once.
    if (eq != std::string::npos && overrides.count(entry.substr(0, eq))) continue;
    out.push_back(entry);
  }
  for (const auto& [k, v] : overrides) out.push_back(k + "=" + v);
  return out;
}

// Starts argv with the given environment; stdin from `stdin_fd` (or /dev/null), stdout to `stdout_fd`
// (or the log), stderr to the log.
int spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdin_fd, int stdout_fd,
          const fs::path& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  // The log must be opened on 2 before the step below that copies 2 to 1, as the actions run in
  // the order they are added. O_APPEND keeps earlier output when the daemon is started again.
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
  } else {
    posix_spawn_file_actions_adddup2(&fa, 2, 1);
  }
  std::vector<char*> cargv;
  // posix_spawnp takes pointers to non-const char. They point into argv and env, which outlive the
  // call.
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Waits for the child to end; false when it is still running at the deadline.
bool wait_exit(int pid, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, which counts as ended. A successful
    // waitpid also reaps the child, so its pid must not be signalled afterwards.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(POLL_STEP);
  }
}

void terminate(int pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (!wait_exit(pid, STOP_LIMIT)) {
    ::kill(pid, SIGKILL);
    // Even a killed child stays a zombie until it is waited for.
    wait_exit(pid, STOP_LIMIT);
  }
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

KeyringFixture::KeyringFixture() {
  // A writable array, because mkdtemp puts the final name into it.
  char tmpl[] = "/tmp/tarnvale-keyring-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  for (const char* d : {"home", "data", "config", "cache", "run"}) {
    fs::create_directories(root_ / d);
    fs::permissions(root_ / d, fs::perms::owner_all);
  }

  // A bus of our own configuration: it activates no services, so a stopped daemon stays stopped
  // instead of being replaced by a locked one the bus starts on demand.
  {
    // The enclosing block closes the stream, so the whole file is on disk before dbus-run-session
    // reads it.
    std::ofstream conf(root_ / "session.conf");
    conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>session</type>\n"
            "  <listen>unix:dir=" << (root_ / "run").string() << "</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n"
            "    <allow own=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n";
  }

  // The bus lives as long as its child `cat` reads our pipe: closing the pipe (or our death) ends it.
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps the write end out of the daemon started later. If the daemon inherited it,
  // closing our end would not give `cat` its end of file and the bus would live on.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  auto env = environment_with({{"HOME", (root_ / "home").string()},
                               {"XDG_DATA_HOME", (root_ / "data").string()},
                               {"XDG_RUNTIME_DIR", (root_ / "run").string()}});
  // The shell prints the address and then becomes `cat`. dbus-run-session takes the bus down when
  // that command ends.
  session_pid_ = spawn({"dbus-run-session", "--config-file=" + (root_ / "session.conf").string(), "--", "sh", "-c",
                        "printf '%s\\n' \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat >/dev/null"},
                       env, in_pipe[0], out_pipe[1], root_ / "dbus.log");
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  session_stdin_ = in_pipe[1];

  std::string line;
  auto deadline = Clock::now() + START_LIMIT;
  // The address may arrive in pieces, so reading goes on until a newline. Each poll gets only the
  // time left, which keeps the limit for the whole loop.
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{out_pipe[0], POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[512];
    ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out_pipe[0]);
  auto nl = line.find('\n');
  // A newline in first place means the variable was empty in the session's shell.
  if (nl == std::string::npos || nl == 0) {
    // A constructor that throws gets no destructor call, so the session has to be stopped here.
    stop_session();
    throw std::runtime_error("dbus-run-session gave no bus address: " + read_text(root_ / "dbus.log"));
  }
  bus_address_ = line.substr(0, nl);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
  // Must follow the setenv above: start_daemon() checks the bus through GLib, which finds it by
  // that variable.
  start_daemon();
}

KeyringFixture::~KeyringFixture() {
  // The daemon goes first, while the bus is still there to tell when its name is released.
  stop_daemon();
  stop_session();
  std::error_code ec;
  fs::remove_all(root_, ec);
}

bool KeyringFixture::secrets_name_owned() {
  GError* err = nullptr;
  // GLib shares one session bus connection within the process, so the unref below gives up only
  // this function's reference. A failure to connect counts as not owned.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_error_free(err);
    return false;
  }
  // The question goes to the bus itself and not to the secrets service, so a locked or busy daemon
  // cannot hold up the answer. The call gives up after 2000 ms.
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner",
                                            g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  bool owned = false;
  if (r) {
    // The "b" format writes a gboolean, which is an int, so a C++ bool would be too small for it.
    gboolean b = FALSE;
    g_variant_get(r, "(b)", &b);
    owned = b;
    g_variant_unref(r);
  } else {
    g_error_free(err);
  }
  g_object_unref(bus);
  return owned;
}

void KeyringFixture::start_daemon() {
  if (daemon_pid_ > 0) return;
  int in_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  auto env = environment_with({{"DBUS_SESSION_BUS_ADDRESS", bus_address_},
                               {"HOME", (root_ / "home").string()},
                               {"XDG_DATA_HOME", (root_ / "data").string()},
                               {"XDG_CONFIG_HOME", (root_ / "config").string()},
                               {"XDG_CACHE_HOME", (root_ / "cache").string()},
                               {"XDG_RUNTIME_DIR", (root_ / "run").string()}});
  // With --foreground the daemon stays in the spawned process, so daemon_pid_ remains the pid to
  // watch and stop.
  daemon_pid_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, env, in_pipe[0],
                      -1, root_ / "keyring.log");
  ::close(in_pipe[0]);
  // The password unlocks (on first start: creates) the login keyring before anything asks for it.
  std::string password = std::string(TEST_PASSWORD) + "\n";
  (void)!::write(in_pipe[1], password.data(), password.size());
  ::close(in_pipe[1]);

  auto deadline = Clock::now() + START_LIMIT;
  // The daemon counts as ready once it owns its bus name. Its exit is checked on each round, so a
  // failed start is reported at once and not after the full limit.
  while (!secrets_name_owned()) {
    int status = 0;
    if (::waitpid(daemon_pid_, &status, WNOHANG) == daemon_pid_) {
      // waitpid has just reaped it, so the pid is forgotten before anyone can signal a number that
      // may be reused.
      daemon_pid_ = -1;
      throw std::runtime_error("gnome-keyring-daemon exited: " + read_text(root_ / "keyring.log"));
    }
    if (Clock::now() >= deadline) {
      terminate(daemon_pid_);
      daemon_pid_ = -1;
      throw std::runtime_error("gnome-keyring-daemon did not take its bus name: " + read_text(root_ / "keyring.log"));
    }
    std::this_thread::sleep_for(POLL_STEP);
  }
}

void KeyringFixture::stop_daemon() {
  if (daemon_pid_ <= 0) return;
  terminate(daemon_pid_);
  daemon_pid_ = -1;
  // The bus may notice the lost connection a little after the process ends. Waiting for that lets
  // a caller rely on the name being gone, unless the limit passes first.
  auto deadline = Clock::now() + STOP_LIMIT;
  while (secrets_name_owned() && Clock::now() < deadline) std::this_thread::sleep_for(POLL_STEP);
}

void KeyringFixture::stop_session() {
  if (session_pid_ <= 0) return;
  // GLib ends the process when its session bus closes, unless told otherwise.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
  }
  if (session_stdin_ >= 0) {
    ::close(session_stdin_);
    session_stdin_ = -1;
  }
  // Closing the pipe normally ends the session by itself, and signals are used only when it has
  // not ended within the limit.
  if (!wait_exit(session_pid_, STOP_LIMIT)) terminate(session_pid_);
  session_pid_ = -1;
}

}  // namespace tarnvale::support

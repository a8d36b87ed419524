#pragma once
// A private Secret Service for tests: a session bus from `dbus-run-session` and a gnome-keyring
// daemon on it, with its own HOME and data folders, unlocked with a test password before first use.
//
// The bus address goes into this process's DBUS_SESSION_BUS_ADDRESS, so libsecret in the test talks
// to this bus. GLib keeps one session-bus connection per process, so create one fixture per process
// (e.g. in a gtest global environment) before anything touches D-Bus.
#include <filesystem>
#include <string>

namespace tarnvale::support {

class KeyringFixture {
 public:
  static constexpr const char* TEST_PASSWORD = "test";

  KeyringFixture();  // starts the bus and the daemon; throws std::runtime_error on failure
  ~KeyringFixture();
  KeyringFixture(const KeyringFixture&) = delete;
  KeyringFixture& operator=(const KeyringFixture&) = delete;

  // Stops the daemon (by pid) and waits for its name to leave the bus.
  void stop_daemon();
  // Starts the daemon again with the same HOME and data folders; the stored items stay.
  void start_daemon();
  void restart_daemon() {
    stop_daemon();
    start_daemon();
  }
  bool daemon_running() const { return daemon_pid_ > 0; }

  const std::filesystem::path& root() const { return root_; }
  const std::string& bus_address() const { return bus_address_; }

 private:
  bool secrets_name_owned();
  void stop_session();

  std::filesystem::path root_;
  std::string bus_address_;
  int session_pid_ = -1;     // dbus-run-session
  int session_stdin_ = -1;   // its child reads this pipe; closing it ends the session
  int daemon_pid_ = -1;      // gnome-keyring-daemon --foreground
};

}  // namespace tarnvale::support

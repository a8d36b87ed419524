#pragma once
// Test driver for the tarnvale-invoke harness: starts it as a child process and talks JSON lines.
//
//   tarnvale::support::Harness h;                       // fresh temp data folder
//   auto r = h.call("sftp_get_default_local_path");     // {"ok": ...} or {"err": "..."}
//   EXPECT_EQ(r["ok"], "/home/me");
//   auto ev = h.wait_event("ssh:stdout:");              // {"event": "...", "payload": ...}
//   h.answer_dialog("/tmp/key");                        // answer for the next file dialog
//
// A reader thread collects every line; all methods are thread-safe. The destructor kills the
// child (by pid) if it still runs and removes the temp data folder it created.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnvale::support {

using json = nlohmann::json;

class Harness {
 public:
  struct Options {
    std::filesystem::path data_dir;  // empty: a fresh temp folder, removed at the end
    std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) our environment
    std::filesystem::path binary;    // empty: TARNVALE_BINARY_DIR "/tests/tools/tarnvale-invoke"
    std::vector<std::string> wrapper;  // run the binary under this command (e.g. a sandbox): argv prefix
  };

  static constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{30000};

  Harness();
  explicit Harness(Options options);
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // Sends a call and waits for its answer: {"ok": value}, {"ok_bytes_b64": "..."} or {"err": "text"}.
  // No answer in time gives {"err": "harness: no answer to <cmd> within <n> ms"}.
  json call(const std::string& cmd, const json& args = json::object(),
            std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

  // Sends a call without waiting; returns its id for wait_reply().
  int64_t send(const std::string& cmd, const json& args = json::object());
  std::optional<json> wait_reply(int64_t id, std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

  // Writes one raw line (a newline is added).
  void send_raw(const std::string& line);

  // Waits for the next not yet taken event whose name equals `name_or_prefix` or starts with it;
  // returns the whole line {"event": name, "payload": value} and marks it taken.
  std::optional<json> wait_event(const std::string& name_or_prefix,
                                 std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);
  std::vector<json> events() const;  // every event so far, taken or not

  // Bytes received so far on a byte channel (decoded from base64).
  std::string channel_data(uint64_t channel_id) const;
  // Waits until the channel holds at least `min_bytes`; returns what it holds then.
  std::string wait_channel_data(uint64_t channel_id, std::size_t min_bytes,
                                std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

  // Queues the answer for the next file dialog (nothing: cancel). Send it before the call.
  void answer_dialog(const std::optional<std::string>& path);
  // Waits for the next dialog request not yet taken: {"kind", "title", "start_dir", "suggested_name", "filters"}.
  std::optional<json> wait_dialog(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

  // Lines that fit none of the above (e.g. {"id": null, "err": ...} for a malformed line).
  std::vector<json> stray_lines() const;

  void close_stdin();
  // Waits for the child to end: its exit status, 128 + signal when killed, -1 on time-out.
  int wait_exit(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);
  bool running();

  pid_t pid() const { return pid_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  // Everything the harness wrote to standard error so far (its log lines).
  std::string stderr_text() const;

 private:
  void reader();
  void write(const std::string& line);

  Options options_;
  std::filesystem::path data_dir_;
  bool own_data_dir_ = false;
  std::filesystem::path stderr_path_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::optional<int> exit_status_;
  std::thread reader_thread_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::mutex write_mutex_;
  int64_t next_id_ = 1;
  std::map<std::string, json> replies_;  // by id (as JSON text)
  std::map<int64_t, std::string> commands_;
  std::vector<json> events_;
  std::vector<bool> events_taken_;
  std::vector<json> dialogs_;
  std::size_t dialogs_taken_ = 0;
  std::map<uint64_t, std::string> channels_;
  std::vector<json> stray_;
  bool eof_ = false;
};

// The bytes of a byte answer ({"ok_bytes_b64": ...}); nothing for any other answer.
std::optional<std::string> answer_bytes(const json& reply);

}  // namespace tarnvale::support

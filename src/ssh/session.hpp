#pragma once
// One live SSH connection carrying an interactive shell on a pseudo-terminal, and its terminal I/O
// task.
//
// The I/O task (one thread per session) is the only reader of the shell channel. It serves, in this
// order of priority, the session's command queue (keystrokes, window sizes, close), the shell
// channel's messages and the flush deadline of the output coalescer; delivers output to the attached
// byte channel (raw bytes) or, while none is attached, as "ssh:stdout:<id>" events; keeps a bounded
// history; and emits "ssh:exit:<id>" once when the shell ends by itself.
//
// The SFTP channels of a session live with it (SftpChannelSlots); ssh/sftp_channels opens them on
// the session's connection and hands them out.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "platform/sftpclient/client.hpp"
#include "platform/sshconn/connection.hpp"

namespace tarnvale::base {
class AppHandle;
}
namespace tarnvale::state {
class AppState;
}

namespace tarnvale::ssh {

inline constexpr size_t COMMAND_QUEUE_CAPACITY = 512;
inline constexpr size_t STDIN_BATCH_LIMIT = 32'768;

// A message to the I/O task.
struct SessionCommand {
  enum class Kind { Data, Resize, Close };
  Kind kind = Kind::Data;
  std::vector<uint8_t> data;  // Data
  uint32_t cols = 0;          // Resize
  uint32_t rows = 0;

  static SessionCommand make_data(std::vector<uint8_t> d) { return {Kind::Data, std::move(d), 0, 0}; }
  static SessionCommand make_resize(uint32_t c, uint32_t r) { return {Kind::Resize, {}, c, r}; }
  static SessionCommand make_close() { return {Kind::Close, {}, 0, 0}; }
};

// Wakes the I/O task: any source (command queue, shell channel) signals it.
class IoSignal {
 public:
  void notify();
  // Waits until notified since the last reset() or the deadline (none: no limit).
  void wait(std::optional<std::chrono::steady_clock::time_point> deadline);
  void reset();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool flag_ = false;
};

// The bounded command queue (512). Senders wait for room; once the I/O task is gone every send fails.
class CommandQueue {
 public:
  explicit CommandQueue(std::shared_ptr<IoSignal> signal, size_t capacity = COMMAND_QUEUE_CAPACITY)
      : signal_(std::move(signal)), capacity_(capacity) {}
  bool send(SessionCommand cmd);  // false: the receiver has gone
  std::optional<SessionCommand> try_recv();
  void close_receiver();  // the I/O task ended: wakes and fails every sender
  bool receiver_closed() const;

 private:
  std::shared_ptr<IoSignal> signal_;
  size_t capacity_;
  mutable std::mutex m_;
  std::condition_variable not_full_;
  std::deque<SessionCommand> q_;
  bool closed_ = false;
};

// Output history and the attached byte channel (under one plain lock).
struct TerminalOutputState {
  std::mutex m;
  std::deque<uint8_t> history;
  std::optional<uint64_t> stdout_channel;
};

// The primary SFTP channel and the transfer pool of one session.
struct SftpChannelSlots {
  std::mutex primary_lock;  // held across the opening of the primary channel
  std::shared_ptr<platform::sftpclient::Client> primary;
  std::mutex pool_lock;     // guards the pool and the count of openings; never held across one
  std::vector<std::shared_ptr<platform::sftpclient::Client>> pool;
  std::size_t pool_opening = 0;  // pooled channels being opened now
  std::atomic<std::size_t> next{0};
  // Empties the slot and the pool; holders of a channel keep it. Never waits for an opening in
  // progress (neither get_sftp nor get_transfer_sftp keeps what it opens for a closed session).
  void drop();
};

class ActiveSession {
 public:
  // A record without a connection (tests, fakes). spawn_ssh_session builds live ones with start_io().
  ActiveSession(std::string session_id, std::string host, uint16_t port, std::string username);
  virtual ~ActiveSession();
  ActiveSession(const ActiveSession&) = delete;
  ActiveSession& operator=(const ActiveSession&) = delete;

  const std::string session_id;
  const std::string host;
  const uint16_t port;
  const std::string username;

  // The SSH connection (ssh_handle): opens SFTP and exec channels on it. Null for fakes.
  std::shared_ptr<platform::sshconn::Connection> connection() const { return ssh_handle_; }
  // For records built without start_io (tests that need only the connection, e.g. SFTP or exec).
  void set_connection(std::shared_ptr<platform::sshconn::Connection> c) { ssh_handle_ = std::move(c); }

  // Set once the session has ended or was closed; never cleared.
  bool is_closed() const { return closed_->load(); }
  void mark_closed() { closed_->store(true); }

  // Keystrokes: queued as Data (waits while 512 commands are queued).
  // Error: "Failed to send STDIN: channel closed" once the I/O task has ended.
  Result<void> send_stdin(std::span<const uint8_t> bytes);
  // Window size. Error: "Failed to resize PTY: channel closed".
  Result<void> resize_pty(uint32_t cols, uint32_t rows);
  // Copies the history and attaches the channel under one lock (replacing an earlier channel).
  std::vector<uint8_t> attach_stdout_channel(uint64_t channel_id);
  std::vector<uint8_t> history_copy() const;

  // Closed flag, SFTP channels dropped, byte channel detached, Close sent to the I/O task, SSH
  // disconnect. Safe to call more than once.
  virtual void close();

  // Starts the I/O task over the shell channel (called by spawn_ssh_session).
  void start_io(base::AppHandle& app, state::AppState* state,
                std::shared_ptr<platform::sshconn::Connection> connection,
                std::shared_ptr<platform::sshconn::Channel> shell);

  std::shared_ptr<TerminalOutputState> terminal_output() const { return terminal_output_; }
  SftpChannelSlots& sftp_slots() const { return *sftp_slots_; }

 private:
  std::shared_ptr<SftpChannelSlots> sftp_slots_ = std::make_shared<SftpChannelSlots>();
  std::shared_ptr<platform::sshconn::Connection> ssh_handle_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<TerminalOutputState> terminal_output_ = std::make_shared<TerminalOutputState>();
  std::shared_ptr<IoSignal> signal_ = std::make_shared<IoSignal>();
  std::shared_ptr<CommandQueue> command_tx_ = std::make_shared<CommandQueue>(signal_);
  std::thread io_thread_;
  std::atomic<bool> close_started_{false};
  bool io_started_ = false;
};

// Delivers one chunk of output: history (with its cut), then the attached channel or, without one,
// the event `event_name` with the chunk decoded as UTF-8 (invalid sequences replaced).
void flush_terminal_output(TerminalOutputState& state, base::AppHandle& app, const std::string& event_name,
                           std::vector<uint8_t> chunk);

}  // namespace tarnvale::ssh

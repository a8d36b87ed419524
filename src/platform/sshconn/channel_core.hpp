#pragma once
// Internal to platform/sshconn: the state one channel shares between the connection thread and the
// threads that use its Channel, and the libssh callbacks that fill its message queue.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "platform/sshconn/connection.hpp"

namespace tarnvale::platform::sshconn::detail {

// Consecutive data pieces are merged into one message up to this size, as long as they fit the
// message's buffer (a merge never reallocates, so every byte is copied once on its way in).
inline constexpr size_t MERGE_LIMIT = 256 * 1024;
// Buffer of a new data message.
inline constexpr size_t MESSAGE_CAPACITY = 16 * 1024;

// A channel request sent after the queued ones, whose answer nobody waits for.
struct QueuedRequest {
  std::function<int(ssh_channel)> step;  // re-run while it returns SSH_AGAIN
  bool sent = false;                     // the first call went out (later calls only collect the answer)
};

struct ChannelCore {
  // Shared with consumers (guarded by m).
  std::mutex m;
  std::condition_variable cv;
  std::deque<ChannelMessage> queue;
  bool ended = false;
  std::string end_reason;
  std::function<void()> notify;
  std::deque<std::string> writes;
  size_t write_offset = 0;
  size_t pending_write = 0;
  size_t queued_bytes = 0;   // data bytes waiting for the consumer
  bool paused = false;       // the receive window is no longer re-opened until the consumer catches up
  std::optional<std::pair<uint32_t, uint32_t>> pending_resize;  // sent once the queued writes are out
  std::deque<QueuedRequest> requests;                           // sent in order, answers ignored
  bool eof_requested = false;
  bool close_requested = false;
  bool abandoned = false;  // the opener stopped waiting
  FlowStats stats;         // updated by the connection thread
  bool hold_notify = false;  // set by the connection thread during a pass: wake consumers at its end
  bool notify_due = false;

  // Connection thread only.
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct cb{};
  bool eof_sent = false;
  bool remote_closed = false;   // the Close message has been queued
  bool libssh_holds = false;    // data was left in libssh's buffers while paused
  bool deferred_eof = false;    // EOF / close that arrived while libssh still held data
  bool deferred_close = false;
  bool window_stalled = false;  // writes wait for the server's window
  uint32_t last_window = 0;
  bool window_grown = false;   // the receive window was topped up at least once
  uint64_t since_grow = 0;     // data bytes taken since the last top-up

  // Queues one message and wakes the consumer (at the end of the pass while hold_notify is set).
  void push(ChannelMessage msg);
  // Queues data bytes, appended to the last message when it is data of the same kind with room.
  void push_bytes(ChannelMessage::Kind kind, uint32_t ext_type, const uint8_t* p, size_t len);
  // Wakes the consumer when a held-back wake-up is due; clears hold_notify.
  void release();
  // Under m: wakes waiters and returns the consumer's notify to call after unlocking, or defers
  // both to release() while hold_notify is set.
  std::function<void()> wake_locked();
  // Ends the stream after the queued messages; later pushes are dropped.
  void end(const std::string& reason);
};

// Installs the data, EOF, close, exit-status and exit-signal callbacks on core.ch.
void install_callbacks(ChannelCore& core);
// Queues `len` bytes read from libssh as Data or ExtendedData.
void push_data(ChannelCore* core, const void* data, uint32_t len, int is_stderr);
void push_kind(ChannelCore* core, ChannelMessage::Kind kind);

// Public-key algorithm lists: libssh's default plus SHA-1 RSA, and the narrowed list of one RSA hash.
extern const char* const DEFAULT_PUBKEY_TYPES;
const char* rsa_types_for(BestRsaHash h);

// The libssh log callback of a connection thread (it reads the server-sig-algs extension).
void install_log_callback(Connection* conn);
void remove_log_callback();

}  // namespace tarnvale::platform::sshconn::detail

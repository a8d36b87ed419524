#pragma once
// One SSH-2 connection driven by its own thread.
//
// libssh forbids two threads on one session, so a Connection owns one thread that alone calls libssh
// for its session. The session runs non-blocking (SSH_OPTIONS_PROCESS_CONFIG off, SSH_OPTIONS_NODELAY
// on, SSH_OPTIONS_KNOWNHOSTS "/dev/null"; libssh's known-hosts helpers are never used). The thread
// sleeps in poll() on the session socket and on an eventfd; other threads post jobs (open a channel,
// write, requests, close) that wake it through the eventfd.
//
// Every channel is a thread-safe stream of ChannelMessage (data, extended data with its type code,
// EOF, exit status, exit signal, request answers, close) in arrival order; any thread may wait on it
// with a deadline. When the channel or the whole connection is gone the stream reports End after the
// queued messages. Writes never block the connection thread: they queue until the channel's window
// allows them. Channel data arrives through libssh's data callback; a read with
// ssh_channel_read_timeout(..., 16 MiB, is_stderr, 0) once 4 MiB has arrived since the last one tops
// the receive window up to 16 MiB again (libssh 0.10 sends one window adjust per such read). Each pass
// of the thread takes what the socket holds (libssh reads 4 KiB per poll event) before it serves the
// channels, and wakes each channel's consumer once.
//
// The thread owns a reference to the Connection it runs, so the object outlives the thread's last
// read whichever thread drops the last outside reference; dropping it stops the thread.
//
// Keep-alive: after `keepalive_interval` with nothing received from the server a keep-alive request
// (global request keepalive@openssh.com, want-reply) is sent, and again after each further interval;
// when `keepalive_max_missed` of them stay unanswered (nothing at all received for
// (keepalive_max_missed + 1) intervals) the connection is declared dead and closed.
//
// Typical use:
//   auto conn = Connection::start(settings);                  // thread starts, nothing sent yet
//   auto hs = conn->handshake("host", 22, deadline);          // TCP + key exchange; returns host key
//   ... judge hs->host_key, then authenticate:
//   conn->auth_password(user, pw);                            // or auth_public_key / auth_agent
//   auto ch = conn->open_session_channel(deadline);
//   (*ch)->queue_pty("xterm-256color", 80, 24); (*ch)->queue_shell();
//   (*ch)->write(bytes); (*ch)->recv(msg, deadline) ...
//   conn->disconnect();                                       // or just drop the last reference
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <libssh/libssh.h>

#include "base/result.hpp"

namespace tarnvale::platform::sshconn {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// libssh's default ciphers, reordered: the AEAD ciphers that OpenSSL runs fastest here (AES-GCM with
// AES-NI) first. The same set as libssh's default, so no server that libssh reaches is lost.
inline constexpr std::string_view DEFAULT_CIPHERS =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";

// Fixed settings of one connection. Every interval is a parameter so tests can shorten it.
struct ConnectionSettings {
  std::chrono::milliseconds keepalive_interval{15'000};
  int keepalive_max_missed = 3;
  // Count given to ssh_channel_read_timeout (= local window). Over a 50 ms link a window of 4 MiB held
  // a download to 4 MiB per round trip; a server with a large socket buffer sends faster than that.
  uint32_t read_chunk = 16u * 1024 * 1024;
  // The window is topped up to read_chunk again once this much has arrived since the last top-up, so
  // the server gets one window adjust per this many bytes rather than one per packet.
  uint32_t window_regrow = 4u * 1024 * 1024;
  // Socket reads (libssh takes at most 4 KiB per read) handled in one pass before the channels are
  // served and the thread polls again.
  int reads_per_pass = 64;
  size_t channel_message_buffer = 512;              // messages queued per channel before reading pauses
  // Data bytes queued per channel before reading pauses (the window then runs down until the consumer
  // has taken everything): the window's size. A smaller limit paused a download whenever its consumer
  // fell a quarter window behind, and the data libssh kept meanwhile came in at once and paused it again.
  size_t channel_buffered_bytes = 16u * 1024 * 1024;
  uint64_t rekey_data = 1ull << 30;                 // 1 GiB
  uint32_t rekey_time_s = 3600;
  // Host-key algorithm preference (SSH_OPTIONS_HOSTKEYS); empty leaves libssh's default.
  std::string host_key_algorithms;
  // Cipher preference, both directions (SSH_OPTIONS_CIPHERS_C_S / _S_C); empty leaves libssh's default.
  std::string ciphers = std::string(DEFAULT_CIPHERS);
  // Limit of a channel open or a channel request whose caller gives no deadline of its own.
  std::chrono::milliseconds request_timeout{30'000};
};

// What the connection thread saw of one channel's outgoing flow (for benchmarks and logs).
struct FlowStats {
  uint32_t initial_remote_window = 0;  // the server's window at the first write
  uint32_t max_remote_window = 0;
  uint32_t min_remote_window = UINT32_MAX;  // lowest window seen while writes were waiting
  uint64_t bytes_sent = 0;             // handed to libssh
  uint64_t window_stalls = 0;          // passes that found writes waiting and no window
  size_t max_pending_write = 0;        // most bytes queued in the channel, not yet handed to libssh
  // From the pass that saw the window re-open after a stall to the first write on it.
  uint64_t reopen_count = 0;
  uint64_t reopen_to_send_us_total = 0;
  uint64_t reopen_to_send_us_max = 0;
};

// Packets and bytes of the whole connection, as libssh counted them.
struct TrafficStats {
  uint64_t in_packets = 0;
  uint64_t out_packets = 0;
  uint64_t in_bytes = 0;   // on the socket
  uint64_t out_bytes = 0;
};

// One incoming message of a channel.
struct ChannelMessage {
  enum class Kind {
    Data,            // `data`
    ExtendedData,    // `data`, `ext_type` (1 = standard error)
    Eof,
    ExitStatus,      // `exit_status`
    ExitSignal,      // `signal` (name without "SIG"), `core_dumped`, `text`
    RequestSuccess,  // reserved: request answers are returned by the request calls themselves
    RequestFailure,  // reserved
    Close,           // the server closed the channel; End follows
  };
  Kind kind = Kind::Data;
  std::vector<uint8_t> data;
  uint32_t ext_type = 0;
  uint32_t exit_status = 0;
  std::string signal;
  bool core_dumped = false;
  std::string text;
};

class Connection;
namespace detail {
struct ChannelCore;
}

// A channel of a connection. Thread-safe. Dropping the last reference closes and frees the channel.
class Channel {
 public:
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  enum class RecvStatus { Message, TimedOut, End };
  // Takes the next message, waiting until the deadline. End: the channel (or the connection) is gone
  // and every queued message has been taken; `end_reason()` then tells why when known.
  RecvStatus recv(ChannelMessage& out, Deadline deadline);
  // Takes the next message without waiting.
  RecvStatus try_recv(ChannelMessage& out);
  // Appends every queued data message's bytes (Data only; stops at the first other message) to `out`.
  // Returns Message when at least one byte was appended, else as recv.
  RecvStatus recv_data(std::vector<uint8_t>& out, Deadline deadline);
  RecvStatus recv_data(std::string& out, Deadline deadline);

  // Called (on the connection thread, without locks held) whenever a message is queued or the stream
  // ends. Must be quick and must not block; it may call write() (it only queues) but not the request
  // calls. It may hold (and drop) the last references to the Channel and the Connection.
  void set_notify(std::function<void()> fn);

  // Queues bytes for the standard stream; never blocks. Fails once the channel is closed or ending.
  Result<void> write(const std::vector<uint8_t>& bytes);
  Result<void> write(std::string_view bytes);
  // The same, taking the buffer over (no copy).
  Result<void> write_owned(std::string bytes);
  // Bytes queued but not yet handed to libssh.
  size_t pending_write_bytes() const;

  // Requests. They run on the connection thread and wait (here, not there) for libssh to finish them,
  // at most the connection's request limit; libssh 0.10 always asks the server for a reply, so a
  // refusal shows up as an error text ("Channel request exec failed").
  Result<void> request_pty(const std::string& term, uint32_t cols, uint32_t rows);
  Result<void> request_env(const std::string& name, const std::string& value);
  Result<void> request_shell();
  Result<void> request_exec(const std::string& command);
  Result<void> request_subsystem(const std::string& name);  // "sftp"
  // Requests whose answer nobody waits for: queued behind earlier ones of this kind and sent in order
  // by the connection thread, which collects and ignores each answer (libssh 0.10 cannot send one
  // without asking for a reply, and takes one request at a time per channel). They fail only once the
  // channel has ended; a server that refuses a terminal leaves the channel usable.
  Result<void> queue_pty(const std::string& term, uint32_t cols, uint32_t rows);
  Result<void> queue_env(const std::string& name, const std::string& value);
  Result<void> queue_shell();
  // Window change (no reply asked). Sent after the writes queued before it; a later size queued before
  // it went out replaces it. Fails only once the channel has ended.
  Result<void> window_change(uint32_t cols, uint32_t rows);
  // Sends EOF after the queued writes.
  Result<void> send_eof();
  // Sends close after the queued writes; the stream then ends. Never waits for the server.
  void close();

  bool is_ended() const;
  std::string end_reason() const;
  FlowStats flow_stats() const;
  Connection& connection() { return *conn_; }

 private:
  friend class Connection;
  Channel(std::shared_ptr<Connection> conn, std::shared_ptr<detail::ChannelCore> core)
      : conn_(std::move(conn)), core_(std::move(core)) {}
  Result<void> run_request(std::function<int(ssh_channel)> step, const char* what);
  Result<void> queue_request(std::function<int(ssh_channel)> step);
  template <class Bytes>
  RecvStatus recv_data_into(Bytes& out, Deadline deadline);
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<detail::ChannelCore> core_;
};

// What the handshake learned about the server.
struct HandshakeInfo {
  // The server's host key (owned by the caller: ssh_key_free). For a host certificate, the certificate.
  ssh_key host_key = nullptr;
  std::string server_banner;
};

enum class AuthOutcome { Accepted, Rejected, Partial, Error };
struct AuthResult {
  AuthOutcome outcome = AuthOutcome::Error;
  std::string error;  // for Error: libssh's description
};

// Best RSA signature hash the server announced (server-sig-algs extension).
enum class BestRsaHash { None, Sha256, Sha512 };

class Connection {
 public:
  // The returned reference is the callers' one; the thread holds another until it ends.
  static std::shared_ptr<Connection> start(ConnectionSettings settings = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // TCP connect and key exchange (no host-key judgement, no credential sent). Error texts are libssh's
  // (or "timed out"); the connection is unusable afterwards on error.
  // `abandon` (optional) is polled; when it becomes true the attempt stops with "cancelled".
  Result<HandshakeInfo> handshake(const std::string& host, uint16_t port, Deadline deadline,
                                  const std::atomic<bool>* abandon = nullptr);

  // Authentication, each step waiting at most until `deadline` ("timed out waiting for the server";
  // the connection is then closed, since libssh cannot abandon an authentication half-way). A step
  // that fails because the connection closed reports why it closed.
  AuthResult auth_password(const std::string& user, const std::string& password, Deadline deadline = Deadline::max());
  // Public-key authentication with a private key; for RSA keys `hash` picks the signature (the accepted
  // key types are narrowed to that algorithm for the attempt). hash None on RSA means "ssh-rsa".
  AuthResult auth_private_key(const std::string& user, ssh_key private_key, BestRsaHash hash,
                              Deadline deadline = Deadline::max());
  // Agent authentication with libssh's agent loop over the given agent socket (e.g. a proxy agent);
  // for RSA keys `hash` narrows the accepted types as above.
  AuthResult auth_agent(const std::string& user, int agent_fd, BestRsaHash hash, bool rsa,
                        Deadline deadline = Deadline::max());
  // The best RSA hash the server announced (asks the server for the user-auth service first).
  BestRsaHash best_rsa_hash(Deadline deadline = Deadline::max());

  // Opens a session channel, waiting for the server's confirmation until the deadline (Deadline::max():
  // the connection's request limit).
  Result<std::shared_ptr<Channel>> open_session_channel(Deadline deadline = Deadline::max());

  // Runs `fn` on the connection thread with the libssh session and waits for it. `fn` must not block.
  void run_on_thread(std::function<void(ssh_session)> fn);

  // Disconnects (SSH_MSG_DISCONNECT "by application") and stops the thread. Every channel ends.
  // Safe to call more than once and from any thread (on the connection thread it only asks to stop).
  void disconnect();
  bool is_closed() const { return closed_.load(); }
  std::string close_reason() const;

  const ConnectionSettings& settings() const { return settings_; }
  TrafficStats traffic();
  // The cipher negotiated for each direction, "in/out" (one name when both are the same); empty
  // before the key exchange.
  std::string cipher();

 private:
  friend class Channel;
  struct Owner;
  explicit Connection(ConnectionSettings settings);
  void thread_main();
  bool on_thread() const { return thread_id_.load() == std::this_thread::get_id(); }
  void stop_thread();  // asks the thread to stop and joins it (unless called on it)
  // A failed step's error text: libssh's, else why the connection closed, else `fallback`.
  std::string step_error(const std::string& fallback);
  AuthResult auth_step(std::function<int(ssh_session)> first, std::function<int(ssh_session)> step,
                       Deadline deadline);
  void pump_channel(ssh_session s, detail::ChannelCore& core, bool& remove);
  void pump_requests(detail::ChannelCore& core);
  void pump_writes(ssh_session s, detail::ChannelCore& core);
  // Re-run on every wake until it returns true; called with alive=false once when the connection has gone.
  void post(std::function<bool(ssh_session, bool alive)> step);
  void wake();
  void fail_all(const std::string& reason);
  void pump_channels(ssh_session s);
  // Channel wake-ups are held back while a pass reads packets and sent once at its end.
  void hold_notifications();
  void release_notifications();
  void read_socket();
  void handle_keepalive(ssh_session s);
  void mark_closed(const std::string& reason);

  // Runs a re-entrant libssh step on the connection thread until it stops returning SSH_AGAIN
  // (or SSH_AUTH_AGAIN); returns its final code.
  int run_step(std::function<int(ssh_session)> step, Deadline deadline = Deadline::max());

  ConnectionSettings settings_;
  ssh_session session_ = nullptr;
  ssh_event event_ = nullptr;
  int wake_fd_ = -1;
  std::weak_ptr<Connection> outer_;  // the callers' reference (channels keep it)
  std::mutex join_m_;                // one joiner at a time
  std::thread thread_;               // under join_m_ once started
  std::atomic<std::thread::id> thread_id_{};
  std::atomic<bool> stop_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> connected_{false};

  mutable std::mutex m_;  // guards jobs_, close_reason_, channels_
  std::deque<std::function<bool(ssh_session, bool)>> incoming_;
  bool thread_done_ = false;  // guarded by m_
  std::string close_reason_;
  std::vector<std::shared_ptr<detail::ChannelCore>> channels_;  // touched on the thread only after adoption
  std::vector<std::function<bool(ssh_session, bool)>> active_;  // thread only

  std::vector<uint8_t> read_scratch_;  // thread only
  Clock::time_point pass_woke_{};       // when the thread last woke from poll (thread only)

  // keep-alive bookkeeping (thread only)
  ssh_counter_struct rx_counter_{};      // packets (libssh's raw counter)
  ssh_counter_struct socket_counter_{};  // socket bytes
  uint64_t last_rx_bytes_ = 0;
  Clock::time_point last_rx_{};
  Clock::time_point last_keepalive_{};
  std::atomic<int> server_sig_flags_{-1};  // bit 1: rsa-sha2-256, bit 2: rsa-sha2-512; -1 unknown
 public:
  // For the log callback (internal).
  void note_server_sig_algs(std::string_view value);
};

}  // namespace tarnvale::platform::sshconn

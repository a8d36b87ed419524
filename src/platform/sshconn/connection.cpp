#include "platform/sshconn/connection.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <cstring>

#include <libssh/callbacks.h>
#include <libssh/server.h>  // ssh_send_keepalive

namespace tarnvale::platform::sshconn {

namespace {

constexpr size_t MERGE_LIMIT = 256 * 1024;  // consecutive data pieces are merged into one message up to this
constexpr int HANDSHAKE_POLL_MS = 10;
constexpr int MAX_POLL_MS = 1000;

// libssh's default public-key algorithm list plus SHA-1 RSA, used outside RSA attempts.
constexpr const char* DEFAULT_PUBKEY_TYPES =
    "ssh-ed25519-cert-v01@openssh.com,ecdsa-sha2-nistp521-cert-v01@openssh.com,"
    "ecdsa-sha2-nistp384-cert-v01@openssh.com,ecdsa-sha2-nistp256-cert-v01@openssh.com,"
    "rsa-sha2-512-cert-v01@openssh.com,rsa-sha2-256-cert-v01@openssh.com,ssh-rsa-cert-v01@openssh.com,"
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,"
    "sk-ssh-ed25519@openssh.com,sk-ecdsa-sha2-nistp256@openssh.com,rsa-sha2-512,rsa-sha2-256,ssh-rsa";

const char* rsa_types_for(BestRsaHash h) {
  switch (h) {
    case BestRsaHash::Sha512:
      return "rsa-sha2-512,rsa-sha2-512-cert-v01@openssh.com";
    case BestRsaHash::Sha256:
      return "rsa-sha2-256,rsa-sha2-256-cert-v01@openssh.com";
    case BestRsaHash::None:
      break;
  }
  return "ssh-rsa,ssh-rsa-cert-v01@openssh.com";
}

thread_local Connection* tls_connection = nullptr;

void log_callback(int priority, const char* function, const char* buffer, void* userdata) {
  if (!buffer || !tls_connection) return;
  std::string_view b(buffer);
  // libssh writes "<function>: Extension: server-sig-algs=<...>" at packet level.
  auto pos = b.find("Extension: server-sig-algs=<");
  if (pos == std::string_view::npos) return;
  auto v = b.substr(pos + std::strlen("Extension: server-sig-algs=<"));
  auto end = v.find('>');
  if (end != std::string_view::npos) v = v.substr(0, end);
  tls_connection->note_server_sig_algs(v);
}

}  // namespace

namespace detail {

struct ChannelCore {
  // Shared with consumers (guarded by m).
  std::mutex m;
  std::condition_variable cv;
  std::deque<ChannelMessage> queue;
  bool ended = false;
  std::string end_reason;
  std::function<void()> notify;
  std::deque<std::vector<uint8_t>> writes;
  size_t write_offset = 0;
  size_t pending_write = 0;
  size_t queued_bytes = 0;   // data bytes waiting for the consumer
  bool paused = false;       // the receive window is no longer re-opened until the consumer catches up
  std::optional<std::pair<uint32_t, uint32_t>> pending_resize;  // sent once the queued writes are out
  bool eof_requested = false;
  bool close_requested = false;
  bool abandoned = false;  // the opener stopped waiting

  // Connection thread only.
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct cb{};
  bool eof_sent = false;
  bool remote_closed = false;   // the Close message has been queued
  bool libssh_holds = false;    // data was left in libssh's buffers while paused
  bool deferred_eof = false;    // EOF / close that arrived while libssh still held data
  bool deferred_close = false;

  void push(ChannelMessage msg) {
    std::function<void()> n;
    {
      std::lock_guard l(m);
      if (ended) return;
      if ((msg.kind == ChannelMessage::Kind::Data || msg.kind == ChannelMessage::Kind::ExtendedData) &&
          !queue.empty()) {
        auto& last = queue.back();
        if (last.kind == msg.kind && last.ext_type == msg.ext_type && last.data.size() + msg.data.size() <= MERGE_LIMIT) {
          queued_bytes += msg.data.size();
          last.data.insert(last.data.end(), msg.data.begin(), msg.data.end());
          n = notify;
          cv.notify_all();
          goto done;
        }
      }
      queued_bytes += msg.data.size();
      queue.push_back(std::move(msg));
      n = notify;
      cv.notify_all();
    }
  done:
    if (n) n();
  }
  void end(const std::string& reason) {
    std::function<void()> n;
    {
      std::lock_guard l(m);
      if (ended) return;
      ended = true;
      end_reason = reason;
      writes.clear();
      pending_write = 0;
      n = std::move(notify);
      notify = nullptr;
      cv.notify_all();
    }
    if (n) n();
  }
};

}  // namespace detail

using detail::ChannelCore;

namespace {

void push_data(ChannelCore* core, const void* data, uint32_t len, int is_stderr) {
  ChannelMessage m;
  m.kind = is_stderr ? ChannelMessage::Kind::ExtendedData : ChannelMessage::Kind::Data;
  m.ext_type = is_stderr ? 1 : 0;
  auto* p = static_cast<const uint8_t*>(data);
  m.data.assign(p, p + len);
  core->push(std::move(m));
}
void push_kind(ChannelCore* core, ChannelMessage::Kind kind) {
  ChannelMessage m;
  m.kind = kind;
  core->push(std::move(m));
}
// Takes every byte as it arrives (so stdout and stderr keep their order), except while the consumer
// lags: then libssh keeps the data, which stops it from re-opening the window.
int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* userdata) {
  auto* core = static_cast<ChannelCore*>(userdata);
  {
    std::lock_guard l(core->m);
    if (core->paused) {
      core->libssh_holds = true;
      return 0;
    }
  }
  push_data(core, data, len, is_stderr);
  return static_cast<int>(len);
}
void on_eof(ssh_session, ssh_channel, void* userdata) {
  auto* core = static_cast<ChannelCore*>(userdata);
  if (core->libssh_holds) {
    core->deferred_eof = true;  // queued after the data libssh still holds
    return;
  }
  push_kind(core, ChannelMessage::Kind::Eof);
}
void on_close(ssh_session, ssh_channel, void* userdata) {
  auto* core = static_cast<ChannelCore*>(userdata);
  if (core->libssh_holds) {
    core->deferred_close = true;
    return;
  }
  core->remote_closed = true;
  push_kind(core, ChannelMessage::Kind::Close);
}
void on_exit_status(ssh_session, ssh_channel, int status, void* userdata) {
  ChannelMessage m;
  m.kind = ChannelMessage::Kind::ExitStatus;
  m.exit_status = static_cast<uint32_t>(status);
  static_cast<ChannelCore*>(userdata)->push(std::move(m));
}
void on_exit_signal(ssh_session, ssh_channel, const char* signal, int core_dumped, const char* errmsg,
                    const char*, void* userdata) {
  ChannelMessage m;
  m.kind = ChannelMessage::Kind::ExitSignal;
  m.signal = signal ? signal : "";
  m.core_dumped = core_dumped != 0;
  m.text = errmsg ? errmsg : "";
  static_cast<ChannelCore*>(userdata)->push(std::move(m));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Channel

Channel::~Channel() {
  auto core = core_;
  {
    std::lock_guard l(core->m);
    if (!core->ended) core->close_requested = true;
  }
  conn_->wake();
}

// Takes the front message (lock held); tells whether the connection thread should re-open the window.
static bool pop_front_locked(ChannelCore& core, ChannelMessage& out) {
  out = std::move(core.queue.front());
  core.queue.pop_front();
  core.queued_bytes -= std::min(core.queued_bytes, out.data.size());
  if (core.paused && core.queued_bytes == 0) {
    core.paused = false;
    return true;
  }
  return false;
}

Channel::RecvStatus Channel::recv(ChannelMessage& out, Deadline deadline) {
  std::unique_lock l(core_->m);
  core_->cv.wait_until(l, deadline, [&] { return !core_->queue.empty() || core_->ended; });
  if (!core_->queue.empty()) {
    bool resume = pop_front_locked(*core_, out);
    l.unlock();
    if (resume) conn_->wake();
    return RecvStatus::Message;
  }
  return core_->ended ? RecvStatus::End : RecvStatus::TimedOut;
}

Channel::RecvStatus Channel::try_recv(ChannelMessage& out) {
  std::unique_lock l(core_->m);
  if (!core_->queue.empty()) {
    bool resume = pop_front_locked(*core_, out);
    l.unlock();
    if (resume) conn_->wake();
    return RecvStatus::Message;
  }
  return core_->ended ? RecvStatus::End : RecvStatus::TimedOut;
}

Channel::RecvStatus Channel::recv_data(std::vector<uint8_t>& out, Deadline deadline) {
  std::unique_lock l(core_->m);
  core_->cv.wait_until(l, deadline, [&] { return !core_->queue.empty() || core_->ended; });
  bool got = false, resume = false;
  ChannelMessage m;
  while (!core_->queue.empty() && core_->queue.front().kind == ChannelMessage::Kind::Data) {
    resume |= pop_front_locked(*core_, m);
    out.insert(out.end(), m.data.begin(), m.data.end());
    got = true;
  }
  if (got) {
    l.unlock();
    if (resume) conn_->wake();
    return RecvStatus::Message;
  }
  if (!core_->queue.empty()) {
    // Skip non-data messages (EOF, status, ...) until data or the end.
    while (!core_->queue.empty() && core_->queue.front().kind != ChannelMessage::Kind::Data) {
      resume |= pop_front_locked(*core_, m);
    }
    l.unlock();
    if (resume) conn_->wake();
    return recv_data(out, deadline);
  }
  return core_->ended ? RecvStatus::End : RecvStatus::TimedOut;
}

void Channel::set_notify(std::function<void()> fn) {
  bool fire = false;
  {
    std::lock_guard l(core_->m);
    if (core_->ended) {
      fire = true;
    } else {
      core_->notify = fn;
      fire = !core_->queue.empty();
    }
  }
  if (fire && fn) fn();
}

Result<void> Channel::write(std::vector<uint8_t> bytes) {
  {
    std::lock_guard l(core_->m);
    if (core_->ended || core_->close_requested || core_->eof_requested) {
      return make_error(core_->end_reason.empty() ? "channel closed" : core_->end_reason);
    }
    if (bytes.empty()) return {};
    core_->pending_write += bytes.size();
    core_->writes.push_back(std::move(bytes));
  }
  conn_->wake();
  return {};
}

Result<void> Channel::write(std::string_view bytes) {
  return write(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

size_t Channel::pending_write_bytes() const {
  std::lock_guard l(core_->m);
  return core_->pending_write;
}

Result<void> Channel::run_request(std::function<int(ssh_channel)> step, const char* what) {
  auto core = core_;
  auto rc = conn_->run_step([core, step](ssh_session s) -> int {
    if (!core->ch) return SSH_ERROR;
    return step(core->ch);
  });
  if (rc == SSH_OK) return {};
  std::string err;
  conn_->run_on_thread([&](ssh_session s) { err = s ? ssh_get_error(s) : ""; });
  if (err.empty()) err = conn_->is_closed() ? conn_->close_reason() : std::string(what) + " failed";
  return make_error(err);
}

Result<void> Channel::request_pty(const std::string& term, uint32_t cols, uint32_t rows) {
  return run_request(
      [term, cols, rows](ssh_channel ch) {
        return ssh_channel_request_pty_size(ch, term.c_str(), static_cast<int>(cols), static_cast<int>(rows));
      },
      "PTY request");
}
Result<void> Channel::request_env(const std::string& name, const std::string& value) {
  return run_request([name, value](ssh_channel ch) { return ssh_channel_request_env(ch, name.c_str(), value.c_str()); },
                     "environment request");
}
Result<void> Channel::request_shell() {
  return run_request([](ssh_channel ch) { return ssh_channel_request_shell(ch); }, "shell request");
}
Result<void> Channel::request_exec(const std::string& command) {
  return run_request([command](ssh_channel ch) { return ssh_channel_request_exec(ch, command.c_str()); },
                     "exec request");
}
Result<void> Channel::request_subsystem(const std::string& name) {
  return run_request([name](ssh_channel ch) { return ssh_channel_request_subsystem(ch, name.c_str()); },
                     "subsystem request");
}
Result<void> Channel::window_change(uint32_t cols, uint32_t rows) {
  {
    std::lock_guard l(core_->m);
    if (core_->ended) return make_error("channel closed");
    core_->pending_resize = std::make_pair(cols, rows);  // a later size replaces an earlier one
  }
  conn_->wake();
  return {};
}
Result<void> Channel::send_eof() {
  {
    std::lock_guard l(core_->m);
    if (core_->ended) return make_error("channel closed");
    core_->eof_requested = true;
  }
  conn_->wake();
  return {};
}
void Channel::close() {
  {
    std::lock_guard l(core_->m);
    if (core_->ended) return;
    core_->close_requested = true;
  }
  conn_->wake();
}
bool Channel::is_ended() const {
  std::lock_guard l(core_->m);
  return core_->ended;
}
std::string Channel::end_reason() const {
  std::lock_guard l(core_->m);
  return core_->end_reason;
}

// ---------------------------------------------------------------------------------------------
// Connection

std::shared_ptr<Connection> Connection::start(ConnectionSettings settings) {
  std::shared_ptr<Connection> c(new Connection(std::move(settings)));
  c->thread_ = std::thread([raw = c.get()] { raw->thread_main(); });
  return c;
}

Connection::Connection(ConnectionSettings settings) : settings_(std::move(settings)) {
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Connection::~Connection() {
  stop_ = true;
  wake();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // last reference dropped by the thread itself; it frees the session on its way out
    } else {
      thread_.join();
    }
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Connection::wake() {
  uint64_t one = 1;
  ssize_t r = ::write(wake_fd_, &one, sizeof one);
  (void)r;
}

void Connection::post(std::function<bool(ssh_session, bool)> step) {
  {
    std::lock_guard l(m_);
    if (!thread_done_) {
      incoming_.push_back(std::move(step));
      step = nullptr;
    }
  }
  if (step) {
    step(nullptr, false);  // the thread has gone: the job fails at once
    return;
  }
  wake();
}

std::string Connection::close_reason() const {
  std::lock_guard l(m_);
  return close_reason_;
}

void Connection::mark_closed(const std::string& reason) {
  {
    std::lock_guard l(m_);
    if (close_reason_.empty()) close_reason_ = reason;
  }
  closed_ = true;
}

void Connection::note_server_sig_algs(std::string_view value) {
  int flags = 0;
  auto has = [&](std::string_view name) {
    size_t start = 0;
    while (start <= value.size()) {
      auto comma = value.find(',', start);
      auto item = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      if (item == name) return true;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    return false;
  };
  if (has("rsa-sha2-256")) flags |= 1;
  if (has("rsa-sha2-512")) flags |= 2;
  server_sig_flags_ = flags;
}

int Connection::run_step(std::function<int(ssh_session)> step, Deadline deadline) {
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int rc = SSH_ERROR;
    std::atomic<bool> abandoned{false};
  };
  auto st = std::make_shared<State>();
  if (closed_) return SSH_ERROR;
  post([st, step = std::move(step)](ssh_session s, bool alive) -> bool {
    int rc = SSH_ERROR;
    if (alive && s && !st->abandoned) {
      rc = step(s);
      if (rc == SSH_AGAIN || rc == SSH_AUTH_AGAIN) return false;
    }
    std::lock_guard l(st->m);
    st->done = true;
    st->rc = rc;
    st->cv.notify_all();
    return true;
  });
  std::unique_lock l(st->m);
  if (!st->cv.wait_until(l, deadline, [&] { return st->done; })) {
    st->abandoned = true;
    return SSH_ERROR;
  }
  return st->rc;
}

void Connection::run_on_thread(std::function<void(ssh_session)> fn) {
  if (std::this_thread::get_id() == thread_.get_id()) {
    fn(session_);
    return;
  }
  run_step([&fn](ssh_session s) {
    fn(s);
    return SSH_OK;
  });
}

Result<HandshakeInfo> Connection::handshake(const std::string& host, uint16_t port, Deadline deadline,
                                           const std::atomic<bool>* abandon) {
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::string> error;
    HandshakeInfo info;
    std::atomic<bool> abandoned{false};
    bool started = false;
  };
  auto st = std::make_shared<State>();
  const ConnectionSettings& cfg = settings_;
  post([this, st, host, port, &cfg](ssh_session, bool alive) -> bool {
    auto finish = [&](std::optional<std::string> err) {
      std::lock_guard l(st->m);
      st->done = true;
      st->error = std::move(err);
      st->cv.notify_all();
      return true;
    };
    if (!alive) return finish(close_reason().empty() ? std::string("connection closed") : close_reason());
    if (st->abandoned) return finish(std::string("cancelled"));
    if (!st->started) {
      st->started = true;
      session_ = ssh_new();
      if (!session_) return finish(std::string("out of memory"));
      int no = 0, yes = 1;
      unsigned int p = port;
      ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
      ssh_options_set(session_, SSH_OPTIONS_NODELAY, &yes);
      ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
      ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
      uint64_t rekey_data = cfg.rekey_data;
      uint32_t rekey_time = cfg.rekey_time_s;
      ssh_options_set(session_, SSH_OPTIONS_REKEY_DATA, &rekey_data);
      ssh_options_set(session_, SSH_OPTIONS_REKEY_TIME, &rekey_time);
      long timeout_s = 5;  // bounds libssh's own flushes; the session is non-blocking otherwise
      ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout_s);
      if (ssh_options_set(session_, SSH_OPTIONS_HOST, host.c_str()) != SSH_OK) {
        return finish(std::string(ssh_get_error(session_)));
      }
      ssh_options_set(session_, SSH_OPTIONS_PORT, &p);
      if (!cfg.host_key_algorithms.empty()) {
        ssh_options_set(session_, SSH_OPTIONS_HOSTKEYS, cfg.host_key_algorithms.c_str());
      }
      ssh_options_set(session_, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, DEFAULT_PUBKEY_TYPES);
      ssh_set_counters(session_, nullptr, &rx_counter_);
      ssh_set_blocking(session_, 0);
    }
    int rc = ssh_connect(session_);
    if (rc == SSH_AGAIN) return false;
    if (rc != SSH_OK) return finish(std::string(ssh_get_error(session_)));
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session_, &key) != SSH_OK || !key) {
      return finish(std::string("the server sent no host key: ") + ssh_get_error(session_));
    }
    st->info.host_key = key;
    const char* banner = ssh_get_serverbanner(session_);
    st->info.server_banner = banner ? banner : "";
    event_ = ssh_event_new();
    ssh_event_add_session(event_, session_);
    connected_ = true;
    last_rx_ = Clock::now();
    last_rx_bytes_ = rx_counter_.in_bytes;
    return finish(std::nullopt);
  });
  std::unique_lock l(st->m);
  while (!st->done) {
    auto step = std::min(deadline, Clock::now() + std::chrono::milliseconds(50));
    st->cv.wait_until(l, step, [&] { return st->done; });
    if (st->done) break;
    if ((abandon && abandon->load()) || Clock::now() >= deadline) {
      st->abandoned = true;
      l.unlock();
      mark_closed(Clock::now() >= deadline ? "timed out" : "cancelled");
      stop_ = true;
      wake();
      return make_error(Clock::now() >= deadline ? "timed out" : "cancelled");
    }
  }
  if (st->error) {
    mark_closed(*st->error);
    stop_ = true;
    wake();
    return make_error(*st->error);
  }
  return std::move(st->info);
}

static AuthResult to_auth_result(int rc, ssh_session s) {
  AuthResult r;
  switch (rc) {
    case SSH_AUTH_SUCCESS:
      r.outcome = AuthOutcome::Accepted;
      ssh_set_log_level(SSH_LOG_NOLOG);  // packet-level logging was only needed to see server-sig-algs
      break;
    case SSH_AUTH_DENIED:
      r.outcome = AuthOutcome::Rejected;
      break;
    case SSH_AUTH_PARTIAL:
      r.outcome = AuthOutcome::Partial;
      break;
    default:
      r.outcome = AuthOutcome::Error;
      r.error = s ? ssh_get_error(s) : "connection closed";
      if (r.error.empty()) r.error = "connection closed";
  }
  return r;
}

AuthResult Connection::auth_password(const std::string& user, const std::string& password) {
  int rc = run_step([&](ssh_session s) { return ssh_userauth_password(s, user.c_str(), password.c_str()); });
  AuthResult r;
  run_on_thread([&](ssh_session s) { r = to_auth_result(rc, s); });
  if (closed_ && r.outcome == AuthOutcome::Error && r.error.empty()) r.error = close_reason();
  return r;
}

AuthResult Connection::auth_private_key(const std::string& user, ssh_key private_key, BestRsaHash hash) {
  bool rsa = ssh_key_type(private_key) == SSH_KEYTYPE_RSA || ssh_key_type(private_key) == SSH_KEYTYPE_RSA_CERT01;
  bool started = false;
  int rc = run_step([&](ssh_session s) {
    if (!started) {
      started = true;
      ssh_options_set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, rsa ? rsa_types_for(hash) : DEFAULT_PUBKEY_TYPES);
    }
    return ssh_userauth_publickey(s, user.c_str(), private_key);
  });
  AuthResult r;
  run_on_thread([&](ssh_session s) {
    r = to_auth_result(rc, s);
    if (s) ssh_options_set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, DEFAULT_PUBKEY_TYPES);
  });
  return r;
}

AuthResult Connection::auth_agent(const std::string& user, int agent_fd, BestRsaHash hash, bool rsa) {
  bool started = false;
  int rc = run_step([&](ssh_session s) {
    if (!started) {
      started = true;
      ssh_set_agent_socket(s, agent_fd);
      ssh_options_set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, rsa ? rsa_types_for(hash) : DEFAULT_PUBKEY_TYPES);
    }
    return ssh_userauth_agent(s, user.c_str());
  });
  AuthResult r;
  run_on_thread([&](ssh_session s) {
    r = to_auth_result(rc, s);
    if (s) ssh_options_set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, DEFAULT_PUBKEY_TYPES);
  });
  return r;
}

BestRsaHash Connection::best_rsa_hash() {
  run_step([](ssh_session s) { return ssh_service_request(s, "ssh-userauth"); });
  int f = server_sig_flags_.load();
  if (f < 0) return BestRsaHash::None;
  if (f & 2) return BestRsaHash::Sha512;
  if (f & 1) return BestRsaHash::Sha256;
  return BestRsaHash::None;
}

Result<std::shared_ptr<Channel>> Connection::open_session_channel(Deadline deadline) {
  auto core = std::make_shared<ChannelCore>();
  auto err_box = std::make_shared<std::string>();
  int rc = run_step(
      [this, core, err_box](ssh_session s) -> int {
        if (!core->ch) {
          core->ch = ssh_channel_new(s);
          if (!core->ch) {
            *err_box = ssh_get_error(s);
            return SSH_ERROR;
          }
          core->cb.userdata = core.get();
          core->cb.channel_data_function = on_data;
          core->cb.channel_eof_function = on_eof;
          core->cb.channel_close_function = on_close;
          core->cb.channel_exit_status_function = on_exit_status;
          core->cb.channel_exit_signal_function = on_exit_signal;
          ssh_callbacks_init(&core->cb);
          ssh_set_channel_callbacks(core->ch, &core->cb);
          channels_.push_back(core);  // the thread owns it from now on (freed by pump_channels)
        }
        int r = ssh_channel_open_session(core->ch);
        if (r == SSH_ERROR) *err_box = ssh_get_error(s);
        return r;
      },
      deadline);
  if (rc != SSH_OK) {
    {
      std::lock_guard l(core->m);
      core->abandoned = true;
      core->close_requested = true;
    }
    wake();
    std::string err;
    run_on_thread([&](ssh_session) { err = *err_box; });
    if (err.empty()) err = closed_ ? close_reason() : "timed out waiting for the channel";
    return make_error(err);
  }
  return std::shared_ptr<Channel>(new Channel(shared_from_this(), core));
}

void Connection::disconnect() {
  stop_ = true;
  wake();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Connection::fail_all(const std::string& reason) {
  // Jobs see a null session and finish with an error.
  std::deque<std::function<bool(ssh_session, bool)>> jobs;
  {
    std::lock_guard l(m_);
    thread_done_ = true;
    jobs.swap(incoming_);
  }
  for (auto& j : active_) j(nullptr, false);
  active_.clear();
  for (auto& j : jobs) j(nullptr, false);
  for (auto& c : channels_) {
    c->end(reason);
  }
}

void Connection::pump_channels(ssh_session s) {
  static thread_local std::vector<uint8_t> scratch;
  for (size_t i = 0; i < channels_.size();) {
    auto& core = channels_[i];
    bool remove = false;
    if (core->ch) {
      // Window: ask for a 4 MiB receive window; the data callback has already taken every byte.
      bool reopen;
      {
        std::lock_guard l(core->m);
        if (core->queued_bytes >= settings_.channel_buffered_bytes ||
            core->queue.size() >= settings_.channel_message_buffer) {
          core->paused = true;  // the consumer lags: let the window run down (libssh keeps the rest)
        }
        reopen = !core->paused;
      }
      if (reopen && !core->remote_closed && (core->libssh_holds || ssh_channel_is_open(core->ch))) {
        // Reading with a 4 MiB count keeps a 4 MiB receive window; it also hands over what libssh kept
        // while the consumer lagged (libssh delays its own close until that is read).
        if (scratch.size() < settings_.read_chunk) scratch.resize(settings_.read_chunk);
        bool got = false;
        for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
          int n = ssh_channel_read_timeout(core->ch, scratch.data(), settings_.read_chunk, is_stderr, 0);
          if (n > 0) {
            push_data(core.get(), scratch.data(), static_cast<uint32_t>(n), is_stderr);
            got = true;
          }
        }
        if (core->libssh_holds && !got) {
          core->libssh_holds = false;
          if (core->deferred_eof) push_kind(core.get(), ChannelMessage::Kind::Eof);
          if (core->deferred_close) {
            core->remote_closed = true;
            push_kind(core.get(), ChannelMessage::Kind::Close);
          }
          core->deferred_eof = core->deferred_close = false;
        }
      }
      // Writes, EOF, close. libssh may run the channel callbacks (which take core->m) from inside
      // ssh_channel_write, so the queue is taken out and libssh is called without the lock.
      bool close_now = false, eof_now = false;
      std::deque<std::vector<uint8_t>> out;
      size_t offset = 0;
      {
        std::lock_guard l(core->m);
        out.swap(core->writes);
        offset = core->write_offset;
        core->write_offset = 0;
      }
      size_t written = 0;
      bool write_failed = false;
      while (!out.empty() && !core->remote_closed) {
        uint32_t window = ssh_channel_is_open(core->ch) ? ssh_channel_window_size(core->ch) : 0;
        if (window == 0) break;
        auto& front = out.front();
        size_t left = front.size() - offset;
        uint32_t n = static_cast<uint32_t>(std::min<size_t>({left, window, 1u << 20}));
        int w = ssh_channel_write(core->ch, front.data() + offset, n);
        if (w == SSH_ERROR) {
          write_failed = true;
          break;
        }
        if (w <= 0) break;
        offset += static_cast<size_t>(w);
        written += static_cast<size_t>(w);
        if (offset >= front.size()) {
          out.pop_front();
          offset = 0;
        }
      }
      if (write_failed) core->end(std::string("write failed: ") + ssh_get_error(s));
      std::optional<std::pair<uint32_t, uint32_t>> resize;
      {
        std::lock_guard l(core->m);
        core->pending_write -= std::min(core->pending_write, written);
        if (!core->ended && !out.empty()) {
          // What is left goes back in front of anything queued meanwhile.
          for (auto it = core->writes.begin(); it != core->writes.end(); ++it) out.push_back(std::move(*it));
          core->writes.swap(out);
          core->write_offset = offset;
        }
        bool drained = core->writes.empty();
        if (drained && core->pending_resize && !core->remote_closed) {
          resize = core->pending_resize;
          core->pending_resize.reset();
        }
        eof_now = core->eof_requested && !core->eof_sent && drained;
        close_now = core->close_requested && (drained || core->ended || core->abandoned);
      }
      if (resize && ssh_channel_is_open(core->ch)) {
        ssh_channel_change_pty_size(core->ch, static_cast<int>(resize->first), static_cast<int>(resize->second));
      }
      if (eof_now && !core->remote_closed) {
        ssh_channel_send_eof(core->ch);
        core->eof_sent = true;
      }
      bool ended;
      {
        std::lock_guard l(core->m);
        ended = core->ended;
      }
      if (close_now || core->remote_closed || ended) {
        if (close_now || ended) core->end("channel closed");
        else {
          // Remote close: the Close message is queued; the stream ends after it.
          core->end("channel closed by the server");
        }
        ssh_remove_channel_callbacks(core->ch, &core->cb);
        if (ssh_channel_is_open(core->ch)) ssh_channel_close(core->ch);
        ssh_channel_free(core->ch);
        core->ch = nullptr;
        remove = true;
      }
    } else {
      // Never opened (abandoned before the channel existed).
      std::lock_guard l(core->m);
      if (core->abandoned) remove = true;
    }
    if (remove) {
      channels_.erase(channels_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

void Connection::handle_keepalive(ssh_session s) {
  auto now = Clock::now();
  if (rx_counter_.in_bytes != last_rx_bytes_) {
    last_rx_bytes_ = rx_counter_.in_bytes;
    last_rx_ = now;
  }
  auto silent = now - last_rx_;
  auto interval = settings_.keepalive_interval;
  if (interval.count() <= 0) return;
  if (silent >= interval * (settings_.keepalive_max_missed + 1)) {
    mark_closed("connection timed out (no answer to keep-alive)");
    return;
  }
  if (silent >= interval && now - last_keepalive_ >= interval) {
    // libssh keeps one global-request state: the first call collects an earlier answer, the second
    // sends (at most one request goes out).
    ssh_send_keepalive(s);
    ssh_send_keepalive(s);
    last_keepalive_ = now;
  }
}

void Connection::thread_main() {
  tls_connection = this;
  ssh_set_log_userdata(this);
  ssh_set_log_callback(log_callback);
  ssh_set_log_level(SSH_LOG_PACKET);  // thread-local in libssh; needed to see server-sig-algs

  while (true) {
    // Take posted jobs.
    {
      std::lock_guard l(m_);
      while (!incoming_.empty()) {
        active_.push_back(std::move(incoming_.front()));
        incoming_.pop_front();
      }
    }
    if (stop_ || closed_) break;

    // Run jobs (each until it says it is done).
    for (size_t i = 0; i < active_.size();) {
      auto job = active_[i];
      if (job(session_, true)) {
        active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    if (connected_) {
      ssh_event_dopoll(event_, 0);
      pump_channels(session_);
      handle_keepalive(session_);
      if (!ssh_is_connected(session_) || (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR))) {
        const char* e = ssh_get_error(session_);
        mark_closed(e && *e ? e : "connection closed by the server");
      }
      if (closed_) break;
    }

    // Sleep on the socket and the eventfd.
    {
      std::lock_guard l(m_);
      if (!incoming_.empty()) continue;
    }
    pollfd fds[2];
    int nfds = 0;
    fds[nfds++] = {wake_fd_, POLLIN, 0};
    int sock = session_ ? ssh_get_fd(session_) : -1;
    if (sock >= 0) {
      short ev = POLLIN;
      if (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) ev |= POLLOUT;
      fds[nfds++] = {sock, ev, 0};
    }
    int timeout = MAX_POLL_MS;
    if (!connected_ && !active_.empty()) timeout = HANDSHAKE_POLL_MS;
    if (connected_) {
      // Wake for the keep-alive schedule; keep polling while writes wait for window (the window
      // adjust arrives on the socket, so POLLIN covers it).
      auto interval = settings_.keepalive_interval;
      if (interval.count() > 0) {
        auto now = Clock::now();
        auto next = std::max(last_rx_, last_keepalive_) + interval;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
        timeout = static_cast<int>(std::clamp<long long>(ms, 1, MAX_POLL_MS));
      }
      if (!active_.empty()) timeout = std::min(timeout, HANDSHAKE_POLL_MS);
    }
    ::poll(fds, static_cast<nfds_t>(nfds), timeout);
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      ssize_t r = ::read(wake_fd_, &v, sizeof v);
      (void)r;
    }
  }

  // Shutting down.
  std::string reason = close_reason();
  if (reason.empty()) reason = "connection closed";
  mark_closed(reason);
  fail_all(reason);
  for (auto& c : channels_) {
    if (c->ch) {
      ssh_remove_channel_callbacks(c->ch, &c->cb);
      c->ch = nullptr;  // freed with the session
    }
  }
  channels_.clear();
  if (session_) {
    if (connected_ && ssh_is_connected(session_)) {
      ssh_session_set_disconnect_message(session_, "");
      ssh_disconnect(session_);
    }
    if (event_) {
      ssh_event_remove_session(event_, session_);
      ssh_event_free(event_);
      event_ = nullptr;
    }
    ssh_free(session_);
    session_ = nullptr;
  }
  connected_ = false;
  ssh_set_log_level(SSH_LOG_NOLOG);
  ssh_set_log_callback(nullptr);
  tls_connection = nullptr;
}

}  // namespace tarnvale::platform::sshconn

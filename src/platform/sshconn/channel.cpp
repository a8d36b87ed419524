// Channel: the message stream one channel shares with its users, and the libssh callbacks that
// fill it on the connection thread.
#include <algorithm>

#include "platform/sshconn/channel_core.hpp"

namespace tarnvale::platform::sshconn {

namespace detail {

namespace {

// Carries one SSH channel's traffic between the connection thread and the threads that use it.
// libssh callbacks turn incoming data, EOF, close and exit reports into messages queued in the
// shared core under its mutex, and consumers take them by blocking, polling or after a notify. In
// the other direction, writes, queued requests, a resize and the EOF and close flags are recorded
// under the same mutex and the connection is woken to act on them. A notify function is called
// only after the mutex is released. Once the core has ended, later pushes are dropped, but
// messages already queued can still be read.
bool is_data(ChannelMessage::Kind k) { return k == ChannelMessage::Kind::Data || k == ChannelMessage::Kind::ExtendedData; }

}  // namespace

// The notify is returned, not called, because the caller still holds `m`: a notify that called
// back into the channel, say try_recv, would lock the same non-recursive mutex. While hold_notify
// is set the empty function makes the caller's `if (n)` do nothing, and release() does the waking.
std::function<void()> ChannelCore::wake_locked() {
  if (hold_notify) {
    notify_due = true;
    return {};
  }
  cv.notify_all();
  return notify;
}

void ChannelCore::push(ChannelMessage msg) {
  // Data takes the other path so that it is counted in queued_bytes and can merge; anything else
  // becomes a message of its own.
  if (is_data(msg.kind)) {
    push_bytes(msg.kind, msg.ext_type, msg.data.data(), msg.data.size());
    return;
  }
  std::function<void()> n;
  {
    std::lock_guard l(m);
    if (ended) return;
    queue.push_back(std::move(msg));
    n = wake_locked();
  }
  if (n) n();
}

void ChannelCore::push_bytes(ChannelMessage::Kind kind, uint32_t ext_type, const uint8_t* p, size_t len) {
  std::function<void()> n;
  {
    std::lock_guard l(m);
    if (ended) return;
    queued_bytes += len;
    ChannelMessage* last = queue.empty() ? nullptr : &queue.back();
    // Testing the capacity keeps the insert from reallocating. With a 16384-byte buffer holding
    // 10000 bytes, a piece of 6000 is appended (16000), while a further 1000 would make 17000 and
    // starts a new message. A different kind or ext_type also starts one, which keeps stdout and
    // stderr in arrival order.
    if (last && last->kind == kind && last->ext_type == ext_type && last->data.size() + len <= MERGE_LIMIT &&
        last->data.size() + len <= last->data.capacity()) {
      last->data.insert(last->data.end(), p, p + len);
    } else {
      ChannelMessage msg;
      msg.kind = kind;
      msg.ext_type = ext_type;
      msg.data.reserve(std::max(len, MESSAGE_CAPACITY));
      msg.data.assign(p, p + len);
      queue.push_back(std::move(msg));
    }
    n = wake_locked();
  }
  if (n) n();
}

void ChannelCore::release() {
  std::function<void()> n;
  {
    std::lock_guard l(m);
    // Cleared before anything else, so that pushes after this point wake the consumer directly
    // again.
    hold_notify = false;
    // After an end there is nothing left to wake: end() has already woken the waiters and taken
    // the notify, without regard to hold_notify.
    if (!notify_due || ended) {
      notify_due = false;
      return;
    }
    notify_due = false;
    n = notify;
    cv.notify_all();
  }
  if (n) n();
}

void ChannelCore::end(const std::string& reason) {
  std::function<void()> n;
  {
    std::lock_guard l(m);
    if (ended) return;
    ended = true;
    end_reason = reason;
    // Only outgoing work is discarded. `queue` is left alone so that consumers can read what
    // arrived before the end.
    writes.clear();
    requests.clear();
    pending_write = 0;
    // Moved out so that this is the last call of the notify, and whatever it captured is freed
    // once the call is over.
    n = std::move(notify);
    notify = nullptr;
    cv.notify_all();
  }
  if (n) n();
}

void push_data(ChannelCore* core, const void* data, uint32_t len, int is_stderr) {
  core->push_bytes(is_stderr ? ChannelMessage::Kind::ExtendedData : ChannelMessage::Kind::Data, is_stderr ? 1 : 0,
                   static_cast<const uint8_t*>(data), len);
}

void push_kind(ChannelCore* core, ChannelMessage::Kind kind) {
  ChannelMessage m;
  m.kind = kind;
  core->push(std::move(m));
}

namespace {

// Takes every byte as it arrives (so stdout and stderr keep their order), except while the consumer
// lags: then libssh keeps the data, which stops it from re-opening the window.
int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* userdata) {
  auto* core = static_cast<ChannelCore*>(userdata);
  {
    // The lock covers only this check, since push_data locks `m` again further down.
    std::lock_guard l(core->m);
    if (core->paused) {
      core->libssh_holds = true;
      // Zero tells libssh that no byte was consumed, so it keeps the data in its own buffer.
      return 0;
    }
  }
  push_data(core, data, len, is_stderr);
  core->since_grow += len;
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
    // remote_closed stays false here, because the Close message has not been queued yet.
    core->deferred_close = true;
    return;
  }
  core->remote_closed = true;
  push_kind(core, ChannelMessage::Kind::Close);
}

// Not deferred while libssh holds data, unlike EOF and close, so the status can be queued ahead of
// the last output.
void on_exit_status(ssh_session, ssh_channel, int status, void* userdata) {
  ChannelMessage m;
  m.kind = ChannelMessage::Kind::ExitStatus;
  m.exit_status = static_cast<uint32_t>(status);
  static_cast<ChannelCore*>(userdata)->push(std::move(m));
}

void on_exit_signal(ssh_session, ssh_channel, const char* signal, int core_dumped, const char* errmsg, const char*,
                    void* userdata) {
  ChannelMessage m;
  m.kind = ChannelMessage::Kind::ExitSignal;
  // libssh passes C strings that may be null, and building a std::string from null is undefined.
  m.signal = signal ? signal : "";
  m.core_dumped = core_dumped != 0;
  m.text = errmsg ? errmsg : "";
  static_cast<ChannelCore*>(userdata)->push(std::move(m));
}

}  // namespace

void install_callbacks(ChannelCore& core) {
  core.cb.userdata = &core;
  core.cb.channel_data_function = on_data;
  core.cb.channel_eof_function = on_eof;
  core.cb.channel_close_function = on_close;
  core.cb.channel_exit_status_function = on_exit_status;
  core.cb.channel_exit_signal_function = on_exit_signal;
  // Fills in the structure's size field, by which libssh tells which callbacks exist, so it must
  // come before the registration. libssh keeps the pointer to `cb` and does not copy it: the core
  // must stay at its address while the channel can call back.
  ssh_callbacks_init(&core.cb);
  ssh_set_channel_callbacks(core.ch, &core.cb);
}

}  // namespace detail

using detail::ChannelCore;

namespace {

// The two overloads let recv_data_into be written once for both buffer types.
void append_bytes(std::vector<uint8_t>& out, const std::vector<uint8_t>& d) { out.insert(out.end(), d.begin(), d.end()); }
void append_bytes(std::string& out, const std::vector<uint8_t>& d) {
  out.append(reinterpret_cast<const char*>(d.data()), d.size());
}

// Takes the front message (lock held); tells whether the connection thread should re-open the window.
bool pop_front_locked(ChannelCore& core, ChannelMessage& out) {
  out = std::move(core.queue.front());
  core.queue.pop_front();
  // Messages without data subtract 0; the min keeps the unsigned count from wrapping.
  core.queued_bytes -= std::min(core.queued_bytes, out.data.size());
  // A pause ends only when all data has been taken. With 40000 and 16000 bytes queued, the first
  // pop leaves 16000 and stays paused; the second reaches 0 and returns true.
  if (core.paused && core.queued_bytes == 0) {
    core.paused = false;
    return true;
  }
  return false;
}

}  // namespace

// Only asks for the close; the connection thread, woken here, has to carry it out.
Channel::~Channel() {
  {
    std::lock_guard l(core_->m);
    if (!core_->ended) core_->close_requested = true;
  }
  conn_->wake();
}

Channel::RecvStatus Channel::recv(ChannelMessage& out, Deadline deadline) {
  std::unique_lock l(core_->m);
  core_->cv.wait_until(l, deadline, [&] { return !core_->queue.empty() || core_->ended; });
  // The queue is looked at before `ended`, so End is reported only after the last message was
  // taken.
  if (!core_->queue.empty()) {
    bool resume = pop_front_locked(*core_, out);
    l.unlock();
    if (resume) conn_->wake();
    return RecvStatus::Message;
  }
  return core_->ended ? RecvStatus::End : RecvStatus::TimedOut;
}

// TimedOut here means that nothing is queued at the moment.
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

// Appends to `out` without clearing it, taking the run of Data messages at the front. Given
// Data(3), Data(5), Eof, Data(2), the first call adds 8 bytes and leaves the Eof; the next drops
// the Eof, loops and adds 2. ExtendedData counts as non-data, so stderr is dropped when it is
// skipped.
template <class Bytes>
Channel::RecvStatus Channel::recv_data_into(Bytes& out, Deadline deadline) {
  std::unique_lock l(core_->m);
  for (;;) {
    core_->cv.wait_until(l, deadline, [&] { return !core_->queue.empty() || core_->ended; });
    bool got = false, resume = false;
    ChannelMessage m;
    while (!core_->queue.empty() && core_->queue.front().kind == ChannelMessage::Kind::Data) {
      resume |= pop_front_locked(*core_, m);
      append_bytes(out, m.data);
      got = true;
    }
    // Non-data messages (EOF, status, ...) ahead of any data are skipped.
    bool skipped = false;
    if (!got) {
      while (!core_->queue.empty() && core_->queue.front().kind != ChannelMessage::Kind::Data) {
        resume |= pop_front_locked(*core_, m);
        skipped = true;
      }
    }
    if (resume) {
      // Unlocked for the wake, so the queue may have changed by the time the checks below run.
      l.unlock();
      conn_->wake();
      l.lock();
    }
    if (got) return RecvStatus::Message;
    if (skipped && Clock::now() < deadline) continue;
    // Reached with the deadline past or nothing skipped: messages already here are still handled
    // before giving up.
    if (!core_->queue.empty()) continue;
    return core_->ended ? RecvStatus::End : RecvStatus::TimedOut;
  }
}

Channel::RecvStatus Channel::recv_data(std::vector<uint8_t>& out, Deadline deadline) {
  return recv_data_into(out, deadline);
}

Channel::RecvStatus Channel::recv_data(std::string& out, Deadline deadline) { return recv_data_into(out, deadline); }

// Calls `fn` at once, on the caller's thread, when messages are already queued or the channel has
// ended, since no later push would announce them. After an end `fn` is not stored. Otherwise the
// connection thread may call it at the same time as this first call.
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

// Success means queued, not sent. The closed check precedes the empty one, so even an empty write
// reports a closed channel.
Result<void> Channel::write_owned(std::string bytes) {
  {
    std::lock_guard l(core_->m);
    if (core_->ended || core_->close_requested || core_->eof_requested) {
      return make_error(core_->end_reason.empty() ? "channel closed" : core_->end_reason);
    }
    if (bytes.empty()) return {};
    // The size must be read before the move empties `bytes`.
    core_->pending_write += bytes.size();
    core_->writes.push_back(std::move(bytes));
  }
  conn_->wake();
  return {};
}

Result<void> Channel::write(std::string_view bytes) { return write_owned(std::string(bytes)); }

Result<void> Channel::write(const std::vector<uint8_t>& bytes) {
  return write_owned(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

size_t Channel::pending_write_bytes() const {
  std::lock_guard l(core_->m);
  return core_->pending_write;
}

// Blocks until the request is answered or request_timeout passes; `step` runs on the connection
// thread and is repeated while it returns SSH_AGAIN.
Result<void> Channel::run_request(std::function<int(ssh_channel)> step, const char* what) {
  auto core = core_;
  auto rc = conn_->run_step(
      [core, step](ssh_session) -> int {
        // `ch` belongs to the connection thread, so whether the channel still exists can only be
        // checked inside the step.
        if (!core->ch) return SSH_ERROR;
        return step(core->ch);
      },
      Clock::now() + conn_->settings_.request_timeout);
  if (rc == SSH_OK) return {};
  if (rc == SSH_AGAIN) {
    // No answer within the limit: libssh would take the next request on this channel for this one.
    close();
    return make_error(std::string("timed out waiting for the answer to the ") + what);
  }
  return make_error(conn_->step_error(std::string(what) + " failed"));
}

// Returns as soon as the request is queued, so a refusal by the server is not reported here.
// Requests are still accepted after send_eof, unlike writes.
Result<void> Channel::queue_request(std::function<int(ssh_channel)> step) {
  {
    std::lock_guard l(core_->m);
    if (core_->ended || core_->close_requested) {
      return make_error(core_->end_reason.empty() ? "channel closed" : core_->end_reason);
    }
    core_->requests.push_back(detail::QueuedRequest{std::move(step)});
  }
  conn_->wake();
  return {};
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
Result<void> Channel::queue_pty(const std::string& term, uint32_t cols, uint32_t rows) {
  // Captured by value because the step runs after this method has returned.
  return queue_request([term, cols, rows](ssh_channel ch) {
    return ssh_channel_request_pty_size(ch, term.c_str(), static_cast<int>(cols), static_cast<int>(rows));
  });
}
Result<void> Channel::queue_env(const std::string& name, const std::string& value) {
  return queue_request([name, value](ssh_channel ch) { return ssh_channel_request_env(ch, name.c_str(), value.c_str()); });
}
Result<void> Channel::queue_shell() {
  return queue_request([](ssh_channel ch) { return ssh_channel_request_shell(ch); });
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
    // From here on write_owned refuses new bytes; those already queued stay queued.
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

// True does not mean the queue is empty: recv can still return messages that came before the end.
bool Channel::is_ended() const {
  std::lock_guard l(core_->m);
  return core_->ended;
}

std::string Channel::end_reason() const {
  std::lock_guard l(core_->m);
  return core_->end_reason;
}

// A copy taken under the lock, because the connection thread goes on updating the figures.
FlowStats Channel::flow_stats() const {
  std::lock_guard l(core_->m);
  return core_->stats;
}

}  // namespace tarnvale::platform::sshconn

/*
 * Runs a session's terminal traffic on one thread and gives other threads a blocking queue to
 * reach it. io_main drains commands first, then shell messages, then the flush deadline, and
 * sleeps on IoSignal when nothing is ready. Output passes through the coalescer into
 * flush_terminal_output, which shares a lock with attach_stdout_channel so that history and live
 * bytes join without a gap. The closed flag, set by close() before it sends Close, tells the
 * thread not to report an exit.
 */
#include "ssh/session.hpp"

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "base/app_handle.hpp"
#include "platform/text/text.hpp"
#include "ssh/sftp_channels.hpp"
#include "ssh/terminal.hpp"
#include "state/app_state.hpp"

namespace tarnvale::ssh {

namespace sshconn = platform::sshconn;
using Clock = std::chrono::steady_clock;

// --- IoSignal / CommandQueue ---------------------------------------------------------------------

void IoSignal::notify() {
  {
    std::lock_guard l(m_);
    flag_ = true;
  }
  cv_.notify_one();
}

// The flag, not the wake-up itself, carries the news: a notify() that came before the wait makes
// it return at once, and a spurious wake-up goes back to sleep.
void IoSignal::wait(std::optional<Clock::time_point> deadline) {
  std::unique_lock l(m_);
  if (deadline) {
    cv_.wait_until(l, *deadline, [&] { return flag_; });
  } else {
    cv_.wait(l, [&] { return flag_; });
  }
}

// Must run before the sources are polled. Cleared after polling, it could erase the notice of a
// message that arrived in between, and the task would sleep on it.
void IoSignal::reset() {
  std::lock_guard l(m_);
  flag_ = false;
}

bool CommandQueue::send(SessionCommand cmd) {
  {
    std::unique_lock l(m_);
    // Closing also ends the wait, otherwise a sender facing a full queue would hang once nobody
    // reads it.
    not_full_.wait(l, [&] { return closed_ || q_.size() < capacity_; });
    if (closed_) return false;
    q_.push_back(std::move(cmd));
  }
  signal_->notify();
  return true;
}

std::optional<SessionCommand> CommandQueue::try_recv() {
  std::lock_guard l(m_);
  if (q_.empty()) return std::nullopt;
  SessionCommand c = std::move(q_.front());
  q_.pop_front();
  not_full_.notify_one();
  return c;
}

void CommandQueue::close_receiver() {
  std::lock_guard l(m_);
  closed_ = true;
  q_.clear();
  not_full_.notify_all();
}

bool CommandQueue::receiver_closed() const {
  std::lock_guard l(m_);
  return closed_;
}

// --- flush ------------------------------------------------------------------------------------------

void flush_terminal_output(TerminalOutputState& state, base::AppHandle& app, const std::string& event_name,
                           std::vector<uint8_t> chunk) {
  if (chunk.empty()) return;
  std::optional<uint64_t> channel;
  {
    // Appending and reading the channel id under one lock puts a chunk on one side of an attach:
    // in the copied history or on the new channel, not both. Sending happens after the unlock.
    std::lock_guard l(state.m);
    terminal::append_history(state.history, chunk);
    channel = state.stdout_channel;
  }
  if (channel) {
    if (!app.send_channel(*channel, chunk)) {
      std::lock_guard l(state.m);
      // Another channel may have been attached while the send was failing, so only the one that
      // failed is detached. The chunk is left to the history and is not repeated as an event.
      if (state.stdout_channel == channel) state.stdout_channel.reset();
    }
    return;
  }
  try {
    app.emit(event_name, nlohmann::json(platform::text::utf8_lossy(std::span<const uint8_t>(chunk))));
  } catch (...) {
    // a failed emit is ignored
  }
}

// --- the I/O task -------------------------------------------------------------------------------

namespace {

// The thread's own share of the session. It holds the parts by shared pointer and not the
// ActiveSession, so a detached thread can finish after that object is gone. app and a non-null
// state are borrowed and must outlive the thread.
struct IoContext {
  base::AppHandle* app;
  state::AppState* state;
  std::string session_id;
  std::string event_name;
  std::shared_ptr<sshconn::Channel> shell;
  std::shared_ptr<CommandQueue> queue;
  std::shared_ptr<IoSignal> signal;
  std::shared_ptr<TerminalOutputState> out;
  std::shared_ptr<std::atomic<bool>> closed;
  std::shared_ptr<SftpChannelSlots> sftp;
};

void emit_exit(IoContext& c) {
  // An exception leaving the thread function would terminate the process.
  try {
    c.app->emit(fmt::format("ssh:exit:{}", c.session_id), nlohmann::json(nullptr));
  } catch (...) {
  }
}

void io_main(IoContext c) {
  terminal::OutputCoalescer co;
  auto flush = [&] {
    if (co.has_pending()) flush_terminal_output(*c.out, *c.app, c.event_name, co.take_pending());
  };
  // The shell ended by itself (or a write failed): deliver, mark closed, then tell the page once —
  // unless close() got there first (a disconnect emits no exit event).
  auto end_by_itself = [&] {
    flush();
    bool was_closed = c.closed->exchange(true);
    if (!was_closed) emit_exit(c);
  };
  auto end_by_close = [&] {
    flush();
    c.closed->store(true);
    c.shell->close();
  };

  while (true) {
    c.signal->reset();

    // 1. Commands first.
    if (auto cmd = c.queue->try_recv()) {
      if (cmd->kind == SessionCommand::Kind::Data) {
        std::vector<uint8_t> batch = std::move(cmd->data);
        std::optional<std::pair<uint32_t, uint32_t>> size;
        bool close_seen = false;
        // The limit is tested before each append, so a batch of 32,767 bytes still takes the next
        // command whole. Of several resizes only the latest counts: 80x24 then 100x30 sends
        // 100x30, after the write.
        while (batch.size() < STDIN_BATCH_LIMIT) {
          auto next = c.queue->try_recv();
          if (!next) break;
          if (next->kind == SessionCommand::Kind::Data) {
            batch.insert(batch.end(), next->data.begin(), next->data.end());
          } else if (next->kind == SessionCommand::Kind::Resize) {
            size = std::make_pair(next->cols, next->rows);
          } else {
            close_seen = true;
            break;
          }
        }
        // An empty Data command writes nothing, but still finds out whether the shell has ended.
        auto w = batch.empty() ? (c.shell->is_ended() ? Result<void>(make_error("channel closed")) : Result<void>{})
                               : c.shell->write(std::move(batch));
        if (!w) {
          end_by_itself();
          break;
        }
        if (size) (void)c.shell->window_change(size->first, size->second);
        if (close_seen) {
          end_by_close();
          break;
        }
      } else if (cmd->kind == SessionCommand::Kind::Resize) {
        (void)c.shell->window_change(cmd->cols, cmd->rows);
      } else {
        end_by_close();
        break;
      }
      continue;
    }

    // 2. Shell output.
    sshconn::ChannelMessage m;
    auto st = c.shell->try_recv(m);
    if (st == sshconn::Channel::RecvStatus::Message) {
      using K = sshconn::ChannelMessage::Kind;
      // Extended data of type 1 is stderr in the SSH protocol; it joins stdout in the same stream.
      if (m.kind == K::Data || (m.kind == K::ExtendedData && m.ext_type == 1)) {
        if (co.on_chunk(m.data, Clock::now())) flush();
      } else if (m.kind == K::Eof || m.kind == K::Close) {
        end_by_itself();
        break;
      }
      continue;
    }
    if (st == sshconn::Channel::RecvStatus::End) {
      end_by_itself();
      break;
    }

    // 3. The flush deadline.
    auto d = co.deadline();
    if (d && Clock::now() >= *d) {
      co.on_deadline();
      flush();
      continue;
    }
    c.signal->wait(d);
  }

  // Ending.
  c.closed->store(true);
  {
    std::lock_guard l(c.out->m);
    c.out->stdout_channel.reset();
  }
  c.sftp->drop();
  if (c.state) {
    try {
      c.state->stop_all_external_edits(c.session_id);
      c.state->stop_all_dir_watchers(c.session_id);
    } catch (...) {
    }
  }
  c.shell->set_notify(nullptr);
  c.queue->close_receiver();
}

}  // namespace

// --- ActiveSession ----------------------------------------------------------------------------------

ActiveSession::ActiveSession(std::string session_id, std::string host, uint16_t port, std::string username)
    : session_id(std::move(session_id)), host(std::move(host)), port(port), username(std::move(username)) {
  std::lock_guard l(terminal_output_->m);
  // std::deque has no reserve; the history grows in blocks.
}

// After close() has joined the thread, the send merely returns false and nothing is left to join.
// If the last owner lets go on the I/O thread, that thread cannot join itself and is detached.
ActiveSession::~ActiveSession() {
  if (io_started_) {
    // The I/O task ends after a Close (or once the channel is gone).
    command_tx_->send(SessionCommand::make_close());
    if (ssh_handle_) ssh_handle_->disconnect();
    if (io_thread_.joinable()) {
      if (io_thread_.get_id() == std::this_thread::get_id()) {
        io_thread_.detach();
      } else {
        io_thread_.join();
      }
    }
  }
}

void ActiveSession::start_io(base::AppHandle& app, state::AppState* state,
                             std::shared_ptr<sshconn::Connection> connection, std::shared_ptr<sshconn::Channel> shell) {
  ssh_handle_ = std::move(connection);
  io_started_ = true;
  std::weak_ptr<IoSignal> weak_signal = signal_;
  shell->set_notify([weak_signal] {
    if (auto s = weak_signal.lock()) s->notify();
  });
  IoContext c{&app,        state,   session_id,       fmt::format("ssh:stdout:{}", session_id), std::move(shell),
              command_tx_, signal_, terminal_output_, closed_,                                   sftp_slots_};
  io_thread_ = std::thread([c = std::move(c)]() mutable { io_main(std::move(c)); });
}

Result<void> ActiveSession::send_stdin(std::span<const uint8_t> bytes) {
  if (!command_tx_->send(SessionCommand::make_data(std::vector<uint8_t>(bytes.begin(), bytes.end())))) {
    return make_error("Failed to send STDIN: channel closed");
  }
  return {};
}

Result<void> ActiveSession::resize_pty(uint32_t cols, uint32_t rows) {
  if (!command_tx_->send(SessionCommand::make_resize(cols, rows))) {
    return make_error("Failed to resize PTY: channel closed");
  }
  return {};
}

std::vector<uint8_t> ActiveSession::attach_stdout_channel(uint64_t channel_id) {
  std::lock_guard l(terminal_output_->m);
  std::vector<uint8_t> copy(terminal_output_->history.begin(), terminal_output_->history.end());
  terminal_output_->stdout_channel = channel_id;
  return copy;
}

std::vector<uint8_t> ActiveSession::history_copy() const {
  std::lock_guard l(terminal_output_->m);
  return std::vector<uint8_t>(terminal_output_->history.begin(), terminal_output_->history.end());
}

void SftpChannelSlots::drop() {
  std::vector<std::shared_ptr<platform::sftpclient::Client>> taken_pool;
  std::shared_ptr<platform::sftpclient::Client> taken_primary;
  {
    std::lock_guard l(pool_lock);
    // Swapped into locals so that clients losing their last owner are destroyed after the lock is
    // released.
    taken_pool.swap(pool);
  }
  // get_sftp holds this lock through a whole opening, so a plain lock could stall close() until
  // the opening ends.
  if (primary_lock.try_lock()) {
    taken_primary.swap(primary);
    primary_lock.unlock();
  }
}

void ActiveSession::close() {
  // Set first: the I/O task then ends without an exit event, and an SFTP opening that finishes
  // later does not store its channel.
  closed_->store(true);
  sftp_slots_->drop();
  {
    std::lock_guard l(terminal_output_->m);
    terminal_output_->stdout_channel.reset();
  }
  // Later callers repeat the cleanup above but return here without waiting for the thread.
  if (close_started_.exchange(true)) return;
  if (io_started_) command_tx_->send(SessionCommand::make_close());  // fails harmlessly once the task ended
  if (ssh_handle_) {
    // Let the I/O task close the shell channel first, then end the connection ("by application").
    ssh_handle_->disconnect();
  }
  if (io_thread_.joinable() && io_thread_.get_id() != std::this_thread::get_id()) io_thread_.join();
}

}  // namespace tarnvale::ssh

// Channel flow control on the connection thread: the receive window kept open while the consumer
// keeps up, queued writes handed to libssh as the server's window allows, queued requests, EOF,
// window changes and close.
#include <algorithm>

#include "platform/sshconn/channel_core.hpp"

namespace tarnvale::platform::sshconn {

using detail::ChannelCore;

namespace {

constexpr uint32_t MAX_WRITE_CALL = 1u << 20;  // bytes handed to one ssh_channel_write

uint64_t micros_since(Clock::time_point t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count());
}

}  // namespace

void Connection::pump_channels(ssh_session s) {
  for (size_t i = 0; i < channels_.size();) {
    bool remove = false;
    pump_channel(s, *channels_[i], remove);
    if (remove) {
      channels_.erase(channels_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

void Connection::pump_channel(ssh_session s, ChannelCore& core, bool& remove) {
  if (!core.ch) {
    // Never opened (abandoned before the channel existed).
    std::lock_guard l(core.m);
    remove = core.abandoned;
    return;
  }
  // Receive window: keep it open unless the consumer lags.
  bool reopen;
  {
    std::lock_guard l(core.m);
    if (core.queued_bytes >= settings_.channel_buffered_bytes || core.queue.size() >= settings_.channel_message_buffer) {
      core.paused = true;  // the consumer lags: let the window run down (libssh keeps the rest)
    }
    reopen = !core.paused;
  }
  // Reading with a large count tops the receive window up to that count; it also hands over what
  // libssh kept while the consumer lagged (libssh delays its own close until that is read). Every
  // such read that finds the window short sends a window adjust, so it runs only once a
  // `window_regrow` share of the window has been used (or libssh holds data).
  const bool regrow = !core.window_grown || core.since_grow >= settings_.window_regrow;
  if (reopen && !core.remote_closed && (core.libssh_holds || (regrow && ssh_channel_is_open(core.ch)))) {
    core.window_grown = true;
    core.since_grow = 0;
    if (read_scratch_.size() < settings_.read_chunk) read_scratch_.resize(settings_.read_chunk);
    bool got = false;
    for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
      int n = ssh_channel_read_timeout(core.ch, read_scratch_.data(), settings_.read_chunk, is_stderr, 0);
      if (n > 0) {
        detail::push_data(&core, read_scratch_.data(), static_cast<uint32_t>(n), is_stderr);
        got = true;
      }
    }
    if (core.libssh_holds && !got) {
      core.libssh_holds = false;
      if (core.deferred_eof) detail::push_kind(&core, ChannelMessage::Kind::Eof);
      if (core.deferred_close) {
        core.remote_closed = true;
        detail::push_kind(&core, ChannelMessage::Kind::Close);
      }
      core.deferred_eof = core.deferred_close = false;
    }
  }

  pump_requests(core);
  pump_writes(s, core);

  // Window change and EOF once the queued writes (and requests) are out; close.
  std::optional<std::pair<uint32_t, uint32_t>> resize;
  bool eof_now = false, close_now = false, ended = false;
  {
    std::lock_guard l(core.m);
    bool drained = core.writes.empty() && core.requests.empty();
    if (drained && core.pending_resize && !core.remote_closed) {
      resize = core.pending_resize;
      core.pending_resize.reset();
    }
    eof_now = core.eof_requested && !core.eof_sent && drained;
    // A close does not wait for requests a server may never answer (nor for the data behind them).
    close_now = core.close_requested && (drained || core.ended || core.abandoned || !core.requests.empty());
    ended = core.ended;
  }
  if (resize && ssh_channel_is_open(core.ch)) {
    ssh_channel_change_pty_size(core.ch, static_cast<int>(resize->first), static_cast<int>(resize->second));
  }
  if (eof_now && !core.remote_closed) {
    ssh_channel_send_eof(core.ch);
    core.eof_sent = true;
  }
  if (close_now || core.remote_closed || ended) {
    // A remote close has queued its Close message; the stream ends after it.
    core.end(close_now || ended ? "channel closed" : "channel closed by the server");
    ssh_remove_channel_callbacks(core.ch, &core.cb);
    if (ssh_channel_is_open(core.ch)) ssh_channel_close(core.ch);
    ssh_channel_free(core.ch);
    core.ch = nullptr;
    remove = true;
  }
}

// Sends the queued requests in order, one at a time (libssh keeps one request state per channel);
// each answer is collected and ignored.
void Connection::pump_requests(ChannelCore& core) {
  for (;;) {
    std::function<int(ssh_channel)> step;
    {
      std::lock_guard l(core.m);
      if (core.requests.empty() || core.remote_closed) return;
      step = core.requests.front().step;
    }
    if (!ssh_channel_is_open(core.ch)) return;
    int rc = step(core.ch);
    if (rc == SSH_AGAIN) return;  // sent; the answer has not arrived yet
    std::lock_guard l(core.m);
    if (!core.requests.empty()) core.requests.pop_front();
  }
}

// Hands queued writes to libssh while the server's window allows. libssh may run the channel
// callbacks (which take core.m) from inside ssh_channel_write, so the queue is taken out and libssh
// is called without the lock.
void Connection::pump_writes(ssh_session s, ChannelCore& core) {
  std::deque<std::string> out;
  size_t offset = 0;
  {
    std::lock_guard l(core.m);
    // Data waits for the queued requests, so it reaches the shell they start and never precedes
    // its request on the wire.
    if (core.writes.empty() || !core.requests.empty()) return;
    out.swap(core.writes);
    offset = core.write_offset;
    core.write_offset = 0;
    core.stats.max_pending_write = std::max(core.stats.max_pending_write, core.pending_write);
  }
  size_t written = 0;
  bool write_failed = false;
  uint32_t window = ssh_channel_is_open(core.ch) ? ssh_channel_window_size(core.ch) : 0;
  const uint32_t window_at_start = window;
  while (!out.empty() && !core.remote_closed) {
    window = ssh_channel_is_open(core.ch) ? ssh_channel_window_size(core.ch) : 0;
    if (window == 0) break;
    auto& front = out.front();
    size_t left = front.size() - offset;
    uint32_t n = static_cast<uint32_t>(std::min<size_t>({left, window, MAX_WRITE_CALL}));
    int w = ssh_channel_write(core.ch, front.data() + offset, n);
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
  if (write_failed) core.end(std::string("write failed: ") + ssh_get_error(s));
  std::lock_guard l(core.m);
  auto& st = core.stats;
  st.bytes_sent += written;
  if (st.bytes_sent == written) st.initial_remote_window = window_at_start;  // the first write
  st.max_remote_window = std::max(st.max_remote_window, window_at_start);
  st.min_remote_window = std::min(st.min_remote_window, window_at_start);
  if (written > 0 && core.window_stalled) {
    // The window re-opened: time from this pass's wake-up (the adjust's arrival) to the write.
    uint64_t us = micros_since(pass_woke_);
    st.reopen_count++;
    st.reopen_to_send_us_total += us;
    st.reopen_to_send_us_max = std::max(st.reopen_to_send_us_max, us);
    core.window_stalled = false;
  }
  if (!out.empty() && window == 0 && !core.window_stalled && !core.remote_closed) {
    st.window_stalls++;
    core.window_stalled = true;
  }
  core.pending_write -= std::min(core.pending_write, written);
  if (!core.ended && !out.empty()) {
    // What is left goes back in front of anything queued meanwhile.
    for (auto& w : core.writes) out.push_back(std::move(w));
    core.writes.swap(out);
    core.write_offset = offset;
  }
}

}  // namespace tarnvale::platform::sshconn

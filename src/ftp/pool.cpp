/*
 * Lends out idle FTP connections and counts those on loan, with one mutex guarding the list, the
 * count and the state of the background opening. A loan takes the newest idle connection and
 * raises the count, and it ends with either checkin or discard_checked_out. Waiters share one
 * condition variable and look at the state again after each wake or poll. A background opening
 * goes through begin_opening, set_opening_stream and end_opening in that order, while drain_all
 * closes the pool to further openings and interrupts one under way.
 */
#include "ftp/pool.hpp"

#include <algorithm>

namespace tarnvale::ftp {

std::optional<PooledFtpStream> FtpTransferPool::take_idle() {
  std::lock_guard l(mutex_);
  if (idle_.empty()) return std::nullopt;
  PooledFtpStream s = std::move(idle_.back());
  idle_.pop_back();
  ++checked_out_;
  return s;
}

void FtpTransferPool::register_checked_out() {
  std::lock_guard l(mutex_);
  ++checked_out_;
}

void FtpTransferPool::checkin(PooledFtpStream s) {
  {
    std::lock_guard l(mutex_);
    // drain_all may have cleared the count while this connection was out; without the test the
    // unsigned count would wrap around.
    if (checked_out_ > 0) --checked_out_;
    if (idle_.size() < MAX_IDLE) {
      idle_.push_back(std::move(s));
      cv_.notify_one();
      return;
    }
    cv_.notify_all();
  }
  // Over the cap: a polite QUIT outside the lock, its reply ignored.
  if (s.stream) (void)s.stream->quit();
}

void FtpTransferPool::discard_checked_out() {
  std::lock_guard l(mutex_);
  const std::size_t before = checked_out_;
  if (checked_out_ > 0) --checked_out_;
  if (before > 1 || !idle_.empty()) {
    cv_.notify_one();
  } else {
    cv_.notify_all();
  }
}

std::vector<PooledFtpStream> FtpTransferPool::drain_all() {
  std::lock_guard l(mutex_);
  closed_ = true;
  // Interrupting under the lock keeps the pointer valid, since the opener needs the same lock to
  // clear it through set_opening_stream before it gives the stream away.
  if (opening_stream_) opening_stream_->interrupt();
  checked_out_ = 0;
  std::vector<PooledFtpStream> out = std::move(idle_);
  idle_.clear();
  cv_.notify_all();
  return out;
}

bool FtpTransferPool::begin_opening() {
  std::lock_guard l(mutex_);
  if (closed_ || opening_) return false;
  opening_ = true;
  return true;
}

void FtpTransferPool::set_opening_stream(FtpClientStream* stream) {
  std::lock_guard l(mutex_);
  opening_stream_ = stream;
  if (stream && closed_) stream->interrupt();
}

std::optional<PooledFtpStream> FtpTransferPool::end_opening(std::optional<PooledFtpStream> s) {
  std::lock_guard l(mutex_);
  opening_ = false;
  opening_stream_ = nullptr;
  // Waiters cannot look at the state until the lock is released, so they already see the
  // connection added below. It was never on loan, so the count stays as it is.
  cv_.notify_all();
  if (!s) return std::nullopt;
  if (closed_ || idle_.size() >= MAX_IDLE) return s;
  idle_.push_back(std::move(*s));
  return std::nullopt;
}

bool FtpTransferPool::opening() const {
  std::lock_guard l(mutex_);
  return opening_;
}

std::optional<PooledFtpStream> FtpTransferPool::take_idle_or_opening(const std::function<bool()>& cancelled,
                                                                    std::chrono::milliseconds poll) {
  std::unique_lock l(mutex_);
  bool claimed = false;
  auto give_up = [&]() -> std::optional<PooledFtpStream> {
    // Clears the claim only if this call made it, so that another caller's claim survives.
    if (claimed) opening_claimed_ = false;
    return std::nullopt;
  };
  for (;;) {
    // Idle connections are checked before the opening state, so one that became idle just as its
    // opening ended is still taken.
    if (!idle_.empty()) {
      if (claimed) opening_claimed_ = false;
      PooledFtpStream s = std::move(idle_.back());
      idle_.pop_back();
      ++checked_out_;
      return s;
    }
    if (!opening_ || closed_) return give_up();
    if (!claimed) {
      if (opening_claimed_) return std::nullopt;  // another taker waits for it
      opening_claimed_ = claimed = true;
    }
    if (cancelled && cancelled()) return give_up();
    cv_.wait_for(l, poll);
  }
}

std::optional<PooledFtpStream> FtpTransferPool::wait_for_checked_in_stream(std::chrono::milliseconds timeout,
                                                                           const std::function<bool()>& cancelled,
                                                                           std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock l(mutex_);
  for (;;) {
    if (cancelled && cancelled()) return std::nullopt;
    if (!idle_.empty()) {
      PooledFtpStream s = std::move(idle_.back());
      idle_.pop_back();
      ++checked_out_;
      return s;
    }
    if (checked_out_ == 0) return std::nullopt;  // nothing out that could come back
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    // Sleeps for the shorter of the two: with 350 ms left and a poll of 200 ms, it waits up to 200
    // ms and then up to 150 ms.
    cv_.wait_for(l, std::min<std::chrono::steady_clock::duration>(deadline - now, poll));
  }
}

std::size_t FtpTransferPool::idle_count() const {
  std::lock_guard l(mutex_);
  return idle_.size();
}

std::size_t FtpTransferPool::checked_out() const {
  std::lock_guard l(mutex_);
  return checked_out_;
}

}  // namespace tarnvale::ftp

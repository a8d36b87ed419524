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
  checked_out_ = 0;
  std::vector<PooledFtpStream> out = std::move(idle_);
  idle_.clear();
  cv_.notify_all();
  return out;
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

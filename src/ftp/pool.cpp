#include "ftp/pool.hpp"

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
  PooledFtpStream dropped;
  {
    std::lock_guard l(mutex_);
    if (checked_out_ > 0) --checked_out_;
    if (idle_.size() < MAX_IDLE) {
      idle_.push_back(std::move(s));
      return;
    }
    dropped = std::move(s);
  }
  // Closed outside the lock.
}

void FtpTransferPool::discard_checked_out() {
  std::lock_guard l(mutex_);
  if (checked_out_ > 0) --checked_out_;
}

std::vector<PooledFtpStream> FtpTransferPool::drain_all() {
  std::lock_guard l(mutex_);
  std::vector<PooledFtpStream> out = std::move(idle_);
  idle_.clear();
  return out;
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

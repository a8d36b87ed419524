#pragma once
// Bounded multi-producer multi-consumer channel with deadline waits.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace tarnvale::platform::runtime {

template <class T>
class BoundedChannel {
 public:
  explicit BoundedChannel(std::size_t capacity) : capacity_(capacity ? capacity : 1) {}

  // Blocks while full. False when the channel is closed.
  bool send(T v) {
    std::unique_lock l(m_);
    not_full_.wait(l, [&] { return closed_ || q_.size() < capacity_; });
    if (closed_) return false;
    q_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }

  enum class TrySend { Sent, Full, Closed };
  TrySend try_send(T v) {
    std::lock_guard l(m_);
    if (closed_) return TrySend::Closed;
    if (q_.size() >= capacity_) return TrySend::Full;
    q_.push_back(std::move(v));
    not_empty_.notify_one();
    return TrySend::Sent;
  }

  // Blocks until an item arrives; nothing once closed and drained.
  std::optional<T> recv() {
    std::unique_lock l(m_);
    not_empty_.wait(l, [&] { return closed_ || !q_.empty(); });
    return pop_locked();
  }

  // Waits until the deadline; nothing on time-out or when closed and drained.
  std::optional<T> recv_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock l(m_);
    not_empty_.wait_until(l, deadline, [&] { return closed_ || !q_.empty(); });
    return pop_locked();
  }

  std::optional<T> try_recv() {
    std::lock_guard l(m_);
    return pop_locked();
  }

  void close() {
    std::lock_guard l(m_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool closed() const {
    std::lock_guard l(m_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard l(m_);
    return q_.size();
  }

 private:
  std::optional<T> pop_locked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    not_full_.notify_one();
    return v;
  }

  mutable std::mutex m_;
  std::condition_variable not_empty_, not_full_;
  std::deque<T> q_;
  std::size_t capacity_;
  bool closed_ = false;
};

}  // namespace tarnvale::platform::runtime

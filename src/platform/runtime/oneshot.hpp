/*
 * Hands one value, or a failure text, from a sending end to a receiving end through a state both
 * hold by shared_ptr. Whichever of send, fail and the sender's destructor takes the mutex first
 * sets done and wakes the waiters; a later send or fail returns false. wait_until and ready only
 * look at done, while get blocks without a limit and moves the value out, so it is to be called
 * once.
 */
#pragma once
// One-shot: a single value (or failure text) handed from one thread to another, with deadline waits.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/result.hpp"

namespace tarnvale::platform::runtime {

namespace detail {
template <class T>
struct OneShotState {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  // Set only by the sender's destructor, and only when done was still false; this is how get tells
  // a dropped sender from a value.
  bool sender_gone = false;
  // There is no optional<void>, so a void T stores a bool that only marks success.
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::optional<std::string> error;
};
}  // namespace detail

enum class WaitStatus { Ready, TimedOut };

template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&&) noexcept = default;
  ~OneShotSender() {
    // A moved-from sender holds no state; without this check its destructor would dereference
    // null.
    if (!s_) return;
    std::lock_guard l(s_->m);
    if (!s_->done) {
      s_->done = true;
      s_->sender_gone = true;
      s_->cv.notify_all();
    }
  }
  template <class... V>
  bool send(V&&... v) {
    std::lock_guard l(s_->m);
    if (s_->done) return false;
    if constexpr (std::is_void_v<T>) {
      s_->value.emplace(true);
    } else {
      s_->value.emplace(std::forward<V>(v)...);
    }
    s_->done = true;
    s_->cv.notify_all();
    return true;
  }
  bool fail(std::string text) {
    std::lock_guard l(s_->m);
    if (s_->done) return false;
    s_->error = std::move(text);
    s_->done = true;
    s_->cv.notify_all();
    return true;
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
class OneShot {
 public:
  explicit OneShot(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}

  // Waits until the value arrives or the deadline passes.
  WaitStatus wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock l(s_->m);
    return s_->cv.wait_until(l, deadline, [&] { return s_->done; }) ? WaitStatus::Ready : WaitStatus::TimedOut;
  }
  WaitStatus wait_for(std::chrono::steady_clock::duration d) { return wait_until(std::chrono::steady_clock::now() + d); }

  bool ready() {
    std::lock_guard l(s_->m);
    return s_->done;
  }

  // Blocks for the value. A sender dropped without sending gives the error "channel closed".
  Result<T> get() {
    std::unique_lock l(s_->m);
    s_->cv.wait(l, [&] { return s_->done; });
    // The error and the dropped sender are checked first, because value is empty in both cases.
    if (s_->error) return make_error(*s_->error);
    if (s_->sender_gone) return make_error("channel closed");
    if constexpr (std::is_void_v<T>) {
      return Result<void>{};
    } else {
      return Result<T>(std::move(*s_->value));
    }
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShot<T>> make_oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShot<T>(s)};
}

}  // namespace tarnvale::platform::runtime

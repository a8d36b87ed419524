#pragma once
// Elastic task pool: a task never waits for a free thread (the pool grows when every thread is
// busy) and idle threads leave after a while. Handlers are ordinary blocking code.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "base/result.hpp"
#include "platform/runtime/oneshot.hpp"

namespace tarnvale::platform::runtime {

class TaskPool {
 public:
  static constexpr std::chrono::seconds DEFAULT_IDLE_TIMEOUT{30};

  explicit TaskPool(std::chrono::milliseconds idle_timeout = DEFAULT_IDLE_TIMEOUT);
  ~TaskPool();  // waits for running tasks
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void spawn(std::function<void()> task);

  std::size_t thread_count() const;
  std::size_t idle_count() const;

 private:
  void worker();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::chrono::milliseconds idle_timeout_;
};

// The process-wide pool that runs command tasks and blocking work.
TaskPool& global_pool();

// Runs f on the pool and returns a one-shot that receives its value; an exception thrown by f
// becomes the one-shot's error with the exception's text.
template <class F>
auto spawn_with_result(TaskPool& pool, F f) -> OneShot<std::invoke_result_t<F>> {
  using T = std::invoke_result_t<F>;
  auto [sender, rx] = make_oneshot<T>();
  // std::function needs a copyable target: the move-only sender travels behind a shared pointer.
  auto tx = std::make_shared<OneShotSender<T>>(std::move(sender));
  pool.spawn([f = std::move(f), tx]() mutable {
    try {
      if constexpr (std::is_void_v<T>) {
        f();
        tx->send();
      } else {
        tx->send(f());
      }
    } catch (const std::exception& e) {
      tx->fail(e.what());
    } catch (...) {
      tx->fail("task panicked");
    }
  });
  return std::move(rx);
}

// Runs blocking work and gives its value, or the text of the failure that stopped it
// ("Worker thread error: {}" and its kin take this text).
template <class F>
auto run_blocking(F f) -> Result<std::invoke_result_t<F>> {
  using T = std::invoke_result_t<F>;
  try {
    if constexpr (std::is_void_v<T>) {
      f();
      return Result<void>{};
    } else {
      return Result<T>(f());
    }
  } catch (const std::exception& e) {
    return make_error(std::string("task failed: ") + e.what());
  } catch (...) {
    return make_error("task panicked");
  }
}

}  // namespace tarnvale::platform::runtime

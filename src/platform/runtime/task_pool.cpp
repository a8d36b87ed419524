#include "platform/runtime/task_pool.hpp"

#include <thread>

namespace tarnvale::platform::runtime {

TaskPool::TaskPool(std::chrono::milliseconds idle_timeout) : idle_timeout_(idle_timeout) {}

TaskPool::~TaskPool() {
  std::unique_lock l(mutex_);
  stopping_ = true;
  cv_.notify_all();
  done_cv_.wait(l, [&] { return threads_ == 0; });
}

void TaskPool::spawn(std::function<void()> task) {
  std::lock_guard l(mutex_);
  queue_.push_back(std::move(task));
  // Grow when no idle thread is free for this task: a long wait never starves another task.
  if (idle_ < queue_.size()) {
    ++threads_;
    std::thread([this] { worker(); }).detach();
  } else {
    cv_.notify_one();
  }
}

void TaskPool::worker() {
  std::unique_lock l(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = cv_.wait_for(l, idle_timeout_, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (!woke) break;  // idle too long: this thread leaves
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    l.unlock();
    try {
      task();
    } catch (...) {
      // A task's failure never takes the pool down; tasks report their own errors.
    }
    task = nullptr;
    l.lock();
  }
  --threads_;
  done_cv_.notify_all();
}

std::size_t TaskPool::thread_count() const {
  std::lock_guard l(mutex_);
  return threads_;
}

std::size_t TaskPool::idle_count() const {
  std::lock_guard l(mutex_);
  return idle_;
}

TaskPool& global_pool() {
  // Never destroyed: tasks may still run while the process exits.
  static TaskPool* pool = new TaskPool();
  return *pool;
}

}  // namespace tarnvale::platform::runtime

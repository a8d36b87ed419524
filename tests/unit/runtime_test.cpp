#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "platform/runtime/channel.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/task_pool.hpp"

namespace rt = tarnvale::platform::runtime;
using namespace std::chrono_literals;

TEST(TaskPool, GrowsSoBlockedTasksStarveNobodyAndShrinksWhenIdle) {
  rt::TaskPool pool(std::chrono::milliseconds(100));
  constexpr int N = 20;
  std::latch all_running(N);
  std::atomic<bool> release{false};
  for (int i = 0; i < N; ++i) {
    pool.spawn([&] {
      all_running.count_down();
      while (!release.load()) std::this_thread::sleep_for(1ms);
    });
  }
  // Every task runs at once although each blocks.
  EXPECT_TRUE([&] {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!all_running.try_wait()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }());
  EXPECT_GE(pool.thread_count(), static_cast<std::size_t>(N));
  release = true;
  for (int i = 0; i < 200 && pool.thread_count() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.thread_count(), 0u);
}

TEST(TaskPool, ResultsAndFailures) {
  rt::TaskPool pool;
  auto ok = rt::spawn_with_result(pool, [] { return 42; });
  EXPECT_EQ(ok.get().value(), 42);
  auto bad = rt::spawn_with_result(pool, []() -> int { throw std::runtime_error("boom"); });
  EXPECT_EQ(bad.get().error(), "boom");
  auto blocking = rt::run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
  EXPECT_FALSE(blocking.ok());
  EXPECT_NE(blocking.error().find("disk gone"), std::string::npos);
  EXPECT_TRUE(rt::run_blocking([] {}).ok());
}

TEST(OneShot, DeadlinesAndDroppedSender) {
  auto [tx, rx] = rt::make_oneshot<int>();
  EXPECT_EQ(rx.wait_for(20ms), rt::WaitStatus::TimedOut);
  EXPECT_TRUE(tx.send(7));
  EXPECT_FALSE(tx.send(8));
  EXPECT_EQ(rx.wait_for(0ms), rt::WaitStatus::Ready);
  EXPECT_EQ(rx.get().value(), 7);
  std::optional<rt::OneShot<int>> rx2;
  {
    auto [tx2, r2] = rt::make_oneshot<int>();
    rx2.emplace(std::move(r2));
  }
  EXPECT_EQ(rx2->get().error(), "channel closed");
}

TEST(BoundedChannel, CapacityTimeoutsAndClose) {
  rt::BoundedChannel<int> ch(2);
  EXPECT_EQ(ch.try_send(1), rt::BoundedChannel<int>::TrySend::Sent);
  EXPECT_EQ(ch.try_send(2), rt::BoundedChannel<int>::TrySend::Sent);
  EXPECT_EQ(ch.try_send(3), rt::BoundedChannel<int>::TrySend::Full);
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.recv_until(std::chrono::steady_clock::now() + 10ms), 2);
  EXPECT_EQ(ch.recv_until(std::chrono::steady_clock::now() + 10ms), std::nullopt);
  std::thread sender([&] { ch.send(4); });
  sender.join();
  ch.close();
  EXPECT_EQ(ch.recv(), 4);  // drained after close
  EXPECT_EQ(ch.recv(), std::nullopt);
  EXPECT_FALSE(ch.send(5));
}

// The FTP transfer pool's book-keeping and wake-ups, without a network: connections here carry no
// socket (the QUIT of an over-cap checkin is checked against a real server in the integration test).
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "ftp/pool.hpp"

using namespace std::chrono_literals;
using tarnvale::ftp::FtpTransferPool;
using tarnvale::ftp::FtpFileType;
using tarnvale::ftp::FtpKnownType;
using tarnvale::ftp::PooledFtpStream;
using Clock = std::chrono::steady_clock;

namespace {

PooledFtpStream conn(bool binary = true) {
  return PooledFtpStream{nullptr, binary ? FtpKnownType(FtpFileType::Image) : FtpKnownType(FtpFileType::Ascii)};
}

long ms_since(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

const auto never = [] { return false; };

}  // namespace

TEST(FtpPool, CountsStopAtZeroAndIdleStopsAtTwelve) {
  FtpTransferPool pool;
  // Returning or dropping with nothing out leaves the count at 0.
  pool.discard_checked_out();
  EXPECT_EQ(pool.checked_out(), 0u);
  pool.checkin(conn());
  EXPECT_EQ(pool.checked_out(), 0u);
  EXPECT_EQ(pool.idle_count(), 1u);
  (void)pool.take_idle();

  for (int i = 0; i < 13; ++i) pool.register_checked_out();
  for (int i = 0; i < 12; ++i) pool.checkin(conn());
  EXPECT_EQ(pool.idle_count(), 12u);
  EXPECT_EQ(pool.checked_out(), 2u);
  pool.checkin(conn());  // the 13th is closed, not kept
  EXPECT_EQ(pool.idle_count(), 12u);
  EXPECT_EQ(pool.checked_out(), 1u);

  // Newest first, and taking counts it out again.
  pool.checkin(conn(false));  // over the cap too: dropped
  auto top = pool.take_idle();
  ASSERT_TRUE(top);
  EXPECT_EQ(top->known_type, FtpFileType::Image);
  EXPECT_EQ(pool.checked_out(), 1u);

  auto drained = pool.drain_all();
  EXPECT_EQ(drained.size(), 11u);
  EXPECT_EQ(pool.idle_count(), 0u);
  EXPECT_EQ(pool.checked_out(), 0u);
  EXPECT_FALSE(pool.take_idle());
}

TEST(FtpPool, WaitGivesNothingAtOnceWhenNoneIsOut) {
  FtpTransferPool pool;
  const auto t = Clock::now();
  EXPECT_FALSE(pool.wait_for_checked_in_stream(20s, never));
  EXPECT_LT(ms_since(t), 1000);

  pool.checkin(conn(false));  // an idle one is taken at once with its own flag
  auto got = pool.wait_for_checked_in_stream(20s, never);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->known_type, FtpFileType::Ascii);
  EXPECT_EQ(pool.checked_out(), 1u);
}

TEST(FtpPool, WaiterReceivesTheConnectionCheckedInLater) {
  FtpTransferPool pool;
  pool.register_checked_out();
  std::thread other([&] {
    std::this_thread::sleep_for(300ms);
    pool.checkin(conn(false));
  });
  const auto t = Clock::now();
  // A long poll: only the checkin's wake-up can end the wait early.
  auto got = pool.wait_for_checked_in_stream(20s, never, 10s);
  other.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->known_type, FtpFileType::Ascii);
  EXPECT_LT(ms_since(t), 5000);
  EXPECT_EQ(pool.checked_out(), 1u);
  EXPECT_EQ(pool.idle_count(), 0u);
}

TEST(FtpPool, WaitersGiveUpOnCancelTimeOutAndLastDiscard) {
  struct Case {
    const char* what;
    std::chrono::milliseconds timeout, poll;
    int action;  // 0 cancel, 1 nothing (time-out), 2 discard the only connection out, 3 drain
    long max_ms;
  };
  const Case cases[] = {
      {"cancelled waiter looks again within the poll", 20s, 200ms, 0, 100 + 200 + 800},
      {"time-out", 300ms, 200ms, 1, 300 + 800},
      {"last connection dropped wakes every waiter", 20s, 10s, 2, 100 + 800},
      {"drain wakes every waiter", 20s, 10s, 3, 100 + 800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FtpTransferPool pool;
    pool.register_checked_out();
    std::atomic<bool> cancel{false};
    std::thread other([&] {
      std::this_thread::sleep_for(100ms);
      if (c.action == 0) cancel = true;
      if (c.action == 2) pool.discard_checked_out();
      if (c.action == 3) (void)pool.drain_all();
    });
    const auto t = Clock::now();
    auto got = pool.wait_for_checked_in_stream(c.timeout, [&] { return cancel.load(); }, c.poll);
    const long took = ms_since(t);
    other.join();
    EXPECT_FALSE(got);
    EXPECT_LT(took, c.max_ms);
    if (c.action == 1) EXPECT_GE(took, 290);
  }
}

TEST(FtpPool, OneCheckinServesOneOfTwoWaiters) {
  FtpTransferPool pool;
  pool.register_checked_out();
  pool.register_checked_out();
  std::atomic<int> served{0}, empty{0};
  auto wait = [&] {
    if (pool.wait_for_checked_in_stream(1500ms, never)) {
      ++served;
    } else {
      ++empty;
    }
  };
  std::thread a(wait), b(wait);
  std::this_thread::sleep_for(100ms);
  pool.checkin(conn());
  a.join();
  b.join();
  EXPECT_EQ(served.load(), 1);
  EXPECT_EQ(empty.load(), 1);
}

// The connection opened ahead: one taker waits for it (asked for its cancel test only once it
// waits), another taker does not wait, and the opening's end decides what the waiter gets.
TEST(FtpPool, OneTakerWaitsForTheConnectionBeingOpened) {
  struct Case {
    const char* what;
    bool opened;  // the opening logs in, else it fails
    bool cancel;  // the waiter is cancelled while it waits
  };
  const Case cases[] = {{"logged in", true, false}, {"failed", false, false}, {"cancelled", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FtpTransferPool pool;
    EXPECT_FALSE(pool.take_idle_or_opening(never));  // nothing idle, nothing being opened
    ASSERT_TRUE(pool.begin_opening());
    EXPECT_FALSE(pool.begin_opening());  // one at a time
    std::atomic<bool> waiting{false}, cancel{false};
    std::optional<PooledFtpStream> got;
    std::thread taker([&] {
      got = pool.take_idle_or_opening(
          [&] {
            waiting = true;
            return cancel.load();
          },
          10ms);
    });
    while (!waiting) std::this_thread::yield();
    // A second taker does not wait for the same connection: it never gets to its cancel test.
    bool second_asked = false;
    EXPECT_FALSE(pool.take_idle_or_opening([&] { return second_asked = true; }));
    EXPECT_FALSE(second_asked);
    if (c.cancel) {
      cancel = true;
      taker.join();
      EXPECT_FALSE(got);
      // The claim went with the cancelled taker: the next one waits in its place.
      std::atomic<bool> next_asked{false};
      std::thread next([&] { (void)pool.take_idle_or_opening([&] { return next_asked = true; }, 10ms); });
      next.join();
      EXPECT_TRUE(next_asked);
    }
    EXPECT_FALSE(pool.end_opening(c.opened ? std::optional(conn(false)) : std::nullopt));
    if (!c.cancel) {
      taker.join();
      ASSERT_EQ(got.has_value(), c.opened);
      if (c.opened) {
        EXPECT_EQ(got->known_type, FtpFileType::Ascii);
        EXPECT_EQ(pool.checked_out(), 1u);
      }
    }
    EXPECT_EQ(pool.idle_count(), c.opened && c.cancel ? 1u : 0u);
    EXPECT_FALSE(pool.opening());
    EXPECT_TRUE(pool.begin_opening());  // another may be opened later
  }
}

// After drain_all nothing is opened or kept: a connection that logs in late comes back to be closed.
TEST(FtpPool, ADrainedPoolKeepsNoConnectionOpenedLate) {
  FtpTransferPool pool;
  ASSERT_TRUE(pool.begin_opening());
  (void)pool.drain_all();
  EXPECT_FALSE(pool.take_idle_or_opening([] { return false; }));
  auto back = pool.end_opening(conn(false));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->known_type, FtpFileType::Ascii);
  EXPECT_EQ(pool.idle_count(), 0u);
  EXPECT_FALSE(pool.begin_opening());
}

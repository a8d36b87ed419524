/*
 * Pins the arithmetic of file transfers and the moments at which progress reaches the UI. The rule
 * tests call pure functions with boundary values. The reporter test drives start, chunk_written
 * and finish in that order against a recording app, and a hand-moved clock replaces sleeping, so
 * the 100 ms limit is tested exactly.
 */
#include <gtest/gtest.h>

#include "transfer/progress.hpp"
#include "support/recording_app.hpp"

using namespace tarnvale;
using namespace std::chrono_literals;

namespace {

// The buffer is the total clamped between 4,096 and the engine's chunk size: 100 gives 4,096 and 1
// TiB gives 262,144. A total of 0 gets the full chunk instead of the minimum.
TEST(TransferRules, ChunkBufferBoundaries) {
  struct Case {
    uint64_t total, engine, expected;
  };
  const std::vector<Case> cases = {
      {0, tarnvale::transfer::DOWNLOAD_CHUNK, 262'144},       {1, tarnvale::transfer::DOWNLOAD_CHUNK, 4'096},
      {4'096, tarnvale::transfer::DOWNLOAD_CHUNK, 4'096},     {4'097, tarnvale::transfer::DOWNLOAD_CHUNK, 4'097},
      {262'143, tarnvale::transfer::DOWNLOAD_CHUNK, 262'143}, {262'144, tarnvale::transfer::DOWNLOAD_CHUNK, 262'144},
      {1ull << 40, tarnvale::transfer::DOWNLOAD_CHUNK, 262'144}, {65'535, tarnvale::transfer::UPLOAD_CHUNK, 65'535},
      {65'536, tarnvale::transfer::UPLOAD_CHUNK, 65'536},     {0, tarnvale::transfer::UPLOAD_CHUNK, 65'536},
      {100, tarnvale::transfer::UPLOAD_CHUNK, 4'096},
  };
  for (const auto& c : cases) EXPECT_EQ(tarnvale::transfer::chunk_buffer_size(c.total, c.engine), c.expected) << c.total;
}

TEST(TransferRules, ConflictActionsAreExact) {
  using tarnvale::transfer::ConflictAction;
  EXPECT_EQ(tarnvale::transfer::parse_conflict_action(std::nullopt), ConflictAction::Overwrite);
  EXPECT_EQ(tarnvale::transfer::parse_conflict_action("skip"), ConflictAction::Skip);
  EXPECT_EQ(tarnvale::transfer::parse_conflict_action("resume"), ConflictAction::Resume);
  // Matching is exact in case and spacing, and whatever is not recognised falls back to Overwrite.
  for (const char* other : {"Skip", " skip", "skip ", "RESUME", "overwrite", ""}) {
    EXPECT_EQ(tarnvale::transfer::parse_conflict_action(std::string(other)), ConflictAction::Overwrite) << other;
  }
}

TEST(TransferRules, SpeedCountsOnlyThisRun) {
  EXPECT_EQ(tarnvale::transfer::transfer_speed(2'000, 1'000, 1s), 1'000u);
  EXPECT_EQ(tarnvale::transfer::transfer_speed(1'500, 1'000, 500ms), 1'000u);
  // Fewer bytes than the starting offset must give 0, not an unsigned wrap-around; zero elapsed
  // time also gives 0.
  EXPECT_EQ(tarnvale::transfer::transfer_speed(500, 1'000, 1s), 0u);
  EXPECT_EQ(tarnvale::transfer::transfer_speed(1'000, 0, 0s), 0u);
}

// The returned function captures this, so the clock must outlive the reporter and stay in place.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  tarnvale::transfer::TransferClock fn() {
    return [this] { return now; };
  }
};

TEST(ProgressReporter, FirstPeriodicAndFinalEvents) {
  support::RecordingApp app;
  FakeClock clock;
  {
    tarnvale::transfer::ProgressReporter r(app, "dl-1", "a.bin", "download", clock.fn());
    r.start(0, 131'072);
    EXPECT_TRUE(app.events().empty()) << "exactly 128 KiB sends no first event";
  }
  tarnvale::transfer::ProgressReporter r(app, "dl-2", "a.bin", "download", clock.fn());
  r.start(10, 131'073);
  auto ev = app.events_named("sftp:progress:dl-2");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].dump(),
            R"({"transfer_id":"dl-2","file_name":"a.bin","direction":"download","bytes_transferred":10,)"
            R"("total_bytes":131073,"speed_bytes_per_sec":0,"is_complete":false,"error":null})");
  clock.now += 99ms;
  r.chunk_written(50'000);
  EXPECT_EQ(app.events_named("sftp:progress:dl-2").size(), 1u) << "no periodic event before 100 ms";
  clock.now += 1ms;
  r.chunk_written(100'010);
  ev = app.events_named("sftp:progress:dl-2");
  ASSERT_EQ(ev.size(), 2u);
  // The average runs from start, not from the last chunk: (100,010 - 10) bytes in 0.1 s is
  // 1,000,000 per second.
  EXPECT_EQ(ev[1]["speed_bytes_per_sec"], 1'000'000u);
  r.finish(100'010, 131'073, 0, std::string(tarnvale::transfer::TRANSFER_CANCELLED));
  ev = app.events_named("sftp:progress:dl-2");
  // Cancelling also ends the transfer, so is_complete is true and the error field tells it from
  // success.
  EXPECT_EQ(ev.back()["is_complete"], true);
  EXPECT_EQ(ev.back()["error"], "Transfer cancelled by user");
}

}  // namespace

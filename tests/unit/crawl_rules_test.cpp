/*
 * Pins down when a running crawl reports: record batches through maybe_emit_local_crawl_batch and
 * its remote twin, and counts through CrawlProgress. Each test moves a hand-driven clock and reads
 * back the events collected by a recording app. The caller keeps one growing list and one batch
 * state across calls, and that state decides which records are still unsent. The order of calls
 * inside a test therefore matters, since every step builds on what the previous one sent.
 */
#include <gtest/gtest.h>

#include "transfer/crawl_types.hpp"
#include "support/recording_app.hpp"

using namespace tarnvale;
using namespace std::chrono_literals;

namespace {

struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  // The callable reads this object through its pointer, so moving now later changes what the crawl
  // code sees. The FakeClock must outlive every callable taken from it.
  tarnvale::transfer::CrawlClock fn() {
    return [this] { return now; };
  }
};

tarnvale::transfer::LocalCrawlTask task(int i) { return {"/l/" + std::to_string(i), "/r/" + std::to_string(i), "f", 1}; }

TEST(CrawlBatches, ThirtyRecordsOrFortyMilliseconds) {
  support::RecordingApp app;
  FakeClock clock;
  auto c = clock.fn();
  tarnvale::transfer::CrawlBatchState state{0, clock.now};
  std::vector<tarnvale::transfer::LocalCrawlTask> files;
  const std::optional<std::string> id = "crawl-1";
  for (int i = 0; i < 29; ++i) {
    files.push_back(task(i));
    tarnvale::transfer::maybe_emit_local_crawl_batch(app, id, files, 0, state, false, c);
  }
  EXPECT_TRUE(app.events_named(tarnvale::transfer::LOCAL_BATCH_EVENT).empty()) << "29 records within 40 ms wait";
  files.push_back(task(29));
  tarnvale::transfer::maybe_emit_local_crawl_batch(app, id, files, 3, state, false, c);
  auto batches = app.events_named(tarnvale::transfer::LOCAL_BATCH_EVENT);
  ASSERT_EQ(batches.size(), 1u) << "the 30th record sends at once";
  EXPECT_EQ(batches[0]["files"].size(), 30u);
  EXPECT_EQ(batches[0]["total_files"], 30);
  EXPECT_EQ(batches[0]["total_directories"], 3);
  // The 22 characters end just after the comma behind the id, so this checks that crawl_id is
  // serialised first.
  EXPECT_EQ(batches[0].dump().substr(0, 22), R"({"crawl_id":"crawl-1",)");

  // One record: 39.999999 ms is not enough, 40 ms is.
  files.push_back(task(30));
  // The clock stood still until now, so the wait counts from the batch just sent: 39,999,999 ns is
  // one short of 40 ms.
  clock.now += 39'999'999ns;
  tarnvale::transfer::maybe_emit_local_crawl_batch(app, id, files, 3, state, false, c);
  EXPECT_EQ(app.events_named(tarnvale::transfer::LOCAL_BATCH_EVENT).size(), 1u);
  clock.now += 1ns;
  tarnvale::transfer::maybe_emit_local_crawl_batch(app, id, files, 3, state, false, c);
  batches = app.events_named(tarnvale::transfer::LOCAL_BATCH_EVENT);
  ASSERT_EQ(batches.size(), 2u);
  // The list still holds all 31 records, but the batch carries just the one added since the last
  // send, while total_files counts the whole list.
  EXPECT_EQ(batches[1]["files"].size(), 1u);
  EXPECT_EQ(batches[1]["total_files"], 31);

  // A forced call with nothing new sends nothing; with one new record it sends it.
  tarnvale::transfer::maybe_emit_local_crawl_batch(app, id, files, 3, state, true, c);
  EXPECT_EQ(app.events_named(tarnvale::transfer::LOCAL_BATCH_EVENT).size(), 2u);
  files.push_back(task(31));
  tarnvale::transfer::maybe_emit_local_crawl_batch(app, id, files, 3, state, true, c);
  EXPECT_EQ(app.events_named(tarnvale::transfer::LOCAL_BATCH_EVENT).size(), 3u);
}

TEST(CrawlBatches, NoCrawlIdNoBatch) {
  support::RecordingApp app;
  FakeClock clock;
  tarnvale::transfer::CrawlBatchState state{0, clock.now};
  // Fifty records and a forced call meet both other conditions, so the absent id alone holds the
  // batch back. The second call then sends with the same state, which shows that the first did not
  // mark the records as sent.
  std::vector<tarnvale::transfer::RemoteCrawlTask> files(50, tarnvale::transfer::RemoteCrawlTask{"/r", "/l", "f", 0});
  tarnvale::transfer::maybe_emit_remote_crawl_batch(app, std::nullopt, files, 0, state, true, clock.fn());
  EXPECT_TRUE(app.events().empty());
  tarnvale::transfer::maybe_emit_remote_crawl_batch(app, std::string(), files, 0, state, true, clock.fn());
  EXPECT_EQ(app.events_named(tarnvale::transfer::REMOTE_BATCH_EVENT).size(), 1u) << "an empty crawl id is still an id";
}

TEST(CrawlProgress, TwentyRecordsOrThirtyFiveMilliseconds) {
  support::RecordingApp app;
  FakeClock clock;
  tarnvale::transfer::CrawlProgress progress(app, "upload", clock.fn());
  for (uint64_t n = 1; n <= 19; ++n) progress.maybe_send(n, 0);
  EXPECT_TRUE(app.events().empty());
  // Files and directories count together: 15 + 5 makes the 20 records that trigger a send while
  // the clock stands still.
  progress.maybe_send(15, 5);
  auto ev = app.events_named(tarnvale::transfer::CRAWL_PROGRESS_EVENT);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].dump(), R"({"scan_type":"upload","files":15,"directories":5})");
  clock.now += 34'999'999ns;
  // The sum is now 26, six above the last report, so only the elapsed time can trigger the next
  // one.
  progress.maybe_send(21, 5);
  EXPECT_EQ(app.events_named(tarnvale::transfer::CRAWL_PROGRESS_EVENT).size(), 1u);
  clock.now += 1ns;
  progress.maybe_send(21, 5);
  EXPECT_EQ(app.events_named(tarnvale::transfer::CRAWL_PROGRESS_EVENT).size(), 2u);
}

}  // namespace

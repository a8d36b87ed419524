// The watcher engine in process against a real sshd, with short intervals: a burst larger than the
// path queue is mirrored completely, and a stopped watcher's task ends and closes its watch.
#include <gtest/gtest.h>

#include "integration/transfer_fixture.hpp"
#include "watch/dir_watcher.hpp"

using namespace transfer_test;
namespace watch = tarnvale::watch;

namespace {

class DirWatcherEngine : public TransferFixture {
 protected:
  static void SetUpTestSuite() { start_sshd(); }
  static void TearDownTestSuite() { stop_sshd(); }
  void SetUp() override {
    TransferFixture::SetUp();
    saved_ = watch::dir_watcher_timings();
    auto t = saved_;
    t.pause_before_upload = 10ms;
    t.quiet = 20ms;
    t.idle_wait = 50ms;
    watch::set_dir_watcher_timings(t);
  }
  void TearDown() override {
    watch::set_dir_watcher_timings(saved_);
    TransferFixture::TearDown();
  }
  watch::DirWatcherTimings saved_;
};

TEST_F(DirWatcherEngine, ABurstBeyondTheQueueIsMirroredCompletelyAndStopEndsTheTask) {
  const std::size_t tasks_before = watch::running_dir_watcher_tasks();
  fs::create_directories(srv_.path() / "site");
  for (int d = 0; d < 7; ++d) fs::create_directories(local("b/d" + std::to_string(d)));  // no folder to expand
  chown_test_user(srv_.path() / "site");
  auto handle = watch::start_directory_watcher(app_, state_, "watch-burst001", session_->session_id, local_.path(),
                                               remote("site"), {});
  ASSERT_TRUE(handle.ok()) << handle.error();
  EXPECT_EQ(watch::running_dir_watcher_tasks(), tasks_before + 1);

  // A first wave keeps the task uploading (10 ms a file); meanwhile a second wave of three times
  // the queue's capacity in paths arrives, more than the queue takes.
  const std::size_t first_wave = 100, files = first_wave + 3 * watch::DIR_WATCHER_CHANNEL_CAPACITY;
  auto write_nth = [&](std::size_t i) {
    write_file(local("b/d" + std::to_string(i % 7) + "/f" + std::to_string(i)), "content " + std::to_string(i));
  };
  for (std::size_t i = 0; i < first_wave; ++i) write_nth(i);
  ASSERT_TRUE(tarnvale::support::wait_for([&] { return !app_.events_named(watch::DIR_WATCHER_EVENT).empty(); }, 20s));
  for (std::size_t i = first_wave; i < files; ++i) write_nth(i);
  auto all_there = [&] {
    for (std::size_t i = 0; i < files; ++i) {
      fs::path p = srv_.path() / "site" / "b" / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i));
      std::error_code ec;
      if (!fs::is_regular_file(p, ec) || read_file(p) != "content " + std::to_string(i)) return false;
    }
    return true;
  };
  EXPECT_TRUE(tarnvale::support::wait_for(all_there, 120s));

  handle.value()->active->store(false);
  EXPECT_TRUE(tarnvale::support::wait_for([&] { return watch::running_dir_watcher_tasks() == tasks_before; }, 10s));
  // No inotify descriptor of the watcher is left open.
  std::size_t inotify_fds = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string() == "anon_inode:inotify") ++inotify_fds;
  }
  EXPECT_EQ(inotify_fds, 0u);
}

}  // namespace

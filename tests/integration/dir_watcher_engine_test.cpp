// The watcher engine in process against a real sshd, with short intervals: a burst larger than the
// path queue is mirrored completely, and a stopped watcher's task ends and closes its watch.
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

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

Json value_of(const tarnvale::lib::Reply& r) { return r.is_error() ? Json() : Json::parse(r.json_text()); }

// The "uploaded" and "error" events per remote path; a final event for every "syncing".
struct Outcomes {
  std::map<std::string, int> uploaded, errors, syncing;
};
Outcomes outcomes(ReactingApp& app) {
  Outcomes o;
  for (const auto& e : app.events_named(watch::DIR_WATCHER_EVENT)) {
    const std::string status = e["status"], path = e["remote_path"];
    if (status == "uploaded") ++o.uploaded[path];
    if (status == "error") ++o.errors[path];
    if (status == "syncing") ++o.syncing[path];
  }
  return o;
}

// What is uploaded is the file that was checked: the descriptor opened before "syncing". Swaps
// made at "syncing" (in the emitting thread, so no timing is involved) never change what goes up.
TEST_F(DirWatcherEngine, TheFileCheckedIsTheFileUploaded) {
  fs::create_directories(srv_.path() / "site");
  chown_test_user(srv_.path() / "site");
  TempDir outside("tarnvale-watch-outside");
  write_file(outside.path() / "doc.txt", "CANARY-SECRET");
  write_file(outside.path() / "sub" / "doc.txt", "CANARY-SECRET");
  ::mkfifo((outside.path() / "pipe").c_str(), 0600);
  fs::create_directories(local("sub"));

  auto started = call("sftp_start_dir_watcher", {{"sessionId", session_->session_id},
                                                 {"localDir", local_.path().string()}, {"remoteDir", remote("site")}});
  ASSERT_FALSE(started.is_error()) << started.error_text();
  std::mutex m;
  app_.on_event = [&](std::string_view event, const Json& e) {
    if (event != watch::DIR_WATCHER_EVENT || e["status"] != "syncing") return;
    std::lock_guard l(m);
    const std::string name = e["relative_path"];
    std::error_code ec;
    if (name == "doc.txt") {
      // The file itself replaced by a link to a secret.
      fs::create_symlink(outside.path() / "doc.txt", local("doc.link"));
      fs::rename(local("doc.link"), local("doc.txt"));
    } else if (name == "sub/doc.txt") {
      // A folder above it replaced by a link to a folder outside.
      fs::rename(local("sub"), local("sub.old"));
      fs::create_directory_symlink(outside.path() / "sub", local("sub"));
    } else if (name == "gone.txt") {
      fs::remove(local("gone.txt"), ec);  // vanished after "syncing": it still ends with an outcome
    }
  };
  write_file(local("doc.txt"), "original");
  write_file(local("sub/doc.txt"), "original below");
  write_file(local("gone.txt"), "gone");
  // A named pipe and a link to one are not regular files: skipped, and nothing waits on them.
  ::mkfifo(local("fifo").c_str(), 0600);
  fs::create_symlink(local("fifo"), local("fifo-link"));
  fs::create_symlink(outside.path() / "pipe", local("pipe-link"));

  const fs::path site = srv_.path() / "site";
  auto arrived = [&](const fs::path& p, const std::string& want) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && read_file(p) == want;
  };
  EXPECT_TRUE(tarnvale::support::wait_for([&] { return arrived(site / "doc.txt", "original"); }, 30s));
  EXPECT_TRUE(tarnvale::support::wait_for([&] { return arrived(site / "sub" / "doc.txt", "original below"); }, 30s));
  // A later file still goes up: nothing blocked on the pipes.
  app_.on_event = nullptr;
  write_file(local("sentinel.txt"), "s");
  EXPECT_TRUE(tarnvale::support::wait_for([&] { return arrived(site / "sentinel.txt", "s"); }, 30s));

  EXPECT_EQ(read_file(site / "doc.txt"), "original");
  EXPECT_EQ(read_file(site / "sub" / "doc.txt"), "original below");
  EXPECT_FALSE(fs::exists(site / "fifo"));
  EXPECT_FALSE(fs::exists(site / "pipe-link"));
  EXPECT_FALSE(fs::exists(site / "fifo-link"));
  // A file is on the server before its "uploaded" is told: wait for every "syncing" to end.
  auto settled = [&] {
    auto now = outcomes(app_);
    for (const auto& [path, n] : now.syncing) {
      if (now.uploaded[path] + now.errors[path] != n) return false;
    }
    return true;
  };
  tarnvale::support::wait_for(settled, 30s);
  auto o = outcomes(app_);
  for (const auto& [path, n] : o.syncing) EXPECT_EQ(o.uploaded[path] + o.errors[path], n) << path << " left syncing";
  EXPECT_EQ(o.uploaded[remote("site") + "/gone.txt"], 1);
  EXPECT_EQ(o.syncing.count(remote("site") + "/fifo"), 0u);
  // Nothing under the paired folder holds the secret.
  for (auto it = fs::recursive_directory_iterator(site); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) EXPECT_NE(read_file(it->path()), "CANARY-SECRET") << it->path();
  }
}

// A folder moved in, four levels deep: each of its files goes up once, not once per level.
TEST_F(DirWatcherEngine, AMovedInTreeIsUploadedOncePerFile) {
  fs::create_directories(srv_.path() / "site");
  chown_test_user(srv_.path() / "site");
  TempDir outside("tarnvale-watch-outside");
  const std::vector<std::string> files = {"t/a.txt", "t/b/b.txt", "t/b/c/c.txt", "t/b/c/d/d.txt"};
  for (const auto& f : files) write_file(outside.path() / f, f);
  // Given with a trailing slash: the same folder, relative paths intact.
  auto started = call("sftp_start_dir_watcher", {{"sessionId", session_->session_id},
                                                 {"localDir", local_.path().string() + "/"}, {"remoteDir", remote("site")}});
  ASSERT_FALSE(started.is_error()) << started.error_text();
  EXPECT_EQ(value_of(started)["local_dir"], local_.path().string());
  auto again = call("sftp_start_dir_watcher", {{"sessionId", session_->session_id},
                                               {"localDir", local_.path().string()}, {"remoteDir", remote("site") + "/"}});
  EXPECT_EQ(value_of(again)["id"], value_of(started)["id"]);

  fs::rename(outside.path() / "t", local("t"));
  for (const auto& f : files) {
    EXPECT_TRUE(tarnvale::support::wait_for(
        [&] {
          std::error_code ec;
          return fs::is_regular_file(srv_.path() / "site" / f, ec) && read_file(srv_.path() / "site" / f) == f;
        },
        30s))
        << f;
  }
  write_file(local("sentinel.txt"), "s");
  EXPECT_TRUE(tarnvale::support::wait_for([&] { return fs::exists(srv_.path() / "site" / "sentinel.txt"); }, 30s));
  tarnvale::support::wait_for([&] {
    auto now = outcomes(app_);
    for (const auto& f : files) {
      if (now.uploaded[remote("site") + "/" + f] == 0) return false;
    }
    return true;
  }, 30s);
  auto o = outcomes(app_);
  for (const auto& f : files) EXPECT_EQ(o.uploaded[remote("site") + "/" + f], 1) << f;
  EXPECT_EQ(value_of(call("sftp_list_dir_watchers", {})).size(), 1u);
}

// The watched folder removed: the pairing says so and stops; Resume fails while it is gone and
// works once a folder is there again.
TEST_F(DirWatcherEngine, AGoneFolderIsAnErrorUntilResumed) {
  fs::create_directories(srv_.path() / "site");
  chown_test_user(srv_.path() / "site");
  const fs::path dir = local("w");
  fs::create_directories(dir);
  auto started = call("sftp_start_dir_watcher", {{"sessionId", session_->session_id},
                                                 {"localDir", dir.string()}, {"remoteDir", remote("site")}});
  ASSERT_FALSE(started.is_error()) << started.error_text();
  const std::string id = value_of(started)["id"];
  const std::string gone = "Local folder '" + dir.string() + "' is gone";

  fs::remove_all(dir);
  fs::create_directories(dir);  // made again at once: not the folder that was watched
  Json list;
  EXPECT_TRUE(tarnvale::support::wait_for([&] {
    list = value_of(call("sftp_list_dir_watchers", {}));
    return list.size() == 1 && list[0]["status"] == "error";
  }, 20s)) << list.dump();
  EXPECT_EQ(list[0]["error"], gone);
  EXPECT_EQ(list[0]["enabled"], false);
  bool told = false;
  for (const auto& e : app_.events_named(watch::DIR_WATCHER_EVENT)) told = told || e["error"] == gone;
  EXPECT_TRUE(told);
  write_file(dir / "unseen.txt", "u");

  fs::remove_all(dir);
  auto refused = call("sftp_toggle_dir_watcher", {{"watcherId", id}, {"enabled", true}});
  ASSERT_TRUE(refused.is_error());
  EXPECT_EQ(refused.error_text(), gone);
  fs::create_directories(dir);
  auto resumed = call("sftp_toggle_dir_watcher", {{"watcherId", id}, {"enabled", true}});
  ASSERT_FALSE(resumed.is_error()) << resumed.error_text();
  EXPECT_EQ(value_of(resumed)["status"], "watching");
  EXPECT_EQ(value_of(resumed)["error"], nullptr);
  write_file(dir / "seen.txt", "s");
  EXPECT_TRUE(tarnvale::support::wait_for([&] { return fs::exists(srv_.path() / "site" / "seen.txt"); }, 20s));
  EXPECT_FALSE(fs::exists(srv_.path() / "site" / "unseen.txt"));
}

// Out of watches: ignored folders take none, the folders left unwatched are counted in the
// pairing's error, and what is watched is still uploaded.
TEST_F(DirWatcherEngine, FoldersThatCannotBeWatchedAreNamedInThePairing) {
  auto t = watch::dir_watcher_timings();
  t.watch_limit = 3;  // the root and two folders
  watch::set_dir_watcher_timings(t);
  fs::create_directories(srv_.path() / "site");
  chown_test_user(srv_.path() / "site");
  for (int i = 0; i < 8; ++i) fs::create_directories(local("node_modules/p" + std::to_string(i)));
  fs::create_directories(local(".git/objects"));
  for (const char* d : {"a", "b", "c", "d", "e"}) fs::create_directories(local(d));
  auto started = call("sftp_start_dir_watcher", {{"sessionId", session_->session_id},
                                                 {"localDir", local_.path().string()}, {"remoteDir", remote("site")}});
  ASSERT_FALSE(started.is_error()) << started.error_text();
  EXPECT_EQ(value_of(started)["status"], "error");
  EXPECT_EQ(value_of(started)["error"], "Cannot watch 3 folders under '" + local_.path().string() +
                                          "': No space left on device");
  // A watched file still goes up, and the status keeps telling the truth after it.
  write_file(local("top.txt"), "t");
  EXPECT_TRUE(tarnvale::support::wait_for([&] { return fs::exists(srv_.path() / "site" / "top.txt"); }, 20s));
  // The file is on the server before its upload is recorded.
  Json list;
  EXPECT_TRUE(tarnvale::support::wait_for([&] {
    list = value_of(call("sftp_list_dir_watchers", {}));
    return list.size() == 1 && list[0]["files_uploaded"] == 1;
  }, 20s)) << list.dump();
  EXPECT_EQ(list[0]["status"], "error");
  EXPECT_EQ(list[0]["error"], "Cannot watch 3 folders under '" + local_.path().string() + "': No space left on device");
}

// A state torn down while its watcher uploads waits for the upload task: nothing outlives it.
TEST_F(DirWatcherEngine, TearingDownTheStateMidUploadEndsTheTaskFirst) {
  const std::size_t tasks_before = watch::running_dir_watcher_tasks();
  fs::create_directories(srv_.path() / "site");
  chown_test_user(srv_.path() / "site");
  {
    tarnvale::state::AppState state;
    state.add_session(session_);
    auto handle = watch::start_directory_watcher(app_, state, "watch-teardown", session_->session_id, local_.path(),
                                                 remote("site"), {});
    ASSERT_TRUE(handle.ok()) << handle.error();
    watch::DirWatcherPairing pairing;
    pairing.id = "watch-teardown";
    pairing.session_id = session_->session_id;
    state.add_dir_watcher(pairing, std::move(handle.value()));
    for (int i = 0; i < 200; ++i) write_file(local("f" + std::to_string(i)), random_bytes(64 * 1024, i));
    ASSERT_TRUE(tarnvale::support::wait_for([&] { return !app_.events_named(watch::DIR_WATCHER_EVENT).empty(); }, 20s));
  }
  EXPECT_EQ(watch::running_dir_watcher_tasks(), tasks_before);
}

}  // namespace

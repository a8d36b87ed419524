// Folder watcher rules without a session: ignore rules, remote targets, batching with a test clock.
#include <gtest/gtest.h>

#include "watch/dir_watcher.hpp"

namespace fs = std::filesystem;
using namespace tarnvale::watch;

TEST(DirWatcherRules, IgnoreRules) {
  struct Case {
    const char* relative;
    std::vector<std::string> user;
    bool ignored;
  };
  const std::vector<Case> cases = {
      {"src/app.js", {}, false},
      {".DS_Store", {}, true},
      {"sub/.ds_store", {}, true},
      {"THUMBS.DB", {}, true},
      {"src/build/app.js", {}, true},
      {"src/builder/app.js", {}, false},
      {"mybuild.txt", {}, false},
      {"deep/node_modules/x/y.js", {}, true},
      {"notes.swp", {}, true},
      {"a~", {}, true},
      {".#notes", {}, true},
      {"logs/app.log", {}, true},
      {".tarnvale/state.json", {}, true},
      {".goutputstream-AB12", {}, true},
      {"a\\b\\node_modules\\c.txt", {}, true},  // matched as a/b/node_modules/c.txt
      {"x/dist/y.txt", {"/dist"}, true},        // a leading slash changes nothing
      {"readme.md", {"*"}, true},
      {"readme.md", {"   "}, false},
      {"a.tmpx", {"*tmp*"}, false},  // suffix "tmp*" with a literal star
      {"secret.key", {"*.KEY"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(should_ignore_file(c.relative, c.user), c.ignored) << c.relative;
  }
  EXPECT_EQ(BUILTIN_IGNORE_PATTERNS.size(), 22u);
}

TEST(DirWatcherRules, RemoteTargetsStayInsideThePairedFolder) {
  struct Case {
    const char* remote_dir;
    fs::path relative;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"/srv/site/", "a/b.txt", "/srv/site/a/b.txt"},
      {"/srv/site///", "b.txt", "/srv/site/b.txt"},
      {"/", "b.txt", "/b.txt"},
      {"up", "b.txt", "up/b.txt"},
      {"/srv", "..\\..\\etc\\passwd", "/srv/..\\..\\etc\\passwd"},  // one name, backslashes kept
      {"/srv", "line\nbreak.txt", "/srv/line\nbreak.txt"},
      {"/srv", "a/../b", std::nullopt},
      {"/srv", "./b", std::nullopt},
      {"/srv", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(remote_target(c.remote_dir, c.relative), c.expected) << c.remote_dir << " " << c.relative;
  }
}

TEST(DirWatcherRules, BatchesCloseOnQuietOrWindowAndCoalesce) {
  using namespace std::chrono_literals;
  const auto t0 = BatchCollector::Clock::time_point{} + 1h;
  BatchCollector b(100ms, 400ms);
  EXPECT_FALSE(b.open());

  // A burst: one path every 50 ms never leaves 100 ms of quiet, so the window ends it.
  for (int i = 0; i < 10; ++i) b.changed(fs::path("f") / std::to_string(i % 3), t0 + i * 50ms);
  EXPECT_FALSE(b.closed(t0 + 399ms));
  EXPECT_TRUE(b.closed(t0 + 400ms));
  EXPECT_EQ(b.take().size(), 3u);  // equal paths once
  EXPECT_FALSE(b.open());

  // Quiet ends it: 100 ms after the last path.
  b.changed("a", t0);
  b.changed("b", t0 + 30ms);
  EXPECT_EQ(b.closes_at(), t0 + 130ms);
  EXPECT_FALSE(b.closed(t0 + 129ms));
  EXPECT_TRUE(b.closed(t0 + 130ms));
  b.take();

  // An atomic save: the temporary is written, then renamed over the file: only the file is left.
  b.changed("dir/.doc.txt.swx", t0);
  b.changed("dir/.doc.txt.swx", t0 + 1ms);
  b.gone("dir/.doc.txt.swx", t0 + 2ms);
  b.changed("dir/doc.txt", t0 + 2ms);
  EXPECT_EQ(b.take(), std::vector<fs::path>{"dir/doc.txt"});

  // Removed and made again within one batch: uploaded once.
  b.changed("x", t0);
  b.gone("x", t0 + 1ms);
  b.changed("x", t0 + 2ms);
  EXPECT_EQ(b.take(), std::vector<fs::path>{"x"});
}

TEST(DirWatcherRules, RecordsSerialiseWithEveryKeyInOrder) {
  DirWatcherPairing p;
  p.id = "watch-0123abcd";
  p.status = "watching";
  EXPECT_EQ(nlohmann::ordered_json(p).dump(),
            R"({"id":"watch-0123abcd","session_id":"","local_dir":"","remote_dir":"","enabled":true,)"
            R"("ignore_patterns":[],"last_sync_time":null,"last_synced_file":null,"status":"watching",)"
            R"("error":null,"files_uploaded":0})");
  DirWatcherSyncEvent e{"w", "s", "b.txt", "a/b.txt", "/r/a/b.txt", "syncing", std::nullopt, 7};
  EXPECT_EQ(nlohmann::ordered_json(e).dump(),
            R"({"watcher_id":"w","session_id":"s","filename":"b.txt","relative_path":"a/b.txt",)"
            R"("remote_path":"/r/a/b.txt","status":"syncing","error":null,"timestamp":7})");
}

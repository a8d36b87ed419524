/*
 * Checks the crawl that turns local paths into a list of files to upload, each with its remote
 * path. A fixture builds a tree under a temporary root, runs the crawl with a recording
 * application and a cancel flag, and the tests then compare both the returned lists and the events
 * that were sent. The events matter as much as the result: progress is reported at the start and
 * at the end, and file batches are sent along the way. Both the recorder and the flag live for a
 * whole test, so a second crawl adds to the events of the first unless they are cleared.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <unistd.h>

#include "transfer/local_crawl.hpp"
#include "support/recording_app.hpp"
#include "support/sshd_fixture.hpp"

using namespace tarnvale;
namespace fs = std::filesystem;

namespace {

class LocalCrawl : public ::testing::Test {
 protected:
  // Creates missing parent folders and fills the file with the given number of bytes, so tests can
  // check sizes. The stream is a temporary that closes at the end of the statement, so the data is
  // on disk before a crawl looks at it.
  void write(const fs::path& rel, size_t size) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << std::string(size, 'x');
  }
  Result<tarnvale::transfer::LocalCrawlResult> crawl(std::vector<std::string> paths, std::string target,
                                       std::vector<std::string> patterns = {},
                                       std::optional<std::string> id = std::nullopt) {
    return tarnvale::transfer::crawl_local_paths(app, flag, {std::move(paths), std::move(target), std::move(patterns), id});
  }
  // Sorted because the order within a folder comes from the file system. Tests that care about
  // order read r.files directly.
  std::vector<std::string> remote_files(const tarnvale::transfer::LocalCrawlResult& r) {
    std::vector<std::string> out;
    for (const auto& f : r.files) out.push_back(f.remote_path);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Must stay declared before root, which is initialised from its path.
  tarnvale::support::TempDir tmp_{"tarnvale-crawl"};
  fs::path root = tmp_.path();
  support::RecordingApp app;
  base::CancelFlag flag = std::make_shared<std::atomic<bool>>(false);
};

// Even with nothing to do, the first and the last progress event are both sent. Comparing the
// dumped text also fixes the order of the keys.
TEST_F(LocalCrawl, EmptyPathsGiveEmptyListsAndTwoZeroProgressEvents) {
  auto r = crawl({}, "/srv");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->files.empty() && r->directories.empty() && r->ignored.empty());
  auto ev = app.events_named(tarnvale::transfer::CRAWL_PROGRESS_EVENT);
  ASSERT_EQ(ev.size(), 2u);
  for (const auto& e : ev) EXPECT_EQ(e.dump(), R"({"scan_type":"upload","files":0,"directories":0})");
  EXPECT_TRUE(app.events_named(tarnvale::transfer::LOCAL_BATCH_EVENT).empty());
}

// An empty or unmapped path is a source the crawl refuses; it never walks the home folder.
TEST_F(LocalCrawl, EmptyOrUnmappedPathsAreRefused) {
  write("f.txt", 1);
  for (const std::string bad : {"", "Q:\\nowhere"}) {
    // The good path comes first, yet no progress event is seen afterwards: every source is checked
    // before the crawl starts, so one bad path stops the whole request.
    auto r = crawl({(root / "f.txt").string(), bad}, "/t");
    ASSERT_FALSE(r.ok()) << "'" << bad << "'";
    EXPECT_EQ(r.error().rfind("Invalid path: ", 0), 0u) << r.error();
  }
  EXPECT_TRUE(app.events_named(tarnvale::transfer::CRAWL_PROGRESS_EVENT).empty());
}

// Slashes at the end of the target are dropped before the name is joined, and a target made only
// of slashes means the root. An empty target gives a relative path. A backslash or a space at the
// end is part of the folder's name and is kept.
TEST_F(LocalCrawl, TargetForms) {
  write("name", 3);
  const std::string p = (root / "name").string();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/name"},     {"///", "/name"},           {"", "name"},
      {"/srv/www/", "/srv/www/name"}, {"/srv/d\\e ", "/srv/d\\e /name"},
  };
  for (const auto& [target, expected] : cases) {
    auto r = crawl({p}, target);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->files.size(), 1u);
    EXPECT_EQ(r->files[0].remote_path, expected) << "target '" << target << "'";
    EXPECT_EQ(r->files[0].size, 3u);
  }
}

TEST_F(LocalCrawl, TreeOrderPatternsAndLinks) {
  write("proj/a.txt", 1);
  write("proj/src/main.c", 2);
  write("proj/src/gen/out.c", 3);
  write("proj/build.log", 4);
  write("target.bin", 7);
  fs::create_directories(root / "proj/empty");
  fs::create_symlink(root / "target.bin", root / "proj/link-to-file");
  fs::create_symlink(root / "proj/src", root / "proj/link-to-dir");
  fs::create_symlink(root / "missing", root / "proj/dangling");
  // Local names keep their backslashes (they are part of the name on Linux).
  write("proj/back\\slash.txt", 1);

  // Patterns apply to the path below the top folder: "src/gen" matches the folder proj/src/gen,
  // and "*.log" matches build.log.
  auto r = crawl({(root / "proj").string()}, "/dst", {"src/gen", "*.log"});
  ASSERT_TRUE(r.ok());
  // The link to a folder and the dangling link are missing here on purpose: neither is followed or
  // listed as a file, while the link to a file is.
  EXPECT_EQ(remote_files(*r), (std::vector<std::string>{"/dst/proj/a.txt", "/dst/proj/back\\slash.txt",
                                                        "/dst/proj/link-to-file", "/dst/proj/src/main.c"}));
  ASSERT_FALSE(r->directories.empty());
  EXPECT_EQ(r->directories[0].remote_path, "/dst/proj") << "a folder's record precedes its contents";
  std::vector<std::string> ignored;
  for (const auto& i : r->ignored) ignored.push_back(i.remote_path + "=" + i.matched_pattern);
  std::sort(ignored.begin(), ignored.end());
  // An excluded folder is recorded once, with the pattern that matched, and is not entered, so
  // gen/out.c appears in neither list.
  EXPECT_EQ(ignored, (std::vector<std::string>{"/dst/proj/build.log=*.log", "/dst/proj/src/gen=src/gen"}));
  for (const auto& f : r->files) {
    if (f.file_name == "link-to-file") {
      EXPECT_EQ(f.size, 7u) << "a link to a file counts with its target's size";
      EXPECT_EQ(f.local_path, (root / "proj/link-to-file").string());
    }
  }

  // The top-level folder is tested by its name alone: "proj/src" excludes nothing inside it.
  auto r2 = crawl({(root / "proj").string()}, "/dst", {"proj/src"});
  ASSERT_TRUE(r2.ok());
  EXPECT_TRUE(r2->ignored.empty());
  auto r3 = crawl({(root / "proj").string()}, "/dst", {"proj"});
  ASSERT_TRUE(r3.ok());
  // A pattern that matches the top folder's own name excludes it as a whole, leaving one ignored
  // record and no files.
  ASSERT_EQ(r3->ignored.size(), 1u);
  EXPECT_TRUE(r3->ignored[0].is_dir);
  EXPECT_TRUE(r3->files.empty());
}

// Five paths give three files: the link to a folder and the missing path are dropped without an
// error, and the rest keep the order in which they were given.
TEST_F(LocalCrawl, TopLevelLinksMissingPathsAndDuplicates) {
  write("f.txt", 5);
  fs::create_directories(root / "d");
  fs::create_symlink(root / "f.txt", root / "lf");
  fs::create_symlink(root / "d", root / "ld");
  auto r = crawl({(root / "lf").string(), (root / "ld").string(), (root / "nope").string(),
                  (root / "f.txt").string(), (root / "f.txt").string()},
                 "/t");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->files.size(), 3u);
  EXPECT_EQ(r->files[0].remote_path, "/t/lf");
  EXPECT_EQ(r->files[0].size, 5u);
  EXPECT_EQ(r->files[1].remote_path, "/t/f.txt");
  EXPECT_EQ(r->files[2].remote_path, "/t/f.txt") << "a path given twice is crawled twice";
  EXPECT_TRUE(r->directories.empty()) << "a top-level link to a folder is left out";
}

// The size of a batch is not fixed here. What must hold is that no batch is empty, that each
// carries the caller's id, and that together they hold as many files as the result.
TEST_F(LocalCrawl, BatchesCarryEveryFileOnce) {
  for (int i = 0; i < 75; ++i) write("many/f" + std::to_string(i), 1);
  auto r = crawl({(root / "many").string()}, "/t", {}, "c1");
  ASSERT_TRUE(r.ok());
  size_t batched = 0;
  for (const auto& b : app.events_named(tarnvale::transfer::LOCAL_BATCH_EVENT)) {
    EXPECT_EQ(b["crawl_id"], "c1");
    EXPECT_FALSE(b["files"].empty());
    batched += b["files"].size();
  }
  EXPECT_EQ(batched, 75u);
  EXPECT_EQ(r->files.size(), 75u);
  auto progress = app.events_named(tarnvale::transfer::CRAWL_PROGRESS_EVENT);
  // The last event carries the final totals; the one directory is "many" itself.
  EXPECT_EQ(progress.back().dump(), R"({"scan_type":"upload","files":75,"directories":1})");
}

TEST_F(LocalCrawl, CancelledFlagStopsTheCrawl) {
  write("a/b", 1);
  // Set before the crawl starts, so the outcome does not depend on timing.
  flag->store(true);
  auto r = crawl({(root / "a").string()}, "/t");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Upload crawl cancelled by user");
  EXPECT_EQ(app.events_named(tarnvale::transfer::CRAWL_PROGRESS_EVENT).size(), 1u) << "only the initial progress event";
  // Without this the event from the first crawl would be counted again below.
  app.clear_events();
  // A cancelled crawl is an error even when there was nothing to walk.
  auto empty = crawl({}, "/t");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(app.events_named(tarnvale::transfer::CRAWL_PROGRESS_EVENT).size(), 2u) << "with no paths the final event precedes the error";
}

TEST_F(LocalCrawl, UnreadableFolderKeepsItsRecord) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  write("u/locked/x", 1);
  fs::permissions(root / "u/locked", fs::perms::none);
  auto r = crawl({(root / "u").string()}, "/t");
  // Restored before the assertions, because a failing ASSERT leaves the test at once and the
  // temporary folder could then not be emptied.
  fs::permissions(root / "u/locked", fs::perms::owner_all);
  ASSERT_TRUE(r.ok());
  // The two records are u and u/locked. A folder that cannot be read is still reported; only its
  // contents are missing, and the crawl succeeds.
  EXPECT_EQ(r->directories.size(), 2u);
  EXPECT_TRUE(r->files.empty());
}

}  // namespace

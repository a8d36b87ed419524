// Local create, remove, rename and batch folder creation.
#include "local/ops.hpp"

#include <sys/stat.h>

#include <thread>

#include "local_test_util.hpp"

namespace {

using namespace tarnvale::local;
using namespace local_test;

// Runs local create, remove, rename and batch folder creation against temp trees and checks both
// the result and what is left on disk. Failure cases compare the error text, then confirm that
// existing content was not touched. Paths under "~" land in the temp home set for the whole test
// program.
TEST(LocalCreate, Folders) {
  TempDir d;
  EXPECT_TRUE(create_local_dir((d / "a/b/c").string()).ok());
  EXPECT_TRUE(fs::is_directory(d / "a/b/c"));
  EXPECT_TRUE(create_local_dir((d / "a/b").string() + "/").ok());  // existing: fine
  write_file(d / "f", "x");
  auto r = create_local_dir((d / "f").string());
  ASSERT_FALSE(r.ok());
  // rfind with position 0 tests for a prefix, which leaves the system's own reason after it open.
  EXPECT_EQ(r.error().rfind("Failed to create local directory '" + (d / "f").string() + "': ", 0), 0u) << r.error();
  EXPECT_EQ(create_local_dir("").error(), "Failed to create local directory '': Invalid path: empty path");
  EXPECT_EQ(read_file(d / "f"), "x");
}

TEST(LocalCreate, FolderModeFollowsTheUmask) {
  TempDir d;
  // The umask belongs to the whole process, so it is put back before an assertion can leave the
  // test. A mode of 0777 without the bits of 027 gives 0750.
  mode_t old = ::umask(027);
  auto r = create_local_dir((d / "m").string());
  ::umask(old);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(fs::status(d / "m").permissions(), fs::perms(0750));
}

TEST(LocalCreate, Files) {
  TempDir d;
  write_file(d / "keep.txt", "content");
  const std::string keep = (d / "keep.txt").string();
  EXPECT_EQ(create_local_file(keep, false).error(), "File '" + keep + "' already exists");
  EXPECT_EQ(read_file(d / "keep.txt"), "content");
  // With overwrite set, the existing file is emptied rather than refused.
  EXPECT_TRUE(create_local_file(keep, true).ok());
  EXPECT_EQ(read_file(d / "keep.txt"), "");

  auto home = local_test::HomeEnvironment::home();
  // The missing parents new and sub are created along with the file.
  EXPECT_TRUE(create_local_file("~/new/sub/file.txt", false).ok());
  EXPECT_TRUE(fs::is_regular_file(home / "new/sub/file.txt"));

  fs::create_directory(d / "dir");
  auto r = create_local_file((d / "dir").string(), true);
  EXPECT_EQ(r.error(), "Failed to create local file '" + (d / "dir").string() + "': Is a directory");

  // A dangling link is not written through without overwrite.
  fs::create_symlink(d / "target", d / "dangling");
  EXPECT_EQ(create_local_file((d / "dangling").string(), false).error(),
            "File '" + (d / "dangling").string() + "' already exists");
  // Following the dangling link would have created this target.
  EXPECT_FALSE(fs::exists(d / "target"));
}

TEST(LocalRemove, FilesLinksAndTrees) {
  TempDir d;
  write_file(d / "outside/keep.txt", "keep");
  write_file(d / "tree/a/b/c.txt", "x");
  // Both links lead to a folder that must survive: one is removed directly, the other as part of a
  // tree.
  fs::create_directory_symlink(d / "outside", d / "tree/a/link_out");
  fs::create_directory_symlink(d / "outside", d / "dirlink");

  EXPECT_TRUE(remove_local_with_limit((d / "dirlink").string()).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(d / "dirlink")));
  EXPECT_EQ(read_file(d / "outside/keep.txt"), "keep");

  EXPECT_TRUE(remove_local_with_limit((d / "tree").string()).ok());
  EXPECT_FALSE(fs::exists(d / "tree"));
  EXPECT_EQ(read_file(d / "outside/keep.txt"), "keep");  // links inside the tree are not followed

  EXPECT_TRUE(remove_local_with_limit((d / "outside/keep.txt").string()).ok());
  EXPECT_FALSE(fs::exists(d / "outside/keep.txt"));
}

TEST(LocalRemove, BadInputChangesNothing) {
  TempDir d;
  write_file(d / "f", "x");
  auto home = local_test::HomeEnvironment::home();
  write_file(home / "precious.txt", "p");
  const std::string missing = (d / "missing").string();
  EXPECT_EQ(remove_local_with_limit(missing).error(),
            "Failed to stat local item '" + missing + "': No such file or directory");
  EXPECT_EQ(remove_local_with_limit("").error(), "Failed to stat local item '': Invalid path: empty path");
  EXPECT_EQ(remove_local_with_limit("   ").error(),
            "Failed to stat local item '   ': Cannot delete '   ': the path is not absolute");
  EXPECT_FALSE(remove_local_with_limit("Z:\\").ok());  // an unmapped drive never means the home folder
  // The explicit length of 3 keeps the zero byte in the string. If the path were cut there, it
  // would name the existing file f.
  EXPECT_EQ(remove_local_with_limit((d / "f").string() + std::string("\0/x", 3)).error(),
            "Failed to stat local item '" + (d / "f").string() + std::string("\0/x", 3) +
                "': Invalid path: contains control characters");
  EXPECT_EQ(read_file(d / "f"), "x");
  EXPECT_EQ(read_file(home / "precious.txt"), "p");
}

TEST(LocalRemove, TimeLimitReturnsWhileTheDeletionGoesOn) {
  TempDir d;
  // Ten thousand files in 50 folders give the deletion enough work to outlast the 30 ms limit.
  for (int i = 0; i < 10000; ++i) write_file(d / "big" / std::to_string(i % 50) / std::to_string(i), "x");
  auto start = std::chrono::steady_clock::now();
  auto r = remove_local_with_limit((d / "big").string(), std::chrono::milliseconds(30));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(r.error(), "Timed out removing local item '" + (d / "big").string() + "'");
  // The deletion that had begun runs to its end in the background.
  for (int i = 0; i < 200 && fs::exists(d / "big"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The loop above polls up to 200 times at 50 ms, so the background deletion has about 10 s to
  // finish. Waiting also keeps it from overlapping with the temp folder's own cleanup.
  EXPECT_FALSE(fs::exists(d / "big"));
}

TEST(LocalRename, ReplacesAndFails) {
  TempDir d;
  write_file(d / "a", "A");
  write_file(d / "b", "B");
  EXPECT_TRUE(rename_local((d / "a").string(), (d / "b").string()).ok());
  EXPECT_EQ(read_file(d / "b"), "A");
  const std::string from = (d / "nope").string(), to = (d / "x").string();
  // The error names both paths, since either could be at fault.
  EXPECT_EQ(rename_local(from, to).error(),
            "Failed to rename local file from '" + from + "' to '" + to + "': No such file or directory");
  EXPECT_FALSE(rename_local((d / "b").string(), "").ok());
  // b has held "A" since the first rename, so the refused one left it alone.
  EXPECT_EQ(read_file(d / "b"), "A");
}

TEST(LocalRename, AcrossFileSystemsFails) {
  local_test::TmpfsMount other;
  if (!other.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs";
  TempDir d;
  write_file(d / "f", "x");
  auto r = rename_local((d / "f").string(), (other.path() / "f").string());
  // A rename cannot cross file systems, and the error is passed on instead of falling back to copy
  // and delete. The source file therefore stays.
  EXPECT_NE(r.error().find("Invalid cross-device link"), std::string::npos) << r.error();
  EXPECT_EQ(read_file(d / "f"), "x");
}

TEST(LocalBatchCreate, PrunedAndStopsAtTheFirstFailure) {
  TempDir d;
  const std::string t = d.str();
  // a is covered by a/b and the empty entry is dropped. "c/" and "c " remain two different
  // folders, because a trailing blank is part of the name.
  EXPECT_TRUE(batch_create_local_dirs({t + "/a", t + "/a/b", t + "/c/", t + "/c ", ""}).ok());
  EXPECT_TRUE(fs::is_directory(d / "a/b"));
  EXPECT_TRUE(fs::is_directory(d / "c"));
  EXPECT_TRUE(fs::is_directory(d / "c "));
  EXPECT_TRUE(batch_create_local_dirs({}).ok());

  write_file(d / "file", "x");
  // A regular file cannot be a parent folder, so the first entry fails and zz is not attempted.
  auto r = batch_create_local_dirs({t + "/file/x", t + "/zz"});
  EXPECT_EQ(r.error().rfind("Failed to create local directory '" + t + "/file/x': ", 0), 0u) << r.error();
  EXPECT_FALSE(fs::exists(d / "zz"));
}

}  // namespace

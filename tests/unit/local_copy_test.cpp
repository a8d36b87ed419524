// Local copy, move and duplicate.
#include "local/copy.hpp"

#include <sys/stat.h>

#include "local_test_util.hpp"

namespace {

using namespace tarnvale::local;
using namespace local_test;

// Flattens a folder into sorted strings that can be compared in one go: "a/" for a folder,
// "a/b/f=x" for a file with its content, "dead@" for a link. The link test has to come first,
// because is_directory follows links and would report a link to a folder as a folder.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    if (e.is_symlink()) rel += "@";
    else if (e.is_directory()) rel += "/";
    else rel += "=" + read_file(e.path());
    out.push_back(rel);
  }
  // The iterator's order is unspecified, so expected lists are written in sorted order.
  std::sort(out.begin(), out.end());
  return out;
}

// The arguments are the source folder, the target folder and the full path the item would get. The
// answer must depend on where these really lie, not on how they are spelt.
TEST(LocalDestGuard, ComponentWiseAndCanonical) {
  TempDir d;
  fs::create_directories(d / "a/b");
  // "ab" begins with the letters of "a" without being inside it. A plain string prefix test would
  // wrongly refuse it.
  fs::create_directories(d / "ab");
  fs::create_directory_symlink(d / "a/b", d / "alias");
  const fs::path a = d / "a";
  EXPECT_TRUE(is_local_dest_inside_src_dir(a, a / "b", a / "b/a"));
  EXPECT_FALSE(is_local_dest_inside_src_dir(a, d / "ab", d / "ab/a"));
  EXPECT_TRUE(is_local_dest_inside_src_dir(a, d / "alias", d / "alias/a"));  // through a link
  // Here the source itself is a link: alias resolves to a/b, and "a/b/." is that same folder, so
  // the copy would land inside its source.
  EXPECT_TRUE(is_local_dest_inside_src_dir(d / "alias", d / "a/b/.", d / "a/b/./alias"));
  EXPECT_FALSE(is_local_dest_inside_src_dir(a / "b", d / "ab", d / "ab/b"));
}

TEST(LocalCopy, IntoOwnSubfolderIsRefused) {
  TempDir d;
  write_file(d / "a/b/f", "x");
  const std::string a = (d / "a").string();
  // The message names the final path of the item, not the requested target: copying a into a/b
  // would create a/b/a.
  EXPECT_EQ(copy_local_paths({a}, a + "/b").error(),
            "Cannot copy directory '" + a + "' into its own subdirectory '" + a + "/b/a'");
  EXPECT_EQ(move_local_paths({a}, a + "/b").error(),
            "Cannot move directory '" + a + "' into its own subdirectory '" + a + "/b/a'");
  // The refusal comes before anything is written, so no partial a/b/a is left in the tree.
  EXPECT_EQ(tree(d.path()), (std::vector<std::string>{"a/", "a/b/", "a/b/f=x"}));
  // /a into /ab is fine.
  EXPECT_TRUE(copy_local_paths({a}, a + "b").ok());
  // The target folder ab did not exist and was created by the copy. The source keeps its own name
  // below it, giving ab/a.
  EXPECT_EQ(read_file(d / "ab/a/b/f"), "x");
}

// Covers items that are quietly passed over and folders that meet one of the same name. Merging
// src into dst/src overwrites "one", adds "sub/two" and leaves "other", which exists only in the
// target, as it was.
TEST(LocalCopy, SkipsAndMerges) {
  TempDir d;
  write_file(d / "x.txt", "x");
  write_file(d / "y.txt", "y");
  write_file(d / "src/one", "new1");
  write_file(d / "src/sub/two", "new2");
  write_file(d / "dst/src/one", "old1");
  write_file(d / "dst/src/other", "keep");
  write_file(d / "dst/y.txt", "old");
  // Copying into the folder the item lives in does nothing; missing items are skipped.
  EXPECT_TRUE(copy_local_paths({(d / "x.txt").string()}, d.str()).ok());
  EXPECT_EQ(read_file(d / "x.txt"), "x");
  // The trailing slash must not hide that the target is the folder the file already lives in.
  EXPECT_TRUE(move_local_paths({(d / "x.txt").string()}, d.str() + "/").ok());
  EXPECT_EQ(read_file(d / "x.txt"), "x");
  EXPECT_TRUE(copy_local_paths({(d / "missing").string(), (d / "y.txt").string(), (d / "src").string()},
                               (d / "dst").string())
                  .ok());
  // The missing item came first in the list, so this shows that the items after it are still
  // processed.
  EXPECT_EQ(read_file(d / "dst/y.txt"), "y");
  EXPECT_EQ(tree(d / "dst"), (std::vector<std::string>{"src/", "src/one=new1", "src/other=keep", "src/sub/",
                                                      "src/sub/two=new2", "y.txt=y"}));
  // An empty list still creates a missing target folder.
  EXPECT_TRUE(copy_local_paths({}, (d / "made/here").string()).ok());
  EXPECT_TRUE(fs::is_directory(d / "made/here"));
}

// Each pair of paths below differs in text but leads to one inode. Opening such a target for
// writing would truncate the source before it was read, so sameness has to be judged by the file
// and not by the path.
TEST(LocalCopy, FileIsNeverCopiedOntoItself) {
  TempDir d;
  write_file(d / "real/f.txt", "data");
  fs::create_directory_symlink(d / "real", d / "alias");
  fs::create_directory(d / "hard");
  fs::create_hard_link(d / "real/f.txt", d / "hard/f.txt");
  EXPECT_TRUE(copy_local_paths({(d / "real/f.txt").string()}, (d / "alias").string()).ok());
  EXPECT_TRUE(copy_local_paths({(d / "real/f.txt").string()}, (d / "hard").string()).ok());
  // For a move the danger is greater: deleting the source after a copy onto itself would remove
  // the data altogether.
  EXPECT_TRUE(move_local_paths({(d / "alias/f.txt").string()}, (d / "real").string()).ok());
  EXPECT_EQ(read_file(d / "real/f.txt"), "data");
  EXPECT_EQ(read_file(d / "hard/f.txt"), "data");
}

// A target that is a regular file is not reported as a failure to create the folder. The error
// appears at the first item, whose path target/f runs through a file, and the file in the way
// keeps its content.
TEST(LocalCopy, TargetThatIsAFileFailsTheFirstItem) {
  TempDir d;
  write_file(d / "f", "f");
  write_file(d / "target", "t");
  const std::string dest = (d / "target/f").string();
  EXPECT_EQ(copy_local_paths({(d / "f").string()}, (d / "target").string()).error(),
            "Failed to copy file to '" + dest + "': Not a directory");
  EXPECT_EQ(read_file(d / "target"), "t");
}

// Links found inside a copied folder are followed. A link to a file yields a regular file with the
// target's bytes, while a link to a folder or to nothing makes the whole copy fail.
TEST(LocalCopy, LinksInsideAFolder) {
  TempDir d;
  write_file(d / "data.txt", "D");
  write_file(d / "withfile/regular", "r");
  fs::create_symlink(d / "data.txt", d / "withfile/link");
  ASSERT_TRUE(copy_local_paths({(d / "withfile").string()}, (d / "out").string()).ok());
  EXPECT_FALSE(fs::is_symlink(d / "out/withfile/link"));  // becomes a regular file
  EXPECT_EQ(read_file(d / "out/withfile/link"), "D");

  fs::create_directory(d / "withdir");
  fs::create_directory_symlink(d / "withfile", d / "withdir/dirlink");
  // The message names the link as found in the source folder, not the folder it points to.
  EXPECT_EQ(copy_local_paths({(d / "withdir").string()}, (d / "out2").string()).error(),
            "Failed to copy file '" + (d / "withdir/dirlink").string() + "': the source path is not a regular file");

  // A dead link inside a folder is an error, unlike a missing path in the list of sources, which
  // is skipped.
  fs::create_directory(d / "withdangling");
  fs::create_symlink(d / "nothing", d / "withdangling/dead");
  EXPECT_EQ(copy_local_paths({(d / "withdangling").string()}, (d / "out3").string()).error(),
            "Failed to copy file '" + (d / "withdangling/dead").string() + "': No such file or directory");
}

TEST(LocalCopy, KeepsModeNotTimes) {
  TempDir d;
  write_file(d / "s.sh", "#!/bin/sh\n");
  fs::permissions(d / "s.sh", fs::perms(0750));
  // Two days back against a margin of one hour in the check: a copy that kept the time would be
  // about 48 hours old and fail, while a fresh one passes with plenty of room.
  fs::last_write_time(d / "s.sh", fs::file_time_type::clock::now() - std::chrono::hours(48));
  ASSERT_TRUE(copy_local_paths({(d / "s.sh").string()}, (d / "o").string()).ok());
  EXPECT_EQ(fs::status(d / "o/s.sh").permissions(), fs::perms(0750));
  EXPECT_GT(fs::last_write_time(d / "o/s.sh"), fs::file_time_type::clock::now() - std::chrono::hours(1));
}

// The paths are checked before the target folder is made. The snapshot taken here would otherwise
// differ by a new "t/" entry after the calls that name it.
TEST(LocalCopy, BadInputChangesNothing) {
  TempDir d;
  write_file(d / "f", "x");
  auto before = tree(d.path());
  auto home = local_test::HomeEnvironment::home();
  EXPECT_EQ(copy_local_paths({""}, (d / "t").string()).error(), "Invalid path: empty path");
  // A bad target carries the prefix about the destination directory, whereas a bad source is
  // reported with the bare path error.
  EXPECT_EQ(copy_local_paths({(d / "f").string()}, "").error(),
            "Failed to create destination directory: Invalid path: empty path");
  // The length argument is what puts a real NUL byte at the end of the path; from the literal
  // alone the string would be empty and the path valid.
  EXPECT_EQ(move_local_paths({(d / "f").string() + std::string("\0", 1)}, (d / "t").string()).error(),
            "Invalid path: contains control characters");
  EXPECT_FALSE(move_local_paths({(d / "f").string()}, "Q:\\nowhere").ok());
  EXPECT_EQ(tree(d.path()), before);
  // A target that cannot be resolved must not fall back to the home folder, as that would move the
  // file somewhere the caller never named.
  EXPECT_FALSE(fs::exists(home / "f"));
}

// t/dir already has content, so a plain rename of dir onto it would fail with "Directory not
// empty". The move has to merge instead, replace the existing a.txt, and remove both sources
// afterwards.
TEST(LocalMove, RenamesAndMergesIntoNonEmptyFolders) {
  TempDir d;
  write_file(d / "a.txt", "A");
  write_file(d / "dir/in", "1");
  write_file(d / "t/dir/other", "2");
  write_file(d / "t/a.txt", "old");
  ASSERT_TRUE(move_local_paths({(d / "a.txt").string(), (d / "dir").string()}, (d / "t").string()).ok());
  EXPECT_FALSE(fs::exists(d / "a.txt"));
  EXPECT_FALSE(fs::exists(d / "dir"));
  EXPECT_EQ(tree(d / "t"), (std::vector<std::string>{"a.txt=A", "dir/", "dir/in=1", "dir/other=2"}));
}

// A rename cannot cross file systems, so this move has to copy the data and then delete the
// source. Mounting the second file system needs root, hence the skip.
TEST(LocalMove, AcrossFileSystems) {
  local_test::TmpfsMount other;
  if (!other.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs";
  TempDir d;
  write_file(d / "f.txt", "file");
  write_file(d / "tree/a/b.txt", "deep");
  write_file(d / "tree/c.txt", "top");
  ASSERT_TRUE(move_local_paths({(d / "f.txt").string(), (d / "tree").string()}, other.path().string()).ok());
  EXPECT_FALSE(fs::exists(d / "f.txt"));
  EXPECT_FALSE(fs::exists(d / "tree"));
  EXPECT_EQ(tree(other.path()),
            (std::vector<std::string>{"f.txt=file", "tree/", "tree/a/", "tree/a/b.txt=deep", "tree/c.txt=top"}));
  // And back, copying (not moving) a tree across.
  ASSERT_TRUE(copy_local_paths({(other.path() / "tree").string()}, d.str()).ok());
  // The earlier move had removed this tree from d, so the content can only come from the copy
  // back.
  EXPECT_EQ(read_file(d / "tree/a/b.txt"), "deep");
  EXPECT_TRUE(fs::exists(other.path() / "tree"));
}

// The large file has 256 KiB and the target holds 64 KiB, so the copy fails partway. Whichever
// file is copied first, the source may be deleted only once the whole tree has arrived, so both
// files must still be complete.
TEST(LocalMove, FailedCrossDeviceCopyKeepsTheSource) {
  local_test::TmpfsMount small("size=64k");
  if (!small.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  TempDir d;
  write_file(d / "tree/small", "s");
  write_file(d / "tree/large", std::string(256 * 1024, 'L'));
  auto r = move_local_paths({(d / "tree").string()}, small.path().string());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("No space left on device"), std::string::npos) << r.error();
  EXPECT_EQ(read_file(d / "tree/small"), "s");
  EXPECT_EQ(read_file(d / "tree/large").size(), 256u * 1024);
}

// The suffix goes in front of the last dot, so "archive.tar.gz" splits into "archive.tar" and
// "gz". A leading dot counts as well, which leaves nothing before the suffix for ".env", and a
// name ending in a dot keeps it at the end.
TEST(LocalDuplicate, DefaultNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report - Copy.pdf"}, {"archive.tar.gz", "archive.tar - Copy.gz"},
      {"Makefile", "Makefile - Copy"},     {".env", " - Copy.env"},
      {"name.", "name - Copy."},
  };
  for (const auto& [base, want] : cases) EXPECT_EQ(default_duplicate_name(base), want);
}

TEST(LocalDuplicate, FilesAndFoldersNextToThemselves) {
  TempDir d;
  write_file(d / "report.pdf", "pdf");
  write_file(d / "folder/inner/x", "x");
  auto f = duplicate_local_path((d / "report.pdf").string(), std::nullopt);
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f.value(), (d / "report - Copy.pdf").string());
  EXPECT_EQ(read_file(d / "report - Copy.pdf"), "pdf");
  // Blanks and tabs around a given name are removed, while the name itself is used as it stands,
  // extension included.
  auto named = duplicate_local_path((d / "report.pdf").string(), std::string("  notes-final.txt \t"));
  EXPECT_EQ(named.value(), (d / "notes-final.txt").string());
  // A name that is empty after trimming counts as no name, and the default one is used.
  auto blank = duplicate_local_path((d / "folder").string(), std::string("   "));
  EXPECT_EQ(blank.value(), (d / "folder - Copy").string());
  EXPECT_EQ(read_file(d / "folder - Copy/inner/x"), "x");
}

TEST(LocalDuplicate, NeverOverwritesAndNeverLandsInsideItself) {
  TempDir d;
  write_file(d / "report.pdf", "new");
  write_file(d / "report - Copy.pdf", "first copy");
  write_file(d / "folder/a", "a");
  const std::string dest = (d / "report - Copy.pdf").string();
  EXPECT_EQ(duplicate_local_path((d / "report.pdf").string(), std::nullopt).error(),
            "Destination '" + dest + "' already exists");
  EXPECT_EQ(read_file(d / "report - Copy.pdf"), "first copy");
  // An existing folder given as the name is a conflict. It is not taken as a place to put the copy
  // in.
  EXPECT_EQ(duplicate_local_path((d / "report.pdf").string(), std::string("folder")).error(),
            "Destination '" + (d / "folder").string() + "' already exists");
  // The name is joined to the parent folder, so it may contain a slash. folder/inside does not
  // exist yet, so the check for an existing destination cannot catch this; the check for the
  // folder's own subtree does.
  EXPECT_EQ(duplicate_local_path((d / "folder").string(), std::string("folder/inside")).error(),
            "Cannot duplicate directory '" + (d / "folder").string() + "' into its own subdirectory '" +
                (d / "folder/inside").string() + "'");
  // The joined path is not tidied, so ".." appears in the message as given. It names a folder that
  // exists and is refused for that reason.
  EXPECT_EQ(duplicate_local_path((d / "folder").string(), std::string("..")).error(),
            "Destination '" + (d / "..").string() + "' already exists");
  EXPECT_EQ(tree(d / "folder"), std::vector<std::string>{"a=a"});
}

TEST(LocalDuplicate, Failures) {
  TempDir d;
  const std::string missing = (d / "missing").string();
  EXPECT_EQ(duplicate_local_path(missing, std::nullopt).error(), "Source path '" + missing + "' does not exist");
  EXPECT_EQ(duplicate_local_path("", std::nullopt).error(), "Invalid path: empty path");
  // Existence is judged through the link, so a link to nothing counts as a missing source even
  // though the link itself is there.
  fs::create_symlink(d / "nothing", d / "dead");
  EXPECT_EQ(duplicate_local_path((d / "dead").string(), std::nullopt).error(),
            "Source path '" + (d / "dead").string() + "' does not exist");
  EXPECT_EQ(tree(d.path()), std::vector<std::string>{"dead@"});
}

}  // namespace

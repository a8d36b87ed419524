// Local listing and metadata.
#include "local/listing.hpp"

#include <sys/stat.h>

#include "local_test_util.hpp"

namespace {

using namespace tarnvale::local;
using namespace local_test;

// Keeps the order of the listing, since that order is what the tests compare.
std::vector<std::string> names(const LocalListing& l) {
  std::vector<std::string> out;
  for (const auto& e : l.entries) out.push_back(e.name);
  return out;
}

TEST(LocalListing, FoldersFirstThenLowerCaseOrderWithUnicodeNames) {
  TempDir d;
  fs::create_directory(d / "A");
  fs::create_directory(d / "B");
  fs::create_directory(d / "\xc3\x89t\xc3\xa9");  // Été
  // The literals are split after the escape because a hex escape takes in every hex digit that
  // follows, and the "c" of "cole" is one.
  for (const char* f : {"b", "a", ".hidden", "\xc3\xa9" "cole", "zeta", "\xce\xa3\xce\xb1", "a.txt", "ab"}) {
    write_file(d / f, "x");
  }
  auto l = list_local_dir(d.str());
  ASSERT_TRUE(l.ok()) << l.error();
  // Lower-cased names compare as UTF-8 bytes: "é" (c3 a9) and "σ" (cf 83) after ASCII; "a" before "a.txt" before "ab".
  EXPECT_EQ(names(l.value()), (std::vector<std::string>{"A", "B", "\xc3\x89t\xc3\xa9", ".hidden", "a", "a.txt", "ab", "b",
                                                       "zeta", "\xc3\xa9" "cole", "\xce\xa3\xce\xb1"}));
  EXPECT_EQ(l->path, d.str());
  const auto& a = l->entries[0];
  EXPECT_TRUE(a.is_dir);
  // An entry's path is the listed folder's path, a slash and the name.
  EXPECT_EQ(a.path, d.str() + "/A");
}

// Both names become "readme" in lower case, so the sort must be stable and leave them as the
// system returned them. That order is not known in advance and is read here from the same
// unchanged folder.
TEST(LocalListing, EqualLowerCaseNamesKeepTheSystemOrder) {
  TempDir d;
  write_file(d / "readme", "1");
  write_file(d / "README", "2");
  std::vector<std::string> system_order;
  for (auto& e : fs::directory_iterator(d.path())) system_order.push_back(e.path().filename());
  auto l = list_local_dir(d.str());
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(names(l.value()), system_order);
}

TEST(LocalListing, LinksAreListedAsLinksNeverFollowed) {
  TempDir d;
  fs::create_directory(d / "real");
  fs::create_directory_symlink(d / "real", d / "to_dir");
  // The target does not exist and contains a backslash, so this one link covers both the dangling
  // case and the way the target is displayed.
  fs::create_symlink("no\\such", d / "dangling");
  auto l = list_local_dir(d.str());
  ASSERT_TRUE(l.ok());
  ASSERT_EQ(l->entries.size(), 3u);
  EXPECT_EQ(l->entries[0].name, "real");
  // Entry 0 is the real folder. The links come after it because a link is not counted as a folder,
  // even when it points to one.
  for (std::size_t i = 1; i < 3; ++i) {
    const auto& e = l->entries[i];
    EXPECT_FALSE(e.is_dir) << e.name;
    EXPECT_TRUE(e.is_symlink) << e.name;
    struct stat st {};
    // lstat describes the link itself, so the expected size is the length of the target text and
    // the time is that of the link.
    ASSERT_EQ(::lstat((d / e.name).c_str(), &st), 0);
    EXPECT_EQ(e.size, static_cast<uint64_t>(st.st_size));
    EXPECT_EQ(e.modified, static_cast<uint64_t>(st.st_mtime));
  }
  EXPECT_EQ(l->entries[1].name, "dangling");
  EXPECT_EQ(l->entries[1].symlink_target, "no/such");  // backslashes shown as "/"
  EXPECT_EQ(l->entries[2].symlink_target, (d / "real").string());
}

TEST(LocalListing, RequestedPathForms) {
  auto home = local_test::HomeEnvironment::home();
  fs::create_directories(home / "projects");
  fs::create_directories(home / "docs");
  write_file(home / "docs" / "n.txt", "x");
  // No path, an empty one and one made only of blanks all mean the home folder.
  for (std::optional<std::string> p : {std::optional<std::string>(), std::optional<std::string>(""),
                                       std::optional<std::string>("   ")}) {
    auto l = list_local_dir(p);
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(l->path, home.string());
  }
  // The returned path is the tidied one: "~" is expanded and ".." is resolved, so callers do not
  // get back the text they sent.
  auto l = list_local_dir(std::string("~/projects/../docs"));
  ASSERT_TRUE(l.ok()) << l.error();
  EXPECT_EQ(l->path, (home / "docs").string());
  EXPECT_EQ(names(l.value()), std::vector<std::string>{"n.txt"});
  auto dotted = list_local_dir(std::string("~/docs/./"));
  ASSERT_TRUE(dotted.ok());
  EXPECT_EQ(dotted->path, (home / "docs").string());
}

TEST(LocalListing, EmptyFolderAndJsonShape) {
  TempDir d;
  fs::create_directory(d / "sub");
  write_file(d / "sub" / "f", "12345");
  auto empty = list_local_dir((d / "sub" / "..").string() + "/sub");
  ASSERT_TRUE(empty.ok());
  // The JSON form is an array of two elements, the path and the list of entries, not an object.
  auto j = to_json(empty.value());
  ASSERT_TRUE(j.is_array());
  EXPECT_EQ(j[0], (d / "sub").string());
  // Stops just before the modification time, which differs from run to run. The text still fixes
  // the order of the keys and that a missing link target is written as null.
  std::string expected_prefix = "{\"name\":\"f\",\"path\":\"" + (d / "sub" / "f").string() +
                                "\",\"is_dir\":false,\"is_symlink\":false,\"symlink_target\":null,\"size\":5,\"modified\":";
  EXPECT_EQ(j[1][0].dump().substr(0, expected_prefix.size()), expected_prefix);
  fs::remove(d / "sub" / "f");
  auto l = list_local_dir((d / "sub").string());
  ASSERT_TRUE(l.ok());
  // An empty folder gives an empty array, not null.
  EXPECT_EQ(to_json(l.value()).dump(), "[\"" + (d / "sub").string() + "\",[]]");
}

TEST(LocalListing, Failures) {
  TempDir d;
  write_file(d / "file.txt", "x");
  auto missing = list_local_dir(std::string("/no/such/dir"));
  // A missing folder has a message of its own without a system reason, while a path that exists
  // but is a file reports why it could not be read.
  EXPECT_EQ(missing.error(), "Invalid local directory '/no/such/dir'");
  auto file = list_local_dir((d / "file.txt").string());
  EXPECT_EQ(file.error(), "Failed to read local directory '" + (d / "file.txt").string() + "': Not a directory");
  // The length of 7 counts "/tmp", the NUL and "/x". Without it the string would end at the NUL
  // and name the valid folder /tmp.
  auto nul = list_local_dir(std::string("/tmp\0/x", 7));
  EXPECT_EQ(nul.error(), "Invalid path: contains control characters");
}

TEST(LocalListing, UnmappedDriveFormListsTheDefaultPath) {
  TempDir mnt{"mnt"};
  fs::create_directory(mnt / "c");
  TempDir home{"home"};
  // Passing the home and mount folders explicitly keeps the test independent of the drives and
  // home folder of the machine. With this mapping "C:" leads to the folder c below mnt.
  PathEnv env{home.path(), mnt.path()};
  // The mount folder exists, the rest does not: the default path is listed.
  auto l = list_local_dir(std::string("C:\\missing"), env);
  ASSERT_TRUE(l.ok()) << l.error();
  EXPECT_EQ(l->path, home.str());
  // A drive without a mount folder lands in the home folder as well.
  auto d = list_local_dir(std::string("Q:\\x"), env);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->path, home.str());
}

// Eight paths go in and five records come out. The nonexistent path, the dangling link and the
// empty string are left out without an error, and hostname, given twice, is reported twice.
TEST(LocalMetadata, PathsInOrderMissingOnesLeftOut) {
  TempDir d;
  write_file(d / "hostname", "myhost\n");
  fs::create_directory(d / "dir");
  fs::create_symlink(d / "hostname", d / "link");
  fs::create_symlink(d / "nothing", d / "dangling");
  auto out = get_paths_metadata({(d / "hostname").string(), "/no/such", "/", (d / "dir").string() + "/.",
                                 (d / "link").string(), (d / "dangling").string(), "", (d / "hostname").string()});
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].name, "hostname");
  EXPECT_EQ(out[0].path, (d / "hostname").string());
  EXPECT_EQ(out[0].size, 7u);
  EXPECT_FALSE(out[0].is_dir);
  // The root has no last component to use as a name, so the path itself serves.
  EXPECT_EQ(out[1].name, "/");
  EXPECT_TRUE(out[1].is_dir);
  // Folders report size 0, not the size the file system gives for them.
  EXPECT_EQ(out[1].size, 0u);
  // The name comes from the last real component, so the "/." at the end does not show in it
  // although the path keeps it.
  EXPECT_EQ(out[2].name, "dir");
  EXPECT_EQ(out[2].path, (d / "dir").string() + "/.");  // not tidied further
  EXPECT_TRUE(out[2].is_dir);
  EXPECT_EQ(out[3].name, "link");  // reported as what it points to, marked as a link
  EXPECT_FALSE(out[3].is_dir);
  // The size of the target, "myhost" and a newline, unlike in a listing, where a link has its own
  // size.
  EXPECT_EQ(out[3].size, 7u);
  EXPECT_TRUE(out[3].is_symlink);
  EXPECT_EQ(out[3].symlink_target, (d / "hostname").string());
  EXPECT_EQ(out[4].name, "hostname");
  EXPECT_FALSE(out[4].is_symlink);
  EXPECT_EQ(out[4].symlink_target, std::nullopt);
}

}  // namespace

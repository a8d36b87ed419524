// Local symbolic links and folder sizes.
#include "local/links.hpp"

#include "local_test_util.hpp"

namespace {

using namespace tarnvale::local;
using namespace local_test;

// Creates and resolves symbolic links and adds up folder sizes in temp trees. Each outcome is
// checked through the returned value or exact error text, and for link creation also on disk with
// calls that look at the link itself.
TEST(LocalSymlink, CreatesRelativeLinksAndRefusesExistingPaths) {
  TempDir d;
  const std::string link = (d / "link").string();
  // notes.txt does not exist. The target is stored as given and need not lead anywhere.
  ASSERT_TRUE(create_local_symlink("notes.txt", link).ok());
  EXPECT_EQ(fs::read_symlink(link), "notes.txt");
  EXPECT_EQ(create_local_symlink("notes.txt", link).error(), "Failed to create symlink: File exists");
  ASSERT_TRUE(create_local_symlink("sub\\x.txt", (d / "back").string()).ok());
  EXPECT_EQ(fs::read_symlink(d / "back"), "sub\\x.txt");  // a backslash is a name character
  EXPECT_EQ(create_local_symlink("", (d / "l2").string()).error(), "Failed to create symlink: Invalid path: empty path");
  // symlink_status does not follow links, so even a dangling link left behind would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(d / "l2")));
}

TEST(LocalSymlink, Resolves) {
  TempDir d;
  fs::create_directories(d / "etc/app");
  fs::create_directories(d / "sub");
  write_file(d / "file", "x");
  fs::create_directory_symlink(d / "etc/app", d / "cfg");
  fs::create_symlink(d / "none", d / "dead");
  auto r = resolve_local_symlink((d / "cfg").string());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->resolved_path, (d / "etc/app").string());
  EXPECT_TRUE(r->is_dir);
  auto f = resolve_local_symlink((d / "file").string());
  EXPECT_FALSE(f->is_dir);
  auto dotted = resolve_local_symlink(d.str() + "/./sub/");
  // The "." segment and the trailing slash are gone from the resolved path.
  EXPECT_EQ(dotted->resolved_path, (d / "sub").string());
  EXPECT_EQ(to_json(dotted.value()).dump(), "{\"resolved_path\":\"" + (d / "sub").string() + "\",\"is_dir\":true}");
  EXPECT_EQ(resolve_local_symlink((d / "dead").string()).error(),
            "Target is missing or inaccessible: No such file or directory");
}

TEST(LocalDirSize, CountsEverythingButFoldersWithoutFollowingLinks) {
  TempDir d;
  write_file(d / "t/ten", std::string(10, 'a'));
  write_file(d / "t/twenty", std::string(20, 'b'));
  write_file(d / "t/sub/five", std::string(5, 'c'));
  // 10 + 20 + 5 bytes; the folders' own sizes add nothing.
  EXPECT_EQ(get_local_dir_size((d / "t").string()).value(), 35u);

  write_file(d / "big", std::string(1 << 20, 'x'));
  fs::create_directory(d / "l");
  fs::create_symlink(d / "big", d / "l/to_big");
  fs::create_directory_symlink(d / "t", d / "l/to_t");
  // A link's size is the length of its target text, so neither the 1 MiB of big nor the 35 bytes
  // under t are counted.
  uint64_t link_sizes = (d / "big").string().size() + (d / "t").string().size();
  EXPECT_EQ(get_local_dir_size((d / "l").string()).value(), link_sizes);
  // A link at the top is followed.
  fs::create_directory_symlink(d / "t", d / "top");
  EXPECT_EQ(get_local_dir_size((d / "top").string()).value(), 35u);

  fs::create_directory(d / "empty");
  EXPECT_EQ(get_local_dir_size((d / "empty").string()).value(), 0u);
  // A file gives 0 as a success, whereas a missing path below is an error.
  EXPECT_EQ(get_local_dir_size((d / "big").string()).value(), 0u);  // a file cannot be listed
  const std::string missing = (d / "missing").string();
  EXPECT_EQ(get_local_dir_size(missing).error(), "Path '" + missing + "' does not exist");
}

}  // namespace

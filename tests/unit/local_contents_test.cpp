// Local file contents: text and binary reads, safe text saves, the default application.
#include "local/contents.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "local_test_util.hpp"

namespace {

using namespace tarnvale::local;
using namespace local_test;

// Uses lstat, so a symbolic link yields its own inode and not its target's. The struct starts
// zeroed, which makes a path that cannot be examined yield 0 instead of an indeterminate number.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_ino;
}

TEST(LocalText, ReadsUtf8AndRefusesOtherBytes) {
  TempDir d;
  write_file(d / "u.txt", "h\xc3\xa9llo\n");
  // The bytes ff and fe never occur in UTF-8. The whole read fails because of them; the valid "ok"
  // in front is not returned on its own.
  write_file(d / "bad.txt", "ok\xff\xfe");
  write_file(d / "empty", "");
  EXPECT_EQ(read_local_file_text((d / "u.txt").string()).value(), "h\xc3\xa9llo\n");
  EXPECT_EQ(read_local_file_text((d / "bad.txt").string()).error(),
            "Failed to read local file: stream did not contain valid UTF-8");
  EXPECT_EQ(read_local_file_text((d / "empty").string()).value(), "");
  EXPECT_EQ(read_local_file_text(d.str()).error(), "Failed to read local file: Is a directory");
  EXPECT_EQ(read_local_file_text((d / "missing").string()).error(),
            "Failed to read local file: No such file or directory");
  // The empty path is turned down as a path, which is why the reason reads "Invalid path" and not
  // a system error text.
  EXPECT_EQ(read_local_file_text("").error(), "Failed to read local file: Invalid path: empty path");
}

TEST(LocalText, WritesNewAndExistingFiles) {
  TempDir d;
  auto home = local_test::HomeEnvironment::home();
  ASSERT_TRUE(write_local_file_text("~/notes.txt", "n").ok());
  EXPECT_EQ(read_file(home / "notes.txt"), "n");
  EXPECT_EQ(write_local_file_text((d / "no/such/f.txt").string(), "x").error(),
            "Failed to write local file: No such file or directory");
  write_file(d / "e.txt", "old");
  // Empty text is a valid save that leaves a zero-length file, not a request to do nothing.
  ASSERT_TRUE(write_local_file_text((d / "e.txt").string(), "").ok());
  EXPECT_EQ(read_file(d / "e.txt"), "");
  EXPECT_EQ(write_local_file_text(d.str(), "x").error(), "Failed to write local file: Is a directory");
  EXPECT_FALSE(write_local_file_text("", "x").ok());
  EXPECT_FALSE(fs::exists(home / "x"));
}

TEST(LocalText, SafeSaveReplacesARegularFileAndKeepsItsMode) {
  TempDir d;
  write_file(d / "f.txt", "old");
  // 0640 is neither the 0644 that a umask of 022 gives a new file nor the 0600 of mkstemp, so
  // finding it afterwards shows the mode was carried over from the old file.
  fs::permissions(d / "f.txt", fs::perms(0640));
  // The replacement is made while the old file still exists, so the two cannot share an inode
  // number and the comparison after the save is reliable.
  ino_t before = inode_of(d / "f.txt");
  ASSERT_TRUE(write_local_file_text((d / "f.txt").string(), "new content").ok());
  EXPECT_EQ(read_file(d / "f.txt"), "new content");
  EXPECT_NE(inode_of(d / "f.txt"), before);  // a new file took the old one's place
  EXPECT_EQ(fs::status(d / "f.txt").permissions(), fs::perms(0640));
  std::size_t count = 0;
  for (auto& e : fs::directory_iterator(d.path())) (void)e, ++count;
  EXPECT_EQ(count, 1u);  // no temporary left behind
}

TEST(LocalText, SafeSaveFollowsALinkAndKeepsIt) {
  TempDir d;
  write_file(d / "real/target.txt", "old");
  // The link text is relative and resolves against the link's own folder. The save has to find the
  // target first: renaming a new file over the link would turn link.txt into a regular file and
  // leave target.txt at "old".
  fs::create_symlink("real/target.txt", d / "link.txt");
  ASSERT_TRUE(write_local_file_text((d / "link.txt").string(), "via link").ok());
  EXPECT_TRUE(fs::is_symlink(d / "link.txt"));
  EXPECT_EQ(fs::read_symlink(d / "link.txt"), "real/target.txt");
  EXPECT_EQ(read_file(d / "real/target.txt"), "via link");
}

// Replacing a file by rename would give a.txt a new inode and leave b.txt holding "old". With more
// than one name on the inode the save must therefore write into the existing file.
TEST(LocalText, HardLinkedFileIsWrittenInPlace) {
  TempDir d;
  write_file(d / "a.txt", "old");
  fs::create_hard_link(d / "a.txt", d / "b.txt");
  ino_t before = inode_of(d / "a.txt");
  ASSERT_TRUE(write_local_file_text((d / "a.txt").string(), "shared").ok());
  EXPECT_EQ(inode_of(d / "a.txt"), before);
  EXPECT_EQ(read_file(d / "b.txt"), "shared");
}

// A replacement file would belong to the user who saves, so a file with a different owner keeps
// its inode and is overwritten. Only root can set this up, hence the skip.
TEST(LocalText, FileOfAnotherOwnerIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file another owner";
  TempDir d;
  write_file(d / "theirs.txt", "old");
  ASSERT_EQ(::chown((d / "theirs.txt").c_str(), 4242, 4242), 0);
  ino_t before = inode_of(d / "theirs.txt");
  ASSERT_TRUE(write_local_file_text((d / "theirs.txt").string(), "new").ok());
  struct stat st {};
  ::stat((d / "theirs.txt").c_str(), &st);
  EXPECT_EQ(st.st_ino, before);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(read_file(d / "theirs.txt"), "new");
}

// The text is 200 KiB and the file system holds 64 KiB, so the write runs out of space partway.
// The old content survives only if the new text goes to a separate file first, and the final count
// of one entry shows that the partial file is removed again.
TEST(LocalText, FailedSafeSaveLeavesTheOldFile) {
  local_test::TmpfsMount small("size=64k");
  if (!small.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  write_file(small.path() / "f.txt", "precious");
  std::string big(200 * 1024, 'x');
  auto r = write_local_file_text((small.path() / "f.txt").string(), big);
  EXPECT_EQ(r.error(), "Failed to write local file: No space left on device");
  EXPECT_EQ(read_file(small.path() / "f.txt"), "precious");
  std::size_t count = 0;
  for (auto& e : fs::directory_iterator(small.path())) (void)e, ++count;
  EXPECT_EQ(count, 1u);
}

// The limit is inclusive: a file of exactly that many bytes is returned whole, and one byte more
// is an error, not a shortened result.
TEST(LocalBinary, LimitAt25MiBJudgedByBytesRead) {
  TempDir d;
  const uint64_t limit = LOCAL_BINARY_READ_LIMIT;
  write_file(d / "exact", std::string(limit, '\x01'));
  write_file(d / "over", std::string(limit + 1, '\x02'));
  write_file(d / "empty", "");
  // The explicit length of 3 is needed because the literal starts with a NUL byte, at which the
  // plain constructor would stop and give an empty string.
  write_file(d / "bytes", std::string("\x00\xff\x7f", 3));
  auto exact = read_local_file_binary((d / "exact").string());
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->size(), limit);
  EXPECT_EQ(read_local_file_binary((d / "over").string()).error(), "File exceeds 25 MB in-memory limit");
  EXPECT_TRUE(read_local_file_binary((d / "empty").string())->empty());
  EXPECT_EQ(read_local_file_binary((d / "bytes").string()).value(), (std::vector<uint8_t>{0, 255, 127}));
  // Linux lets a folder be opened for reading and fails on the read itself, which fits the
  // different wording here and for the missing file below.
  EXPECT_EQ(read_local_file_binary(d.str()).error(), "Failed to read local file: Is a directory");
  EXPECT_EQ(read_local_file_binary((d / "nope").string()).error(),
            "Failed to open local file: No such file or directory");
  // A file whose claimed size is 0 but that yields bytes (a proc file) is read by what it yields.
  auto proc = read_local_file_binary("/proc/self/status", 16);
  // The second argument lowered the limit to 16 bytes, yet the message text is fixed and still
  // speaks of 25 MB.
  EXPECT_EQ(proc.error(), "File exceeds 25 MB in-memory limit");
}

// Puts a shell script named xdg-open at the front of PATH, so that the code under test starts it
// in place of the real opener. The script records its arguments, one per line, for the test to
// compare.
class FakeOpener : public ::testing::Test {
 protected:
  TempDir bin{"bin"};
  // Built from bin, so it must stay declared after it: members are initialised in declaration
  // order.
  fs::path record = bin / "args.txt";
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  void SetUp() override {
    // The script writes to a .tmp name and then renames it. wait_record takes the existence of the
    // record as the sign that it is complete, and without the rename it could read a half-written
    // file.
    write_file(bin / "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.string() +
                                     ".tmp'\nmv '" + record.string() + ".tmp' '" + record.string() + "'\n");
    fs::permissions(bin / "xdg-open", fs::perms(0755));
    ::setenv("PATH", (bin.str() + ":" + old_path).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path.c_str(), 1); }
  // The opener runs as a separate process and may finish after the call returned. This polls up to
  // 100 times at 50 ms, about 5 seconds, and then reads the record whether or not it appeared.
  std::string wait_record() {
    for (int i = 0; i < 100 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return read_file(record);
  }
};

// A single recorded line shows that the name with a space arrived as one argument, with "~"
// already expanded and nothing added.
TEST_F(FakeOpener, StartsTheOpenerWithThePathAlone) {
  ASSERT_TRUE(open_in_default_app("~/Some File.pdf").ok());
  EXPECT_EQ(wait_record(), (local_test::HomeEnvironment::home() / "Some File.pdf").string() + "\n");
}

// The "./" in front keeps the opener from reading the name as one of its own options while still
// naming the same file.
TEST_F(FakeOpener, OptionLikeNameIsPassedAsAPath) {
  ASSERT_TRUE(open_in_default_app("--help").ok());
  EXPECT_EQ(wait_record(), "./--help\n");
}

TEST(LocalOpen, MissingOpenerFails) {
  auto r = open_in_default_app("/tmp", "/nonexistent/xdg-open");
  // rfind with position 0 can match only at the start, so this is a prefix test. The system's
  // reason after the prefix is left open and printed on failure.
  EXPECT_EQ(r.error().rfind("Failed to open file: ", 0), 0u) << r.error();
  EXPECT_FALSE(open_in_default_app("").ok());
}

}  // namespace

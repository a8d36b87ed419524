/*
 * Checks the parts of external editing that need no session: the names used for staged copies, the
 * choice of editor program, which file notifications matter, and the folder that holds the copies.
 * The name rules are plain functions from text to text, tested with tables. The staging root is
 * tested on the real file system, where ensure_staging_root either leaves a folder with mode 0700
 * owned by the current user or returns an error.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/sftp_test_server.hpp"
#include "support/sshd_fixture.hpp"
#include "watch/external_edit.hpp"

namespace watch = tarnvale::watch;
namespace support = tarnvale::support;
namespace fs = std::filesystem;

TEST(ExternalEditNames, SanitizePathComponent) {
  struct Case {
    std::string input, expected;
  };
  // The order of steps shows in the results. For "../../name" the slashes have to go before the
  // outer dots: that leaves "....name" and then "name", while the other order would leave
  // "..name". Dots and tabs inside a name stay, and a name with nothing left gives the fallback.
  const Case cases[] = {
      {"../../name", "name"},
      {"...", "fb"},
      {" \t ", "fb"},
      {"", "fb"},
      {"a:b*c?.txt", "abc.txt"},
      {". x .", " x "},                       // trimmed before the dots go
      {"\xE2\x80\x83report.v2.md\xE2\x80\x83", "report.v2.md"},  // Unicode white space
      {std::string("a\0b", 3) + "<>|\"\\/", "ab"},
      {"tab\there", "tab\there"},
      {"ftp-6f1c2a9e-1111-4222-8333-444455556666", "ftp-6f1c2a9e-1111-4222-8333-444455556666"},
  };
  for (const auto& c : cases) EXPECT_EQ(watch::sanitize_path_component(c.input, "fb"), c.expected) << c.input;
  EXPECT_EQ(watch::sanitize_path_component("..", "../fallback"), "../fallback");  // fallback used as given
}

// Both kinds of slash separate folders. When the last piece is empty, or only dots as in "/x/..",
// a fixed name takes its place.
TEST(ExternalEditNames, StagedFileNameAndEditorProgram) {
  EXPECT_EQ(watch::staged_file_name("/srv/site/app.conf"), "app.conf");
  EXPECT_EQ(watch::staged_file_name("/srv/site/"), "unnamed_file");
  EXPECT_EQ(watch::staged_file_name("C:\\web\\index.html"), "index.html");
  EXPECT_EQ(watch::staged_file_name("plain"), "plain");
  EXPECT_EQ(watch::staged_file_name("/x/.."), "unnamed_file");

  using P = std::optional<std::string>;
  // No value, an empty one and "default" all mean that no program was chosen. Known names are
  // translated only in their exact spelling, so "VSCode" passes through, as does a command with
  // arguments.
  const std::pair<P, P> cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},      {"default", std::nullopt}, {"  code ", "code"},
      {"vscode", "code"},           {"VSCode", "VSCode"},    {"sublime", "subl"},       {"subl", "subl"},
      {"cursor", "cursor"},         {"zed", "zed"},          {"nvim -u NONE", "nvim -u NONE"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(watch::editor_program(in), out) << in.value_or("<none>");
}

TEST(ExternalEditNames, NotificationsConcerningTheStagingCopy) {
  const fs::path copy = "/tmp/tarnvale_ext_edits/s/ext-1/a.txt";
  EXPECT_TRUE(watch::concerns_staging_copy(copy, copy));
  // The same file name in another folder counts as well, but editor side files next to the copy do
  // not, since the whole name must match.
  EXPECT_TRUE(watch::concerns_staging_copy("/elsewhere/a.txt", copy));
  EXPECT_FALSE(watch::concerns_staging_copy("/tmp/tarnvale_ext_edits/s/ext-1/a.txt.swp", copy));
  EXPECT_FALSE(watch::concerns_staging_copy("/tmp/tarnvale_ext_edits/s/ext-1/.a.txt.swx", copy));
}

// The staging root is made private; a link or a folder of another user is refused and left alone.
TEST(ExternalEditStaging, RootIsPrivateAndOwnerChecked) {
  support::TempDir dir("tarnvale-ext-root");
  const fs::path root = dir / "tarnvale_ext_edits";
  auto made = watch::ensure_staging_root(root);
  ASSERT_TRUE(made) << made.error();
  struct stat st {};
  // lstat looks at the path itself, so a link left in its place would not pass for the folder. The
  // mask 07777 also covers the set-id and sticky bits.
  ASSERT_EQ(::lstat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  ::chmod(root.c_str(), 0777);  // an existing root of ours is narrowed again
  ASSERT_TRUE(watch::ensure_staging_root(root));
  ASSERT_EQ(::lstat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  support::TempDir target("tarnvale-ext-target");
  const fs::path link = dir / "linked_root";
  fs::create_directory_symlink(target.path(), link);
  auto refused = watch::ensure_staging_root(link);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("symbolic link"), std::string::npos) << refused.error();
  // The refusal must come before anything is created through the link.
  EXPECT_TRUE(fs::is_empty(target.path()));

  const fs::path file = dir / "file_root";
  support::write_text_file(file, "x");
  EXPECT_FALSE(watch::ensure_staging_root(file));

  auto ids = support::test_user_ids();
  // Giving a folder to another user needs root. The skip comes last so that the checks above run
  // for everyone.
  if (::geteuid() != 0 || !ids) GTEST_SKIP() << "the other-owner case needs root and the user tarnvale-test";
  const fs::path foreign = dir / "foreign_root";
  fs::create_directory(foreign);
  ::chmod(foreign.c_str(), 0777);
  ASSERT_EQ(::chown(foreign.c_str(), ids->first, ids->second), 0);
  auto other = watch::ensure_staging_root(foreign);
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().find("belongs to another user"), std::string::npos) << other.error();
  ASSERT_EQ(::lstat(foreign.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);  // not touched
}

// Pure rules of the whole-file FTP transfers and the relay: the folder an upload makes, the path
// form that decides whether two FTP paths name one file, and the private temporary file.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "ftp/whole_file.hpp"
#include "support/sshd_fixture.hpp"
#include "transfer/remote_to_remote.hpp"

namespace fs = std::filesystem;
using tarnvale::ftp::upload_parent_folder;
using tarnvale::transfer::ftp_comparable_path;

TEST(FtpRelayRules, UploadParentFolder) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/srv/site/new/page.html", "/srv/site/new"},
      {"/srv/site/page.html", "/srv/site"},
      {"docs/a.txt", "docs"},
      {"a/b/", "a"},                 // a trailing "/" still names b
      {"/srv//x.txt", "/srv"},       // repeated separators and trailing ones removed
      {" sub /x.txt", " sub "},      // blanks and backslashes are parts of names
      {"a\\b/c.txt", "a\\b"},
      {"a\\b.txt", std::nullopt},
      {"page.html", std::nullopt},
      {"/page.html", std::nullopt},
      {"./page.html", std::nullopt},
      {"", std::nullopt},
      {"///", std::nullopt},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(upload_parent_folder(path), want) << path;
}

TEST(FtpRelayRules, ComparablePath) {
  struct Case {
    std::string path, working_dir, want;
  };
  const std::vector<Case> cases = {
      {"/a/b.txt", "/ignored", "/a/b.txt"},
      {"/a/./b.txt", "/", "/a/b.txt"},
      {"/a//b.txt/", "/", "/a/b.txt"},
      {"/a/x/../b.txt", "/", "/a/b.txt"},
      {"/../../b.txt", "/", "/b.txt"},  // never above the root
      {"b.txt", "/home/u", "/home/u/b.txt"},
      {"../b.txt", "/home/u", "/home/b.txt"},
      {"./b.txt", "", "/b.txt"},
      {"", "/home/u", "/home/u"},
      {"/", "/x", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(ftp_comparable_path(c.path, c.working_dir), c.want) << c.path << " in " << c.working_dir;
  // Names differing in case are different files on the server.
  EXPECT_NE(ftp_comparable_path("/a/B.txt", "/"), ftp_comparable_path("/a/b.txt", "/"));
}

TEST(FtpRelayRules, PrivateTempFileIsOnlyOursAndGoesAway) {
  tarnvale::support::TempDir dir("tarnvale-private-temp");
  fs::path folder, file;
  {
    auto t = tarnvale::ftp::PrivateTempFile::create(dir.path(), "tarnvale_r2r_");
    ASSERT_TRUE(t) << t.error();
    folder = t.value().folder();
    file = t.value().path();
    EXPECT_EQ(folder.parent_path(), dir.path());
    const std::string name = folder.filename().string();
    ASSERT_EQ(name.size(), std::string("tarnvale_r2r_").size() + 36) << name;
    EXPECT_EQ(name.rfind("tarnvale_r2r_", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // A move hands the removal over: the moved-from value removes nothing.
    auto moved = std::move(t.value());
    std::ofstream(moved.path()) << "data";
    EXPECT_TRUE(fs::exists(file));
  }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(folder));
  // A folder that cannot be made is an error, not a file elsewhere.
  auto bad = tarnvale::ftp::PrivateTempFile::create(dir.path() / "missing", "x-");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("Failed to create local file '", 0), 0u) << bad.error();
}

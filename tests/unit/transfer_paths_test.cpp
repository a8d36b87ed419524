// Path rules of the transfer engines: display names, parents, the server-side copy line, crawl
// targets and the names a crawl refuses.
#include <gtest/gtest.h>

#include "transfer/download.hpp"
#include "transfer/remote_crawl.hpp"
#include "transfer/remote_to_remote.hpp"
#include "transfer/server_copy.hpp"
#include "transfer/common.hpp"
#include "transfer/upload.hpp"

using namespace tarnvale;

// Runs the string helpers of uploads, downloads, crawls and server-side copies on literal paths;
// no file or server is touched and the tests do not depend on each other. Remote paths are split
// at "/" only, so a backslash there belongs to a name, and "file" is the fallback when a path has
// no usable last name. For downloads a final "." is passed over, so "/srv/." shows "srv", while
// ".." gives the fallback.
TEST(TransferPaths, DownloadDisplayName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/srv/data/", "data"}, {"/srv/a.bin", "a.bin"}, {"a.bin", "a.bin"}, {"", "file"},
      {"/", "file"},          {"/srv/..", "file"},     {"/srv/.", "srv"},  {".", "file"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(tarnvale::transfer::download_display_name(path), name) << path;
}

TEST(TransferPaths, UploadParentToCreate) {
  // No value means there is no folder to create: "/" and "." exist already.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/srv/a/b/x.txt", "/srv/a/b"},
      {"/x.txt", std::nullopt},          // parent "/"
      {"./x.txt", std::nullopt},         // parent "."
      {"x.txt", std::nullopt},           // no parent
      {"a\\b\\x.txt", std::nullopt},     // backslashes only: no "/" separator
      {"/srv\\in/x.txt", "/srv\\in"},    // a backslash is part of a name
  };
  for (const auto& [path, parent] : cases) EXPECT_EQ(tarnvale::transfer::upload_parent_to_create(path), parent) << path;
}

TEST(TransferPaths, ServerCopyCommandLine) {
  // Exit status 127 is the shell's usual one for a missing command; 3 marks a destination that is
  // a folder and 4 a failed copy.
  const std::string need_cp = "command -v cp >/dev/null 2>&1 || exit 127; ";
  // Tested before anything else, because cp would put the source inside an existing folder instead
  // of replacing it.
  const std::string folder_check = "if [ -d '/srv/out/x.bin' ]; then exit 3; fi; ";
  // The parentheses keep the second cp tied to the first: without them a failed mkdir would also
  // start it.
  EXPECT_EQ(tarnvale::transfer::server_copy_command("/srv/in/x.bin", "/srv/out/x.bin"),
            folder_check + need_cp + "mkdir -p -- '/srv/out' && (cp -RPp -- '/srv/in/x.bin' '/srv/out/x.bin' || "
            "cp -r -- '/srv/in/x.bin' '/srv/out/x.bin') || exit 4");
  // A bare destination name has no parent, so mkdir and the parentheses are left out.
  EXPECT_EQ(tarnvale::transfer::server_copy_command("a", "x.bin"),
            "if [ -d 'x.bin' ]; then exit 3; fi; " + need_cp + "cp -RPp -- 'a' 'x.bin' || cp -r -- 'a' 'x.bin' || exit 4");
  // Inside the quotes "; rm -rf ~" is merely part of a file name.
  EXPECT_EQ(tarnvale::transfer::server_copy_command("/srv/it's.txt", "/d/it's; rm -rf ~"),
            "if [ -d '/d/it'\\''s; rm -rf ~' ]; then exit 3; fi; " + need_cp +
            "mkdir -p -- '/d' && (cp -RPp -- '/srv/it'\\''s.txt' '/d/it'\\''s; rm -rf ~' || "
            "cp -r -- '/srv/it'\\''s.txt' '/d/it'\\''s; rm -rf ~') || exit 4");
}

TEST(TransferPaths, RemoteToRemotePathsAndName) {
  EXPECT_EQ(tarnvale::transfer::remote_transfer_file_name("C:/data/a.txt"), "a.txt");
  EXPECT_EQ(tarnvale::transfer::remote_transfer_file_name("/srv/dir/"), "dir");
  EXPECT_EQ(tarnvale::transfer::remote_transfer_file_name("/"), "file");
  EXPECT_EQ(tarnvale::transfer::remote_transfer_file_name(""), "file");
}

TEST(TransferPaths, CrawlLocalTarget) {
  // The drive path has its backslashes turned into slashes, while the one in "/dl/d\e " is kept.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/name"},
      {"//", "name"},                 // only exactly "/" is the root
      {"/dl/d\\e ", "/dl/d\\e /name"},  // every character of a name kept
      {"", "name"},
      {"C:\\Users\\me\\Downloads", "C:/Users/me/Downloads/name"},
      {"/home/me/dl/", "/home/me/dl/name"},
  };
  for (const auto& [target, local] : cases) EXPECT_EQ(tarnvale::transfer::CrawlLocalTarget(target).path_of("name"), local) << target;
}

TEST(TransferPaths, UnsafeRemoteNames) {
  // Backslashes are refused because Windows would treat them as separators, letting "..\..\x"
  // leave the target folder. The explicit length 3 keeps the NUL inside the last name.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "..\\..\\x", "a\\b", std::string("a\0b", 3)}) {
    EXPECT_TRUE(tarnvale::transfer::is_unsafe_remote_name(bad)) << bad;
  }
  for (const std::string good : {"a", "...", ".hidden", "a\nb", "a b", "~", "c:x"}) {
    EXPECT_FALSE(tarnvale::transfer::is_unsafe_remote_name(good)) << good;
  }
}

TEST(TransferPaths, OptionalFormOfLogLines) {
  // Text is quoted inside Some(), a number is not.
  EXPECT_EQ(tarnvale::transfer::optional_form(std::optional<std::string>{}), "None");
  EXPECT_EQ(tarnvale::transfer::optional_form(std::optional<std::string>{"skip"}), "Some(\"skip\")");
  EXPECT_EQ(tarnvale::transfer::optional_form(std::optional<uint64_t>{42}), "Some(42)");
}

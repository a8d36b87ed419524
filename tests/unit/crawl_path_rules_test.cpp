// The path rules of the folder crawl: selected paths, where entries land locally, and the
// relative path of an entry below its root.
#include <gtest/gtest.h>

#include "transfer/remote_crawl.hpp"

using tarnvale::transfer::CrawlFolderJob;
using tarnvale::transfer::CrawlLocalTarget;

TEST(CrawlPathRules, SelectedPathTrimming) {
  struct Case {
    const char* given;
    const char* trimmed;
  } cases[] = {
      {"/", ""},          {"///", ""},           {"trail ", "trail "},   {"d\\e/", "d\\e"},
      {"/a/b///", "/a/b"}, {" /a b/c ", " /a b/c "}, {"docs/", "docs"}, {"/srv/www", "/srv/www"},
  };
  for (const auto& c : cases) EXPECT_EQ(tarnvale::transfer::trim_crawl_path(c.given), c.trimmed) << "'" << c.given << "'";
}

// A top-level item and one entry below it, from the target folder as typed to the local paths.
TEST(CrawlPathRules, LocalPathsFromTheTarget) {
  struct Case {
    const char* target;
    const char* top;    // local path of the root "www"
    const char* entry;  // local path of its entry "a/b.txt"
  } cases[] = {
      {"/home/me/dl", "/home/me/dl/www", "/home/me/dl/www/a/b.txt"},
      {"/home/me/dl///", "/home/me/dl/www", "/home/me/dl/www/a/b.txt"},
      {"/", "/www", "/www/a/b.txt"},
      {"", "www", "www/a/b.txt"},
      {"/dl/d\\e", "/dl/d\\e/www", "/dl/d\\e/www/a/b.txt"},
      {"//", "www", "www/a/b.txt"},
      {"C:\\Users\\me\\Downloads\\", "C:/Users/me/Downloads/www", "C:/Users/me/Downloads/www/a/b.txt"},
  };
  for (const auto& c : cases) {
    CrawlLocalTarget target(c.target);
    const std::string top = target.path_of("www");
    EXPECT_EQ(top, c.top) << "'" << c.target << "'";
    CrawlFolderJob job{"/srv/www", "/srv/www", top, "/srv/www/a"};
    EXPECT_EQ(tarnvale::transfer::crawl_entry_local_path(top, tarnvale::transfer::crawl_relative_path("/srv/www/a/b.txt", job)), c.entry)
        << "'" << c.target << "'";
  }
}

TEST(CrawlPathRules, RelativePathBelowTheRoot) {
  struct Case {
    const char* root_remote;
    const char* root_input;
    const char* entry;
    const char* relative;
  } cases[] = {
      // The server's form of the root first, then the selected one.
      {"/srv/www", "/srv/www", "/srv/www/a/b.txt", "a/b.txt"},
      {"/home/u/docs", "docs", "/home/u/docs/x", "x"},
      {"/real/www", "/srv/www", "/srv/www/x", "x"},
      // Neither: the whole path without its leading "/".
      {"/srv/www", "/srv/www", "/elsewhere/x", "elsewhere/x"},
      {"/srv/www", "/srv/www", "///elsewhere/x", "elsewhere/x"},
      // A root the server names "/" keeps the selected path, and entries stay below it (an empty
      // server form is no prefix of its own: it would keep the root's name twice locally).
      {"", "/pub", "/pub/a/b", "a/b"},
      {"", "/pub", "/other/c", "other/c"},
  };
  for (const auto& c : cases) {
    CrawlFolderJob job{c.root_remote, c.root_input, "/dl/www", "/unused"};
    EXPECT_EQ(tarnvale::transfer::crawl_relative_path(c.entry, job), c.relative) << c.entry;
  }
}

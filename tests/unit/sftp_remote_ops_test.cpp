// Remote file operations against a real OpenSSH sftp-server over pipes (optionally behind the
// slow-server proxy, and as the non-root test user for permission cases).
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/shell_quote.hpp"
#include "remote/delete.hpp"
#include "remote/ops.hpp"
#include "support/sftp_test_server.hpp"

using namespace tarnvale;
using namespace tarnvale::files;
using namespace tarnvale::remote;
using tarnvale::support::SftpTestServer;
namespace fs = std::filesystem;

namespace {

support::SftpProxyOptions proxied(std::vector<std::string> args = {}) { return {std::move(args), true}; }

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_ino;
}

std::vector<std::string> names_of(const RemoteListing& l) {
  std::vector<std::string> out;
  for (const auto& e : l.entries) out.push_back(e.name);
  return out;
}

// Restores the shortened limits after each test.
class RemoteOps : public ::testing::Test {
 protected:
  void TearDown() override {
    remote_op_limits() = RemoteOpLimits{};
    delete_limits() = DeleteLimits{};
  }
};

}  // namespace

// --- Listing ----------------------------------------------------------------------------------

TEST_F(RemoteOps, ListingOrderLinksAndFields) {
  SftpTestServer srv;
  ASSERT_TRUE(srv.client()) << srv.start_error();
  for (auto n : {"b.txt", "A.txt", "a.txt", "..."}) srv.write_file("d/" + std::string(n), "12345");
  srv.make_dir("d/src");
  srv.make_dir("d/Lib");
  fs::create_symlink("src", srv.root() / "d/zlink");
  fs::create_symlink("/no/such/target", srv.root() / "d/dangling");
  ::chmod((srv.root() / "d/b.txt").c_str(), 0640);

  auto l = list_remote_dir(*srv.client(), srv.path("d"));
  ASSERT_TRUE(l) << l.error();
  EXPECT_EQ(l->path, srv.path("d"));
  EXPECT_EQ(names_of(l.value()),
            (std::vector<std::string>{"Lib", "src", "...", "A.txt", "a.txt", "b.txt", "dangling", "zlink"}));
  for (const auto& e : l->entries) {
    EXPECT_EQ(e.path, srv.path("d/" + e.name));
    if (e.name == "b.txt") {
      EXPECT_EQ(e.permissions, 0100640u);
      EXPECT_EQ(e.size, 5u);
      EXPECT_GT(e.modified, 1600000000u);
      EXPECT_EQ(e.owner, getuid() == 0 ? std::optional<std::string>("root") : std::to_string(getuid()));
      EXPECT_FALSE(e.symlink_target);
    }
    if (e.name == "zlink") {
      // A link to a folder is a link, not a folder, and sorts among files.
      EXPECT_TRUE(e.is_symlink);
      EXPECT_FALSE(e.is_dir);
      EXPECT_EQ(e.symlink_target, "src");
    }
    if (e.name == "dangling") EXPECT_EQ(e.symlink_target, "/no/such/target");
  }
  auto j = to_json(l.value());
  ASSERT_TRUE(j.is_array());
  EXPECT_EQ(j[1][0].begin().key(), "name");
  EXPECT_EQ(j[1][3].dump().find("\"name\":\"A.txt\",\"path\":"), 1u);
}

TEST_F(RemoteOps, ListingPathForms) {
  SftpTestServer srv(proxied());
  ASSERT_TRUE(srv.client());
  srv.write_file("docs/x", "");
  srv.write_file(".config/y", "");
  auto& c = *srv.client();
  struct Case {
    std::string path;
    std::string listed;
    std::string child;
    bool realpath;
  };
  const std::string docs = srv.path("docs");
  std::vector<Case> cases = {
      {"", srv.root().string(), srv.path("docs"), true},          // blank: "." made canonical
      {docs, docs, docs + "/x", false},                            // absolute: no REALPATH
      {docs + "/", docs + "/", docs + "/x", false},                // trailing slash kept, no doubling
      {"docs", docs, docs + "/x", true},                           // relative
      {srv.path(".config"), srv.path(".config"), srv.path(".config/y"), true},  // contains "/."
      {docs + "/../docs", docs, docs + "/x", true},
  };
  for (const auto& k : cases) {
    srv.clear_log();
    auto l = list_remote_dir(c, k.path);
    ASSERT_TRUE(l) << k.path << ": " << l.error();
    EXPECT_EQ(l->path, k.listed) << k.path;
    bool found = false;
    for (const auto& e : l->entries) found |= e.path == k.child;
    EXPECT_TRUE(found) << k.path;
    EXPECT_EQ(srv.count_requests("REALPATH"), k.realpath ? 1u : 0u) << k.path;
  }
  auto root = list_remote_dir(c, "/");
  ASSERT_TRUE(root);
  bool etc = false;
  for (const auto& e : root->entries) etc |= e.path == "/etc";
  EXPECT_TRUE(etc);

  auto missing = list_remote_dir(c, srv.path("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Failed to read remote directory '" + srv.path("none") + "': No such file or directory");
}

TEST_F(RemoteOps, ListingTimeLimits) {
  remote_op_limits().canonical = std::chrono::milliseconds(300);
  remote_op_limits().list = std::chrono::milliseconds(400);
  {
    // A REALPATH that never comes delays the listing by the canonical limit, then the path is listed.
    SftpTestServer srv(proxied({"--drop", "REALPATH"}));
    ASSERT_TRUE(srv.client());
    srv.write_file("docs/x", "");
    auto t0 = std::chrono::steady_clock::now();
    auto l = list_remote_dir(*srv.client(), "docs");
    ASSERT_TRUE(l) << l.error();
    EXPECT_EQ(l->path, "docs");
    EXPECT_EQ(l->entries.at(0).path, "docs/x");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  }
  {
    SftpTestServer srv(proxied({"--delay", "READDIR=1"}));
    ASSERT_TRUE(srv.client());
    srv.make_dir("slow");
    auto l = list_remote_dir(*srv.client(), srv.path("slow"));
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error(), "Listing remote directory '" + srv.path("slow") + "' timed out after 15s");
  }
}

TEST_F(RemoteOps, CanonicalizeAndPing) {
  remote_op_limits().canonical = std::chrono::milliseconds(300);
  remote_op_limits().ping = std::chrono::milliseconds(300);
  SftpTestServer srv(proxied());
  ASSERT_TRUE(srv.client());
  auto& c = *srv.client();
  srv.make_dir("srv/data");
  srv.make_dir("srv/www");
  struct Case {
    std::string in, out;
    bool asks;
  };
  for (const auto& k : std::vector<Case>{{"/var/www", "/var/www", false},
                                         {"", srv.root().string(), true},
                                         {".", srv.root().string(), true},
                                         {srv.path("srv/www/../data"), srv.path("srv/data"), true},
                                         {"no-such-dir/x", "no-such-dir/x", true}}) {
    srv.clear_log();
    EXPECT_EQ(canonicalize_remote_path(c, k.in), k.out) << k.in;
    EXPECT_EQ(srv.count_requests("REALPATH"), k.asks ? 1u : 0u) << k.in;
  }
  EXPECT_TRUE(ping_sftp(c));
  SftpTestServer slow(proxied({"--delay", "REALPATH=1"}));
  ASSERT_TRUE(slow.client());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(ping_sftp(*slow.client()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
}

// --- Contents -----------------------------------------------------------------------------------

TEST_F(RemoteOps, ReadSizeBoundaries) {
  SftpTestServer srv(proxied());
  ASSERT_TRUE(srv.client());
  auto& c = *srv.client();
  struct Case {
    uint64_t size;
    bool text;
    const char* error;
  };
  for (const auto& k : std::vector<Case>{{0, true, nullptr},
                                         {TEXT_EDITOR_LIMIT, true, nullptr},
                                         {TEXT_EDITOR_LIMIT + 1, true, "File exceeds 10 MB text editor limit"},
                                         {0, false, nullptr},
                                         {IN_MEMORY_LIMIT, false, nullptr},
                                         {IN_MEMORY_LIMIT + 1, false, "File exceeds 25 MB in-memory limit"}}) {
    std::string content(k.size, 'a');
    srv.write_file("f", content);
    srv.clear_log();
    auto r = k.text ? read_remote_file_text(c, srv.path("f")) : read_remote_file_binary(c, srv.path("f"));
    if (k.error) {
      ASSERT_FALSE(r) << k.size;
      EXPECT_EQ(r.error(), k.error);
    } else {
      ASSERT_TRUE(r) << k.size << r.error();
      EXPECT_EQ(r.value().size(), k.size);
    }
    // No more than limit + 1 bytes are ever asked for.
    uint64_t limit = k.text ? TEXT_EDITOR_LIMIT : IN_MEMORY_LIMIT;
    // (a short read costs one more request for its gap)
    EXPECT_LE(srv.count_requests("READ"), (limit + 1) / c.read_chunk() + 3);
  }
  auto missing = read_remote_file_text(c, srv.path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to open remote file '" + srv.path("missing") + "': No such file or directory");
}

TEST_F(RemoteOps, TextDecodingAndWrites) {
  SftpTestServer srv;
  ASSERT_TRUE(srv.client());
  auto& c = *srv.client();
  srv.write_file("latin1", "caf\xE9!");
  EXPECT_EQ(read_remote_file_text(c, srv.path("latin1")).value(), "caf\xEF\xBF\xBD!");
  srv.write_file("bom", "\xEF\xBB\xBFhi");
  EXPECT_EQ(read_remote_file_text(c, srv.path("bom")).value(), "\xEF\xBB\xBFhi");

  srv.write_file("big", std::string(1 << 20, 'x'));
  ASSERT_TRUE(write_remote_file_binary(c, srv.path("big"), ""));
  EXPECT_EQ(fs::file_size(srv.root() / "big"), 0u);

  const std::string text = "Grüße, 世界 ✓";
  ASSERT_TRUE(save_remote_file(c, srv.path("u.txt"), text));
  EXPECT_EQ(read_remote_file_text(c, srv.path("u.txt")).value(), text);
  // Blanks are part of the path.
  ASSERT_TRUE(save_remote_file(c, srv.path("u.txt") + " ", "other"));
  EXPECT_EQ(srv.read_file("u.txt"), text);
  EXPECT_EQ(srv.read_file("u.txt "), "other");

  auto bad = write_remote_file_binary(c, srv.path("nodir/a.txt"), "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "Failed to create/open remote file '" + srv.path("nodir/a.txt") + "': No such file or directory");
  EXPECT_FALSE(fs::exists(srv.root() / "nodir"));
  EXPECT_EQ(save_remote_file(c, std::string("a\0b", 3), "x").error(), "Invalid path: contains control characters");
}

TEST_F(RemoteOps, SafeSaveReplacesOnlyWhereItCannotChangeTheFile) {
  SftpTestServer srv;
  ASSERT_TRUE(srv.client());
  auto& c = *srv.client();
  auto no_temporaries = [&] {
    for (const auto& e : fs::directory_iterator(srv.root())) {
      if (e.path().filename().string().find(".tarnvale-") != std::string::npos) return false;
    }
    return true;
  };
  // Regular file, one link: replaced through a temporary (new inode), mode kept.
  srv.write_file("plain.txt", "old");
  ::chmod((srv.root() / "plain.txt").c_str(), 0640);
  auto before = inode_of(srv.root() / "plain.txt");
  ASSERT_TRUE(save_remote_file(c, srv.path("plain.txt"), "new"));
  EXPECT_EQ(srv.read_file("plain.txt"), "new");
  EXPECT_NE(inode_of(srv.root() / "plain.txt"), before);
  EXPECT_EQ(fs::status(srv.root() / "plain.txt").permissions(), fs::perms(0640));

  // Hard links: written in place, so every link sees the new content.
  srv.write_file("hard.txt", "old");
  fs::create_hard_link(srv.root() / "hard.txt", srv.root() / "hard2.txt");
  before = inode_of(srv.root() / "hard.txt");
  ASSERT_TRUE(save_remote_file(c, srv.path("hard.txt"), "new"));
  EXPECT_EQ(inode_of(srv.root() / "hard.txt"), before);
  EXPECT_EQ(srv.read_file("hard2.txt"), "new");

  // A symbolic link is followed: the link stays a link and its target gets the content.
  srv.write_file("target.txt", "old");
  fs::create_symlink("target.txt", srv.root() / "link.txt");
  ASSERT_TRUE(save_remote_file(c, srv.path("link.txt"), "new"));
  EXPECT_TRUE(fs::is_symlink(srv.root() / "link.txt"));
  EXPECT_EQ(srv.read_file("target.txt"), "new");

  // A new file is simply written.
  ASSERT_TRUE(save_remote_file(c, srv.path("fresh.txt"), "new"));
  EXPECT_EQ(srv.read_file("fresh.txt"), "new");
  EXPECT_TRUE(no_temporaries());
}

// The temporary cannot take the target's mode: no rename over the target, the plain write instead.
TEST_F(RemoteOps, SafeSaveWritesInPlaceWhenTheModeCannotBeSet) {
  SftpTestServer srv(proxied({"--fail", "FSETSTAT"}));
  ASSERT_TRUE(srv.client());
  srv.write_file("m.txt", "old");
  ::chmod((srv.root() / "m.txt").c_str(), 0640);
  auto before = inode_of(srv.root() / "m.txt");
  ASSERT_TRUE(save_remote_file(*srv.client(), srv.path("m.txt"), "new"));
  EXPECT_EQ(srv.read_file("m.txt"), "new");
  EXPECT_EQ(inode_of(srv.root() / "m.txt"), before);
  EXPECT_EQ(fs::status(srv.root() / "m.txt").permissions(), fs::perms(0640));
  for (const auto& e : fs::directory_iterator(srv.root())) {
    EXPECT_EQ(e.path().filename().string().find(".tarnvale-"), std::string::npos) << e.path();
  }
}

TEST_F(RemoteOps, SafeSaveKeepsOwnerOfAnotherUsersFile) {
  auto ids = support::test_user_ids();
  if (!ids || getuid() != 0) GTEST_SKIP() << "needs root and the user tarnvale-test";
  SftpTestServer srv({{}, false, true});
  ASSERT_TRUE(srv.client()) << srv.start_error();
  // A file of root's, writable by the test user: a new file would belong to the test user, so
  // the save stays in place and the owner is kept.
  srv.write_file("shared.txt", "old");
  ::chmod((srv.root() / "shared.txt").c_str(), 0666);
  auto before = inode_of(srv.root() / "shared.txt");
  ASSERT_TRUE(save_remote_file(*srv.client(), srv.path("shared.txt"), "new"));
  EXPECT_EQ(srv.read_file("shared.txt"), "new");
  EXPECT_EQ(inode_of(srv.root() / "shared.txt"), before);
  struct stat st {};
  ::stat((srv.root() / "shared.txt").c_str(), &st);
  EXPECT_EQ(st.st_uid, 0u);
}

// --- Permissions ----------------------------------------------------------------------------------

TEST_F(RemoteOps, PermissionWalks) {
  SftpTestServer srv;
  ASSERT_TRUE(srv.client());
  auto& c = *srv.client();
  auto mode = [&](const std::string& rel) {
    struct stat st {};
    ::lstat((srv.root() / rel).c_str(), &st);
    return st.st_mode & 07777;
  };
  auto reset = [&] {
    fs::remove_all(srv.root() / "t");
    srv.write_file("t/f1", "");
    srv.write_file("t/sub/f2", "");
    srv.write_file("outside/o", "");
    fs::create_symlink(srv.root() / "outside", srv.root() / "t/sub/link");
    for (auto p : {"t", "t/sub", "outside"}) ::chmod((srv.root() / p).c_str(), 0755);
    for (auto p : {"t/f1", "t/sub/f2", "outside/o"}) ::chmod((srv.root() / p).c_str(), 0644);
  };
  struct Case {
    std::optional<std::string> type;
    unsigned t, sub, f1, f2;
  };
  for (const auto& k : std::vector<Case>{{std::nullopt, 0700, 0700, 0700, 0700},
                                         {"all", 0700, 0700, 0700, 0700},
                                         {"Files", 0700, 0700, 0700, 0700},  // exact compare: all
                                         {"", 0700, 0700, 0700, 0700},
                                         {"dirs", 0700, 0700, 0644, 0644},
                                         {"files", 0755, 0755, 0700, 0700}}) {
    reset();
    ASSERT_TRUE(set_remote_permissions(c, srv.path("t"), 0700, true, k.type)) << k.type.value_or("none");
    EXPECT_EQ(mode("t"), k.t) << k.type.value_or("none");
    EXPECT_EQ(mode("t/sub"), k.sub);
    EXPECT_EQ(mode("t/f1"), k.f1);
    EXPECT_EQ(mode("t/sub/f2"), k.f2);
    EXPECT_EQ(mode("outside"), 0755u);  // the link is not followed
    EXPECT_EQ(mode("outside/o"), 0644u);
  }
  // Non-recursive: target type ignored.
  reset();
  ASSERT_TRUE(set_remote_permissions(c, srv.path("t/f1"), 0600, false, "dirs"));
  EXPECT_EQ(mode("t/f1"), 0600u);
  // A starting link to a folder is followed.
  reset();
  fs::create_symlink(srv.root() / "t", srv.root() / "tl");
  ASSERT_TRUE(set_remote_permissions(c, srv.path("tl"), 0711, true, "dirs"));
  EXPECT_EQ(mode("t/sub"), 0711u);

  auto missing = set_remote_permissions(c, srv.path("none"), 0600, false, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to set permissions on '" + srv.path("none") + "': No such file or directory");
  // A recursive walk where nothing could be changed reports that too.
  auto rmissing = set_remote_permissions(c, srv.path("none"), 0600, true, std::nullopt);
  ASSERT_FALSE(rmissing);
  EXPECT_EQ(rmissing.error(), missing.error());
  // Nothing to change ("dirs" on a missing path) is no failure.
  EXPECT_TRUE(set_remote_permissions(c, srv.path("none"), 0600, true, "dirs"));
}

TEST_F(RemoteOps, PermissionWalkAsNonRootUser) {
  if (!support::test_user_ids() || getuid() != 0) GTEST_SKIP() << "needs root and the user tarnvale-test";
  SftpTestServer srv({{}, false, true});
  ASSERT_TRUE(srv.client()) << srv.start_error();
  auto& c = *srv.client();
  srv.write_file("roots.txt", "");  // owned by root: the test user may not change it
  auto one = set_remote_permissions(c, srv.path("roots.txt"), 0600, false, std::nullopt);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error(), "Failed to set permissions on '" + srv.path("roots.txt") + "': Permission denied");
  EXPECT_FALSE(set_remote_permissions(c, srv.path("roots.txt"), 0600, true, std::nullopt));
  // One refused change in a walk fails it, saying how many of how many; the rest is changed.
  ASSERT_TRUE(c.mkdir(srv.path("w")));
  ASSERT_TRUE(c.open(srv.path("w/mine.txt"), platform::sftpclient::FXF_WRITE | platform::sftpclient::FXF_CREAT));
  srv.write_file("w/roots.txt", "");
  auto walk = set_remote_permissions(c, srv.path("w"), 0700, true, std::nullopt);
  ASSERT_FALSE(walk);
  EXPECT_EQ(walk.error(), "Failed to change permissions on 1 of 3 items: Failed to set permissions on '" +
                              srv.path("w/roots.txt") + "': Permission denied");
  EXPECT_EQ(fs::status(srv.root() / "w/mine.txt").permissions(), fs::perms(0700));

  // Mode 000 on a folder of the user's: the tree is read first and each folder changed after what
  // it holds, so everything gets the mode.
  ASSERT_TRUE(c.mkdir(srv.path("mine")));
  ASSERT_TRUE(c.mkdir(srv.path("mine/inner")));
  ASSERT_TRUE(set_remote_permissions(c, srv.path("mine"), 0, true, std::nullopt));
  struct stat st {};
  ::stat((srv.root() / "mine").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0u);
  ::stat((srv.root() / "mine/inner").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0u);
}

// --- Creating, renaming, moving ---------------------------------------------------------------------

TEST_F(RemoteOps, MkdirSequences) {
  SftpTestServer srv(proxied());
  ASSERT_TRUE(srv.client());
  auto& c = *srv.client();
  const std::string r = srv.root().string();
  struct Case {
    std::vector<std::string> setup;  // folders made first
    std::string path;
    std::vector<std::string> mkdirs;
  };
  for (const auto& k : std::vector<Case>{
           {{}, "", {}},
           {{}, "///", {}},
           {{"a/b"}, "a/b/c", {"a/b/c"}},                                     // relative, parent exists
           {{}, "a/b/c", {"a/b/c", "a", "a/b", "a/b/c"}},                     // parents missing
           {{"a"}, "a\\b\\c", {"a\\b\\c"}},                                // one name: "\\" is no separator
           {{"x"}, r + "/x/", {r + "/x", "/", "/" + r.substr(1, r.find('/', 1) - 1)}},
       }) {
    fs::remove_all(srv.root() / "a");
    fs::remove_all(srv.root() / "x");
    for (const auto& s : k.setup) srv.make_dir(s);
    srv.clear_log();
    ASSERT_TRUE(ensure_remote_dir_recursive(c, k.path));
    auto sent = srv.request_paths("MKDIR");
    if (k.path.rfind(r + "/x", 0) == 0) {
      // Existing folder: the whole path, then every prefix from the root down.
      ASSERT_GE(sent.size(), 2u);
      EXPECT_EQ(sent.front(), r + "/x");
      EXPECT_EQ(sent.back(), r + "/x");
      EXPECT_EQ(sent[1], sent.size() > 2 ? "/" + r.substr(1, r.find('/', 1) - 1) : sent[1]);
      continue;
    }
    EXPECT_EQ(sent, k.mkdirs) << k.path;
  }
  // Repeated slashes: the whole path as given, then single-slash prefixes.
  srv.clear_log();
  ASSERT_TRUE(ensure_remote_dir_recursive(c, r + "//m//n"));
  auto doubled = srv.request_paths("MKDIR");
  ASSERT_GE(doubled.size(), 3u);
  EXPECT_EQ(doubled.front(), r + "//m//n");
  EXPECT_EQ(doubled[doubled.size() - 2], r + "/m");
  EXPECT_EQ(doubled.back(), r + "/m/n");
  EXPECT_TRUE(fs::is_directory(srv.root() / "m/n"));
  // A file in the way: success, and no folder.
  srv.write_file("file", "");
  EXPECT_TRUE(ensure_remote_dir_recursive(c, srv.path("file")));
  EXPECT_TRUE(fs::is_regular_file(srv.root() / "file"));

  // Batch: shortest first, each prefix asked once, duplicates skipped.
  srv.clear_log();
  ASSERT_TRUE(batch_create_remote_dirs(c, {r + "/t/a/b", r + "/t", r + "/t/a", r + "/t/a"}));
  EXPECT_EQ(srv.request_paths("MKDIR"), (std::vector<std::string>{r + "/t", r + "/t/a", r + "/t/a/b"}));
  srv.clear_log();
  ASSERT_TRUE(batch_create_remote_dirs(c, {r + "/q/b", r + "/p/a"}));  // equal lengths keep their order
  auto sent = srv.request_paths("MKDIR");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), r + "/q/b");
  EXPECT_TRUE(fs::is_directory(srv.root() / "q/b"));
  EXPECT_TRUE(fs::is_directory(srv.root() / "p/a"));
}

TEST_F(RemoteOps, CreateFileWithAndWithoutOverwrite) {
  SftpTestServer srv;
  ASSERT_TRUE(srv.client());
  auto& c = *srv.client();
  srv.write_file("exists.txt", "keep");
  srv.make_dir("folder");
  fs::create_symlink("missing-target", srv.root() / "dangling");
  auto exists_text = [&](const std::string& rel) {
    return "File '" + srv.path(rel) + "' already exists on remote server";
  };
  EXPECT_EQ(create_remote_file(c, srv.path("exists.txt"), false).error(), exists_text("exists.txt"));
  EXPECT_EQ(srv.read_file("exists.txt"), "keep");
  EXPECT_EQ(create_remote_file(c, srv.path("folder"), false).error(), exists_text("folder"));
  ASSERT_TRUE(create_remote_file(c, srv.path("exists.txt"), true));
  EXPECT_EQ(fs::file_size(srv.root() / "exists.txt"), 0u);
  ASSERT_TRUE(create_remote_file(c, srv.path("new.txt"), false));
  EXPECT_TRUE(fs::is_regular_file(srv.root() / "new.txt"));
  auto nodir = create_remote_file(c, srv.path("nodir/x"), false);
  ASSERT_FALSE(nodir);
  EXPECT_EQ(nodir.error().rfind("Failed to create remote file '" + srv.path("nodir/x") + "': ", 0), 0u);
  EXPECT_FALSE(fs::exists(srv.root() / "nodir"));
  // A dangling link passes the existence test, but the exclusive open never writes through it.
  auto dl = create_remote_file(c, srv.path("dangling"), false);
  ASSERT_FALSE(dl);
  EXPECT_EQ(dl.error().rfind("Failed to create remote file '", 0), 0u);
  EXPECT_FALSE(fs::exists(srv.root() / "missing-target"));
}

TEST(RemotePaths, MoveGuard) {
  struct Case {
    std::string element, target;
    bool skip;
    std::string destination, error;
  };
  for (const auto& k : std::vector<Case>{
           {"/srv/a", "/srv/a", false, "", "Cannot move '/srv/a' into its own subdirectory '/srv/a/a'"},
           {"/srv/a", "/srv/a/b/", false, "", "Cannot move '/srv/a' into its own subdirectory '/srv/a/b/a'"},
           {"/srv/a", "/srv/ab", false, "/srv/ab/a", ""},
           {"/srv/x/file.txt", "/srv/x", true, "", ""},
           {"/srv/x/file.txt", "/srv/x/", true, "", ""},
           {"/srv/x/dir/", "/srv/y", false, "/srv/y/dir", ""},
           {"/srv/x\\f ", "/srv/y", false, "/srv/y/x\\f ", ""},   // every character of a name kept
           {"/srv/x/f", "/", false, "/f", ""},
           {"", "/srv", true, "", ""},
           {"///", "/srv", true, "", ""},
           {"/srv/..", "/tmp", true, "", ""},
       }) {
    auto step = plan_move(k.element, clean_folder_path(k.target));
    if (!k.error.empty()) {
      ASSERT_FALSE(step) << k.element;
      EXPECT_EQ(step.error(), k.error);
      continue;
    }
    ASSERT_TRUE(step) << k.element;
    EXPECT_EQ(step->skip, k.skip) << k.element;
    if (!k.skip) EXPECT_EQ(step->destination, k.destination) << k.element;
  }
  EXPECT_EQ(plan_move("/srv/x/dir/", "/srv/y")->source, "/srv/x/dir/");
}

TEST_F(RemoteOps, Rename) {
  SftpTestServer srv;
  ASSERT_TRUE(srv.client());
  srv.write_file("a", "1");
  ASSERT_TRUE(rename_remote(*srv.client(), srv.path("a"), srv.path("b")));
  EXPECT_EQ(srv.read_file("b"), "1");
  auto same = rename_remote(*srv.client(), srv.path("missing"), srv.path("c"));
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error(), "Failed to rename remote item: No such file or directory");
}

// --- Conflicts and links ------------------------------------------------------------------------

TEST_F(RemoteOps, ConflictChecks) {
  SftpTestServer srv;
  ASSERT_TRUE(srv.client());
  auto& c = *srv.client();
  srv.write_file("f.txt", "12345");
  fs::create_symlink("f.txt", srv.root() / "to-file");
  fs::create_symlink("missing", srv.root() / "dangling");
  auto f = check_remote_conflict(c, srv.path("f.txt"));
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->exists);
  EXPECT_EQ(f->size, 5u);
  EXPECT_GT(f->modified, 0u);
  auto l = check_remote_conflict(c, srv.path("to-file"));
  EXPECT_TRUE(l->exists);
  EXPECT_EQ(l->size, 5u);
  for (auto rel : {"dangling", "none", "f.txt/below"}) {
    auto a = check_remote_conflict(c, srv.path(rel));
    ASSERT_TRUE(a) << rel << a.error();
    EXPECT_FALSE(a->exists);
    EXPECT_EQ(a->size, 0u);
    EXPECT_EQ(a->modified, 0u);
  }
  EXPECT_EQ(to_json(FileConflictInfo{true, 5, 7}).dump(), R"({"exists":true,"size":5,"modified":7})");
}

TEST_F(RemoteOps, ConflictCheckRefusesToGuessOnPermissionErrors) {
  if (!support::test_user_ids() || getuid() != 0) GTEST_SKIP() << "needs root and the user tarnvale-test";
  SftpTestServer srv({{}, false, true});
  ASSERT_TRUE(srv.client()) << srv.start_error();
  srv.write_file("closed/f.txt", "x");
  ::chmod((srv.root() / "closed").c_str(), 0700);  // root's folder: the test user may not search it
  auto r = check_remote_conflict(*srv.client(), srv.path("closed/f.txt"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to check remote path '" + srv.path("closed/f.txt") + "': Permission denied");
}

TEST(RemotePaths, ResolvePosixSymlinkTarget) {
  struct Case {
    std::string link, target, out;
  };
  for (const auto& k : std::vector<Case>{{"/home/u/link", "../x", "/home/x"},
                                         {"/home/u/link", "/abs/./y/../z", "/abs/z"},
                                         {"/link", "t", "/t"},
                                         {"link", "t", "/t"},
                                         {"a/link", "t", "/a/t"},
                                         {"/home/u/link/", "t", "/home/u/t"},
                                         {"/x/l", "", "/x"},
                                         {"/x/l", "   ", "/x/   "},
                                         {"/x/l", "../../..", "/"},
                                         {"/srv/l", "a\\b", "/srv/a\\b"},
                                         {"/a//l", "t", "/a/t"},
                                         {"/a/l", "b/.../c", "/a/b/.../c"}}) {
    EXPECT_EQ(resolve_posix_symlink_target(k.link, k.target), k.out) << k.link << " -> " << k.target;
  }
}

TEST(RemotePaths, ShellQuoteAndDeletionGuards) {
  EXPECT_EQ(fast_rm_command("/srv/it's"), "rm -rf -- '/srv/it'\\''s'");
  for (auto p : {"/", "///", "", ".", ".."}) {
    EXPECT_EQ(deletion_folder_path(p).error(), "Cannot delete root or empty directory") << p;
  }
  for (auto p : {"/srv/../etc", "/srv/./x", "a/..", "../x"}) {
    auto r = deletion_folder_path(p);
    ASSERT_FALSE(r) << p;
    EXPECT_NE(r.error().find("'.' or '..' segments"), std::string::npos);
    EXPECT_FALSE(deletion_file_path(p)) << p;
  }
  // The named item and no other: backslashes and blanks are parts of names.
  for (auto [given, folder] : std::vector<std::pair<std::string, std::string>>{
           {"/srv/old/", "/srv/old"}, {"/srv/d\\e", "/srv/d\\e"}, {"/srv/trail ", "/srv/trail "},
           {"/srv/trail /", "/srv/trail "}, {"/srv/...", "/srv/..."}}) {
    EXPECT_EQ(deletion_folder_path(given).value(), folder) << given;
  }
  for (auto p : {"/srv/f\\g.txt", "/srv/trail ", " /srv/f"}) EXPECT_EQ(deletion_file_path(p).value(), p);
  EXPECT_FALSE(deletion_file_path("/"));
}

TEST_F(RemoteOps, SymlinkResolutionChain) {
  remote_op_limits().symlink_step = std::chrono::milliseconds(400);
  SftpTestServer srv;
  ASSERT_TRUE(srv.client());
  auto& c = *srv.client();
  srv.make_dir("real/dir");
  srv.write_file("real/file", "x");
  fs::create_symlink("real/dir", srv.root() / "ldir");
  fs::create_symlink(srv.root() / "real/file", srv.root() / "lfile");
  fs::create_symlink("gone", srv.root() / "dangling");

  auto d = resolve_remote_symlink(c, srv.path("ldir"), std::nullopt);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->resolved_path, srv.path("real/dir"));
  EXPECT_TRUE(d->is_dir);
  auto f = resolve_remote_symlink(c, srv.path("lfile"), std::string("ignored"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->resolved_path, srv.path("real/file"));
  EXPECT_FALSE(f->is_dir);
  auto plain = resolve_remote_symlink(c, srv.path("real/dir"), std::nullopt);
  EXPECT_EQ(plain->resolved_path, srv.path("real/dir"));

  EXPECT_EQ(resolve_remote_symlink(c, "", std::nullopt).error(), "Empty symlink path");
  // Dangling: REALPATH fails, the given target is used, both STATs fail.
  auto dg = resolve_remote_symlink(c, srv.path("dangling"), std::string("gone"));
  ASSERT_FALSE(dg);
  EXPECT_EQ(dg.error(), "Target '" + srv.path("gone") + "' is missing or inaccessible: No such file or directory");
  // Without a target text READLINK supplies it.
  auto dr = resolve_remote_symlink(c, srv.path("dangling"), std::nullopt);
  ASSERT_FALSE(dr);
  EXPECT_EQ(dr.error(), "Target '" + srv.path("gone") + "' is missing or inaccessible: No such file or directory");
  EXPECT_EQ(to_json(ResolvedSymlink{"/a", true}).dump(), R"({"resolved_path":"/a","is_dir":true})");
}

TEST_F(RemoteOps, SymlinkResolutionStepLimit) {
  remote_op_limits().symlink_step = std::chrono::milliseconds(300);
  SftpTestServer srv(proxied({"--drop", "STAT"}));
  ASSERT_TRUE(srv.client());
  srv.make_dir("d");
  auto r = resolve_remote_symlink(*srv.client(), srv.path("d"), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Timed out resolving symbolic link '" + srv.path("d") + "'");
}

// --- Deletion ---------------------------------------------------------------------------------------

TEST_F(RemoteOps, RecursiveDeletion) {
  SftpTestServer srv(proxied());
  ASSERT_TRUE(srv.client());
  auto& c = *srv.client();
  srv.write_file("keep/inside", "x");
  srv.write_file("tree/a/b/c.txt", "x");
  srv.write_file("tree/f", "x");
  srv.make_dir("tree/empty");
  fs::create_symlink(srv.root() / "keep", srv.root() / "tree/link-to-dir");
  ASSERT_TRUE(remove_remote_dir_recursive_with_cancel(c, srv.path("tree") + "/", {}));
  EXPECT_FALSE(fs::exists(srv.root() / "tree"));
  EXPECT_TRUE(fs::exists(srv.root() / "keep/inside"));  // the link was removed, not followed

  // An empty folder goes with the first RMDIR; no listing is read.
  srv.make_dir("empty");
  srv.clear_log();
  ASSERT_TRUE(remove_remote_dir_recursive_with_cancel(c, srv.path("empty"), {}));
  EXPECT_EQ(srv.count_requests("OPENDIR"), 0u);

  for (auto p : {"", "/", ".", ".."}) {
    EXPECT_EQ(remove_remote_dir_recursive_with_cancel(c, p, {}).error(), "Cannot delete root or special directory");
  }
  auto missing = remove_remote_dir_recursive_with_cancel(c, srv.path("none"), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to remove remote directory '" + srv.path("none") +
                                 "': No such file or directory (read error: No such file or directory)");

  auto file = remove_remote_file_sftp(c, srv.path("keep/none"));
  EXPECT_EQ(file.error(), "Failed to remove remote file '" + srv.path("keep/none") + "': No such file or directory");
  // The named twin only: "inside " (trailing blank) goes, "inside" stays.
  srv.write_file("keep/inside ", "twin");
  ASSERT_TRUE(remove_remote_file_sftp(c, srv.path("keep/inside ")));
  EXPECT_FALSE(fs::exists(srv.root() / "keep/inside "));
  EXPECT_TRUE(fs::exists(srv.root() / "keep/inside"));
}

TEST_F(RemoteOps, DeletionStopsAtTheFirstEntryItCannotRemove) {
  if (!support::test_user_ids() || getuid() != 0) GTEST_SKIP() << "needs root and the user tarnvale-test";
  SftpTestServer srv({{}, false, true});
  ASSERT_TRUE(srv.client()) << srv.start_error();
  auto& c = *srv.client();
  ASSERT_TRUE(c.mkdir(srv.path("t")));
  srv.write_file("t/locked/f", "x");  // root's folder inside the user's: its file cannot go
  auto r = remove_remote_dir_recursive_with_cancel(c, srv.path("t"), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to remove remote file '" + srv.path("t/locked/f") + "': Permission denied");
  EXPECT_TRUE(fs::exists(srv.root() / "t/locked/f"));
}

TEST_F(RemoteOps, FastDeleteFallsBackAndChecks) {
  SftpTestServer srv;
  ASSERT_TRUE(srv.client());
  auto& c = *srv.client();
  const std::string dir = srv.path("it's here");
  srv.write_file("it's here/f", "x");
  // The shell is simulated here with a local `sh`: the same server tree, the same command line.
  std::vector<std::string> seen;
  RunShell local_sh = [&](const std::string& line, std::chrono::milliseconds) {
    seen.push_back(line);
    int rc = std::system(("/bin/sh -c " + tarnvale::base::shell_quote(line)).c_str());
    return ShellOutcome{rc == 0, "Ok(...)"};
  };
  ASSERT_TRUE(remove_remote_dir_sftp(c, dir, &local_sh, {}));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(seen.at(0), "rm -rf -- '" + srv.root().string() + "/it'\\''s here'");

  // rm "succeeds" but the folder is still there: the recursive deletion runs.
  srv.write_file("stays/f", "x");
  RunShell liar = [](const std::string&, std::chrono::milliseconds) { return ShellOutcome{true, "Ok"}; };
  ASSERT_TRUE(remove_remote_dir_sftp(c, srv.path("stays"), &liar, {}));
  EXPECT_FALSE(fs::exists(srv.root() / "stays"));
  // rm fails (e.g. status 127): the fallback alone decides.
  srv.write_file("norm/f", "x");
  RunShell missing_rm = [](const std::string&, std::chrono::milliseconds) { return ShellOutcome{false, "127"}; };
  ASSERT_TRUE(remove_remote_dir_sftp(c, srv.path("norm"), &missing_rm, {}));
  EXPECT_FALSE(fs::exists(srv.root() / "norm"));
}

TEST_F(RemoteOps, CancellingALargeDeletion) {
  // Each removal answered after 2 ms: the 5,000 files would take over 10 s.
  SftpTestServer srv(proxied({"--delay", "REMOVE=0.002"}));
  ASSERT_TRUE(srv.client());
  for (int d = 0; d < 10; ++d) {
    for (int i = 0; i < 500; ++i) srv.write_file("big/d" + std::to_string(d) + "/f" + std::to_string(i), "");
  }
  std::atomic<bool> cancel{false};
  CancelCheck check = [&] { return cancel.load(); };
  auto client = srv.client();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    cancel = true;
  });
  auto t0 = std::chrono::steady_clock::now();
  auto outcome = race_with_cancel(
      [client, dir = srv.path("big"), check] { return remove_remote_dir_recursive_with_cancel(*client, dir, check); },
      check);
  auto took = std::chrono::steady_clock::now() - t0;
  canceller.join();
  EXPECT_FALSE(outcome.has_value()) << (outcome && !outcome->ok() ? outcome->error() : "finished");  // the watcher won
  EXPECT_LT(took, std::chrono::milliseconds(150 + 200));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Deleted entries stay deleted; the rest stays in place.
  size_t left = 0;
  for (auto it = fs::recursive_directory_iterator(srv.root() / "big"); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) ++left;
  }
  EXPECT_GT(left, 0u);
  EXPECT_LT(left, 5000u);

  // Cancelled between steps without a race: the fixed text.
  auto r = remove_remote_dir_recursive_with_cancel(*client, srv.path("big"), [] { return true; });
  EXPECT_EQ(r.error(), DELETION_CANCELLED);

  // Watched with its count: the answer comes once the deletion has stopped, saying how far it got,
  // and nothing more goes afterwards.
  auto files_left = [&] {
    size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(srv.root() / "big"); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file()) ++n;
    }
    return n;
  };
  std::atomic<bool> cancel_watched{false};
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel_watched = true;
  });
  auto watched = watch_deletion(
      [client, dir = srv.path("big")](const StopTest& stop, RemovalCount& n) {
        return remove_remote_dir_recursive_with_cancel(*client, dir, stop, &n);
      },
      [&] { return cancel_watched.load(); });
  later.join();
  ASSERT_FALSE(watched);
  EXPECT_EQ(watched.error().rfind(std::string(DELETION_CANCELLED) + " (", 0), 0u) << watched.error();
  EXPECT_NE(watched.error().find(" items removed)"), std::string::npos) << watched.error();
  const size_t after = files_left();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(files_left(), after);
  EXPECT_GT(after, 0u);
}

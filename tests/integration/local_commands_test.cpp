// The local-pane commands through the command harness: argument names, result shapes, error
// texts, and permission failures as a non-root user.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "support/harness.hpp"
#include "support/sshd_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using tarnvale::support::read_text_file;
using tarnvale::support::Harness;
using json = nlohmann::json;

constexpr const char* TEST_USER = "tarnvale-test";

// Creates missing parent folders and replaces an existing file. Binary mode keeps bytes such as
// NUL as they are, and the temporary stream closes at the end of the statement, so a command
// called next sees the whole content.
void write_file(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

class LocalCommands : public ::testing::Test {
 protected:
  // The paths below are initialised from root_dir, so it has to be declared first. Each test gets
  // its own tree and its own harness process.
  tarnvale::support::TempDir root_dir{"tarnvale-local-cmd"};
  fs::path root = root_dir.path();
  fs::path home = root / "home";
  fs::path work = root / "work";
  std::unique_ptr<Harness> h;

  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(work);
    Harness::Options o;
    // HOME points into the temporary tree, so "~" and the default local path lead there and not to
    // the home of whoever runs the tests.
    o.env = {{"HOME", home.string()}};
    h = std::make_unique<Harness>(o);
  }
  void TearDown() override { h.reset(); }
  // Returns the value under "ok". On an error answer it records a failure and returns a null JSON
  // value, so the test goes on and reports its other checks too.
  json ok(const std::string& cmd, const json& args = json::object()) {
    auto r = h->call(cmd, args);
    EXPECT_TRUE(r.contains("ok")) << cmd << ": " << r.dump();
    return r.contains("ok") ? r["ok"] : json();
  }
  std::string err(const std::string& cmd, const json& args = json::object()) {
    auto r = h->call(cmd, args);
    EXPECT_TRUE(r.contains("err")) << cmd << ": " << r.dump();
    return r.value("err", "");
  }
  std::string w(const std::string& rel) const { return (work / rel).string(); }
};

TEST_F(LocalCommands, ListingMetadataAndDefaultPath) {
  EXPECT_EQ(ok("sftp_get_default_local_path"), home.string());
  write_file(work / "b.txt", "bb");
  fs::create_directory(work / "A");
  // The answer is a pair: the folder's path, without the trailing slash given here, and then its
  // entries.
  auto l = ok("sftp_list_local", {{"dirPath", work.string() + "/"}});
  ASSERT_TRUE(l.is_array());
  EXPECT_EQ(l[0], work.string());
  ASSERT_EQ(l[1].size(), 2u);
  EXPECT_EQ(l[1][0]["name"], "A");
  EXPECT_EQ(l[1][1]["size"], 2);
  EXPECT_TRUE(l[1][1]["symlink_target"].is_null());
  // A null dirPath and an absent one both fall back to the home folder.
  EXPECT_EQ(ok("sftp_list_local", {{"dirPath", nullptr}})[0], home.string());
  EXPECT_EQ(ok("sftp_list_local")[0], home.string());
  EXPECT_EQ(err("sftp_list_local", {{"dirPath", "/no/such/dir"}}), "Invalid local directory '/no/such/dir'");
  auto m = ok("sftp_get_paths_metadata", {{"paths", {w("b.txt"), "/no/such", "/"}}});
  // Three paths go in and two records come out: the missing one is left out without an error, so
  // results can't be matched to the request by index.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0]["size"], 2);
  EXPECT_EQ(m[1]["name"], "/");
}

TEST_F(LocalCommands, CreateRemoveRenameAndBatch) {
  EXPECT_TRUE(ok("sftp_create_local_dir", {{"path", w("d/e")}}).is_null());
  EXPECT_TRUE(ok("sftp_create_local_file", {{"path", w("d/e/f.txt")}, {"overwrite", nullptr}}).is_null());
  // Leaving out overwrite means false, as does the null above, so the existing file is refused.
  EXPECT_EQ(err("sftp_create_local_file", {{"path", w("d/e/f.txt")}}), "File '" + w("d/e/f.txt") + "' already exists");
  EXPECT_TRUE(ok("sftp_rename_local", {{"oldPath", w("d/e/f.txt")}, {"newPath", w("d/g.txt")}}).is_null());
  EXPECT_TRUE(fs::exists(work / "d/g.txt"));
  // The list mixes a folder inside one just created, a trailing slash and an empty string; none of
  // them makes the batch fail.
  EXPECT_TRUE(ok("sftp_batch_create_local_dirs", {{"paths", {w("m/a"), w("m/a/b"), w("m/c") + "/", ""}}}).is_null());
  EXPECT_TRUE(fs::is_directory(work / "m/a/b"));
  // Removal is recursive: "d" still holds g.txt and the folder "e".
  EXPECT_TRUE(ok("sftp_remove_local", {{"path", w("d")}}).is_null());
  EXPECT_FALSE(fs::exists(work / "d"));
  EXPECT_EQ(err("sftp_remove_local", {{"path", w("d")}}),
            "Failed to stat local item '" + w("d") + "': No such file or directory");
  // The listing fallbacks never reach a destructive command.
  write_file(home / "keep", "k");
  EXPECT_FALSE(err("sftp_remove_local", {{"path", ""}}).empty());
  EXPECT_FALSE(err("sftp_remove_local", {{"path", "Q:\\"}}).empty());
  EXPECT_EQ(read_text_file(home / "keep"), "k");
}

TEST_F(LocalCommands, ContentsAsTextAndBytes) {
  EXPECT_TRUE(ok("sftp_write_local_file_text", {{"path", "~/n.txt"}, {"content", "h\u00e9"}}).is_null());
  EXPECT_EQ(ok("sftp_read_local_file_text", {{"path", "~/n.txt"}}), "h\u00e9");
  // The explicit length is needed because the data starts with a NUL; built from the pointer
  // alone, the string would be empty.
  write_file(work / "bin", std::string("\x00\x80\xff", 3));
  // The three bytes are not valid UTF-8 and can't travel as JSON text, so answer_bytes takes the
  // raw answer here in place of ok().
  EXPECT_EQ(tarnvale::support::answer_bytes(h->call("sftp_read_local_file_binary", {{"path", w("bin")}})),
            std::string("\x00\x80\xff", 3));
  EXPECT_EQ(err("sftp_read_local_file_binary", {{"path", w("nope")}}),
            "Failed to open local file: No such file or directory");
  EXPECT_EQ(err("sftp_read_local_file_text", {{"path", 5}}).empty(), false);
}

TEST_F(LocalCommands, CopyMoveDuplicateLinksAndSizes) {
  write_file(work / "src/a.txt", "aaaa");
  write_file(work / "src/sub/b.txt", "bb");
  EXPECT_TRUE(ok("sftp_copy_local_paths", {{"paths", {w("src")}}, {"targetDir", w("dst")}}).is_null());
  EXPECT_EQ(read_text_file(work / "dst/src/sub/b.txt"), "bb");
  // The folder would land at src/sub/src, inside itself. The refusal must come before anything is
  // moved, since the steps below still use src.
  EXPECT_EQ(err("sftp_move_local_paths", {{"paths", {w("src")}}, {"targetDir", w("src/sub")}}),
            "Cannot move directory '" + w("src") + "' into its own subdirectory '" + w("src/sub/src") + "'");
  EXPECT_TRUE(ok("sftp_move_local_paths", {{"paths", {w("dst/src")}}, {"targetDir", w("moved")}}).is_null());
  EXPECT_TRUE(fs::exists(work / "moved/src/a.txt"));
  // The suffix goes before the extension: a.txt becomes "a - Copy.txt". A name given by the caller
  // is used instead, with its outer blanks trimmed.
  EXPECT_EQ(ok("sftp_duplicate_local_path", {{"path", w("src/a.txt")}}), w("src/a - Copy.txt"));
  EXPECT_EQ(ok("sftp_duplicate_local_path", {{"path", w("src/a.txt")}, {"newName", " c.txt "}}), w("src/c.txt"));
  // The target is relative, so it is resolved from the link's own folder: "sub" beside src/link
  // gives src/sub.
  EXPECT_TRUE(ok("sftp_create_local_symlink", {{"target", "sub"}, {"linkPath", w("src/link")}}).is_null());
  auto res = ok("sftp_resolve_local_symlink", {{"path", w("src/link")}});
  EXPECT_EQ(res.dump(), json({{"is_dir", true}, {"resolved_path", w("src/sub")}}).dump());  // json sorts keys
  // Only file content counts: sub holds b.txt with 2 bytes, and the folder itself adds nothing.
  EXPECT_EQ(ok("sftp_get_local_dir_size", {{"path", w("src/sub")}}), 2);
  EXPECT_EQ(err("sftp_get_local_dir_size", {{"path", w("none")}}), "Path '" + w("none") + "' does not exist");
}

TEST_F(LocalCommands, ArchivesChecksumsGitAndWsl) {
  write_file(work / "p/x.txt", "x");
  // Item names are relative to parentDir, and the archive is written there too, which is why the
  // next call finds it at p/x.zip.
  EXPECT_EQ(ok("sftp_compress_local_archive", {{"parentDir", w("p")}, {"items", {"x.txt"}}, {"archiveName", "x.zip"}}),
            "Archive 'x.zip' created successfully");
  EXPECT_EQ(ok("sftp_extract_local_archive", {{"archivePath", w("p/x.zip")}, {"targetDir", w("out")}}),
            "Archive extracted successfully");
  EXPECT_EQ(read_text_file(work / "out/x.txt"), "x");
  EXPECT_EQ(ok("sftp_extract_local_archive", {{"archivePath", w("p/x.zip")}, {"targetDir", nullptr}}),
            "Archive extracted successfully");
  // The algorithm name is accepted in upper case here and in lower case in the permission test
  // below. The digest is that of the single byte "x".
  EXPECT_EQ(ok("sftp_calculate_local_checksum", {{"path", w("p/x.txt")}, {"algorithm", "MD5"}}),
            "9dd4e461268c8034f5c8564e155c67a6");
  auto g = ok("sftp_get_git_status", {{"path", w("p")}});
  // A folder outside any repository is a normal answer with is_repo false, not an error.
  EXPECT_EQ(g["is_repo"], false);
  EXPECT_EQ(ok("sftp_get_wsl_distros"), json::array());
}

// The harness run as the unprivileged test user, for permission failures.
class LocalCommandsAsUser : public ::testing::Test {
 protected:
  // Held by pointer so that the folder is created only after the skip checks in SetUp have passed.
  // TearDown runs after a skip as well, when both pointers are still null and reset() does
  // nothing.
  std::unique_ptr<tarnvale::support::TempDir> root_dir;
  fs::path root;
  std::unique_ptr<Harness> h;
  uid_t uid = 0;
  gid_t gid = 0;

  void SetUp() override {
    // Root is needed to give files away and to switch user. The commands themselves can't run as
    // root, since root passes the permission bits that these tests rely on.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to the test user";
    struct passwd* pw = ::getpwnam(TEST_USER);
    if (!pw) GTEST_SKIP() << "user " << TEST_USER << " does not exist (run the set-up script as root)";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    root_dir = std::make_unique<tarnvale::support::TempDir>("tarnvale-local-user");
    root = root_dir->path();
    for (const char* d : {"home", "data", "work", "bin"}) fs::create_directories(root / d);
    // The script drops user, group and supplementary groups, because a group kept from root could
    // still grant access. Each exec replaces the process and leaves no shell in between, and the
    // quoted "$@" hands the arguments on unsplit.
    write_file(root / "bin/invoke",
               "#!/bin/sh\nexec /usr/bin/setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(gid) +
                   " --clear-groups -- " TARNVALE_BINARY_DIR "/tests/tools/tarnvale-invoke \"$@\"\n");
    // write_file sets no execute bit, so the script could not be started without this.
    fs::permissions(root / "bin/invoke", fs::perms(0755));
    // Ownership changes only for what exists already, so this comes after the folders and the
    // script are made and before the harness needs to write to its data folder.
    chown_tree(root);
    Harness::Options o;
    o.binary = root / "bin/invoke";
    o.data_dir = root / "data";
    o.env = {{"HOME", (root / "home").string()}};
    h = std::make_unique<Harness>(o);
  }
  void TearDown() override {
    h.reset();
    root_dir.reset();
  }
  void chown_tree(const fs::path& p) {
    // The iterator does not yield the starting folder, so it is handled first. lchown changes a
    // link itself and not the file it points to.
    ASSERT_EQ(::lchown(p.c_str(), uid, gid), 0);
    for (auto& e : fs::recursive_directory_iterator(p)) ASSERT_EQ(::lchown(e.path().c_str(), uid, gid), 0);
  }
  std::string w(const std::string& rel) const { return (root / "work" / rel).string(); }
  std::string err(const std::string& cmd, const json& args) {
    auto r = h->call(cmd, args);
    EXPECT_TRUE(r.contains("err")) << cmd << ": " << r.dump();
    return r.value("err", "");
  }
  json ok(const std::string& cmd, const json& args) {
    auto r = h->call(cmd, args);
    EXPECT_TRUE(r.contains("ok")) << cmd << ": " << r.dump();
    return r.contains("ok") ? r["ok"] : json();
  }
};

TEST_F(LocalCommandsAsUser, PermissionFailuresChangeNothing) {
  const fs::path work = root / "work";
  write_file(work / "locked/inner.txt", "secret");
  write_file(work / "ro/file.txt", "keep");
  write_file(work / "tree/open.txt", "o");
  write_file(work / "tree/closed/c.txt", "c");
  write_file(work / "unreadable.txt", "u");
  // The test process is root and so owns the files it has just written. The user must own them, or
  // the in-place save further down would be denied.
  chown_tree(work);
  fs::permissions(work / "locked", fs::perms(0));
  // Mode 0555 lets the folder be listed and entered but not changed. Creating or removing an entry
  // needs write permission on the folder, whatever the mode of the file.
  fs::permissions(work / "ro", fs::perms(0555));
  fs::permissions(work / "tree/closed", fs::perms(0));
  fs::permissions(work / "unreadable.txt", fs::perms(0));

  EXPECT_EQ(err("sftp_list_local", {{"dirPath", w("locked")}}),
            "Failed to read local directory '" + w("locked") + "': Permission denied");
  EXPECT_EQ(err("sftp_remove_local", {{"path", w("ro/file.txt")}}),
            "Failed to remove local file '" + w("ro/file.txt") + "': Permission denied");
  EXPECT_EQ(err("sftp_create_local_dir", {{"path", w("ro/new")}}),
            "Failed to create local directory '" + w("ro/new") + "': Permission denied");
  EXPECT_EQ(err("sftp_calculate_local_checksum", {{"path", w("unreadable.txt")}, {"algorithm", "md5"}}),
            "Failed to open file: Permission denied");
  // The copy stops at the closed folder deep in the tree, and the message names that folder, not
  // the "tree" that was asked for.
  EXPECT_EQ(err("sftp_copy_local_paths", {{"paths", {w("tree")}}, {"targetDir", w("copy")}}),
            "Failed to read directory '" + w("tree/closed") + "': Permission denied");
  // A folder that can't be read counts as 0 bytes and is not an error, unlike a missing path.
  EXPECT_EQ(ok("sftp_get_local_dir_size", {{"path", w("locked")}}), 0);
  EXPECT_EQ(err("sftp_duplicate_local_path", {{"path", w("ro/file.txt")}}),
            "Failed to duplicate file to '" + w("ro/file - Copy.txt") + "': Permission denied");

  // A file in a folder we cannot write is saved in place.
  fs::permissions(work / "ro/file.txt", fs::perms(0644));
  EXPECT_TRUE(ok("sftp_write_local_file_text", {{"path", w("ro/file.txt")}, {"content", "saved"}}).is_null());
  EXPECT_EQ(read_text_file(work / "ro/file.txt"), "saved");

  // A move whose source cannot be removed copies and leaves the source in place.
  fs::create_directories(work / "elsewhere");
  // The folder was made by root after the first change of owner; without this the user could not
  // write to it and the move would fail for the wrong reason.
  chown_tree(work / "elsewhere");
  EXPECT_TRUE(ok("sftp_move_local_paths", {{"paths", {w("ro/file.txt")}}, {"targetDir", w("elsewhere")}}).is_null());
  EXPECT_EQ(read_text_file(work / "elsewhere/file.txt"), "saved");
  EXPECT_EQ(read_text_file(work / "ro/file.txt"), "saved");

  fs::permissions(work / "locked", fs::perms(0700));
  // The closed folder was listed and measured above; its file must still have the content it
  // started with.
  EXPECT_EQ(read_text_file(work / "locked/inner.txt"), "secret");
  fs::permissions(work / "tree/closed", fs::perms(0700));
}

}  // namespace

#pragma once
// A remote tree of twins, names that differ only by "\" for "/" or by a trailing blank, and one
// run of every remote file command over it through the command layer, the same for SFTP and FTP:
//
//   support::make_twin_tree(write);            // write(rel, content) puts a file on the server
//   support::check_twin_commands(call, remote, server_root, local_dir, {.folder_size = true});
//
// Each command names one twin; the other must stay exactly as it was.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/harness.hpp"
#include "support/sshd_fixture.hpp"

namespace tarnvale::support {

using TwinWrite = std::function<void(const std::string& rel, const std::string& content)>;
// Runs a command with the session id added; gives {"ok": ...} or {"err": ...}.
using TwinCall = std::function<json(const std::string& cmd, json args)>;
using TwinRemote = std::function<std::string(const std::string& rel)>;
struct TwinOptions {
  bool folder_size = false;      // the protocol has a folder size command
  bool backslash_names = true;   // the server allows "\" in names (pure-ftpd refuses them)
  bool keeps_new_names = true;   // a new file gets the name asked for (pure-ftpd makes "trail " "trail_")
};

inline void make_twin_tree(const TwinWrite& write) {
  write("d/e/in.txt", "slash\n");
  write("d\\e/in.txt", "backslash\n");
  write("f/g.txt", "slash\n");
  write("f\\g.txt", "backslash\n");
  write("trail", "plain\n");
  write("trail ", "blank\n");
  write("out/.keep", "");
}

inline void check_twin_commands(const TwinCall& call, const TwinRemote& remote, const std::filesystem::path& root,
                                const std::filesystem::path& local_dir, TwinOptions options) {
  namespace fs = std::filesystem;
  auto ok = [](const json& r) { return r.contains("ok"); };
  const char* md5_backslash = "f055964c825f42f2b1337b50708a18c7";
  const char* md5_blank = "cbf19975f168298c0d10f1b5380ba931";

  const bool bs = options.backslash_names;
  // Reads: checksum, folder size, download.
  if (bs) {
    EXPECT_EQ(call("sftp_calculate_remote_checksum", {{"path", remote("f\\g.txt")}, {"algorithm", "md5"}})["ok"],
              md5_backslash);
  }
  EXPECT_EQ(call("sftp_calculate_remote_checksum", {{"path", remote("trail ")}, {"algorithm", "md5"}})["ok"], md5_blank);
  if (options.folder_size) {
    auto twin = call("sftp_get_remote_dir_size", {{"path", remote("d\\e")}});
    auto other = call("sftp_get_remote_dir_size", {{"path", remote("d/e")}});
    ASSERT_TRUE(ok(twin) && ok(other)) << twin.dump() << other.dump();
    // Same shape, one file 4 bytes longer ("backslash\n" against "slash\n").
    EXPECT_EQ(twin["ok"].get<uint64_t>(), other["ok"].get<uint64_t>() + 4);
  }
  auto down = call("sftp_download", {{"transferId", "twin-dl"},
                                     {"localPath", (local_dir / "trail ").string()},
                                     {"remotePath", remote("trail ")}});
  ASSERT_TRUE(ok(down)) << down.dump();
  EXPECT_EQ(read_text_file(local_dir / "trail "), "blank\n");
  EXPECT_FALSE(fs::exists(local_dir / "trail"));

  // Copies: copy and duplicate.
  json sources = {remote("trail ")};
  if (bs) sources.push_back(remote("f\\g.txt"));
  auto copied = call("sftp_copy_remote_paths", {{"paths", sources}, {"targetDir", remote("out")}});
  ASSERT_TRUE(ok(copied)) << copied.dump();
  if (bs) EXPECT_EQ(read_text_file(root / "out/f\\g.txt"), "backslash\n");
  if (options.keeps_new_names) EXPECT_EQ(read_text_file(root / "out/trail "), "blank\n");
  EXPECT_FALSE(fs::exists(root / "out/trail"));
  EXPECT_FALSE(fs::exists(root / "out/g.txt"));
  if (options.keeps_new_names) {
    auto dup = call("sftp_duplicate_remote_path", {{"path", remote("trail ")}});
    ASSERT_TRUE(ok(dup)) << dup.dump();
    EXPECT_EQ(dup["ok"], remote("trail  - Copy"));
    EXPECT_EQ(read_text_file(root / "trail  - Copy"), "blank\n");
  }

  // Changes: permissions, rename, deletion of a file and of a folder.
  auto renamed = call("sftp_rename_remote", {{"oldPath", remote("trail ")}, {"newPath", remote("renamed")}});
  ASSERT_TRUE(ok(renamed)) << renamed.dump();
  EXPECT_EQ(read_text_file(root / "renamed"), "blank\n");
  EXPECT_EQ(read_text_file(root / "trail"), "plain\n");
  if (!bs) return;

  auto chmod = call("sftp_set_permissions", {{"path", remote("f\\g.txt")}, {"permissions", 0600}, {"recursive", false}});
  ASSERT_TRUE(ok(chmod)) << chmod.dump();
  struct stat st {};
  ASSERT_EQ(::stat((root / "f\\g.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root / "f/g.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto gone_file = call("sftp_remove_remote_file", {{"path", remote("f\\g.txt")}});
  ASSERT_TRUE(ok(gone_file)) << gone_file.dump();
  EXPECT_FALSE(fs::exists(root / "f\\g.txt"));
  EXPECT_EQ(read_text_file(root / "f/g.txt"), "slash\n");

  auto gone_dir = call("sftp_remove_remote_dir", {{"path", remote("d\\e")}});
  ASSERT_TRUE(ok(gone_dir)) << gone_dir.dump();
  EXPECT_FALSE(fs::exists(root / "d\\e"));
  EXPECT_EQ(read_text_file(root / "d/e/in.txt"), "slash\n");
}

// Every path argument of every remote file command refuses a NUL (it would cut the path short on
// the server), the same text on both protocols, and nothing is made on the server.
inline void check_nul_refusals(const TwinCall& call, const TwinRemote& remote,
                               const std::filesystem::path& server_root) {
  const std::string nul = remote(std::string("n\0ul", 4));
  const std::string ok = remote("nul-ok");
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, json>>{
           {"sftp_list_remote", {{"path", nul}}},
           {"sftp_read_file_text", {{"path", nul}}},
           {"sftp_read_file_binary", {{"path", nul}}},
           {"sftp_write_file_text", {{"path", nul}, {"content", "x"}}},
           {"sftp_canonicalize_remote", {{"path", nul}}},
           {"sftp_set_permissions", {{"path", nul}, {"permissions", 420}, {"recursive", true}}},
           {"sftp_rename_remote", {{"oldPath", ok}, {"newPath", nul}}},
           {"sftp_create_remote_dir", {{"path", nul}}},
           {"sftp_batch_create_remote_dirs", {{"paths", {ok, nul}}}},
           {"sftp_create_remote_file", {{"path", nul}}},
           {"sftp_check_conflict", {{"path", nul}, {"isRemote", true}}},
           {"sftp_resolve_remote_symlink", {{"path", nul}}},
           {"sftp_resolve_remote_symlink", {{"path", ok}, {"symlinkTarget", nul}}},
       }) {
    auto r = call(cmd, args);
    EXPECT_EQ(r.value("err", ""), "Invalid path: contains control characters") << cmd << " " << args.dump();
  }
  EXPECT_FALSE(std::filesystem::exists(server_root / "n"));
  EXPECT_FALSE(std::filesystem::exists(server_root / "nul-ok"));
}

}  // namespace tarnvale::support

// The remote file commands end to end: the harness program, a real sshd (logging in as the non-root
// test user) with the slow-server proxy as its sftp subsystem.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/harness.hpp"
#include "support/twin_tree.hpp"
#include "support/sftp_test_server.hpp"
#include "support/sshd_fixture.hpp"

using namespace std::chrono_literals;
using tarnvale::support::Harness;
using tarnvale::support::json;
using tarnvale::support::Sshd;
namespace fs = std::filesystem;
namespace support = tarnvale::support;

namespace {

// The server's files are ordinary local files under root_, so a test acts through the harness and
// checks the result with std::filesystem. SetUp() prepares the tree, the request log and sshd; a
// test that needs a session calls connect() and passes the returned id as sessionId with each
// command. The log that inits() reads is written by the proxy.
class RemoteCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pair holds the uid and gid handed to chown. A skip here leaves dir_ and sshd_ null,
    // which does no harm because the test body does not run either.
    auto ids = support::test_user_ids();
    if (!ids) GTEST_SKIP() << "needs the user tarnvale-test";
    dir_ = std::make_unique<support::TempDir>("tarnvale-sftp-cmd");
    // canonical() needs an existing path, so "tree" is appended afterwards. Resolving links here
    // lets tests compare root_ with paths the server has canonicalised.
    root_ = fs::canonical(dir_->path()) / "tree";
    fs::create_directories(root_);
    // The folder was made by the test process; without the change of owner the logged-in test user
    // could not create entries in it.
    [[maybe_unused]] int rc = ::chown(root_.c_str(), ids->first, ids->second);
    log_ = dir_->path() / "requests.log";
    // The log has to exist before its mode is changed below. The modes let the proxy, running as
    // the test user, enter the folder and append to the file.
    std::ofstream(log_).flush();
    ::chmod(dir_->path().c_str(), 0755);
    ::chmod(log_.c_str(), 0666);
    support::SshdOptions o;
    o.sftp_subsystem = "/usr/bin/python3 " + support::sftp_proxy_script() + " --log " + log_.string();
    sshd_ = std::make_unique<Sshd>(o);
    if (!sshd_->password_login_available()) GTEST_SKIP() << "password login unavailable";
  }

  // Logs in and returns the session id, or an empty string on failure. Since ASSERT macros cannot
  // be used in a function that returns a value, callers have to assert that the id is not empty.
  std::string connect() {
    json config = {{"host", "127.0.0.1"},
                   {"port", sshd_->port()},
                   {"username", Sshd::TEST_USER},
                   {"auth", {{"type", "Password"}, {"value", Sshd::TEST_PASSWORD}}}};
    // This sends without waiting: the reply comes only after the host key prompt has been
    // answered, so a blocking call would stall here.
    auto id = h_.send("ssh_connect", {{"config", config}});
    auto prompt = h_.wait_event("ssh:host_key_prompt", 20s);
    // If no prompt came, the reply below still decides the outcome. The event spells the field
    // request_id, the command expects requestId.
    if (prompt) h_.call("ssh_host_key_respond", {{"requestId", (*prompt)["payload"]["request_id"]}, {"accept", true}});
    auto r = h_.wait_reply(id, 30s);
    EXPECT_TRUE(r && r->contains("ok")) << (r ? r->dump() : "no reply");
    return r && r->contains("ok") ? (*r)["ok"].get<std::string>() : "";
  }

  // An SFTP client sends INIT once when it starts a channel, so the number of log lines beginning
  // with "REQ INIT" is the number of SFTP channels opened so far.
  size_t inits() const {
    std::ifstream in(log_);
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) n += line.rfind("REQ INIT", 0) == 0;
    return n;
  }
  std::string p(const std::string& rel) const { return (root_ / rel).string(); }
  // Creates a file directly on disk, without the server. rel must be relative and name something
  // below root_: an absolute path would replace root_ in the join, and the loop would never meet
  // its end condition.
  void write(const std::string& rel, const std::string& content) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << content;
    auto ids = support::test_user_ids();
    // Gives the file and each folder above it to the test user, stopping at root_, which SetUp()
    // has already handed over. For "d/a.txt" that is d/a.txt, then d.
    for (fs::path q = root_ / rel; q != root_; q = q.parent_path()) {
      [[maybe_unused]] int rc = ::chown(q.c_str(), ids->first, ids->second);
    }
  }

  // Members are destroyed in reverse order: the harness first, then sshd, and the temporary folder
  // last, so the tree and the log outlive the processes that use them.
  std::unique_ptr<support::TempDir> dir_;
  fs::path root_, log_;
  std::unique_ptr<Sshd> sshd_;
  Harness h_;
};

}  // namespace

// Twins ("d/e" and a folder "d\\e", "f/g.txt" and "f\\g.txt", "trail" and "trail "): every command
// acts on the one it names.
TEST_F(RemoteCommands, EveryCommandActsOnTheNamedTwinOnly) {
  const std::string id = connect();
  ASSERT_FALSE(id.empty());
  // The twins are made through write() so that they belong to the test user and the server may
  // change or delete them.
  support::make_twin_tree([&](const std::string& rel, const std::string& content) { write(rel, content); });
  support::TempDir local("tarnvale-sftp-twins");
  support::check_twin_commands(
      [&](const std::string& cmd, json args) {
        // args is taken by value, so adding the session id does not touch the caller's object.
        args["sessionId"] = id;
        return h_.call(cmd, args);
      },
      [&](const std::string& rel) { return p(rel); }, root_, local.path(), {.folder_size = true});
}

TEST_F(RemoteCommands, NulInAnyPathIsRefused) {
  const std::string id = connect();
  ASSERT_FALSE(id.empty());
  // The checker gets root_ besides the two callbacks, so it can look at the disk itself and not
  // just at the replies.
  support::check_nul_refusals(
      [&](const std::string& cmd, json args) {
        args["sessionId"] = id;
        return h_.call(cmd, args);
      },
      [&](const std::string& rel) { return p(rel); }, root_);
}

TEST_F(RemoteCommands, UnknownSessionIds) {
  const json id = "no-such-session";
  const std::string text = "Session 'no-such-session' not found";
  // The arguments are complete for each command, which leaves the session look-up as the step that
  // fails. JSON has no octal numbers, so mode 0644 appears as 420.
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, json>>{
           {"sftp_list_remote", {{"path", "/"}}},
           {"sftp_read_file_text", {{"path", "/x"}}},
           {"sftp_read_file_binary", {{"path", "/x"}}},
           {"sftp_write_file_text", {{"path", "/x"}, {"content", ""}}},
           {"sftp_canonicalize_remote", {{"path", "."}}},
           {"sftp_set_permissions", {{"path", "/x"}, {"permissions", 420}, {"recursive", false}}},
           {"sftp_remove_remote_dir", {{"path", "/x/y"}}},
           {"sftp_remove_remote_file", {{"path", "/x"}}},
           {"sftp_rename_remote", {{"oldPath", "/a"}, {"newPath", "/b"}}},
           {"sftp_move_remote_paths", {{"paths", {"/a"}}, {"targetDir", "/b"}}},
           {"sftp_create_remote_dir", {{"path", "/x"}}},
           {"sftp_batch_create_remote_dirs", {{"paths", {"/x"}}}},
           {"sftp_create_remote_file", {{"path", "/x"}}},
           {"sftp_check_conflict", {{"path", "/x"}, {"isRemote", true}}},
           {"sftp_resolve_remote_symlink", {{"path", "/x"}}},
       }) {
    // The table's entries are const, hence the copy before the id is added.
    json a = args;
    a["sessionId"] = id;
    auto r = h_.call(cmd, a);
    // value() falls back to an empty string when there is no "err", so an unexpected success shows
    // up as a mismatch with the whole reply printed.
    EXPECT_EQ(r.value("err", ""), text) << cmd << ": " << r.dump();
  }
  // Ping is the exception: an unknown session is answered with false, not with an error.
  EXPECT_EQ(h_.call("sftp_ping", {{"sessionId", id}})["ok"], false);
  // Empty lists succeed before any look-up.
  EXPECT_TRUE(h_.call("sftp_move_remote_paths", {{"sessionId", id}, {"paths", json::array()}, {"targetDir", "/"}})
                  ["ok"].is_null());
  EXPECT_TRUE(h_.call("sftp_batch_create_remote_dirs", {{"sessionId", id}, {"paths", json::array()}})["ok"].is_null());
  // A local check ignores the session; a remote one needs an id.
  auto local = h_.call("sftp_check_conflict", {{"sessionId", id}, {"path", "/etc/hostname"}, {"isRemote", false}});
  // Comparing with the real file system keeps this right on machines that lack the file.
  EXPECT_EQ(local["ok"]["exists"], fs::exists("/etc/hostname")) << local.dump();
  EXPECT_EQ(h_.call("sftp_check_conflict", {{"sessionId", nullptr}, {"path", "/x"}, {"isRemote", true}})["err"],
            "No session ID provided for remote check");
  // The session is unknown here too, yet the error is about the path: the path check comes before
  // the look-up.
  for (auto bad : {"/", "//", "", "..", "."}) {
    EXPECT_EQ(h_.call("sftp_remove_remote_dir", {{"sessionId", id}, {"path", bad}})["err"],
              "Cannot delete root or empty directory")
        << bad;
  }
}

TEST_F(RemoteCommands, TenCommandsAtOnceOnANewSessionOpenOnePrimaryChannel) {
  auto sid = connect();
  ASSERT_FALSE(sid.empty());
  write("d/a.txt", "hello");
  std::vector<int64_t> ids;
  // All ten requests are sent before any reply is read, so they can meet while the channel is not
  // open yet. Using call() would run them one after another.
  for (int i = 0; i < 10; ++i) ids.push_back(h_.send("sftp_list_remote", {{"sessionId", sid}, {"path", p("d")}}));
  for (auto id : ids) {
    auto r = h_.wait_reply(id, 30s);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->contains("ok")) << r->dump();
    // A listing is a pair: element 0 is the folder's path, element 1 the array of entries.
    EXPECT_EQ((*r)["ok"][0], p("d"));
    EXPECT_EQ((*r)["ok"][1][0]["name"], "a.txt");
  }
  EXPECT_EQ(inits(), 1u);
  auto err = h_.stderr_text();
  auto count = [&](const std::string& s) {
    size_t n = 0;
    for (size_t pos = err.find(s); pos != std::string::npos; pos = err.find(s, pos + 1)) ++n;
    return n;
  };
  // The log lines are extra evidence. If none reached stderr this check is skipped and the count
  // of INIT requests above decides alone.
  if (count("Primary SFTP session initialized") > 0) {
    EXPECT_EQ(count("Opening primary SFTP subsystem channel for session '" + sid + "'"), 1u);
    EXPECT_EQ(count("Primary SFTP session initialized for session '" + sid + "'"), 1u);
  }
}

// The steps share one tree and build on each other: t.txt is written, moved into dst, renamed to
// u.txt, given new permissions and finally deleted. Moving a step can break later ones.
TEST_F(RemoteCommands, FileOperationsEndToEnd) {
  auto sid = connect();
  ASSERT_FALSE(sid.empty());
  auto call = [&](const std::string& cmd, json args) {
    args["sessionId"] = sid;
    return h_.call(cmd, args);
  };
  EXPECT_EQ(call("sftp_ping", {})["ok"], true);
  EXPECT_EQ(call("sftp_canonicalize_remote", {{"path", p(".")}})["ok"], root_.string());

  // Contents: safe save, text back, bytes as numbers.
  ASSERT_TRUE(call("sftp_write_file_text", {{"path", p("t.txt")}, {"content", "héllo"}})["ok"].is_null());
  EXPECT_EQ(call("sftp_read_file_text", {{"path", p("t.txt")}})["ok"], "héllo");
  // The accented letter takes two bytes in UTF-8, so five characters make six bytes. The conflict
  // check further down expects that same size of 6.
  EXPECT_EQ(tarnvale::support::answer_bytes(call("sftp_read_file_binary", {{"path", p("t.txt")}})), "h\xc3\xa9llo");
  write("empty", "");
  EXPECT_EQ(tarnvale::support::answer_bytes(call("sftp_read_file_binary", {{"path", p("empty")}})), "");

  // Listing record shape.
  auto l = call("sftp_list_remote", {{"path", root_.string()}});
  ASSERT_TRUE(l.contains("ok")) << l.dump();
  auto first = l["ok"][1][0];
  // The owner is the numeric uid as text. Any entry will do as the first: the server created t.txt
  // as the test user, and write() gave "empty" to that user.
  EXPECT_EQ(first["owner"], std::to_string(support::test_user_ids()->first));

  // Create, exclusive create, conflict.
  ASSERT_TRUE(call("sftp_create_remote_file", {{"path", p("new.txt")}})["ok"].is_null());
  EXPECT_EQ(call("sftp_create_remote_file", {{"path", p("new.txt")}, {"overwrite", false}})["err"],
            "File '" + p("new.txt") + "' already exists on remote server");
  auto c = call("sftp_check_conflict", {{"path", p("t.txt")}, {"isRemote", true}});
  EXPECT_EQ(c["ok"]["exists"], true);
  EXPECT_EQ(c["ok"]["size"], 6);
  EXPECT_EQ(call("sftp_check_conflict", {{"path", p("none")}, {"isRemote", true}})["ok"]["exists"], false);

  // Folders, move and rename.
  ASSERT_TRUE(call("sftp_batch_create_remote_dirs", {{"paths", {p("m/a/b"), p("m"), p("dst")}}})["ok"].is_null());
  // The batch also names m, the parent of m/a/b, so overlapping entries do not make it fail.
  EXPECT_TRUE(fs::is_directory(root_ / "m/a/b"));
  ASSERT_TRUE(call("sftp_create_remote_dir", {{"path", p("deep/er/est")}})["ok"].is_null());
  EXPECT_TRUE(fs::is_directory(root_ / "deep/er/est"));
  // Success only when the folder exists afterwards: an existing folder is fine; a file in the way,
  // a path below a file and a name the server refuses give the server's error.
  EXPECT_TRUE(call("sftp_create_remote_dir", {{"path", p("deep/er/")}})["ok"].is_null());
  support::write_text_file(root_ / "plain", "f");
  // The last name is 10 << 20 = 10,485,760 characters long. Errors may quote it, which is why the
  // failure messages are cut to 200 characters.
  for (const std::string bad : {p("plain"), p("plain/below"), p(std::string(10 << 20, 'n'))}) {
    auto r = call("sftp_create_remote_dir", {{"path", bad}});
    ASSERT_TRUE(r.contains("err")) << r.dump().substr(0, 200);
    EXPECT_EQ(r["err"].get<std::string>().rfind("Failed to create remote directory", 0), 0u)
        << r["err"].get<std::string>().substr(0, 200);
  }
  EXPECT_TRUE(fs::is_regular_file(root_ / "plain"));
  // A batch fails when any folder is missing afterwards; the others are still made.
  auto batch = call("sftp_batch_create_remote_dirs", {{"paths", {p("plain/below"), p("batch/ok"), p("m")}}});
  // Only plain/below fails, because plain is a file. The folder m already exists and counts as a
  // success, giving 1 of 3.
  EXPECT_EQ(batch.value("err", "").rfind("Failed to create 1 of 3 remote folders: ", 0), 0u) << batch.dump();
  EXPECT_TRUE(fs::is_directory(root_ / "batch/ok"));
  // A path too long for one request is refused within a batch too, before it is sent: the rest is
  // made and the session still answers afterwards.
  auto long_batch = call("sftp_batch_create_remote_dirs", {{"paths", {p(std::string(10 << 20, 'n')), p("batch/two")}}});
  EXPECT_EQ(long_batch.value("err", "").rfind("Failed to create 1 of 2 remote folders: the path is ", 0), 0u)
      << long_batch.dump().substr(0, 200);
  EXPECT_TRUE(fs::is_directory(root_ / "batch/two"));
  EXPECT_TRUE(call("sftp_create_remote_dir", {{"path", p("after/long")}})["ok"].is_null());
  // The destination is the target folder plus the source's last component, m/a/m, which lies
  // inside m itself.
  EXPECT_EQ(call("sftp_move_remote_paths", {{"paths", {p("m")}}, {"targetDir", p("m/a")}})["err"],
            "Cannot move '" + p("m") + "' into its own subdirectory '" + p("m/a/m") + "'");
  ASSERT_TRUE(call("sftp_move_remote_paths", {{"paths", {p("t.txt"), p("new.txt")}}, {"targetDir", p("dst/")}})["ok"]
                  .is_null());
  EXPECT_TRUE(fs::exists(root_ / "dst/t.txt"));
  ASSERT_TRUE(call("sftp_rename_remote", {{"oldPath", p("dst/t.txt")}, {"newPath", p("dst/u.txt")}})["ok"].is_null());
  EXPECT_TRUE(fs::exists(root_ / "dst/u.txt"));

  // Permissions and links.
  ASSERT_TRUE(call("sftp_set_permissions", {{"path", p("dst/u.txt")}, {"permissions", 0600}, {"recursive", false}})
                  ["ok"].is_null());
  EXPECT_EQ(fs::status(root_ / "dst/u.txt").permissions(), fs::perms(0600));
  fs::create_symlink(root_ / "dst", root_ / "ldst");
  auto rs = call("sftp_resolve_remote_symlink", {{"path", p("ldst")}});
  // The whole object is compared, so an additional or missing field fails as well.
  EXPECT_EQ(rs["ok"], json({{"resolved_path", p("dst")}, {"is_dir", true}}));

  // Deletion: fast delete of a folder with a quote in its name, then a cancelled id.
  write("it's gone/f", "x");
  ASSERT_TRUE(call("sftp_remove_remote_dir", {{"path", p("it's gone") + "/"}, {"useFastRm", true}})["ok"].is_null());
  EXPECT_FALSE(fs::exists(root_ / "it's gone"));
  // The cancel arrives before any deletion uses this id. It must be remembered, so that the later
  // deletion carrying del-1 stops, with u.txt still in place.
  h_.call("sftp_cancel_transfer", {{"transferId", "del-1"}});
  EXPECT_EQ(call("sftp_remove_remote_dir", {{"path", p("dst")}, {"deletionId", "del-1"}})["err"],
            "Deletion cancelled by user");
  EXPECT_TRUE(fs::exists(root_ / "dst/u.txt"));
  ASSERT_TRUE(call("sftp_remove_remote_file", {{"path", p("dst/u.txt")}})["ok"].is_null());
  // dst still holds new.txt from the move, so this also shows that a folder with contents is
  // removed. Without a deletionId the earlier cancel does not apply.
  ASSERT_TRUE(call("sftp_remove_remote_dir", {{"path", p("dst")}})["ok"].is_null());
  EXPECT_FALSE(fs::exists(root_ / "dst"));
}

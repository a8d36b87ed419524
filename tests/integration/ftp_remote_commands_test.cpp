// The remote file commands on FTPS sessions against real servers (vsftpd: LIST only, TLS session
// reuse demanded; pure-ftpd: MLSD, no reuse), driven through the harness, with the SFTP side of the
// same tree as the reference for the listing records; and certificate checking of the connect.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "ftp/connect.hpp"
#include "support/ftp_fixture.hpp"
#include "support/harness.hpp"
#include "support/twin_tree.hpp"
#include "support/sftp_test_server.hpp"
#include "support/sshd_fixture.hpp"

using tarnvale::support::read_text_file;
using namespace std::chrono_literals;
using tarnvale::support::Harness;
using tarnvale::support::json;
using tarnvale::support::Sshd;
using tarnvale::test::FtpFixture;
using tarnvale::test::FtpServerKind;
namespace fs = std::filesystem;
namespace support = tarnvale::support;

namespace {

// Turns a start that throws into a recorded failure and null. That failure is not fatal, so the
// caller goes on and must check the pointer.
std::unique_ptr<FtpFixture> start_or_null(FtpServerKind kind, tarnvale::test::FtpFixtureOptions o = {}) {
  try {
    return FtpFixture::start(kind, o);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "FTP server did not start: " << e.what();
    return nullptr;
  }
}

class FtpCommands : public ::testing::TestWithParam<FtpServerKind> {
 protected:
  void SetUp() override {
    ids_ = support::test_user_ids();
    if (!ids_) GTEST_SKIP() << "needs the user tarnvale-test";
    ftp_ = start_or_null(GetParam());
    // Returning here does not stop the test body, since the recorded failure is not fatal; this is
    // why each body begins by checking ftp_.
    if (!ftp_) return;
    // The CA path is handed over as the harness is created, so the server must already be running.
    h_ = std::make_unique<Harness>(Harness::Options{{}, {{"SSL_CERT_FILE", ftp_->ca_file().string()}}, {}});
  }

  // Gives the session id, or an empty string when the connect is refused. The tests store it in
  // sid_, from where call() adds it to each command.
  std::string connect_ftp(bool secure = true) {
    auto r = h_->call("ftp_connect", {{"host", ftp_->host()},
                                      {"port", ftp_->port()},
                                      {"username", ftp_->user()},
                                      {"password", ftp_->password()},
                                      {"secure", secure}});
    EXPECT_TRUE(r.contains("ok")) << r.dump();
    return r.value("ok", "");
  }

  // Files made by the test belong to the login user, as if it had made them.
  void write(const std::string& rel, const std::string& content, mode_t mode = 0644) {
    fs::path p = ftp_->root() / rel;
    fs::create_directories(p.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the bytes are written
    // out before the mode is set and the file handed over. Existing content is replaced.
    std::ofstream(p, std::ios::binary) << content;
    ::chmod(p.c_str(), mode);
    own_up_to_root(p);
  }
  void mkdir(const std::string& rel) {
    fs::create_directories(ftp_->root() / rel);
    own_up_to_root(ftp_->root() / rel);
  }
  void own_up_to_root(const fs::path& p) {
    for (const auto& e : fs::directory_iterator(ftp_->root())) ftp_->hand_over(e.path());
    (void)p;
  }
  std::string remote(const std::string& rel) const { return ftp_->path_of(rel); }
  json call(const std::string& cmd, json args) {
    // Read from sid_ at each call, so sid_ must be set first. It may be used after a disconnect
    // too, to see the refusal.
    args["sessionId"] = sid_;
    return h_->call(cmd, args);
  }

  std::optional<std::pair<unsigned, unsigned>> ids_;
  std::unique_ptr<FtpFixture> ftp_;
  std::unique_ptr<Harness> h_;
  std::string sid_;
};

// The SFTP listing of the same folder, through a real sshd logged in as the same user.
json sftp_listing(Harness& h, const fs::path& folder) {
  // Lives for this call only, so the session has to be opened, used and closed before the return.
  Sshd sshd;
  if (!sshd.password_login_available()) return nullptr;
  json config = {{"host", "127.0.0.1"},
                 {"port", sshd.port()},
                 {"username", Sshd::TEST_USER},
                 {"auth", {{"type", "Password"}, {"value", Sshd::TEST_PASSWORD}}}};
  // Sent without waiting, because the connect may first need its host key prompt accepted; waiting
  // for the reply here would block the step that lets it come.
  auto id = h.send("ssh_connect", {{"config", config}});
  // If no prompt arrives within 20 s, the code goes straight on to the reply.
  if (auto prompt = h.wait_event("ssh:host_key_prompt", 20s)) {
    h.call("ssh_host_key_respond", {{"requestId", (*prompt)["payload"]["request_id"]}, {"accept", true}});
  }
  auto r = h.wait_reply(id, 30s);
  if (!r || !r->contains("ok")) return nullptr;
  std::string sid = (*r)["ok"];
  auto l = h.call("sftp_list_remote", {{"sessionId", sid}, {"path", folder.string()}});
  h.call("ssh_disconnect", {{"sessionId", sid}});
  // A failed listing becomes null as well, so the caller has one sign for a missing reference.
  return l.value("ok", json());
}

TEST_P(FtpCommands, ListingMatchesTheSftpRecords) {
  if (!ftp_) return;
  // The blank in the name tries the parsing of listing lines, and 0640 differs from the default
  // mode of write(), so a made-up mode would show.
  write("a b.txt", "hello", 0640);
  write("Zed.bin", std::string(1000, 'z'));
  write("Beta/inner.txt", "abc");
  mkdir("alpha");
  fs::create_symlink("a b.txt", ftp_->root() / "link");
  own_up_to_root(ftp_->root() / "link");
  sid_ = connect_ftp();
  ASSERT_FALSE(sid_.empty());

  auto l = call("sftp_list_remote", {{"path", ftp_->home_path()}});
  ASSERT_TRUE(l.contains("ok")) << l.dump();
  EXPECT_EQ(l["ok"][0], ftp_->home_path());
  json ftp_entries = l["ok"][1];
  std::vector<std::string> names;
  for (const auto& e : ftp_entries) names.push_back(e["name"]);
  // Folders come first, then the rest, each group sorted without regard to case. By byte value
  // Beta would precede alpha, and Zed.bin would precede "a b.txt".
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta", "a b.txt", "link", "Zed.bin"}));

  json sftp = sftp_listing(*h_, ftp_->root());
  if (sftp.is_null()) GTEST_SKIP() << "no SFTP reference (password login unavailable)";
  // Both lists are walked by one index, so their lengths must agree first; pairing by position
  // compares the order as well.
  ASSERT_EQ(sftp[1].size(), ftp_entries.size()) << sftp.dump();
  for (std::size_t i = 0; i < ftp_entries.size(); ++i) {
    const json& f = ftp_entries[i];
    const json& s = sftp[1][i];
    SCOPED_TRACE(f.dump() + " vs " + s.dump());
    EXPECT_EQ(f["name"], s["name"]);
    // Held against the FTP path and not s["path"], because the reference was listed by its path on
    // disk.
    EXPECT_EQ(f["path"], remote(f["name"]));
    EXPECT_EQ(f["is_dir"], s["is_dir"]);
    EXPECT_EQ(f["is_symlink"], s["is_symlink"]);
    // The SFTP value also carries the file type bits, which the mask removes: 0100640 & 07777
    // gives 0640.
    EXPECT_EQ(f["permissions"].get<uint32_t>(), s["permissions"].get<uint32_t>() & 07777);
    if (!f["is_dir"].get<bool>()) EXPECT_EQ(f["size"], s["size"]);
    EXPECT_EQ(f["modified"], 0);  // dates are not read from FTP listings
  }
}

TEST_P(FtpCommands, FileAndFolderCommands) {
  if (!ftp_) return;
  // The two escaped bytes are one accented letter in UTF-8, so the text is 6 bytes long and shows
  // whether a read alters bytes outside ASCII.
  write("doc.txt", "caf\xc3\xa9\n");
  write("tree/one.txt", "1");
  write("tree/sub/two.txt", "2");
  // Written only to bring the folder Target into being, into which files are moved further down.
  write("Target/.keep", "");
  fs::create_symlink("doc.txt", ftp_->root() / "ln");
  own_up_to_root(ftp_->root() / "ln");
  sid_ = connect_ftp();
  ASSERT_FALSE(sid_.empty());
  const fs::path root = ftp_->root();

  EXPECT_EQ(call("sftp_read_file_text", {{"path", remote("doc.txt")}})["ok"], "caf\xc3\xa9\n");
  EXPECT_EQ(support::answer_bytes(call("sftp_read_file_binary", {{"path", remote("doc.txt")}})), "caf\xc3\xa9\n");
  EXPECT_NE(call("sftp_read_file_text", {{"path", remote("none.txt")}}).value("err", "").find("[550]"), std::string::npos);

  ASSERT_TRUE(call("sftp_write_file_text", {{"path", remote("new.txt")}, {"content", "line\n"}})["ok"].is_null());
  // A null answer says nothing of the effect, so the result is read from disk, past the FTP
  // session.
  EXPECT_EQ(read_text_file(root / "new.txt"), "line\n");
  EXPECT_EQ(call("sftp_calculate_remote_checksum", {{"path", remote("new.txt")}, {"algorithm", "MD5"}})["ok"],
            "5b4bd9815cdb17b8ceae19eb1810c34c");  // md5 of "line\n"
  EXPECT_EQ(call("sftp_calculate_remote_checksum", {{"path", remote("gone")}, {"algorithm", "sha256"}})
                .value("err", "")
                .rfind("Failed to retrieve file '" + remote("gone") + "': Invalid response: [550]", 0),
            0u);

  auto conflict = call("sftp_check_conflict", {{"path", remote("new.txt")}, {"isRemote", true}});
  // 5 is the length of "line\n". The whole object is compared, so an added or missing field fails
  // too.
  EXPECT_EQ(conflict["ok"], json({{"exists", true}, {"size", 5}, {"modified", 0}})) << conflict.dump();
  EXPECT_EQ(call("sftp_check_conflict", {{"path", remote("nope")}, {"isRemote", true}})["ok"]["exists"], false);

  EXPECT_EQ(call("sftp_canonicalize_remote", {{"path", ""}})["ok"], ftp_->home_path());
  // No docs folder exists here: a relative path comes back as given, while the empty one above
  // becomes the home folder.
  EXPECT_EQ(call("sftp_canonicalize_remote", {{"path", "docs"}})["ok"], "docs");
  EXPECT_EQ(call("sftp_ping", json::object())["ok"], true);

  // Folders: made with their parents; a file in the way is an error, not success.
  ASSERT_TRUE(call("sftp_create_remote_dir", {{"path", remote("x/y/z")}})["ok"].is_null());
  EXPECT_TRUE(fs::is_directory(root / "x/y/z"));
  ASSERT_TRUE(call("sftp_create_remote_dir", {{"path", remote("x/y")}})["ok"].is_null());  // already there
  EXPECT_TRUE(call("sftp_create_remote_dir", {{"path", remote("new.txt/sub")}}).contains("err"));
  // The list names b after its child b/c and ends b/d/ with a slash; neither may make the batch
  // fail.
  ASSERT_TRUE(call("sftp_batch_create_remote_dirs", {{"paths", {remote("b/c"), remote("b"), remote("b/d/")}}})["ok"].is_null());
  EXPECT_TRUE(fs::is_directory(root / "b/c") && fs::is_directory(root / "b/d"));

  ASSERT_TRUE(call("sftp_create_remote_file", {{"path", remote("empty.txt")}})["ok"].is_null());
  EXPECT_TRUE(fs::exists(root / "empty.txt"));
  EXPECT_EQ(fs::file_size(root / "empty.txt"), 0u);
  EXPECT_EQ(call("sftp_create_remote_file", {{"path", remote("new.txt")}})["err"],
            "File '" + remote("new.txt") + "' already exists on remote server");
  // The refused creation must not have emptied the existing file.
  EXPECT_EQ(read_text_file(root / "new.txt"), "line\n");

  ASSERT_TRUE(call("sftp_rename_remote", {{"oldPath", remote("empty.txt")}, {"newPath", remote("renamed.txt")}})["ok"].is_null());
  EXPECT_TRUE(fs::exists(root / "renamed.txt") && !fs::exists(root / "empty.txt"));
  // Moved files keep their names inside the target folder. The deletion of Target/new.txt below
  // depends on this step.
  ASSERT_TRUE(call("sftp_move_remote_paths", {{"paths", {remote("renamed.txt"), remote("new.txt")}}, {"targetDir", remote("Target")}})
                  ["ok"].is_null());
  EXPECT_TRUE(fs::exists(root / "Target/renamed.txt") && fs::exists(root / "Target/new.txt"));

  // JSON has no octal numbers, so 0600 travels as 384.
  ASSERT_TRUE(call("sftp_set_permissions", {{"path", remote("doc.txt")}, {"permissions", 0600}, {"recursive", false}})["ok"].is_null());
  EXPECT_EQ(fs::status(root / "doc.txt").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // With "dirs", 0700 reaches tree/sub but not the files: one.txt keeps its 0644, and so the read
  // bit for others that 0700 would have cleared.
  ASSERT_TRUE(call("sftp_set_permissions", {{"path", remote("tree")}, {"permissions", 0700}, {"recursive", true}, {"targetType", "dirs"}})
                  ["ok"].is_null());
  EXPECT_EQ(fs::status(root / "tree/sub").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(root / "tree/one.txt").permissions() & fs::perms::others_read, fs::perms::others_read);

  // The link's target is relative to the folder holding the link, so "doc.txt" beside ln resolves
  // to the full path of doc.txt.
  auto link = call("sftp_resolve_remote_symlink", {{"path", remote("ln")}, {"symlinkTarget", "doc.txt"}});
  EXPECT_EQ(link["ok"], json({{"resolved_path", remote("doc.txt")}, {"is_dir", false}})) << link.dump();

  // A deletion cancelled before it starts sends nothing.
  h_->call("sftp_cancel_transfer", {{"transferId", "del-1-abcde"}});
  // The id was cancelled before any deletion carried it, so the cancellation has to be remembered
  // until this command arrives with the same id.
  EXPECT_EQ(call("sftp_remove_remote_dir", {{"path", remote("tree")}, {"deletionId", "del-1-abcde"}})["err"],
            "Deletion cancelled by user");
  EXPECT_TRUE(fs::exists(root / "tree/one.txt"));
  ASSERT_TRUE(call("sftp_remove_remote_file", {{"path", remote("Target/new.txt")}})["ok"].is_null());
  EXPECT_FALSE(fs::exists(root / "Target/new.txt"));
  ASSERT_TRUE(call("sftp_remove_remote_dir", {{"path", remote("tree")}})["ok"].is_null());
  EXPECT_FALSE(fs::exists(root / "tree"));
  EXPECT_TRUE(fs::exists(root / "doc.txt"));

  // The session is listed, and closed by ssh_disconnect.
  auto sessions = h_->call("ssh_list_sessions");
  ASSERT_EQ(sessions["ok"].size(), 1u);
  EXPECT_EQ(sessions["ok"][0]["session_id"], sid_);
  EXPECT_EQ(sessions["ok"][0]["protocol"], "ftps");
  ASSERT_TRUE(h_->call("ssh_disconnect", {{"sessionId", sid_}})["ok"].is_null());
  EXPECT_TRUE(h_->call("ssh_list_sessions")["ok"].empty());
  // sid_ still holds the closed id, so the command is refused by the session lookup.
  EXPECT_EQ(call("sftp_list_remote", {{"path", "/"}})["err"], "Session '" + sid_ + "' not found");
}

// Twins ("d/e" and a folder "d\\e", "f/g.txt" and "f\\g.txt", "trail" and "trail "): every command
// acts on the one it names.
TEST_P(FtpCommands, EveryCommandActsOnTheNamedTwinOnly) {
  if (!ftp_) return;
  sid_ = connect_ftp();
  support::make_twin_tree([&](const std::string& rel, const std::string& content) { write(rel, content); });
  support::TempDir local("tarnvale-ftp-twins");
  // The shared check issues its commands through these callbacks and gets the root to look at the
  // disk. The last two switches are on for vsftpd and off for pure-ftpd; folder_size is off for
  // both.
  support::check_twin_commands([&](const std::string& cmd, json args) { return call(cmd, std::move(args)); },
                               [&](const std::string& rel) { return remote(rel); }, ftp_->root(), local.path(),
                               {.folder_size = false,
                                .backslash_names = GetParam() != FtpServerKind::PureFtpd,
                                .keeps_new_names = GetParam() != FtpServerKind::PureFtpd});
}

// "trail" and "trail " listed side by side: two entries with two paths, and each command given
// the listed path of one acts on that one alone.
TEST_P(FtpCommands, ListedTwinsDifferingByATrailingBlankStayApart) {
  if (!ftp_) return;
  // pure-ftpd renames a trailing blank on the way in; vsftpd keeps names as they are.
  if (GetParam() != FtpServerKind::Vsftpd) GTEST_SKIP() << "vsftpd keeps trailing blanks";
  sid_ = connect_ftp();
  write("trail", "plain\n");
  write("trail ", "blank\n");
  auto l = call("sftp_list_remote", {{"path", ftp_->home_path()}});
  ASSERT_TRUE(l.contains("ok")) << l.dump();
  std::map<std::string, std::string> path_of;
  // Keyed by the listed name: if the trailing blank were lost, both entries would fall on one key
  // and the map would hold 1 entry, not 2.
  for (const auto& e : l["ok"][1]) path_of[e["name"].get<std::string>()] = e["path"].get<std::string>();
  ASSERT_EQ(path_of.size(), 2u) << l.dump();
  // Looking up a missing name with [] would quietly add an empty path, so its presence is asserted
  // first.
  ASSERT_EQ(path_of.count("trail "), 1u) << l.dump();
  const std::string blank = path_of["trail "];
  EXPECT_EQ(blank, remote("trail "));
  EXPECT_EQ(path_of["trail"], remote("trail"));

  EXPECT_EQ(call("sftp_read_file_text", {{"path", blank}})["ok"], "blank\n");
  auto at = call("sftp_check_conflict", {{"path", blank}, {"isRemote", true}});
  EXPECT_EQ(at["ok"]["exists"], true) << at.dump();
  // "blank\n" and "plain\n" are both 6 bytes long, so it is the content checks around this line
  // that tell the twins apart.
  EXPECT_EQ(at["ok"]["size"], 6) << at.dump();
  ASSERT_TRUE(call("sftp_write_file_text", {{"path", blank}, {"content", "blank 2\n"}})["ok"].is_null());
  EXPECT_EQ(read_text_file(ftp_->root() / "trail "), "blank 2\n");
  EXPECT_EQ(read_text_file(ftp_->root() / "trail"), "plain\n");
  // Renamed away and then back, so the path with the blank is tried both as source and as
  // destination.
  auto renamed = call("sftp_rename_remote", {{"oldPath", blank}, {"newPath", remote("moved")}});
  ASSERT_TRUE(renamed["ok"].is_null()) << renamed.dump();
  ASSERT_TRUE(call("sftp_rename_remote", {{"oldPath", remote("moved")}, {"newPath", blank}})["ok"].is_null());
  auto gone = call("sftp_remove_remote_file", {{"path", blank}});
  ASSERT_TRUE(gone["ok"].is_null()) << gone.dump();
  EXPECT_FALSE(fs::exists(ftp_->root() / "trail "));
  EXPECT_EQ(read_text_file(ftp_->root() / "trail"), "plain\n");
  auto again = call("sftp_list_remote", {{"path", ftp_->home_path()}});
  ASSERT_EQ(again["ok"][1].size(), 1u) << again.dump();
  EXPECT_EQ(again["ok"][1][0]["name"], "trail");
}

TEST_P(FtpCommands, NulInAnyPathIsRefused) {
  if (!ftp_) return;
  sid_ = connect_ftp();
  // A NUL ends a C string early, so a path cut there could name a different file from the one
  // asked for.
  support::check_nul_refusals([&](const std::string& cmd, json args) { return call(cmd, std::move(args)); },
                              [&](const std::string& rel) { return remote(rel); }, ftp_->root());
}

// A folder deletion cancelled halfway stops before its next command: files remain, and none
// goes after the answer.
TEST_P(FtpCommands, FolderDeletionStopsWhenCancelled) {
  if (!ftp_) return;
  sid_ = connect_ftp();
  // FTP deletes each file with a command of its own, so this many files leave time for the
  // cancellation to land midway.
  constexpr std::size_t N = 30000;
  const fs::path big = ftp_->root() / "big";
  fs::create_directories(big);
  // The unnamed stream closes at once, so the loop holds one open file at a time.
  for (std::size_t i = 0; i < N; ++i) std::ofstream(big / ("f" + std::to_string(i)));
  ftp_->hand_over(big);
  auto count = [&] {
    std::size_t n = 0;
    // While the deletion runs this is a moving snapshot, good enough for the threshold below; it
    // is exact once nothing is being deleted.
    for (auto it = fs::directory_iterator(big); it != fs::directory_iterator(); ++it) ++n;
    return n;
  };
  // Sent without waiting for the reply, so the files can be counted and the cancellation issued
  // while the deletion runs.
  auto id = h_->send("sftp_remove_remote_dir", {{"sessionId", sid_}, {"path", remote("big")}, {"deletionId", "del-big"}});
  // The wait ends with 15,000 files left or after 120 s, so a stuck deletion cannot hang the test.
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (count() > N / 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  h_->call("sftp_cancel_transfer", {{"transferId", "del-big"}});
  auto reply = h_->wait_reply(id, 60s);
  ASSERT_TRUE(reply);
  // The bracket after the text marks a deletion stopped on its way; the one cancelled before its
  // start, tested further up, answers without it.
  EXPECT_EQ(reply->value("err", "").rfind("Deletion cancelled by user (", 0), 0u) << reply->dump();
  const std::size_t left = count();
  EXPECT_GT(left, 0u);
  std::this_thread::sleep_for(1s);
  // The count taken after the answer must still hold a second later; a deletion running on in the
  // background would have lowered it.
  EXPECT_EQ(count(), left);
}

// The names must stay unique and free of hyphens, so another server kind would need its own branch
// here.
INSTANTIATE_TEST_SUITE_P(Servers, FtpCommands, ::testing::Values(FtpServerKind::Vsftpd, FtpServerKind::PureFtpd),
                         [](const auto& info) { return info.param == FtpServerKind::Vsftpd ? "vsftpd" : "pureftpd"; });

}  // namespace

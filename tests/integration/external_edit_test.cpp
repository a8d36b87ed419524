// External edits through the harness against a real sshd and a real FTP server: the staging copy,
// the fake editor's rename-over saves uploaded, failed uploads and retries, stopping.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/ftp_fixture.hpp"
#include "support/harness.hpp"
#include "support/sftp_test_server.hpp"
#include "support/sshd_fixture.hpp"

using namespace std::chrono_literals;
using tarnvale::support::Harness;
using tarnvale::support::json;
using tarnvale::support::Sshd;
using tarnvale::test::FtpFixture;
using tarnvale::test::FtpServerKind;
namespace fs = std::filesystem;
namespace support = tarnvale::support;

namespace {

const std::string FAKE_EDITOR = std::string(TARNVALE_SOURCE_DIR) + "/tests/support/fake_editor.sh";

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A harness whose system temporary folder (and so the staging tree) is a fresh folder, with the
// fake editor's folder in its environment.
class EditHarness {
 public:
  explicit EditHarness(std::vector<std::pair<std::string, std::string>> env = {})
      : tmp_("tarnvale-ext-tmp"), editor_("tarnvale-ext-editor") {
    env.emplace_back("TMPDIR", tmp_.str());
    env.emplace_back("FAKE_EDITOR_DIR", editor_.str());
    h = std::make_unique<Harness>(Harness::Options{{}, env, {}});
  }

  fs::path staging_root() const { return tmp_.path() / "tarnvale_ext_edits"; }
  void go(int n) const { support::write_text_file(editor_.path() / ("go" + std::to_string(n)), ""); }
  // The next editor started waits for its own go files; "quit" ends any that still waits.
  void forget_go() const {
    for (int n : {1, 2}) fs::remove(editor_.path() / ("go" + std::to_string(n)));
  }
  void quit() const { support::write_text_file(editor_.path() / "quit", ""); }
  bool saved(int n) const { return fs::exists(editor_.path() / ("saved" + std::to_string(n))); }
  std::string opened() const { return support::read_text_file(editor_.path() / "opened"); }

  // The next status event with this status word ("syncing" events before it are passed over).
  json wait_status(const std::string& status) {
    for (;;) {
      auto ev = h->wait_event("external-edit:status", 30s);
      if (!ev) return json();
      if ((*ev)["payload"]["status"] == status) return (*ev)["payload"];
      if ((*ev)["payload"]["status"] != "syncing") return (*ev)["payload"];  // an unexpected outcome
    }
  }

  json start(const std::string& sid, const std::string& remote, const std::string& editor = FAKE_EDITOR) {
    return h->call("sftp_start_external_edit", {{"sessionId", sid}, {"remotePath", remote}, {"preferredEditor", editor}});
  }

  std::unique_ptr<Harness> h;

 private:
  support::TempDir tmp_;
  support::TempDir editor_;
};

// The record's shape and the private staging layout.
void expect_fresh_record(const json& rec, const std::string& sid, const std::string& remote, const EditHarness& e) {
  ASSERT_TRUE(rec.is_object()) << rec.dump();
  EXPECT_EQ(rec["id"].get<std::string>().substr(0, 4), "ext-");
  EXPECT_EQ(rec["id"].get<std::string>().size(), 12u);
  EXPECT_EQ(rec["session_id"], sid);
  EXPECT_EQ(rec["remote_path"], remote);
  EXPECT_EQ(rec["status"], "watching");
  EXPECT_TRUE(rec["error"].is_null());
  std::vector<std::string> keys;
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.size(), 8u);
  const fs::path local = rec["local_path"].get<std::string>();
  EXPECT_EQ(mode_of(e.staging_root()), 0700u);
  EXPECT_EQ(mode_of(local.parent_path().parent_path()), 0700u);  // session folder
  EXPECT_EQ(mode_of(local), 0600u);
  EXPECT_EQ(local.parent_path().filename(), rec["id"].get<std::string>());
}

class ExternalEditSsh : public ::testing::Test {
 protected:
  void SetUp() override {
    ids_ = support::test_user_ids();
    if (!ids_) GTEST_SKIP() << "needs the user tarnvale-test";
    dir_ = std::make_unique<support::TempDir>("tarnvale-ext-ssh");
    ::chmod(dir_->path().c_str(), 0755);
    root_ = fs::canonical(dir_->path()) / "tree";
    fs::create_directories(root_);
    [[maybe_unused]] int rc = ::chown(root_.c_str(), ids_->first, ids_->second);
    sshd_ = std::make_unique<Sshd>();
    if (!sshd_->password_login_available()) GTEST_SKIP() << "password login unavailable";
  }

  std::string connect(Harness& h) {
    json config = {{"host", "127.0.0.1"},
                   {"port", sshd_->port()},
                   {"username", Sshd::TEST_USER},
                   {"auth", {{"type", "Password"}, {"value", Sshd::TEST_PASSWORD}}}};
    auto id = h.send("ssh_connect", {{"config", config}});
    auto prompt = h.wait_event("ssh:host_key_prompt", 20s);
    if (prompt) h.call("ssh_host_key_respond", {{"requestId", (*prompt)["payload"]["request_id"]}, {"accept", true}});
    auto r = h.wait_reply(id, 30s);
    EXPECT_TRUE(r && r->contains("ok")) << (r ? r->dump() : "no reply");
    return r && r->contains("ok") ? (*r)["ok"].get<std::string>() : "";
  }

  std::string write_remote(const std::string& rel, const std::string& content) {
    const fs::path p = root_ / rel;
    support::write_text_file(p, content);
    [[maybe_unused]] int rc = ::chown(p.c_str(), ids_->first, ids_->second);
    return p.string();
  }

  std::optional<std::pair<unsigned, unsigned>> ids_;
  std::unique_ptr<support::TempDir> dir_;
  fs::path root_;
  std::unique_ptr<Sshd> sshd_;
};

}  // namespace

// The fake editor saves twice by rename-over; each save is uploaded and the remote file ends with
// the second content. A second start of the same file reuses the edit; a stop of a synced edit
// removes its folders; stop and list of unknown ids change nothing.
TEST_F(ExternalEditSsh, RenameOverSavesAreUploadedAndStopCleansUp) {
  EditHarness e;
  const std::string sid = connect(*e.h);
  ASSERT_FALSE(sid.empty());
  const std::string remote = write_remote("notes.txt", "original\n");

  auto r = e.start(sid, remote);
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  const json rec = r["ok"];
  expect_fresh_record(rec, sid, remote, e);
  const fs::path local = rec["local_path"].get<std::string>();
  EXPECT_EQ(support::read_text_file(local), "original\n");
  ASSERT_TRUE(support::wait_for([&] { return !e.opened().empty(); }));
  EXPECT_EQ(e.opened(), local.string() + "\n");

  e.go(1);
  auto ev = e.wait_status("synced");
  EXPECT_EQ(ev["status"], "synced") << ev.dump();
  EXPECT_EQ(ev["id"], rec["id"]);
  EXPECT_TRUE(ev["error"].is_null());
  EXPECT_EQ(support::read_text_file(remote), "first save\n");
  e.go(2);
  ev = e.wait_status("synced");
  EXPECT_EQ(ev["status"], "synced") << ev.dump();
  EXPECT_EQ(support::read_text_file(remote), "second save\n");

  // The same file again: the same record, nothing downloaded, the editor started again (it saves
  // nothing: its go files are gone).
  e.forget_go();
  auto again = e.start(sid, remote);
  ASSERT_TRUE(again.contains("ok")) << again.dump();
  EXPECT_EQ(again["ok"]["id"], rec["id"]);
  EXPECT_EQ(again["ok"]["status"], "synced");
  ASSERT_TRUE(support::wait_for([&] { return e.opened() == local.string() + "\n" + local.string() + "\n"; }))
      << e.opened();
  auto listed = e.h->call("sftp_list_active_external_edits", {{"sessionId", sid}});
  ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
  EXPECT_EQ(e.h->call("sftp_list_active_external_edits", {{"sessionId", "other"}})["ok"], json::array());

  EXPECT_EQ(e.h->call("sftp_stop_external_edit", {{"editId", rec["id"]}})["ok"], nullptr);
  EXPECT_FALSE(fs::exists(local.parent_path()));
  EXPECT_FALSE(fs::exists(local.parent_path().parent_path()));  // the session folder had no other edit
  EXPECT_EQ(e.h->call("sftp_list_active_external_edits", {{"sessionId", nullptr}})["ok"], json::array());
  EXPECT_EQ(e.h->call("sftp_stop_external_edit", {{"editId", rec["id"]}})["ok"], nullptr);
  EXPECT_EQ(e.h->call("sftp_retry_external_edit_upload", {{"editId", rec["id"]}})["err"],
            "External edit '" + rec["id"].get<std::string>() + "' not found");
  EXPECT_EQ(support::read_text_file(remote), "second save\n");
  e.quit();
}

// A save made right after "synced" (same second, same size class) is not the file uploaded:
// stopping the edit keeps the staged copy and answers where it is.
TEST_F(ExternalEditSsh, ASaveAfterTheLastUploadIsKeptOnStop) {
  EditHarness e;
  const std::string sid = connect(*e.h);
  ASSERT_FALSE(sid.empty());
  const std::string remote = write_remote("quick.txt", "original\n");
  auto r = e.start(sid, remote);
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  const fs::path local = r["ok"]["local_path"].get<std::string>();
  e.go(1);
  ASSERT_EQ(e.wait_status("synced")["status"], "synced");
  support::write_text_file(local, "second, unsent\n");  // within milliseconds of the upload
  auto stopped = e.h->call("sftp_stop_external_edit", {{"editId", r["ok"]["id"]}});
  EXPECT_EQ(stopped["ok"], local.string()) << stopped.dump();
  ASSERT_TRUE(fs::exists(local));
  EXPECT_EQ(support::read_text_file(local), "second, unsent\n");
  EXPECT_EQ(support::read_text_file(remote), "first save\n");
}

// The editor named cannot start: the desktop's opener is tried; when it cannot open the file
// either, the start fails with both reasons.
TEST_F(ExternalEditSsh, AnEditorThatCannotStartFallsBackOrFailsWithTheReason) {
  const std::string remote = write_remote("e.txt", "e\n");
  struct Case {
    const char* what;
    std::optional<int> opener_exit;  // none: no opener on PATH
    std::string error_start;         // empty: the start succeeds
  };
  const Case cases[] = {
      {"opener opens it", 0, ""},
      {"opener finds no program", 3,
       "Failed to open file: 'no-such-editor-xyz' could not be started (No such file or directory); xdg-open found "
       "no program for it (exit status 3)"},
      {"no opener at all", std::nullopt,
       "Failed to open file: 'no-such-editor-xyz' could not be started (No such file or directory); xdg-open: No "
       "such file or directory"},
  };
  for (const auto& c : cases) {
    support::TempDir bin("tarnvale-ext-bin");
    if (c.opener_exit) {
      support::write_text_file(bin.path() / "xdg-open", "#!/bin/sh\nexit " + std::to_string(*c.opener_exit) + "\n");
      ::chmod((bin.path() / "xdg-open").c_str(), 0755);
    }
    EditHarness e({{"PATH", bin.str()}});
    const std::string sid = connect(*e.h);
    ASSERT_FALSE(sid.empty()) << c.what;
    auto r = e.start(sid, remote, "no-such-editor-xyz");
    if (c.error_start.empty()) {
      EXPECT_TRUE(r.contains("ok")) << c.what << ": " << r.dump();
    } else {
      EXPECT_EQ(r["err"], c.error_start) << c.what;
      EXPECT_EQ(e.h->call("sftp_list_active_external_edits")["ok"], json::array()) << c.what;
    }
  }
}

// Start failures: an unknown session (after the edit folder was made), a missing remote file, and
// a retry after the user deleted the staging copy.
TEST_F(ExternalEditSsh, StartAndRetryFailures) {
  EditHarness e;
  auto r = e.start("no-such-session", "/x/y.txt", "true");
  EXPECT_EQ(r["err"], "Session 'no-such-session' not found") << r.dump();
  const std::string sid = connect(*e.h);
  ASSERT_FALSE(sid.empty());
  r = e.start(sid, (root_ / "missing.txt").string(), "true");
  ASSERT_TRUE(r.contains("err")) << r.dump();
  EXPECT_EQ(r["err"].get<std::string>().rfind("Failed to open remote file '", 0), 0u) << r.dump();

  const std::string remote = write_remote("a.txt", "a\n");
  r = e.start(sid, remote, "true");
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  const std::string local = r["ok"]["local_path"];
  fs::remove(local);
  EXPECT_EQ(e.h->call("sftp_retry_external_edit_upload", {{"editId", r["ok"]["id"]}})["err"],
            "Local staging file '" + local + "' not found");
  // Starting it again replaces the edit whose copy is gone with a new one and a fresh download.
  auto again = e.start(sid, remote, "true");
  ASSERT_TRUE(again.contains("ok")) << again.dump();
  EXPECT_NE(again["ok"]["id"], r["ok"]["id"]);
  EXPECT_EQ(support::read_text_file(again["ok"]["local_path"].get<std::string>()), "a\n");
  EXPECT_EQ(e.h->call("sftp_list_active_external_edits")["ok"].size(), 1u);
}

// FTP: a save while the server is down fails ("error" with the text), a retry once it is back
// uploads ("synced"); stopping an edit whose last upload failed keeps the staged copy and names it.
TEST(ExternalEditFtp, FailedUploadRetriedAndUnsyncedStopKeepsTheCopy) {
  std::unique_ptr<FtpFixture> ftp;
  try {
    ftp = FtpFixture::start(FtpServerKind::Pyftpdlib);
  } catch (const std::exception& ex) {
    FAIL() << "FTP server did not start: " << ex.what();
  }
  EditHarness e({{"SSL_CERT_FILE", ftp->ca_file().string()}});
  auto c = e.h->call("ftp_connect", {{"host", ftp->host()},
                                     {"port", ftp->port()},
                                     {"username", ftp->user()},
                                     {"password", ftp->password()},
                                     {"secure", true}});
  ASSERT_TRUE(c.contains("ok")) << c.dump();
  const std::string sid = c["ok"];
  support::write_text_file(ftp->root() / "site.conf", "v0\n");
  const std::string remote = ftp->path_of("site.conf");

  auto r = e.start(sid, remote);
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  const json rec = r["ok"];
  expect_fresh_record(rec, sid, remote, e);
  const fs::path local = rec["local_path"].get<std::string>();
  e.go(1);
  EXPECT_EQ(e.wait_status("synced")["status"], "synced");
  EXPECT_EQ(support::read_text_file(ftp->root() / "site.conf"), "first save\n");

  ftp->stop();
  e.go(2);
  auto failed = e.wait_status("error");
  ASSERT_EQ(failed["status"], "error") << failed.dump();
  EXPECT_FALSE(failed["error"].get<std::string>().empty());
  auto listed = e.h->call("sftp_list_active_external_edits", {{"sessionId", sid}})["ok"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["status"], "error");
  EXPECT_EQ(listed[0]["error"], failed["error"]);
  EXPECT_EQ(listed[0]["last_synced_at"].get<uint64_t>() > 0, true);

  ftp->restart();
  auto retried = e.h->call("sftp_retry_external_edit_upload", {{"editId", rec["id"]}}, 60s);
  EXPECT_EQ(retried["ok"], nullptr) << retried.dump();
  EXPECT_EQ(e.wait_status("synced")["status"], "synced");
  EXPECT_EQ(support::read_text_file(ftp->root() / "site.conf"), "second save\n");
  listed = e.h->call("sftp_list_active_external_edits", {{"sessionId", sid}})["ok"];
  EXPECT_EQ(listed[0]["status"], "synced");
  EXPECT_TRUE(listed[0]["error"].is_null());

  // A change the server never got: the stop keeps the staged copy and answers where it is.
  ftp->stop();
  support::write_text_file(local, "unsent\n");
  EXPECT_EQ(e.wait_status("error")["status"], "error");
  auto stopped = e.h->call("sftp_stop_external_edit", {{"editId", rec["id"]}});
  EXPECT_EQ(stopped["ok"], local.string()) << stopped.dump();
  EXPECT_EQ(support::read_text_file(local), "unsent\n");
  EXPECT_EQ(e.h->call("sftp_list_active_external_edits")["ok"], json::array());
}

// A staging root that is a symbolic link is refused by the start command before anything is made.
TEST(ExternalEditStagingRoot, LinkedRootRefusedByTheStart) {
  support::TempDir tmp("tarnvale-ext-linked");
  support::TempDir target("tarnvale-ext-link-target");
  fs::create_directory_symlink(target.path(), tmp.path() / "tarnvale_ext_edits");
  Harness h(Harness::Options{{}, {{"TMPDIR", tmp.str()}}, {}});
  auto r = h.call("sftp_start_external_edit", {{"sessionId", "s1"}, {"remotePath", "/a.txt"}, {"preferredEditor", "true"}});
  ASSERT_TRUE(r.contains("err")) << r.dump();
  EXPECT_NE(r["err"].get<std::string>().find("is a symbolic link; refusing to use it"), std::string::npos) << r.dump();
  EXPECT_TRUE(fs::is_empty(target.path()));
  EXPECT_EQ(h.call("sftp_list_active_external_edits")["ok"], json::array());
}

// Folder watchers through the harness against a real sshd and real FTP servers: changes mirrored
// with their content, links and hostile names kept inside, failed uploads retried.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "support/ftp_fixture.hpp"
#include "support/harness.hpp"
#include "support/sftp_test_server.hpp"
#include "support/sshd_fixture.hpp"

using namespace std::chrono_literals;
using tarnvale::support::Harness;
using tarnvale::support::json;
using tarnvale::support::read_text_file;
using tarnvale::support::Sshd;
using tarnvale::support::TempDir;
using tarnvale::support::wait_for;
using tarnvale::test::FtpFixture;
using tarnvale::test::FtpServerKind;
namespace fs = std::filesystem;

namespace {

// Upper bound for one wait on a mirrored file, an event or a record; the burst test sets its own
// longer limit.
constexpr auto kMirrorWait = 20s;

// The stream is a temporary, so the file is flushed and closed when the statement ends, and the
// whole content is on disk before the caller's next step. An existing file is truncated and
// rewritten in place, with no rename.
void write_file(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// Meant for polling. The error_code overload makes a file that is not there yet count as false
// instead of throwing, and full equality makes a half-written upload count as false too, so the
// caller keeps waiting.
bool has_content(const fs::path& p, const std::string& want) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && read_text_file(p) == want;
}

// Every regular file below `dir`, relative.
std::set<std::string> files_below(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  // A folder that cannot be opened sets `ec` and gives an empty set; an error while stepping ends
  // the walk with what was found so far. Linked directories are not entered, which is the
  // iterator's default.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) out.insert(fs::relative(it->path(), dir).string());
  return out;
}

enum class Peer { Ssh, PureFtpd };

// One server and a session on it in the harness; `remote_root()` is the paired folder on disk and
// `remote_dir()` the same folder as the server names it.
class Server {
 public:
  // The server comes up before the harness in both branches. For FTP this order is required,
  // because the harness environment is built from the fixture's CA file.
  explicit Server(Peer peer) : peer_(peer) {
    if (peer == Peer::Ssh) {
      sshd_ = std::make_unique<Sshd>();
      auto ids = tarnvale::support::test_user_ids();
      base_ = std::make_unique<TempDir>("tarnvale-watch-srv");
      ::chmod(base_->path().c_str(), 0755);
      // The test user that sshd logs in needs to pass through the base folder, hence 0755 above,
      // and to write in `site`, hence the change of owner below.
      fs::create_directories(base_->path() / "site");
      if (ids) [[maybe_unused]] int rc = ::chown((base_->path() / "site").c_str(), ids->first, ids->second);
      h_ = std::make_unique<Harness>();
    } else {
      ftp_ = FtpFixture::start(FtpServerKind::PureFtpd);
      fs::create_directories(ftp_->root() / "site");
      ftp_->hand_over(ftp_->root() / "site");
      // SSL_CERT_FILE makes OpenSSL's default trust store the fixture's own CA, so the `secure`
      // connect can verify the server's certificate.
      h_ = std::make_unique<Harness>(Harness::Options{{}, {{"SSL_CERT_FILE", ftp_->ca_file().string()}}, {}});
    }
  }

  // Returns the session id, or an empty string after recording a failed expectation. The EXPECT
  // macros do not stop the test, so the caller has to check for the empty id.
  std::string connect() {
    if (peer_ == Peer::Ssh) {
      // Sent without waiting for the reply: the connect is answered only after the host key prompt
      // has been, so a blocking call here would hold up the very answer it waits for.
      auto id = h_->send("ssh_connect", {{"config",
                                          {{"host", "127.0.0.1"},
                                           {"port", sshd_->port()},
                                           {"username", Sshd::TEST_USER},
                                           {"auth", {{"type", "Password"}, {"value", Sshd::TEST_PASSWORD}}},
                                           {"cols", 80},
                                           {"rows", 24}}}});
      auto prompt = h_->wait_event("ssh:host_key_prompt", 20s);
      if (prompt) h_->call("ssh_host_key_respond", {{"requestId", (*prompt)["payload"]["request_id"]}, {"accept", true}});
      auto reply = h_->wait_reply(id, 20s);
      EXPECT_TRUE(reply && reply->contains("ok")) << (reply ? reply->dump() : "no reply");
      return reply && reply->contains("ok") ? (*reply)["ok"].get<std::string>() : "";
    }
    auto r = h_->call("ftp_connect", {{"host", ftp_->host()}, {"port", ftp_->port()}, {"username", ftp_->user()},
                                      {"password", ftp_->password()}, {"secure", true}});
    EXPECT_TRUE(r.contains("ok")) << r.dump();
    return r.value("ok", "");
  }

  fs::path remote_root() const { return peer_ == Peer::Ssh ? base_->path() / "site" : ftp_->root() / "site"; }
  // The SSH form ends in a slash, so appending a name, as the commands test does with "sub", gives
  // a folder below `site`.
  std::string remote_dir() const {
    return peer_ == Peer::Ssh ? remote_root().string() + "/" : ftp_->path_of("site");
  }
  Harness& h() { return *h_; }

 private:
  Peer peer_;
  std::unique_ptr<Sshd> sshd_;
  std::unique_ptr<TempDir> base_;
  std::unique_ptr<FtpFixture> ftp_;
  // Declared last and so destroyed first: the harness goes away while its server and the served
  // folder still exist.
  std::unique_ptr<Harness> h_;
};

// Each test runs once per peer, with a server, a session and two local folders of its own.
class DirWatcher : public ::testing::TestWithParam<Peer> {
 protected:
  void SetUp() override {
    // Skipping in SetUp also skips the test body, so no test runs with `server_` still null. The
    // check comes first, before a server is started.
    if (!tarnvale::support::test_user_ids()) GTEST_SKIP() << "needs the user tarnvale-test";
    server_ = std::make_unique<Server>(GetParam());
    sid_ = server_->connect();
    ASSERT_FALSE(sid_.empty());
  }

  // Returns the raw reply, with either "ok" or "err", so that tests can check refusals as well.
  // Without `remote` the local folder is paired with `site`.
  json start(const fs::path& local, std::optional<std::string> remote = std::nullopt) {
    return h().call("sftp_start_dir_watcher",
                    {{"sessionId", sid_}, {"localDir", local.string()}, {"remoteDir", remote.value_or(server_->remote_dir())}});
  }
  // Waits for the watcher's event of `status` about a file of this name.
  bool wait_file_event(const std::string& filename, const std::string& status) {
    // Goes through the whole event list on every poll instead of taking the next event, so the
    // order in which different files are reported does not matter.
    return wait_for(
        [&] {
          for (const auto& e : h().events())
            if (e["event"] == "dir-watcher:event" && e["payload"]["filename"] == filename &&
                e["payload"]["status"] == status)
              return true;
          return false;
        },
        kMirrorWait);
  }
  // Looks once and does not wait. A false result means something only after the caller has waited
  // for a file written later to arrive.
  bool any_event_for(const std::string& filename) {
    for (const auto& e : h().events())
      if (e["event"] == "dir-watcher:event" && e["payload"]["filename"] == filename) return true;
    return false;
  }
  Harness& h() { return server_->h(); }

  std::unique_ptr<Server> server_;
  std::string sid_;
  TempDir local_{"tarnvale-watch-local"};
  // Never watched itself: it supplies the folder that is moved in and the target of the directory
  // link.
  TempDir outside_{"tarnvale-watch-outside"};
};

TEST_P(DirWatcher, NestedChangesAreMirroredWithTheirContent) {
  const fs::path l = local_.path();
  // Written before the watch starts. The test never waits for "first", so it holds whether or not
  // files already present are uploaded.
  write_file(l / "a.txt", "first");
  auto started = start(l);
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const fs::path r = server_->remote_root();

  write_file(l / "x" / "y" / "b.txt", "nested");
  write_file(outside_.path() / "moved" / "deep" / "c.txt", "moved in");
  // The tree is built outside and then moved in with one rename, so the watcher sees a single
  // folder appear and no separate change for c.txt. The file arrives only if the new folder's
  // content is looked through.
  fs::rename(outside_.path() / "moved", l / "moved");
  write_file(l / "node_modules" / "pkg" / "n.js", "ignored");
  write_file(l / "x" / "app.log", "ignored");
  // An editor's save: the new content goes to a temporary renamed over the file.
  write_file(l / "a.txt.part", "second");
  fs::rename(l / "a.txt.part", l / "a.txt");

  EXPECT_TRUE(wait_for([&] { return has_content(r / "a.txt", "second"); }, kMirrorWait));
  EXPECT_TRUE(wait_for([&] { return has_content(r / "x" / "y" / "b.txt", "nested"); }, kMirrorWait));
  EXPECT_TRUE(wait_for([&] { return has_content(r / "moved" / "deep" / "c.txt", "moved in"); }, kMirrorWait));
  // A later change of a file already mirrored, after the folder settled.
  write_file(l / "x" / "y" / "b.txt", "nested, changed");
  EXPECT_TRUE(wait_for([&] { return has_content(r / "x" / "y" / "b.txt", "nested, changed"); }, kMirrorWait));
  // The exact set also proves that node_modules, app.log and a.txt.part were left out. A set is
  // sorted, so directory order plays no part.
  EXPECT_EQ(files_below(r), (std::set<std::string>{"a.txt", "x/y/b.txt", "moved/deep/c.txt"}));
  // The remote folders removed behind the watcher's back are made again.
  fs::remove_all(r / "x");
  write_file(l / "x" / "y" / "b.txt", "nested, again");
  EXPECT_TRUE(wait_for([&] { return has_content(r / "x" / "y" / "b.txt", "nested, again"); }, kMirrorWait));
  EXPECT_FALSE(any_event_for("a.txt.part"));

  // Deleting locally deletes nothing remotely.
  fs::remove(l / "a.txt");
  // A marker written after the deletion: once it has arrived, the watcher has gone on working past
  // that point, and a.txt can be checked without a fixed sleep.
  write_file(l / "last.txt", "z");
  EXPECT_TRUE(wait_for([&] { return has_content(r / "last.txt", "z"); }, kMirrorWait));
  EXPECT_TRUE(fs::exists(r / "a.txt"));

  // The record follows the upload that wrote the file.
  json list;
  // Polled because the file's content can be visible on the server before the watcher's record is
  // updated. `list` lives outside the lambda so that the message and the checks below see the last
  // reply.
  EXPECT_TRUE(wait_for([&] {
    list = h().call("sftp_list_dir_watchers", {{"sessionId", sid_}});
    return list["ok"].size() == 1 && list["ok"][0]["last_synced_file"] == "last.txt";
  }, kMirrorWait)) << list.dump();
  ASSERT_EQ(list["ok"].size(), 1u);
  EXPECT_EQ(list["ok"][0]["status"], "watching");
  // The contents waited for above take six uploads: a.txt once, b.txt three times, c.txt and
  // last.txt once each. Only four different files are involved, so reaching 5 requires repeated
  // uploads of one file to count.
  EXPECT_GE(list["ok"][0]["files_uploaded"].get<int>(), 5);
}

TEST_P(DirWatcher, LinksAndHostileNamesNeverReachOutsideThePairedFolder) {
  const fs::path l = local_.path();
  write_file(outside_.path() / "etc" / "secret.txt", "secret");
  auto started = start(l);
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const fs::path r = server_->remote_root();
  const fs::path above = r.parent_path();
  // Snapshot of what already lies beside and inside `site`, so that the server's own files are not
  // taken for escapes at the end.
  const auto above_before = files_below(above);

  fs::create_symlink("/etc/passwd", l / "passwd");
  fs::create_directory_symlink(outside_.path() / "etc", l / "etc");
  // On this platform a backslash is an ordinary character in a file name, so this is one file
  // directly in the watched folder, not a path leading upwards.
  write_file(l / "..\\..\\escape.txt", "backslashes");
  write_file(l / "line\nbreak.txt", "newline");
  write_file(l / "inside.txt", "in");
  fs::create_symlink(l / "inside.txt", l / "alias.txt");  // links are never followed, even inside
  // Over SFTP both are plain names; over FTP a line break is refused as a control character and
  // pure-ftpd refuses the backslashes itself.
  const char* outcome = GetParam() == Peer::Ssh ? "uploaded" : "error";
  EXPECT_TRUE(wait_file_event("..\\..\\escape.txt", outcome));
  EXPECT_TRUE(wait_file_event("line\nbreak.txt", outcome));
  EXPECT_TRUE(wait_for([&] { return has_content(r / "inside.txt", "in"); }, kMirrorWait));
  // Written after the links and the odd names, so its arrival shows the watcher still running
  // after them and gives the absence checks below their point in time.
  write_file(l / "sentinel.txt", "s");
  EXPECT_TRUE(wait_for([&] { return has_content(r / "sentinel.txt", "s"); }, kMirrorWait));

  if (GetParam() == Peer::Ssh) {
    EXPECT_TRUE(has_content(r / "..\\..\\escape.txt", "backslashes"));
    EXPECT_TRUE(has_content(r / "line\nbreak.txt", "newline"));
  }
  // `exists` follows links, and all three targets exist on this same machine, so a link recreated
  // on the server would fail these checks just as a copied file would.
  EXPECT_FALSE(fs::exists(r / "passwd"));
  EXPECT_FALSE(fs::exists(r / "alias.txt"));
  EXPECT_FALSE(fs::exists(r / "etc"));
  EXPECT_FALSE(any_event_for("passwd"));
  EXPECT_FALSE(any_event_for("secret.txt"));
  auto above_after = files_below(above);
  // A file found now must have been there before or have a path starting with "site/":
  // "site/inside.txt" passes, a new "escape.txt" beside `site` fails.
  for (const auto& f : above_after)
    EXPECT_TRUE(above_before.count(f) || f.rfind("site/", 0) == 0) << "written outside: " << f;
}

TEST_P(DirWatcher, CommandsStartOncePauseResumeStopAndDisconnect) {
  const fs::path l = local_.path();
  auto first = start(l);
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  const std::string id = first["ok"]["id"];
  EXPECT_EQ(id.rfind("watch-", 0), 0u);
  // "watch-" is six characters, which leaves eight for the part that tells watchers apart.
  EXPECT_EQ(id.size(), 14u);
  // The start call names no patterns, so these are the defaults.
  EXPECT_EQ(first["ok"]["ignore_patterns"].size(), 8u);
  EXPECT_EQ(start(l)["ok"]["id"], id);  // same pairing, no second watch
  // The same local folder with another remote folder is a different pairing and gets its own
  // watcher.
  auto second = start(l, server_->remote_dir() + "sub");
  ASSERT_TRUE(second.contains("ok"));
  EXPECT_NE(second["ok"]["id"], id);

  auto paused = h().call("sftp_toggle_dir_watcher", {{"watcherId", id}, {"enabled", false}});
  EXPECT_EQ(paused["ok"]["status"], "paused");
  EXPECT_EQ(paused["ok"]["enabled"], false);
  // Starting a paused pairing again returns the existing watcher as it is; it does not resume it.
  EXPECT_EQ(start(l)["ok"]["status"], "paused");
  auto resumed = h().call("sftp_toggle_dir_watcher", {{"watcherId", id}, {"enabled", true}});
  EXPECT_EQ(resumed["ok"]["status"], "watching");
  write_file(l / "after-resume.txt", "r");
  // The status alone would not prove the resume, so a real change has to go through.
  EXPECT_TRUE(wait_for([&] { return has_content(server_->remote_root() / "after-resume.txt", "r"); }, kMirrorWait));

  EXPECT_EQ(h().call("sftp_stop_dir_watcher", {{"watcherId", second["ok"]["id"]}})["ok"], nullptr);
  EXPECT_EQ(h().call("sftp_list_dir_watchers", {{"sessionId", sid_}})["ok"].size(), 1u);
  EXPECT_EQ(h().call("sftp_list_dir_watchers", {{"sessionId", "nobody"}})["ok"], json::array());
  // Stopping an unknown id answers null, just like a real stop, so a repeated stop is harmless;
  // toggling an unknown id is an error.
  EXPECT_EQ(h().call("sftp_stop_dir_watcher", {{"watcherId", "watch-none"}})["ok"], nullptr);
  EXPECT_EQ(h().call("sftp_toggle_dir_watcher", {{"watcherId", "watch-none"}, {"enabled", true}})["err"],
            "Directory watcher 'watch-none' not found");

  write_file(l / "plain.txt", "p");
  // Refused starts: a missing local folder, a local path that is a plain file, and an unknown
  // session. Each answers with its own text.
  EXPECT_EQ(start(l / "missing")["err"], "Local directory '" + (l / "missing").string() + "' does not exist");
  EXPECT_EQ(start(l / "plain.txt")["err"], "'" + (l / "plain.txt").string() + "' is not a directory");
  EXPECT_EQ(h().call("sftp_start_dir_watcher", {{"sessionId", "nobody"}, {"localDir", l.string()}, {"remoteDir", "/"}})["err"],
            "Session 'nobody' is not connected");

  // Disconnecting ends the session's watchers without a stop call. The list below names no
  // session, so it covers all of them.
  h().call("ssh_disconnect", {{"sessionId", sid_}});
  EXPECT_EQ(h().call("sftp_list_dir_watchers")["ok"], json::array());
}

// The lambda supplies the last part of each test name, which GoogleTest restricts to letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Peers, DirWatcher, ::testing::Values(Peer::Ssh, Peer::PureFtpd),
                         [](const auto& info) { return info.param == Peer::Ssh ? "Ssh" : "PureFtpd"; });

// The server refuses the first uploads (as if gone) and then takes them: the kept change goes up.
// Each upload tries a few fresh connections before it fails: the refusals outnumber them.
TEST(DirWatcherRetry, AFailedUploadIsRetriedWhenTheServerIsBack) {
  std::unique_ptr<FtpFixture> ftp;
  try {
    // 421 is FTP's "service not available" reply, after which the control connection closes. Seven
    // STOR commands get it before uploads are accepted.
    ftp = FtpFixture::start(FtpServerKind::Pyftpdlib, {.fault_args = {"--421-on", "STOR", "--fault-times", "7"}});
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  Harness h(Harness::Options{{}, {{"SSL_CERT_FILE", ftp->ca_file().string()}}, {}});
  auto c = h.call("ftp_connect", {{"host", ftp->host()}, {"port", ftp->port()}, {"username", ftp->user()},
                                  {"password", ftp->password()}, {"secure", true}});
  ASSERT_TRUE(c.contains("ok")) << c.dump();
  const std::string sid = c["ok"];
  TempDir local{"tarnvale-watch-local"};
  auto w = h.call("sftp_start_dir_watcher",
                  {{"sessionId", sid}, {"localDir", local.path().string()}, {"remoteDir", ftp->path_of("site")}});
  ASSERT_TRUE(w.contains("ok")) << w.dump();

  write_file(local.path() / "kept.txt", "kept");
  // Events are taken strictly in order here: the first is the start of the upload, the second its
  // outcome, which has to be the error.
  auto err = h.wait_event("dir-watcher:event", kMirrorWait);  // syncing
  ASSERT_TRUE(err);
  err = h.wait_event("dir-watcher:event", kMirrorWait);
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["payload"]["status"], "error") << ftp->log_text();
  EXPECT_EQ(h.call("sftp_list_dir_watchers")["ok"][0]["status"], "error");

  // The local file is not touched again, so only the watcher's own retry can bring the content
  // here.
  EXPECT_TRUE(wait_for([&] { return has_content(ftp->root() / "site" / "kept.txt", "kept"); }, kMirrorWait));
  auto list = h.call("sftp_list_dir_watchers")["ok"][0];
  EXPECT_EQ(list["status"], "watching");
  EXPECT_EQ(list["error"], nullptr);
  // The failed attempt is not counted, and the success has cleared the error text.
  EXPECT_EQ(list["files_uploaded"], 1);
}

// A burst of files in several folders goes up whole, several files at a time on their own
// connections: the server sees more than one data connection open at once.
TEST(DirWatcherFtpBurst, EveryFileArrivesWholeOverConnectionsAtOnce) {
  std::unique_ptr<FtpFixture> ftp;
  try {
    ftp = FtpFixture::start(FtpServerKind::Pyftpdlib);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  Harness h(Harness::Options{{}, {{"SSL_CERT_FILE", ftp->ca_file().string()}}, {}});
  auto c = h.call("ftp_connect", {{"host", ftp->host()}, {"port", ftp->port()}, {"username", ftp->user()},
                                  {"password", ftp->password()}, {"secure", true}});
  ASSERT_TRUE(c.contains("ok")) << c.dump();
  TempDir local{"tarnvale-watch-local"};
  auto w = h.call("sftp_start_dir_watcher", {{"sessionId", c["ok"]}, {"localDir", local.path().string()},
                                             {"remoteDir", ftp->path_of("site")}});
  ASSERT_TRUE(w.contains("ok")) << w.dump();

  constexpr int kFiles = 200;
  // Spreads the files over seven folders, d0 to d6: name(10) is "d3/f010.bin".
  auto name = [](int i) { return fmt::format("d{}/f{:03}.bin", i % 7, i); };
  // Sizes run from 4096 bytes for file 0 to 23399 for file 199, and the first byte equals the
  // index. A truncated upload or one file's content under another's name therefore never compares
  // equal.
  auto content = [](int i) {
    std::string s(4096 + 97 * i, '\0');
    for (std::size_t k = 0; k < s.size(); ++k) s[k] = static_cast<char>((k * 31 + i) & 0xff);
    return s;
  };
  for (int i = 0; i < kFiles; ++i) write_file(local.path() / name(i), content(i));

  const fs::path site = ftp->root() / "site";
  // Compares all 200 files afresh on each call, so a file that was right once and was then
  // overwritten badly counts again.
  auto missing = [&] {
    int n = 0;
    for (int i = 0; i < kFiles; ++i) n += has_content(site / name(i), content(i)) ? 0 : 1;
    return n;
  };
  EXPECT_TRUE(wait_for([&] { return missing() == 0; }, 120s)) << missing() << " files missing or wrong";
  // With every expected file present, an equal count means no extra file, such as a leftover
  // temporary, remains on the server.
  EXPECT_EQ(files_below(site).size(), static_cast<std::size_t>(kFiles));

  // Every file ends "uploaded"; none failed.
  std::map<std::string, std::string> last;
  // Later events overwrite earlier ones, so the map ends with each file's final status. The key is
  // the relative path, as in `name(i)`. A file with no event reads as an empty string and fails
  // the check.
  for (const auto& e : h.events())
    if (e["event"] == "dir-watcher:event") last[e["payload"]["relative_path"]] = e["payload"]["status"];
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(last[name(i)], "uploaded") << name(i);

  int most_open = 0;
  std::istringstream log(ftp->log_text());
  const std::string mark = "data connections open: ";
  // Finds the highest count the server logged: a line containing "data connections open: 3" yields
  // 3, and lines without the mark are passed over. A maximum of 1 would mean the uploads ran one
  // after another.
  for (std::string line; std::getline(log, line);)
    if (auto at = line.find(mark); at != std::string::npos)
      most_open = std::max(most_open, std::stoi(line.substr(at + mark.size())));
  EXPECT_GT(most_open, 1) << "uploads never overlapped";
}

}  // namespace

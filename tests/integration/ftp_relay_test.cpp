// Whole-file FTP transfers through local files, the copy within one FTP server, and the
// remote-to-remote relay through a private temporary file between FTP and SFTP sessions, against
// vsftpd and pure-ftpd over explicit TLS, pyftpdlib for faults, and a real sshd.
#include "transfer_fixture.hpp"

#include <cstdlib>
#include <thread>

#include "ftp/connect.hpp"
#include "ftp/session.hpp"
#include "ftp/whole_file.hpp"
#include "support/ftp_fixture.hpp"
#include "transfer/relay.hpp"
#include "transfer/whole_file.hpp"
#include "transfer/remote_to_remote.hpp"

using namespace transfer_test;
using tarnvale::ftp::ActiveFtpSession;
using tarnvale::ftp::FtpConnectParams;
using tarnvale::test::FtpFixture;
using tarnvale::test::FtpFixtureOptions;
using tarnvale::test::FtpServerKind;

namespace {

// The CA variable belongs to the whole process and is set once the server is up, so a fixture must
// be started before a session is opened to it. The final 1 makes setenv overwrite the value left
// by an earlier fixture.
std::unique_ptr<FtpFixture> start_ftp(FtpServerKind kind, FtpFixtureOptions o = {}) {
  auto f = FtpFixture::start(kind, o);
  // Every fixture of this process signs with the same test CA.
  ::setenv("SSL_CERT_FILE", f->ca_file().c_str(), 1);
  return f;
}

// A failed connect is recorded as a non-fatal failure and answered with null, so the caller must
// check the pointer before using it.
std::shared_ptr<ActiveFtpSession> open_ftp(const FtpFixture& f, const std::string& id) {
  FtpConnectParams p{f.host(), static_cast<uint16_t>(f.port()), f.user(), f.password(), true, false};
  auto c = tarnvale::ftp::connect_ftp_stream(p);
  if (!c) {
    ADD_FAILURE() << c.error();
    return nullptr;
  }
  return std::make_shared<ActiveFtpSession>(id, p, std::move(c.value()));
}

// A file below the server's root, writable by its login.
void put_ftp(const FtpFixture& f, const std::string& rel, const std::string& content) {
  const fs::path p = f.root() / rel;
  write_file(p, content);
  // Hands the file and each folder above it to the login, up to but not including the root: for
  // "src/big.bin" the file, then src, then stop. The path must be relative and stay below the
  // root, since the walk ends only on meeting it.
  for (fs::path d = p; d != f.root(); d = d.parent_path()) f.hand_over(d);
}

// Counts direct entries without descending. With an error code, the iterator of a missing or
// unreadable folder equals the end iterator, so such a folder counts as 0 instead of throwing.
size_t entries_in(const fs::path& dir) {
  std::error_code ec;
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir, ec), fs::directory_iterator()));
}

// --- Whole files through local files, and the copy within one server --------------------------

class FtpWholeFile : public ::testing::TestWithParam<FtpServerKind> {
 protected:
  // Both the skip and the fatal assertion keep the test body from running, so the bodies use ftp_
  // and session_ without checking them. The server comes first because the session needs its
  // address and CA.
  void SetUp() override {
    if (test_user_ids().first == 0) GTEST_SKIP() << "needs the user tarnvale-test";
    ftp_ = start_ftp(GetParam());
    session_ = open_ftp(*ftp_, "ftp-whole");
    ASSERT_TRUE(session_);
  }
  // Gives the path as the client names it. The tests look at the same file on disk through
  // ftp_->root(), which checks a transfer without relying on a second FTP command.
  std::string remote(const std::string& rel) const { return ftp_->path_of(rel); }
  fs::path local(const std::string& rel) const { return local_.path() / rel; }
  tarnvale::remote::Target target() const { return tarnvale::remote::ftp_target(session_); }

  // Members are destroyed in reverse order, so the fixture drops its hold on the session before
  // the server it talks to goes away.
  std::unique_ptr<FtpFixture> ftp_;
  std::shared_ptr<ActiveFtpSession> session_;
  TempDir local_{"tarnvale-ftp-whole-local"};
  // Kept apart from local_, so that counting its entries finds leftovers of the copy and nothing
  // the test put down itself.
  TempDir temp_{"tarnvale-ftp-whole-temp"};
};

TEST_P(FtpWholeFile, DownloadAndUploadAreByteIdentical) {
  const std::string big = random_bytes(300'000, 31);
  put_ftp(*ftp_, "src/big.bin", big);
  // An empty file has no data block to write, so it shows whether the destination is created even
  // then.
  put_ftp(*ftp_, "src/empty.bin", "");
  // Missing local parents are made.
  ASSERT_TRUE(tarnvale::transfer::download_whole_file(target(), remote("src/big.bin"), local("a/b/big.bin").string()));
  EXPECT_EQ(read_file(local("a/b/big.bin")), big);
  ASSERT_TRUE(tarnvale::transfer::download_whole_file(target(), remote("src/empty.bin"), local("empty.bin").string()));
  EXPECT_TRUE(fs::exists(local("empty.bin")));
  EXPECT_EQ(fs::file_size(local("empty.bin")), 0u);
  // Missing remote parents are made; an existing remote file is replaced.
  ASSERT_TRUE(tarnvale::transfer::upload_whole_file(target(), local("a/b/big.bin").string(), remote("up/new/deep/big.bin")));
  EXPECT_EQ(read_file(ftp_->root() / "up/new/deep/big.bin"), big);
  ASSERT_TRUE(tarnvale::transfer::upload_whole_file(target(), local("empty.bin").string(), remote("up/new/deep/big.bin")));
  // The file held 300,000 bytes before; a size of 0 shows that no old tail survives behind the
  // shorter content.
  EXPECT_EQ(fs::file_size(ftp_->root() / "up/new/deep/big.bin"), 0u);
  // No parent, or the parent "/", needs no folder.
  ASSERT_TRUE(tarnvale::transfer::upload_whole_file(target(), local("empty.bin").string(), remote("top.bin")));
  EXPECT_TRUE(fs::exists(ftp_->root() / "top.bin"));
}

TEST_P(FtpWholeFile, FailuresCarryTheirTextsAndTheSessionRecovers) {
  put_ftp(*ftp_, "ok.txt", "fine");
  write_file(local("plain"), "a file, not a folder");
  fs::create_directories(local("folder"));
  // rfind from position 0 can match only at the very start, which makes this a prefix test.
  const auto starts_with = [](const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; };

  auto missing = tarnvale::transfer::download_whole_file(target(), remote("nope.bin"), local("got.bin").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(starts_with(missing.error(), "Failed to retrieve file '" + remote("nope.bin") + "': ")) << missing.error();
  EXPECT_FALSE(fs::exists(local("got.bin"))) << "a remote file that cannot be read leaves no local file";

  // "plain" is a regular file, so no folder can be made or entered below it, and the system's text
  // for that error closes the message.
  auto blocked = tarnvale::transfer::download_whole_file(target(), remote("ok.txt"), local("plain/x.txt").string());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Failed to create local file '" + local("plain/x.txt").string() + "': Not a directory");

  auto absent = tarnvale::transfer::upload_whole_file(target(), local("absent.bin").string(), remote("absent.bin"));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), "Failed to open local file '" + local("absent.bin").string() + "': No such file or directory");

  // A folder is refused before STOR: no empty file is left on the server.
  auto folder = tarnvale::transfer::upload_whole_file(target(), local("folder").string(), remote("folder.bin"));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Failed to open local file '" + local("folder").string() + "': Is a directory");
  EXPECT_FALSE(fs::exists(ftp_->root() / "folder.bin"));

  // This is the session that went through the failures above. FTP replies are matched to commands
  // by order alone, so one left unread by a failed transfer would surface here as the answer to
  // this read.
  auto after = session_->read_file_binary(remote("ok.txt"));
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after.value(), "fine");
}

TEST_P(FtpWholeFile, CopyWithinTheServerLeavesNoTemporary) {
  const std::string content = random_bytes(200'000, 32);
  put_ftp(*ftp_, "c/src.bin", content);
  // Both targets wrap the same session, and the content passes through a file in temp_ between
  // download and upload. The folder c/out does not exist yet, so the upload has to make it.
  ASSERT_TRUE(tarnvale::transfer::copy_through_local_file(target(), target(), {remote("c/src.bin"), remote("c/out/copy.bin"), temp_.path(), "copy-"}));
  EXPECT_EQ(read_file(ftp_->root() / "c/out/copy.bin"), content);
  EXPECT_EQ(entries_in(temp_.path()), 0u);

  // A failed download tries no upload and still removes the temporary.
  auto r = tarnvale::transfer::copy_through_local_file(target(), target(), {remote("c/none.bin"), remote("c/out/none.bin"), temp_.path(), "copy-"});
  ASSERT_FALSE(r);
  // The text is the download's own, which shows that the failure came from the first half and not
  // from an upload.
  EXPECT_EQ(r.error().rfind("Failed to retrieve file '" + remote("c/none.bin") + "': ", 0), 0u) << r.error();
  EXPECT_FALSE(fs::exists(ftp_->root() / "c/out/none.bin"));
  EXPECT_EQ(entries_in(temp_.path()), 0u);
}

// Test names may hold only letters, digits and underscores, hence no hyphen. Any kind other than
// vsftpd gets the second name, so a third server would need a branch of its own to keep the names
// unique.
INSTANTIATE_TEST_SUITE_P(Servers, FtpWholeFile, ::testing::Values(FtpServerKind::Vsftpd, FtpServerKind::PureFtpd),
                         [](const auto& info) { return info.param == FtpServerKind::Vsftpd ? "vsftpd" : "pureftpd"; });

// --- The relay between FTP and SFTP sessions --------------------------------------------------

class FtpRelay : public TransferFixture {
 protected:
  // One sshd serves the whole suite, while each test starts the FTP servers it needs.
  static void SetUpTestSuite() { start_sshd(); }
  static void TearDownTestSuite() { stop_sshd(); }

  void SetUp() override {
    TransferFixture::SetUp();
    // Relay files go to a folder of this test alone, so a count of 0 entries there means that no
    // relay left anything behind.
    options_.relay_temp_dir = relay_dir_.path();
  }
  // Registers the session under the id that copy() takes. After a failed connect nothing is
  // registered and the result is null.
  std::shared_ptr<ActiveFtpSession> add_ftp(const FtpFixture& f, const std::string& id) {
    auto s = open_ftp(f, id);
    if (s) state_.add_ftp_session(s);
    return s;
  }
  tarnvale::Result<void> copy(const std::string& id, const std::string& src_session, const std::string& src,
                              const std::string& dest_session, const std::string& dest,
                              std::optional<std::string> action = {}, std::optional<uint64_t> size = {}) {
    // The request is filled by position: both sessions, the id, both paths, then size before
    // action, unlike the parameter order of copy(). Neighbouring strings would swap without a
    // compile error, so keep this in step with the struct.
    tarnvale::transfer::RemoteToRemoteRequest req{src_session, dest_session, id, src, dest, size, std::move(action)};
    return remote_copy(req, options_);
  }

  TempDir relay_dir_{"tarnvale-relay-temp"};
  tarnvale::transfer::TransferOptions options_;
};

TEST_F(FtpRelay, BetweenFtpAndSftpInEveryDirection) {
  auto vs = start_ftp(FtpServerKind::Vsftpd);
  auto pure = start_ftp(FtpServerKind::PureFtpd);
  auto a = add_ftp(*vs, "ftp-a");
  auto b = add_ftp(*pure, "ftp-b");
  ASSERT_TRUE(a && b);
  const std::string content = random_bytes(700'000, 33);
  // The same bytes go to the FTP and the SFTP side, so each direction is checked against one
  // string. The steps after the loop copy from these files again, so no case may write to them.
  put_ftp(*vs, "r/src.bin", content);
  put("r/src.bin", content);
  const std::string ssh_id = session_->session_id;

  struct Case {
    std::string name, src_session, src, dest_session, dest;
    std::function<fs::path()> dest_file;
  };
  // Each name is also the transfer id under which progress() finds the events, so names must be
  // unique. The last case reads and writes through a single session.
  const std::vector<Case> cases = {
      {"ftp-to-sftp", "ftp-a", vs->path_of("r/src.bin"), ssh_id, remote("out/a.bin"),
       [&] { return srv_.path() / "out/a.bin"; }},
      {"sftp-to-ftp", ssh_id, remote("r/src.bin"), "ftp-b", pure->path_of("out/b.bin"),
       [&] { return pure->root() / "out/b.bin"; }},
      {"ftp-to-ftp", "ftp-a", vs->path_of("r/src.bin"), "ftp-b", pure->path_of("out/c.bin"),
       [&] { return pure->root() / "out/c.bin"; }},
      {"one-ftp-session", "ftp-a", vs->path_of("r/src.bin"), "ftp-a", vs->path_of("r/copy.bin"),
       [&] { return vs->root() / "r/copy.bin"; }},
  };
  for (const auto& c : cases) {
    // fileSize is what the front end believed; the final event reports what was relayed.
    ASSERT_TRUE(copy(c.name, c.src_session, c.src, c.dest_session, c.dest, std::nullopt, 5)) << c.name;
    EXPECT_EQ(read_file(c.dest_file()), content) << c.name;
    auto ev = progress(c.name);
    ASSERT_EQ(ev.size(), 2u) << c.name;
    EXPECT_EQ(ev[0]["bytes_transferred"], 0);
    EXPECT_EQ(ev[0]["total_bytes"], 5);
    EXPECT_FALSE(ev[0]["is_complete"].get<bool>());
    EXPECT_EQ(ev[1]["direction"], "upload");
    // The event carries the source's name, although the destinations are called a.bin, b.bin,
    // c.bin and copy.bin.
    EXPECT_EQ(ev[1]["file_name"], "src.bin");
    EXPECT_EQ(ev[1]["bytes_transferred"], 700'000) << c.name;
    EXPECT_EQ(ev[1]["total_bytes"], 700'000) << c.name;
    EXPECT_TRUE(ev[1]["is_complete"].get<bool>());
    EXPECT_TRUE(ev[1]["error"].is_null());
    EXPECT_EQ(entries_in(relay_dir_.path()), 0u) << c.name;
  }

  // Onto an existing SFTP file: replaced whole, its mode kept, no temporary left beside it.
  put("out/mode.bin", "old");
  ::chmod((srv_.path() / "out/mode.bin").c_str(), 0750);
  ASSERT_TRUE(copy("mode", "ftp-a", vs->path_of("r/src.bin"), ssh_id, remote("out/mode.bin")));
  // Compared inside EXPECT_TRUE, so that a mismatch does not print 700,000 random bytes.
  EXPECT_TRUE(read_file(srv_.path() / "out/mode.bin") == content);
  EXPECT_EQ(fs::status(srv_.path() / "out/mode.bin").permissions() & fs::perms::mask, static_cast<fs::perms>(0750));
  for (const auto& e : fs::directory_iterator(srv_.path() / "out")) {
    EXPECT_EQ(e.path().filename().string().find(".tarnvale-"), std::string::npos) << e.path();
  }

  // "skip" onto an existing FTP file: start and final event, nothing written.
  put_ftp(*pure, "out/keep.bin", "keep");
  ASSERT_TRUE(copy("skip", ssh_id, remote("r/src.bin"), "ftp-b", pure->path_of("out/keep.bin"), "skip", 700'000));
  EXPECT_EQ(read_file(pure->root() / "out/keep.bin"), "keep");
  EXPECT_EQ(progress("skip").size(), 2u);

  // A destination that names no session is found after the download; the relay file still goes.
  auto gone = copy("gone", "ftp-a", vs->path_of("r/src.bin"), "gone", "/x.bin");
  EXPECT_EQ(gone.error(), "Destination session 'gone' not found");
  // Only the start event was sent: a copy that fails this way gets no final one.
  EXPECT_EQ(progress("gone").size(), 1u);
  EXPECT_EQ(entries_in(relay_dir_.path()), 0u);
  EXPECT_EQ(copy("nosrc", "nope", "/a", "ftp-b", "/b").error(), "Source session 'nope' not found");
}

TEST_F(FtpRelay, CopyOntoTheSameFileIsRefused) {
  auto vs = start_ftp(FtpServerKind::Vsftpd);
  auto a = add_ftp(*vs, "ftp-a");
  auto a2 = add_ftp(*vs, "ftp-a2");  // a second session of the same server and user
  ASSERT_TRUE(a && a2);
  put_ftp(*vs, "same/f.txt", "precious");
  const std::string f = vs->path_of("same/f.txt");
  const std::string dir = vs->path_of("same");
  struct Case {
    std::string dest_session, src, dest;
  };
  // Each pair comes down to same/f.txt: "/../same//f.txt" leaves the folder, enters it again and
  // drops the doubled slash. Comparing the strings would miss the last three pairs, and the final
  // one also has different session ids.
  const std::vector<Case> cases = {
      {"ftp-a", f, f},
      {"ftp-a", f, dir + "/./f.txt"},
      {"ftp-a", f, dir + "/../same//f.txt"},
      {"ftp-a2", dir + "/./f.txt", f},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto r = copy("same-" + std::to_string(i), "ftp-a", cases[i].src, cases[i].dest_session, cases[i].dest);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().rfind("Source and destination are the same file '", 0), 0u) << r.error();
    // Read from disk after each case, so a refusal that came only after damage would be noticed.
    EXPECT_EQ(read_file(vs->root() / "same/f.txt"), "precious") << i;
  }
  EXPECT_EQ(entries_in(relay_dir_.path()), 0u);
}

// The destination a hard link of the source: FTP cannot tell, so the relay never writes into it.
// A copy cancelled while its upload runs leaves both names whole and no temporary; a complete one
// replaces the link with a file of its own.
TEST_F(FtpRelay, CopyOntoAHardLinkOfItsSourceNeverDamagesIt) {
  // 3 << 20 is 3,145,728 bytes, meant to keep the upload running when the callback first sees
  // bytes on the server.
  const std::string content = random_bytes(3 << 20, 37);
  for (auto kind : {FtpServerKind::Vsftpd, FtpServerKind::PureFtpd}) {
    // Both rounds share one state_, so the server's name goes into the session and transfer ids to
    // keep them apart.
    const std::string name = kind == FtpServerKind::Vsftpd ? "vsftpd" : "pureftpd";
    SCOPED_TRACE(name);
    auto server = start_ftp(kind);
    ASSERT_TRUE(add_ftp(*server, "ftp-link-" + name));
    put_ftp(*server, "h/src.bin", content);
    const fs::path folder = server->root() / "h";
    // Both names now share one inode, and with it the owner that put_ftp gave the source.
    ASSERT_EQ(::link((folder / "src.bin").c_str(), (folder / "link.bin").c_str()), 0);
    const auto others = [&] {
      std::vector<fs::path> found;
      for (const auto& e : fs::directory_iterator(folder)) {
        const auto n = e.path().filename();
        if (n != "src.bin" && n != "link.bin") found.push_back(e.path());
      }
      return found;
    };
    // Yes once the upload has written bytes anywhere in the folder, or the source has changed.
    const auto upload_began = [&] {
      std::error_code ec;
      // On failure file_size returns the largest value, so a source that has vanished counts as
      // changed too. During the download the size stays 3,145,728 and others() is empty, so the
      // answer is no until the upload begins.
      if (fs::file_size(folder / "src.bin", ec) != content.size()) return true;
      for (const auto& p : others()) {
        if (fs::file_size(p, ec) > 0) return true;
      }
      return false;
    };
    // The transfer is called directly here, because copy() has no parameter for a cancellation
    // callback.
    tarnvale::transfer::RemoteToRemoteRequest req{"ftp-link-" + name, "ftp-link-" + name, "link-" + name,
                                                  server->path_of("h/src.bin"), server->path_of("h/link.bin"),
                                                  std::nullopt, std::nullopt};
    auto source = tarnvale::remote::find_target(state_, req.src_session_id);
    auto cut = tarnvale::transfer::transfer_remote_to_remote(app_, upload_began, source, source, req, options_);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), "Transfer cancelled by user");
    EXPECT_TRUE(read_file(folder / "src.bin") == content) << "the source is whole";
    // A count of 2 shows that link.bin still shares the source's inode, so the content check above
    // covers both names.
    EXPECT_EQ(fs::hard_link_count(folder / "src.bin"), 2u);
    EXPECT_TRUE(others().empty()) << "the temporary on the server was removed";
    EXPECT_EQ(entries_in(relay_dir_.path()), 0u);

    req.transfer_id += "-done";
    auto done = tarnvale::transfer::transfer_remote_to_remote(app_, [] { return false; }, source, source, req, options_);
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(read_file(folder / "src.bin") == content);
    EXPECT_TRUE(read_file(folder / "link.bin") == content);
    // The count falls from 2 to 1 only if link.bin became a new file; writing through the old name
    // would have left it at 2.
    EXPECT_EQ(fs::hard_link_count(folder / "src.bin"), 1u) << "the destination is a file of its own now";
    EXPECT_TRUE(others().empty());
    EXPECT_EQ(entries_in(relay_dir_.path()), 0u);
  }
}

TEST_F(FtpRelay, LostControlConnectionIsRenewedAndRetriedOnce) {
  const std::string content = random_bytes(150'000, 36);
  put("retry/src.bin", content);
  struct Case {
    std::string name;
    // Passed to the server as they stand. A fault limited to one time hits the first command and
    // lets the repeated one through.
    std::vector<std::string> faults;
    bool ftp_source;
    std::string log_line;
  };
  const std::vector<Case> cases = {
      {"retr-421", {"--421-on", "RETR", "--fault-times", "1"}, true,
       "[ftp] Connection dropped during read_stream, reconnecting..."},
      {"stor-drop", {"--drop-on", "STOR", "--fault-times", "1"}, false,
       "[ftp] Connection dropped during write_stream, reconnecting..."},
  };
  for (const auto& c : cases) {
    // Each case gets a new server, so the fault count of one does not carry over to the next.
    auto server = start_ftp(FtpServerKind::Pyftpdlib, {.fault_args = c.faults});
    ASSERT_TRUE(add_ftp(*server, "ftp-" + c.name));
    put_ftp(*server, "src.bin", content);
    auto r = c.ftp_source ? copy(c.name, "ftp-" + c.name, "/src.bin", session_->session_id, remote("retry/out.bin"))
                          : copy(c.name, session_->session_id, remote("retry/src.bin"), "ftp-" + c.name, "/out.bin");
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(read_file(c.ftp_source ? srv_.path() / "retry/out.bin" : server->root() / "out.bin"), content) << c.name;
    // The copy would also succeed if the fault had never struck; the log line proves the
    // reconnect. Its operation differs between the cases, so one case's line cannot satisfy the
    // other.
    EXPECT_NE(log_text().find(c.log_line), std::string::npos) << c.name;
    EXPECT_EQ(entries_in(relay_dir_.path()), 0u);
  }
}

TEST_F(FtpRelay, DroppedDataConnectionFailsAndLeavesNothing) {
  auto faulty = start_ftp(FtpServerKind::Pyftpdlib, {.fault_args = {"--drop-data-after", "100000"}});
  ASSERT_TRUE(add_ftp(*faulty, "ftp-drop"));
  put_ftp(*faulty, "big.bin", random_bytes(300'000, 34));
  auto r = copy("drop", "ftp-drop", "/big.bin", session_->session_id, remote("dropped.bin"));
  // FTP's stream mode marks the end of a file by closing the data connection, so a cut after
  // 100,000 of 300,000 bytes can look like a shorter file that ended normally.
  ASSERT_FALSE(r) << "a cut transfer is not a success";
  EXPECT_FALSE(r.error().empty());
  EXPECT_FALSE(fs::exists(srv_.path() / "dropped.bin"));
  EXPECT_EQ(progress("drop").size(), 1u) << "no final event on failure";
  EXPECT_EQ(entries_in(relay_dir_.path()), 0u);
}

TEST_F(FtpRelay, CancellationRemovesTheRelayFile) {
  // 64 KiB blocks every 20 ms: the download runs for about a second and a half.
  auto slow = start_ftp(FtpServerKind::Pyftpdlib, {.fault_args = {"--data-delay-ms", "20"}});
  auto s = add_ftp(*slow, "ftp-slow");
  ASSERT_TRUE(s);
  // 4 << 20 bytes are 64 blocks of 64 KiB, and 64 delays of 20 ms alone make 1.28 s, in which the
  // other thread has to notice the relay file and cancel.
  put_ftp(*slow, "big.bin", random_bytes(4 << 20, 35));
  put_ftp(*slow, "small.txt", "still here");

  std::atomic<bool> done{false};
  // copy() blocks the calling thread, so the cancellation comes from a second one. It ends after
  // cancelling or once done is set.
  std::thread canceller([&] {
    // Cancel once the relay file has begun to fill.
    while (!done) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(relay_dir_.path(), ec)) {
        std::error_code size_ec;
        // The content lies one level down, in a folder per entry. The error check is needed beside
        // the size: a failed file_size returns the largest value, which is also above 0 and would
        // cancel before there is any content.
        if (fs::file_size(e.path() / "content", size_ec) > 0 && !size_ec) {
          state_.cancel_transfer("cancel-me");
          return;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  auto r = copy("cancel-me", "ftp-slow", "/big.bin", session_->session_id, remote("cancelled.bin"));
  // Must come before the join: had the copy ended without a filled relay file being seen, the
  // thread would loop on and the join would never return.
  done = true;
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Transfer cancelled by user");
  auto ev = progress("cancel-me");
  // A cancelled transfer sends a final event with the error, unlike the dropped one above, which
  // stops at its start event.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_TRUE(ev[1]["is_complete"].get<bool>());
  EXPECT_EQ(ev[1]["error"], "Transfer cancelled by user");
  EXPECT_EQ(entries_in(relay_dir_.path()), 0u);
  EXPECT_FALSE(fs::exists(srv_.path() / "cancelled.bin"));
  // The connection left mid-transfer was renewed.
  auto after = s->read_file_binary("/small.txt");
  // s is the session whose download was cut off, so the right text here shows that nothing of
  // big.bin is left in its replies.
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after.value(), "still here");
}

}  // namespace

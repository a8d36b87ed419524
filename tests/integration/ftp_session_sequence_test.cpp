// FTP session behaviour whose exact command sequence is the point, against the scripted server:
// log-in variants, pane listing and the remembered folder, reconnect once, folder creation, removal,
// permissions walks, control characters and QUIT on every connection at close.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "ftp/session.hpp"
#include "remote/delete.hpp"
#include "remote/operations.hpp"
#include "support/ftp_fake_server.hpp"
#include "transfer/whole_file.hpp"

using namespace tarnvale::ftp;
using tarnvale::test::FakeFtpServer;

namespace {

// Reads the file back through the transfer engine and hashes the bytes on this side, so a failed
// read comes out as the error of the result. With `md5` true the digest is MD5, otherwise SHA-256.
tarnvale::Result<std::string> checksum(const std::shared_ptr<ActiveFtpSession>& s, const std::string& path, bool md5) {
  return tarnvale::transfer::checksum_by_reading(*tarnvale::remote::ftp_target(s).engine, path, md5);
}

struct FtpSequence : ::testing::Test {
  FakeFtpServer server;
  FtpConnectParams params() const { return {"127.0.0.1", static_cast<uint16_t>(server.port()), "u", "secret", false, false}; }
  // Logs in first and then moves the live stream into the session, so the session's primary
  // connection is the server's connection 1. It throws because the ASSERT macros need a function
  // returning void; googletest reports the exception as a failure of the test.
  std::shared_ptr<ActiveFtpSession> open() {
    auto c = connect_ftp_stream(params());
    if (!c) throw std::runtime_error(c.error());
    return std::make_shared<ActiveFtpSession>("ftp-test", params(), std::move(c.value()));
  }
  // The verbs of a connection from the n-th command on.
  std::vector<std::string> after(int conn, std::size_t n) {
    // Both iterators below must come from one vector, hence the local copy.
    auto v = server.verbs(conn);
    // Clamping `n` to the size gives an empty result when fewer than `n` commands were sent,
    // instead of an iterator past the end. After a log-in of 5 commands, `after(1, 5)` starts at
    // the sixth.
    return std::vector<std::string>(v.begin() + static_cast<long>(std::min(n, v.size())), v.end());
  }
};

TEST_F(FtpSequence, LoginSequenceAndItsVariants) {
  {
    // The server counts connections from 1, so this one is read back as `verbs(1)` and the next
    // log-in below as `verbs(2)`.
    auto c = connect_ftp_stream(params());
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c.value().initial_dir, "/");
    EXPECT_EQ(server.verbs(1), (std::vector<std::string>{"USER u", "PASS secret", "FEAT", "TYPE I", "PWD"}));
    EXPECT_FALSE(c.value().features.known);  // the scripted server does not know FEAT
  }
  // 230 straight after USER: no PASS. A refused PWD: "/" and a working connection.
  server.on("USER", [](const auto&) { return std::string("230 welcome"); });
  server.on("PWD", [](const auto&) { return std::string("550 no"); });
  // Features known from the session's first log-in: no FEAT.
  auto known = params();
  // A default value is enough here: having the field set is what skips FEAT, whatever features it
  // holds.
  known.features = FtpFeatures{};
  auto c = connect_ftp_stream(known);
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c.value().initial_dir, "/");
  EXPECT_EQ(server.verbs(2), (std::vector<std::string>{"USER u", "TYPE I", "PWD"}));
  // The first connection did send "PASS secret", as its verbs show, so there is a password that
  // could have leaked into these lines.
  for (const auto& line : server.log()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;

  // Replaces the 230 handler from above. The 331 reply makes the client send PASS again, which the
  // next handler refuses.
  server.on("USER", [](const auto&) { return std::string("331 pw"); });
  server.on("PASS", [](const auto&) { return std::string("530 Login incorrect."); });
  auto bad = connect_ftp_stream(params());
  ASSERT_FALSE(bad.ok());
  // The code shows up twice because the client puts it in brackets and then quotes the whole reply
  // line, which begins with the same code.
  EXPECT_EQ(bad.error(), "FTP authentication failed for user 'u': Invalid response: [530] 530 Login incorrect.");

  // Nothing is expected to listen on port 1, so the failure comes from the TCP connect, before any
  // FTP reply. The rest of the message is the system's wording, so the check below compares just
  // the beginning.
  auto refused = connect_ftp_stream({"127.0.0.1", 1, "u", "", false, false});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("Failed to connect to FTP server 127.0.0.1:1: Connection error: ", 0), 0u) << refused.error();
}

TEST_F(FtpSequence, PaneListingFollowsTheRememberedFolder) {
  // The names mix case and kind on purpose, and the server's order is not the one expected from
  // the pane.
  server.set_listing("/", "drwxr-xr-x 2 u g 0 Jan 01 12:00 Beta\r\n-rw-r--r-- 1 u g 5 Jan 01 12:00 Zed\r\n"
                          "-rw-r--r-- 1 u g 7 Jan 01 12:00 apple\r\ndrwxr-xr-x 2 u g 0 Jan 01 12:00 alpha\r\n");
  server.set_listing("/docs", "-rw-r--r-- 1 u g 3 Jan 01 12:00 a b.txt\r\n");
  auto s = open();
  // The number of log-in commands is the offset from which later checks look at what the listing
  // itself sent.
  const std::size_t login = server.verbs(1).size();

  auto root = s->list_dir("");
  ASSERT_TRUE(root.ok()) << root.error();
  EXPECT_EQ(root->path, "/");
  std::vector<std::string> names;
  for (const auto& e : root->entries) names.push_back(e.name);
  // Folders come first, and each group is sorted without regard to case. Plain byte order would
  // put "Beta" before "alpha" and "Zed" before "apple".
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta", "apple", "Zed"}));
  EXPECT_EQ(after(1, login), (std::vector<std::string>{"PWD", "PASV", "LIST -a"}));  // no CWD

  auto docs = s->list_dir("/docs");
  ASSERT_TRUE(docs.ok()) << docs.error();
  ASSERT_EQ(docs->entries.size(), 1u);
  // The entry path is the folder joined with the name, and the space in the name must survive the
  // parsing of the LIST line.
  EXPECT_EQ(docs->entries[0].path, "/docs/a b.txt");
  EXPECT_EQ(s->working_dir(), "/docs");

  // "." refreshes the remembered folder even when the server moved elsewhere.
  ASSERT_TRUE(s->with_primary([](FtpClientStream& c) { return c.cwd("/"); }).ok());
  const std::size_t before = server.verbs(1).size();
  auto again = s->list_dir(".");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->path, "/docs");
  // The first PWD answers "/", which differs from the remembered "/docs", so CWD moves the server
  // back and the second PWD confirms where it is. In the root listing above the two agreed, and
  // neither extra command was sent.
  EXPECT_EQ(after(1, before), (std::vector<std::string>{"PWD", "CWD /docs", "PWD", "PASV", "LIST -a"}));

  // A refused folder leaves the remembered one alone.
  server.on("CWD", [](const FakeFtpServer::Call& c) -> std::optional<std::string> {
    // Refuses this one path. Returning nullopt leaves the command to the server's built-in answer,
    // so other folders still work.
    if (c.arg == "/secret") return std::string("550 Permission denied");
    return std::nullopt;
  });
  auto denied = s->list_dir("/secret");
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error(), "Failed to change directory to '/secret': Invalid response: [550] 550 Permission denied");
  // The remembered folder may change only after the server has accepted the move; otherwise a
  // later refresh would ask for a folder the user never reached.
  EXPECT_EQ(s->working_dir(), "/docs");
}

TEST_F(FtpSequence, ListingFallsBackToPlainListOnARefusedOption) {
  server.set_listing("/", "-rw-r--r-- 1 u g 3 Jan 01 12:00 f\r\n");
  server.on("LIST", [](const FakeFtpServer::Call& c) -> std::optional<std::string> {
    if (c.arg == "-a") return std::string("501 Unknown option");
    return std::nullopt;
  });
  auto s = open();
  const std::size_t n = server.verbs(1).size();
  auto l = s->list_dir("");
  ASSERT_TRUE(l.ok()) << l.error();
  EXPECT_EQ(l->entries.size(), 1u);
  // The second PASV is needed because a passive port serves one transfer: the refused LIST used up
  // the first, so the plain LIST needs a data connection of its own.
  EXPECT_EQ(after(1, n), (std::vector<std::string>{"PWD", "PASV", "LIST -a", "PASV", "LIST"}));
  // Any other refusal is the listing's failure.
  server.on("LIST", [](const auto&) { return std::string("450 busy"); });
  auto busy = s->list_dir("");
  ASSERT_FALSE(busy.ok());
  // A 450 says nothing about the option, so the error is passed on with its reply and not hidden
  // behind a second attempt.
  EXPECT_EQ(busy.error(), "Failed to list directory: Invalid response: [450] 450 busy");
}

TEST_F(FtpSequence, ServerWithoutPwdListsTheRequestedPath) {
  // Set before `open()`, so the log-in already meets the refusal and falls back to "/" as its
  // starting folder.
  server.on("PWD", [](const auto&) { return std::string("502 no PWD here"); });
  server.set_listing("/pub", "-rw-r--r-- 1 u g 3 Jan 01 12:00 f\r\n");
  auto s = open();
  EXPECT_EQ(s->working_dir(), "/");
  auto l = s->list_dir("/pub");
  ASSERT_TRUE(l.ok()) << l.error();
  // With PWD refused, the server cannot confirm the folder. The path must then come from the
  // request: falling back to "/" would give the entry the path "/f" instead of "/pub/f".
  EXPECT_EQ(l->path, "/pub");
  EXPECT_EQ(l->entries.at(0).path, "/pub/f");
}

TEST_F(FtpSequence, ReconnectsOnceAfterALostConnectionThenReports) {
  server.set_listing("/docs", "-rw-r--r-- 1 u g 3 Jan 01 12:00 f\r\n");
  auto s = open();
  // This listing makes "/docs" the remembered folder, which the reconnect below has to restore.
  ASSERT_TRUE(s->list_dir("/docs").ok());
  // The server drops the first connection at its next LIST: one reconnect, back into /docs.
  server.on("LIST", [](const FakeFtpServer::Call& c) -> std::optional<std::string> {
    // Dropping connection 1 alone lets the retry on connection 2 reach the normal listing.
    if (c.conn == 1) return std::string(FakeFtpServer::DROP);
    return std::nullopt;
  });
  auto l = s->list_dir("");
  ASSERT_TRUE(l.ok()) << l.error();
  EXPECT_EQ(l->path, "/docs");
  EXPECT_EQ(server.connections(), 2);
  auto v2 = server.verbs(2);
  // The first five commands are the log-in and the return to the folder. FEAT is missing since the
  // session keeps the features learned on connection 1, and CWD follows because a new connection
  // starts in "/".
  EXPECT_EQ(std::vector<std::string>(v2.begin(), v2.begin() + 5),
            (std::vector<std::string>{"USER u", "PASS secret", "TYPE I", "PWD", "CWD /docs"}));

  // Dropped again on every connection: one retry, then the first error.
  server.on("LIST", [](const auto&) { return std::string(FakeFtpServer::DROP); });
  auto failed = s->list_dir("");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind("Failed to list directory: Connection error: ", 0), 0u) << failed.error();
  // Connection 2 is dropped at LIST, the retry opens connection 3 and that is dropped too. A count
  // of 4 would mean a second retry.
  EXPECT_EQ(server.connections(), 3);

  // A refusal that merely names "eof" or "closed" is no lost connection: no reconnect.
  server.on("LIST", [](const auto&) { return std::nullopt; });
  // The failed listing left the session without a working connection, so it is restored
  // explicitly. That makes 4 the baseline for the check that nothing reconnects.
  ASSERT_TRUE(s->reconnect().ok());
  ASSERT_EQ(server.connections(), 4);
  server.on("CWD", [](const FakeFtpServer::Call& c) -> std::optional<std::string> {
    // The reply text carries "eof", "closed" and "timed out", so a test for a lost connection that
    // searched the message for such words would be fooled. The 550 code is what has to decide.
    if (c.arg == "/eof closed") return std::string("550 /eof closed: timed out? no, missing");
    return std::nullopt;
  });
  auto missing = s->list_dir("/eof closed");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(server.connections(), 4);
}

TEST_F(FtpSequence, ServiceClosingReplyCountsAsLostAndPingRestores) {
  server.set_file("/f", "data");
  auto s = open();
  server.on("RETR", [](const FakeFtpServer::Call& c) -> std::optional<std::string> {
    // 421 is the reply with which a server announces that it is closing the control connection.
    // Although it arrives as a regular reply, the session must treat it like a drop and repeat the
    // read on connection 2.
    if (c.conn == 1) return std::string("421 Timeout, closing control connection");
    return std::nullopt;
  });
  auto r = s->read_file_binary("/f");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "data");
  EXPECT_EQ(server.connections(), 2);

  // A busy primary connection answers the ping at once, without NOOP.
  std::atomic<bool> release{false};
  // Holds back the LIST reply until `release` is set, which keeps the primary connection in use by
  // the listing thread for as long as the test wants.
  server.on("LIST", [&release](const auto&) -> std::optional<std::string> {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::nullopt;
  });
  // Between here and `join()` the checks must not leave the function early: destroying a thread
  // that can still be joined ends the program. That is why the ping below uses EXPECT and not
  // ASSERT.
  std::thread lister([&] { (void)s->list_dir("/"); });
  while (server.verbs(2).empty() || server.verbs(2).back() != "LIST -a") std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // `release` is set only after this call returns, so a ping that waited for the primary
  // connection would hang the test.
  EXPECT_TRUE(s->ping());
  release = true;
  lister.join();
  for (const auto& v : server.verbs(2)) EXPECT_NE(v, "NOOP");
  // The listing has finished and the connection is free again, so this ping does ask the server,
  // as the NOOP at the end of the verbs shows.
  EXPECT_TRUE(s->ping());
  EXPECT_EQ(server.verbs(2).back(), "NOOP");
}

TEST_F(FtpSequence, ControlCharactersAreRefusedBeforeSending) {
  auto s = open();
  const std::size_t before = server.verbs(1).size();
  // A line break ends an FTP command, so without the check the rest of this path would reach the
  // server as a DELE command of its own.
  auto r = s->rename("/a\r\nDELE /etc/passwd", "/b");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to rename item: Invalid path: contains control characters");
  // A refused argument says nothing about the connection. Reporting it as lost would set off a
  // pointless reconnect and a repeat.
  EXPECT_FALSE(r.connection_lost());
  // The explicit length of 4 is needed to keep the NUL and the "y"; built from the literal alone,
  // the string would stop at "/x" and be a valid path.
  EXPECT_FALSE(s->remove_file(std::string("/x\0y", 4)).ok());
  EXPECT_FALSE(s->list_dir("/a\nb").ok());
  EXPECT_EQ(server.verbs(1).size(), before);  // nothing went out
  // The user name goes into a command line as well, so the log-in applies the same rule to it.
  EXPECT_EQ(connect_ftp_stream({"127.0.0.1", static_cast<uint16_t>(server.port()), "u\r\nSITE x", "", false, false}).error(),
            "Invalid user name: contains control characters");
}

TEST_F(FtpSequence, FolderCreationCommands) {
  auto s = open();
  auto fs = tarnvale::remote::ftp_fs(s);
  server.on("MKD", [](const FakeFtpServer::Call& c) -> std::optional<std::string> {
    // Refusing the full path forces the walk through the prefixes, and refusing "/a" stands for a
    // parent that already exists. Neither may stop the walk.
    if (c.arg == "/a" || c.arg == "/a/b/c") return std::string("550 exists or no parent");
    return std::nullopt;
  });
  std::size_t n = server.verbs(1).size();
  tarnvale::remote::ensure_dir(*fs, "/a/b/c/");
  // The first MKD of the whole path fails (no /a/b yet); then every prefix.
  EXPECT_EQ(after(1, n), (std::vector<std::string>{"MKD /a/b/c", "MKD /a", "MKD /a/b", "MKD /a/b/c"}));
  n = server.verbs(1).size();
  tarnvale::remote::ensure_dir(*fs, "/");
  tarnvale::remote::ensure_dir(*fs, "");
  // The root and the empty path have no part to create, so no command goes out.
  EXPECT_EQ(server.verbs(1).size(), n);

  server.on("MKD", [](const FakeFtpServer::Call& c) -> std::optional<std::string> {
    // Refuses the spelling with the double slash, so that the prefix walk has to run for this path
    // too.
    if (c.arg == "a//b") return std::string("550 no");
    return std::nullopt;
  });
  tarnvale::remote::ensure_dir(*fs, "a//b/");
  // The walk skips the empty part between the slashes, so it ends in "a/b" and not "a//b", and the
  // path stays relative. The offset `n` still fits because the two calls for "/" and "" sent
  // nothing.
  EXPECT_EQ(after(1, n), (std::vector<std::string>{"MKD a//b", "MKD a", "MKD a/b"}));

  // The batch works on a connection of its own: parents first, duplicates once.
  server.on("MKD", [](const auto&) { return std::nullopt; });
  // The four paths come down to two folders: "/x/" equals "/x" once the trailing slash is dropped,
  // and "/x/y" is given twice.
  tarnvale::remote::batch_create_dirs(*fs, {"/x/y", "/x", "/x/", "/x/y"});
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(after(2, 4), (std::vector<std::string>{"MKD /x", "MKD /x/y"}));
  // The connection went back to the pool after the batch, ready for the next job, and was not
  // closed.
  EXPECT_EQ(s->pool().idle_count(), 1u);

  // A folder that is not there afterwards fails the batch, saying how many of how many.
  auto refuse_no = [](const FakeFtpServer::Call& c) -> std::optional<std::string> {
    if (c.arg.rfind("/no", 0) == 0) return std::string("550 denied");
    return std::nullopt;
  };
  server.on("MKD", refuse_no);
  // A refused MKD alone could mean that the folder exists. Refusing CWD as well makes it plain
  // that the folder is not there.
  server.on("CWD", refuse_no);
  auto partial = tarnvale::remote::batch_create_dirs(*fs, {"/ok", "/no/a"});
  ASSERT_FALSE(partial.ok());
  // The count covers the paths passed in: "/ok" was created and "/no/a" was not, hence 1 of 2.
  EXPECT_EQ(partial.error(), "Failed to create 1 of 2 remote folders: Invalid response: [550] 550 denied");
}

TEST_F(FtpSequence, RecursiveRemovalDeletesDepthFirst) {
  // Besides a file and a folder the listing holds ".." and a name that climbs out of the tree.
  // Following either would delete things outside "/t".
  server.set_listing("/t", "-rw-r--r-- 1 u g 1 Jan 01 12:00 f1\r\ndrwxr-xr-x 2 u g 0 Jan 01 12:00 sub\r\n"
                           "drwxr-xr-x 2 u g 0 Jan 01 12:00 ..\r\n-rw-r--r-- 1 u g 1 Jan 01 12:00 ../../etc/x\r\n");
  server.set_listing("/t/sub", "-rw-r--r-- 1 u g 1 Jan 01 12:00 f2\r\n");
  // A folder that still holds something refuses its first RMD.
  int rmd_t = 0;
  int rmd_sub = 0;
  server.on("RMD", [&](const FakeFtpServer::Call& c) -> std::optional<std::string> {
    // The counter moves only for this path, since `&&` stops at a different one. The first RMD
    // gets 550 and the second falls through to the server's normal answer.
    if (c.arg == "/t" && rmd_t++ == 0) return std::string("550 not empty");
    if (c.arg == "/t/sub" && rmd_sub++ == 0) return std::string("550 not empty");
    return std::nullopt;
  });
  auto s = open();
  const std::size_t n = server.verbs(1).size();
  auto fs = tarnvale::remote::ftp_fs(s);
  auto r = tarnvale::remote::remove_tree(*fs, "/t/", {});
  ASSERT_TRUE(r.ok()) << r.error();
  std::vector<std::string> changes;
  for (const auto& v : after(1, n)) {
    // Keeps the commands that change something; the folder changes and listings in between are not
    // the point of this test.
    if (v.rfind("DELE", 0) == 0 || v.rfind("RMD", 0) == 0) changes.push_back(v);
  }
  // Each folder is tried empty first; the crafted "../../etc/x" never becomes a DELE.
  EXPECT_EQ(changes, (std::vector<std::string>{"RMD /t", "RMD /t/sub", "DELE /t/sub/f2", "RMD /t/sub", "DELE /t/f1",
                                               "RMD /t"}));

  server.on("RMD", [](const auto&) { return std::string("550 busy"); });
  // With no entries left, the walk has nothing to delete and still cannot remove the folder, so
  // the refusal of RMD becomes the result. The message names "/t" without the trailing slash of
  // the request.
  server.set_listing("/t", "");
  auto failed = tarnvale::remote::remove_tree(*fs, "/t/", {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Failed to remove remote directory '/t': Invalid response: [550] 550 busy");
}

TEST_F(FtpSequence, RecursivePermissionsWalk) {
  server.set_listing("/w", "drwxr-xr-x 2 u g 0 Jan 01 12:00 d\r\n-rw-r--r-- 1 u g 1 Jan 01 12:00 f1\r\n"
                           "lrwxrwxrwx 1 u g 1 Jan 01 12:00 l -> /etc\r\n-rw-r--r-- 1 u g 1 Jan 01 12:00 f2\r\n");
  auto s = open();
  auto sites = [&](std::size_t from) {
    std::vector<std::string> out;
    // Picks the SITE commands out of the walk's listing traffic, keeping their order.
    for (const auto& v : after(1, from)) {
      if (v.rfind("SITE", 0) == 0) out.push_back(v);
    }
    return out;
  };
  auto fs = tarnvale::remote::ftp_fs(s);
  auto chmod = [&](uint32_t mode, std::optional<std::string> type) {
    // `true` asks for the recursive walk; `type` narrows which kind of item is changed, and
    // nullopt changes files and folders.
    return tarnvale::remote::set_permissions(*fs, "/w", mode, true, type);
  };
  std::size_t n = server.verbs(1).size();
  // Deepest first: the files, then each folder after everything below it; the link is left alone.
  ASSERT_TRUE(chmod(0755, std::nullopt).ok());
  // The mode goes out in octal digits, so 0755 is sent as 755; printed in decimal it would be 493.
  // A folder comes after its content because a mode that removes access would otherwise shut the
  // walk out.
  const std::vector<std::string> all{"SITE CHMOD 755 /w/f1", "SITE CHMOD 755 /w/f2", "SITE CHMOD 755 /w/d",
                                     "SITE CHMOD 755 /w"};
  EXPECT_EQ(sites(n), all);
  n = server.verbs(1).size();
  ASSERT_TRUE(chmod(0755, std::string("Files")).ok());  // exact compare: anything else is "all"
  EXPECT_EQ(sites(n), all);

  // Any refusal fails the change, saying how many of how many; the others are still made.
  server.on("SITE", [](const FakeFtpServer::Call& c) -> std::optional<std::string> {
    // Searches inside the argument because it holds the subcommand and mode too, as in "CHMOD 644
    // /w/f1".
    if (c.arg.find("/w/f1") != std::string::npos) return std::string("550 not yours");
    return std::nullopt;
  });
  n = server.verbs(1).size();
  auto one_refused = chmod(0644, std::string("files"));
  ASSERT_FALSE(one_refused.ok());
  EXPECT_EQ(one_refused.error(),
            "Failed to change permissions on 1 of 2 items: Failed to change permissions on '/w/f1': Invalid response: "
            "[550] 550 not yours");
  // "files" leaves out "/w/d" and "/w", which makes two targets. The one after the refusal is
  // still sent.
  EXPECT_EQ(sites(n), (std::vector<std::string>{"SITE CHMOD 644 /w/f1", "SITE CHMOD 644 /w/f2"}));
  server.on("SITE", [](const auto&) { return std::string("550 not yours"); });
  auto all_refused = chmod(0644, std::string("files"));
  ASSERT_FALSE(all_refused.ok());
  // Both items count, but the text quotes just the first refusal, so the message stays short
  // however many items fail.
  EXPECT_EQ(all_refused.error(),
            "Failed to change permissions on 2 of 2 items: Failed to change permissions on '/w/f1': Invalid response: "
            "[550] 550 not yours");

  // An unknown command ends the walk at its first target.
  server.on("SITE", [](const auto&) { return std::string("502 SITE not implemented"); });
  n = server.verbs(1).size();
  auto unsupported = chmod(0644, std::nullopt);
  ASSERT_FALSE(unsupported.ok());
  EXPECT_NE(unsupported.error().find("[502]"), std::string::npos);
  // 502 means that the server lacks the command, so sending it for the remaining items could not
  // succeed. A 550 concerns one item, which is why the walk went on above.
  EXPECT_EQ(sites(n).size(), 1u);
}

TEST_F(FtpSequence, PassiveAddressIsTheControlPeer) {
  server.set_listing("/", "-rw-r--r-- 1 u g 3 Jan 01 12:00 f\r\n");
  // The reply names an address nothing listens on; the data connection goes to the control peer.
  server.set_pasv_address("192,0,2,1");
  auto s = open();
  auto l = s->list_dir("");
  ASSERT_TRUE(l.ok()) << l.error();
  EXPECT_EQ(l->entries.size(), 1u);
  // Without the six numbers there is no port to connect to. The code 227 alone is a success, so
  // the error has to come from reading the text.
  server.on("PASV", [](const auto&) { return std::string("227 Entering Passive Mode (no numbers)"); });
  auto bad = s->list_dir("");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Failed to list directory: Invalid address: 227 Entering Passive Mode (no numbers)");
}

TEST_F(FtpSequence, CloseSendsQuitOnEveryConnection) {
  auto s = open();
  for (int i = 0; i < 3; ++i) {
    auto c = connect_ftp_stream(params());
    ASSERT_TRUE(c.ok());
    // This connection was opened outside the pool, so it is counted as lent out first; the
    // check-in then returns it like any borrowed one.
    s->pool().register_checked_out();
    // The type handed over must match the state of the connection, and the log-in has already sent
    // TYPE I.
    s->pool().checkin(PooledFtpStream{std::move(c.value().stream), FtpFileType::Image});
  }
  ASSERT_TRUE(s->close().ok());
  int quits = 0;
  for (const auto& line : server.log()) quits += line.find(": QUIT") != std::string::npos;
  // Three pooled connections plus the session's primary one make 4.
  EXPECT_EQ(quits, 4);
  EXPECT_EQ(s->pool().idle_count(), 0u);
}

// "Absent" only for a 550 to SIZE on a name the folder's listing does not hold (or under a folder
// that is itself absent); a folder in the listing exists; a refused SIZE or a folder that cannot
// be listed is an error, and create without overwrite follows the same rule.
TEST_F(FtpSequence, ConflictCheckTellsAbsentFromUnknown) {
  server.set_listing("/", "drwxr-xr-x 2 u g 0 Jan 01 12:00 d\r\n-rw-r--r-- 1 u g 3 Jan 01 12:00 f.txt\r\n");
  server.set_listing("/d", "");
  server.set_file("/f.txt", "abc");
  server.on("CWD", [](const FakeFtpServer::Call& c) -> std::optional<std::string> {
    // "/gone" is not in the listing of "/", so a refused CWD there means absent. "/d/locked" is in
    // the listing of "/d", so the same refusal means that its content cannot be known.
    if (c.arg == "/gone") return std::string("550 no such folder");
    if (c.arg == "/d/locked") return std::string("550 permission denied");
    return std::nullopt;
  });
  // Replaces the empty listing set above; the locked folder has to be visible in its parent for
  // the unknown case.
  server.set_listing("/d", "drwx------ 2 u g 0 Jan 01 12:00 locked\r\n");
  auto s = open();
  struct Case {
    const char* path;
    bool exists;
  } known[] = {{"/f.txt", true}, {"/d", true}, {"/d/", true}, {"/none", false}, {"/gone/x.txt", false}};
  // "/f.txt" is answered by SIZE, while "/d" and "/d/" are folders found in the listing of "/".
  // "/none" gets 550 and is not listed, and "/gone/x.txt" is absent because its folder is.
  for (const auto& k : known) {
    auto r = s->check_file_exists(k.path);
    ASSERT_TRUE(r.ok()) << k.path << ": " << r.error();
    EXPECT_EQ(r.value().exists, k.exists) << k.path;
  }
  // Answering "absent" here could let a caller overwrite a file that it was merely not allowed to
  // see, so the check has to fail instead.
  auto locked = s->check_file_exists("/d/locked/x.txt");
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error().rfind("Failed to check remote path '/d/locked/x.txt': ", 0), 0u) << locked.error();
  // A folder of that name also blocks the creation, even though the message speaks of a file.
  EXPECT_EQ(tarnvale::remote::create_file(*tarnvale::remote::ftp_fs(s), "/d", false).error(), "File '/d' already exists on remote server");

  // 502 tells nothing about the path, so even "/none", reported absent a moment ago, now has to
  // give an error.
  server.on("SIZE", [](const auto&) { return std::string("502 SIZE not implemented"); });
  auto refused = s->check_file_exists("/none");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("502"), std::string::npos) << refused.error();
  EXPECT_FALSE(tarnvale::remote::create_file(*tarnvale::remote::ftp_fs(s), "/none", false).ok());
  // The refused creation must stop before the upload; an empty file left here would show that it
  // wrote first and checked later.
  EXPECT_FALSE(server.file("/none"));
}

TEST_F(FtpSequence, ContentsAndQueries) {
  // The length of 9 counts the NUL, two more bytes, the space and "hello". NUL and 0xff would
  // expose any handling of the content as text.
  server.set_file("/f.bin", std::string("\0\x01\xff hello", 9));
  auto s = open();
  auto r = s->read_file_binary("/f.bin");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), std::string("\0\x01\xff hello", 9));
  ASSERT_TRUE(s->write_file_binary("/new.txt", "abc").ok());
  EXPECT_EQ(server.file("/new.txt"), "abc");
  auto info = s->check_file_exists("/new.txt");
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_TRUE(info.value().exists);
  EXPECT_EQ(info.value().size, 3u);
  auto none = s->check_file_exists("/none");
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none.value().exists);
  // The size query reports a missing file as an error, while the existence check above turns the
  // same 550 into a plain "no".
  EXPECT_EQ(s->file_size("/none").error(), "Failed to get file size: Invalid response: [550] 550 no such file");
  EXPECT_EQ(tarnvale::remote::create_file(*tarnvale::remote::ftp_fs(s), "/new.txt", false).error(), "File '/new.txt' already exists on remote server");
  ASSERT_TRUE(tarnvale::remote::create_file(*tarnvale::remote::ftp_fs(s), "/new.txt", true).ok());
  // Creating with overwrite empties the file, and the two digests below depend on it: they are the
  // well-known MD5 and SHA-256 values of empty input.
  EXPECT_EQ(server.file("/new.txt"), "");
  EXPECT_EQ(checksum(s, "/new.txt", true).value(), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(checksum(s, "/new.txt", false).value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A failed read must not end in the digest of zero bytes, which would look like a valid checksum
  // of an empty file.
  EXPECT_EQ(checksum(s, "/none", true).error(),
            "Failed to retrieve file '/none': Invalid response: [550] 550 no such file");
  // An empty path stands for the current folder, here "/". The relative name on the next line
  // comes back unchanged and is not joined to that folder.
  EXPECT_EQ(s->canonicalize_path("").value(), "/");
  EXPECT_EQ(s->canonicalize_path("docs").value(), "docs");
  EXPECT_TRUE(s->ping());
}

}  // namespace

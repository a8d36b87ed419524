// Remote-to-remote copies (server-side copy, its fall-back, the streamed copy, the refusal of a copy
// onto itself) and the remote crawl over SFTP, against a real sshd with a non-root login.
#include "transfer_fixture.hpp"

#include <algorithm>
#include <fstream>
#include <set>

#include "transfer/remote_crawl.hpp"
#include "transfer/upload.hpp"
#include "transfer/remote_to_remote.hpp"

using namespace transfer_test;

namespace {

// One server for the suite, a new session, clock and event record for each test. The clock stands
// still until a test sets a step, so by default no time passes between two readings.
class RemoteTransfers : public TransferFixture {
 protected:
  static void SetUpTestSuite() { start_sshd(); }
  static void TearDownTestSuite() { stop_sshd(); }

  // Groups each path with its session, whereas the request lists both session ids first. Leaving
  // out `action` means no conflict choice was made, and leaving out `size` means the total is
  // unknown.
  tarnvale::Result<void> copy(const std::string& id, const std::string& src_session, const std::string& src,
                              const std::string& dest_session, const std::string& dest,
                              std::optional<std::string> action = {}, std::optional<uint64_t> size = {}) {
    tarnvale::transfer::RemoteToRemoteRequest req{src_session, dest_session, id, src, dest, size, std::move(action)};
    return remote_copy(req, options_);
  }

  SteppingClock clock_;
  // Takes its function from `clock_`, which therefore has to be declared first. Since the function
  // points at that object, setting `clock_.step` in a test changes the readings without rebuilding
  // the options.
  tarnvale::transfer::TransferOptions options_{clock_.fn()};
};

// The first event of a transfer, with 0 as the total when the size is not known. The doubled
// braces are `fmt` escapes for single ones. `Json` keeps its keys in order and compares them in
// that order, so a test that uses this also fixes the order of the fields.
Json start_event(const std::string& id, const std::string& name, uint64_t total) {
  return Json::parse(fmt::format(R"({{"transfer_id":"{}","file_name":"{}","direction":"upload","bytes_transferred":0,)"
                                 R"("total_bytes":{},"speed_bytes_per_sec":0,"is_complete":false,"error":null}})",
                                 id, name, total));
}

TEST_F(RemoteTransfers, ServerSideCopyOnOneSession) {
  const std::string content = random_bytes(200'000, 21);
  put("in/x.bin", content);
  const auto& id = session_->session_id;
  // Nothing has created "out" or "out/deeper", so the copy has to make the missing parent folders
  // itself.
  ASSERT_TRUE(copy("sc1", id, remote("in/x.bin"), id, remote("out/deeper/x.bin"), std::nullopt, 200'000));
  EXPECT_EQ(read_file(srv_.path() / "out/deeper/x.bin"), content);
  auto ev = progress("sc1");
  // The bytes move inside the server, so there is nothing to count along the way: one start event
  // and one final event, whose counts are the size given in the request.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0], start_event("sc1", "x.bin", 200'000));
  EXPECT_EQ(ev[1]["bytes_transferred"], 200'000);
  EXPECT_EQ(ev[1]["total_bytes"], 200'000);
  EXPECT_TRUE(ev[1]["is_complete"].get<bool>());
  // Without fileSize the final event reports 0 for both counts.
  ASSERT_TRUE(copy("sc2", id, remote("in/x.bin"), id, remote("out/y.bin")));
  EXPECT_EQ(progress("sc2").back()["bytes_transferred"], 0);
  EXPECT_EQ(read_file(srv_.path() / "out/y.bin"), content);
  // A quote in a path is quoted for the shell, not interpreted.
  put("in/it's.txt", "quoted");
  ASSERT_TRUE(copy("sc3", id, remote("in/it's.txt"), id, remote("out/it's; touch pwned")));
  EXPECT_EQ(read_file(srv_.path() / "out/it's; touch pwned"), "quoted");
  EXPECT_FALSE(fs::exists(srv_.path() / "pwned"));
}

TEST_F(RemoteTransfers, StreamedCopyBetweenTwoSessions) {
  const std::string content = random_bytes(1'000'000, 22);
  put("a/src.bin", content);
  auto other = connect(session_->session_id + "-b");
  ASSERT_TRUE(other);
  clock_.step = 150ms;  // a periodic event after every chunk
  ASSERT_TRUE(copy("st1", session_->session_id, remote("a/src.bin"), other->session_id, remote("b/c/dest.bin")));
  EXPECT_EQ(read_file(srv_.path() / "b/c/dest.bin"), content);
  auto ev = progress("st1");
  // At least the start, one periodic event and the final one. The exact number depends on how the
  // engine cuts the file into chunks, so it is left open.
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev[0], start_event("st1", "src.bin", 0));
  for (size_t i = 1; i + 1 < ev.size(); ++i) {
    EXPECT_EQ(ev[i]["total_bytes"], ev[i]["bytes_transferred"]) << "an unknown total shows the bytes";
    EXPECT_FALSE(ev[i]["is_complete"].get<bool>());
  }
  // No size was given here either, but a streamed copy counts what passes through it, so the final
  // event has the real number where a server-side copy without a size reports 0.
  EXPECT_EQ(ev.back()["bytes_transferred"], 1'000'000);
  EXPECT_EQ(ev.back()["total_bytes"], 1'000'000);
  EXPECT_GT(ev.back()["speed_bytes_per_sec"].get<uint64_t>(), 0u) << "the final event carries the speed";
}

TEST_F(RemoteTransfers, ResumeSkipAndMissingSessions) {
  const std::string content = random_bytes(5'000, 23);
  put("r/src.bin", content);
  const auto& id = session_->session_id;
  // Resume on one session never runs a command line: it streams and appends from the destination's length.
  put("r/dest.bin", content.substr(0, 10));
  clock_.step = 1s;
  ASSERT_TRUE(copy("rs1", id, remote("r/src.bin"), id, remote("r/dest.bin"), "resume"));
  EXPECT_EQ(read_file(srv_.path() / "r/dest.bin"), content);
  auto ev = progress("rs1");
  EXPECT_EQ(ev.back()["bytes_transferred"], 5'000);
  // The destination already held 10 bytes, so 5'000 - 10 = 4'990 were sent. Each reading adds 1 s,
  // and the expected 2 s mean that the last reading comes two after the start, giving 2'495. One
  // more clock reading in the engine between the two would change this number.
  EXPECT_EQ(ev.back()["speed_bytes_per_sec"], 4'990 / 2) << "bytes of this call over the seconds since the start";
  clock_.step = 0s;
  // Nothing left to resume.
  ASSERT_TRUE(copy("rs2", id, remote("r/src.bin"), id, remote("r/dest.bin"), "resume", 5'000));
  ev = progress("rs2");
  ASSERT_EQ(ev.size(), 2u);
  // The count covers the whole file, including what the destination already held, so it is 5'000
  // although this call had no bytes left to send.
  EXPECT_EQ(ev[1]["bytes_transferred"], 5'000);
  // Resume onto a missing destination is an overwrite.
  ASSERT_TRUE(copy("rs3", id, remote("r/src.bin"), id, remote("r/new.bin"), "resume"));
  EXPECT_EQ(read_file(srv_.path() / "r/new.bin"), content);
  // Skip with an existing destination: start event and a final event without an error text.
  put("r/keep.bin", "keep");
  ASSERT_TRUE(copy("sk1", id, remote("r/src.bin"), id, remote("r/keep.bin"), "skip", 5'000));
  ev = progress("sk1");
  ASSERT_EQ(ev.size(), 2u);
  // A skipped file counts with its full size so that it shows as done, while the destination keeps
  // its four bytes.
  EXPECT_EQ(ev[1]["bytes_transferred"], 5'000);
  EXPECT_TRUE(ev[1]["error"].is_null());
  EXPECT_EQ(read_file(srv_.path() / "r/keep.bin"), "keep");
  // Unknown sessions: the start event, then the error.
  auto r = copy("ms1", "nope", "/a", id, "/b");
  EXPECT_EQ(r.error(), "Source session 'nope' not found");
  // The failed lookups are passed into the engine as results, so it can send its start event
  // before it reports the error; no final event follows.
  EXPECT_EQ(progress("ms1").size(), 1u);
  EXPECT_EQ(copy("ms2", id, remote("r/src.bin"), "gone", "/b").error(), "Destination session 'gone' not found");
}

TEST_F(RemoteTransfers, CopyOntoItselfIsRefused) {
  const std::string content = "precious";
  put("same/f.txt", content);
  fs::create_symlink(srv_.path() / "same/f.txt", srv_.path() / "same/link.txt");
  fs::create_hard_link(srv_.path() / "same/f.txt", srv_.path() / "same/hard.txt");
  auto other = connect(session_->session_id + "-c");
  ASSERT_TRUE(other);
  const auto& id = session_->session_id;
  struct Case {
    std::string dest_session, src, dest, action;
  };
  // Each row names the same file in another way: the same path, a "." or ".." in it, a symbolic
  // link, a hard link, and the second session. Comparing path strings would catch only the plain
  // repeats. The "resume" row matters because resuming on one session streams instead of running a
  // command, so the refusal has to cover that route too.
  const std::vector<Case> cases = {
      {id, remote("same/f.txt"), remote("same/f.txt"), "overwrite"},
      {id, remote("same/f.txt"), remote("same/./f.txt"), "overwrite"},
      {id, remote("same/f.txt"), remote("same/../same/f.txt"), "resume"},
      {id, remote("same/f.txt"), remote("same/link.txt"), "overwrite"},
      {other->session_id, remote("same/f.txt"), remote("same/f.txt"), "overwrite"},
      {id, remote("same/f.txt"), remote("same/hard.txt"), "overwrite"},
      {other->session_id, remote("same/f.txt"), remote("same/hard.txt"), "overwrite"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto r = copy("same-" + std::to_string(i), id, c.src, c.dest_session, c.dest, c.action);
    ASSERT_FALSE(r) << i;
    // `rfind` with position 0 tests for a prefix: it looks at the start only and gives 0 on a
    // match. The path after the quote is left open, as the rows spell it differently.
    EXPECT_EQ(r.error().rfind("Source and destination are the same file '", 0), 0u) << r.error();
    // A copy that truncated the destination would have emptied the source as well, so the content
    // is checked after every row, not just the error.
    EXPECT_EQ(read_file(srv_.path() / "same/f.txt"), content) << i;
  }
}

// One sshd reached as "127.0.0.1" and as "localhost" is one server (the same host key): a copy
// onto the same file, directly or through a link, is refused and the source keeps every byte.
TEST_F(RemoteTransfers, CopyOntoItselfThroughAnotherHostSpellingIsRefused) {
  const std::string content = random_bytes(1 << 20, 31);
  put("two/f.bin", content);
  fs::create_symlink(srv_.path() / "two/f.bin", srv_.path() / "two/link.bin");
  // The port and the server are the same and only the host text differs, so comparing host names
  // would take these for two machines.
  auto other = connect(session_->session_id + "-localhost", "localhost");
  ASSERT_TRUE(other);
  for (const char* dest : {"two/f.bin", "two/link.bin", "two/../two/f.bin"}) {
    auto r = copy(std::string("spell-") + dest, session_->session_id, remote("two/f.bin"), other->session_id,
                  remote(dest), "overwrite");
    ASSERT_FALSE(r) << dest;
    EXPECT_EQ(r.error().rfind("Source and destination are the same file '", 0), 0u) << r.error();
    // Compared with `==` inside `EXPECT_TRUE`, because `EXPECT_EQ` would print both strings on a
    // failure, here 1'048'576 random bytes each.
    EXPECT_TRUE(read_file(srv_.path() / "two/f.bin") == content) << dest;
  }
  // Another file of the same server is copied as usual.
  ASSERT_TRUE(copy("spell-ok", session_->session_id, remote("two/f.bin"), other->session_id, remote("two/g.bin"),
                   "overwrite"));
  EXPECT_TRUE(read_file(srv_.path() / "two/g.bin") == content);
}

// A server copy within one session onto a path a folder holds is refused like any taken
// destination, never a copy into the folder.
TEST_F(RemoteTransfers, ServerCopyOntoAFolderIsRefused) {
  put("sc/a.txt", "a");
  put("sc/taken/keep.txt", "k");
  const auto& id = session_->session_id;
  // "overwrite" allows replacing a file, and this test holds that it does not extend to a folder
  // at the destination.
  auto r = copy("onto-folder", id, remote("sc/a.txt"), id, remote("sc/taken"), "overwrite");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "'" + remote("sc/taken") + "' already exists");
  // Plain `cp a.txt taken` would put the file inside the folder under its own name, so that is the
  // place to look for a wrong copy.
  EXPECT_FALSE(fs::exists(srv_.path() / "sc/taken/a.txt"));
  EXPECT_EQ(read_file(srv_.path() / "sc/taken/keep.txt"), "k");
}

TEST_F(RemoteTransfers, CancelDuringStreamedCopyKeepsThePartialDestination) {
  const std::string content = random_bytes(3 << 20, 24);
  put("cx/src.bin", content);
  auto other = connect(session_->session_id + "-d");
  ASSERT_TRUE(other);
  // As time moves on 150 ms at each reading, periodic events come early in the 3'145'728 bytes and
  // the cancellation lands while data is still to be copied.
  clock_.step = 150ms;
  // Set only after both logins, because the callback reads `is_complete` from whatever payload
  // arrives without looking at the event's name.
  app_.on_event = [this](std::string_view, const Json& p) {
    // The start event has 0 bytes and the final one is complete, so neither triggers this. The
    // first periodic event does, and the engine sees it at its next cancellation test.
    if (!p["is_complete"].get<bool>() && p["bytes_transferred"].get<uint64_t>() > 0) state_.cancel_transfer("cx1");
  };
  auto r = copy("cx1", session_->session_id, remote("cx/src.bin"), other->session_id, remote("cx/dest.bin"));
  EXPECT_EQ(r.error(), tarnvale::transfer::TRANSFER_CANCELLED);
  auto last = progress("cx1").back();
  EXPECT_EQ(last["error"], tarnvale::transfer::TRANSFER_CANCELLED);
  // A cancelled transfer still ends with a closing event, so a listener needs `error` as well as
  // `is_complete` to tell how it went.
  EXPECT_TRUE(last["is_complete"].get<bool>());
  // The part already written stays on the server, where a later "resume" can continue from its
  // length.
  EXPECT_TRUE(fs::exists(srv_.path() / "cx/dest.bin"));
}

TEST_F(RemoteTransfers, CommandReachesTheEngine) {
  put("cmd/a.txt", "via command");
  // Neither a size nor a conflict choice is passed, which shows that the command accepts both as
  // absent; the log line below then ends in "conflict=None".
  auto r = call("sftp_transfer_remote_to_remote", {{"srcSessionId", session_->session_id},
                                                   {"destSessionId", session_->session_id},
                                                   {"transferId", "cmd1"},
                                                   {"srcPath", remote("cmd/a.txt")},
                                                   {"destPath", remote("cmd/b.txt")}});
  ASSERT_FALSE(r.is_error()) << r.error_text();
  EXPECT_EQ(read_file(srv_.path() / "cmd/b.txt"), "via command");
  // The log file is shared by the whole test process, so the search uses the complete line with
  // this test's session id and paths.
  EXPECT_NE(log_text().find("Command sftp_transfer_remote_to_remote: src_session='" + session_->session_id +
                            "', dest_session='" + session_->session_id + "', transfer_id='cmd1', src='" +
                            remote("cmd/a.txt") + "' -> dest='" + remote("cmd/b.txt") + "', conflict=None"),
            std::string::npos);
}

// The server's shell finds no programs: the command line fails and the copy streams instead.
class ServerCopyFallback : public TransferFixture {
 protected:
  static void SetUpTestSuite() {
    tarnvale::support::SshdOptions o;
    // `SetEnv` makes sshd give its sessions this variable. The login shell still starts, but finds
    // neither `cp` nor `mkdir` and exits with 127, the shell's status for a command not found.
    o.extra_config = {"SetEnv PATH=/nonexistent"};
    start_sshd(o);
  }
  static void TearDownTestSuite() { stop_sshd(); }
};

TEST_F(ServerCopyFallback, FailedCommandLineFallsBackToStreaming) {
  put("in/f.bin", "fallback bytes");
  tarnvale::transfer::RemoteToRemoteRequest req{session_->session_id, session_->session_id, "fb1", remote("in/f.bin"),
                                  remote("out/f.bin"), std::nullopt, std::nullopt};
  ASSERT_TRUE(remote_copy(req));
  EXPECT_EQ(read_file(srv_.path() / "out/f.bin"), "fallback bytes");
  EXPECT_NE(log_text().find("Server-side copy failed (Exited(127)): "), std::string::npos);
  EXPECT_NE(log_text().find(". Falling back to streaming copy."), std::string::npos);
  auto ev = progress("fb1");
  // The attempt on the server and the stream after it count as one transfer: a second start event
  // from the fall-back would make three.
  ASSERT_EQ(ev.size(), 2u);
  // "fallback bytes" is 14 characters long. The number comes from the streamed copy, since the
  // request gave no size.
  EXPECT_EQ(ev[1]["bytes_transferred"], 14);
}

// A server whose shell finds cp and mkdir but no stat: it cannot say which file a path names.
class ServerWithoutStat : public TransferFixture {
 protected:
  static fs::path bin() { return fs::temp_directory_path() / ("tarnvale-cp-only-" + std::to_string(::getpid())); }
  static void SetUpTestSuite() {
    fs::create_directories(bin());
    ::chmod(bin().c_str(), 0755);
    // The login's whole search path is a folder with these two links, so any other program is
    // unknown to its shell.
    for (const char* tool : {"cp", "mkdir"}) fs::create_symlink(fs::path("/bin") / tool, bin() / tool);
    tarnvale::support::SshdOptions o;
    o.extra_config = {"SetEnv PATH=" + bin().string()};
    start_sshd(o);
  }
  static void TearDownTestSuite() {
    // The server goes first, so that no shell of a session still looks for its programs in the
    // folder being removed.
    stop_sshd();
    fs::remove_all(bin());
  }
};

// Onto a hard link of the source: within one session the server's cp refuses and its words are
// the answer; across two sessions the copy goes to a sibling renamed over the link. The source
// keeps every byte either way.
TEST_F(ServerWithoutStat, HardLinkOfTheSourceIsNeverTruncated) {
  const std::string content = random_bytes(300'000, 32);
  put("h/f.bin", content);
  fs::create_hard_link(srv_.path() / "h/f.bin", srv_.path() / "h/hard.bin");
  const auto& id = session_->session_id;
  tarnvale::transfer::RemoteToRemoteRequest one{id, id, "hl1", remote("h/f.bin"), remote("h/hard.bin"), std::nullopt,
                                                "overwrite"};
  // Without `stat` the engine cannot see beforehand that both names are one file, so the command
  // does run. `cp` then fails by its own judgement, and that has to end the copy: streaming, as
  // after the 127 of a missing program, would be wrong here.
  auto r = remote_copy(one);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Server-side copy of '" + remote("h/f.bin") + "' failed: ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("are the same file"), std::string::npos) << r.error();
  EXPECT_TRUE(read_file(srv_.path() / "h/f.bin") == content);

  auto other = connect(id + "-b");
  ASSERT_TRUE(other);
  tarnvale::transfer::RemoteToRemoteRequest two{id, other->session_id, "hl2", remote("h/f.bin"), remote("h/hard.bin"),
                                                std::nullopt, "overwrite"};
  ASSERT_TRUE(remote_copy(two));
  // A rename replaces only the name "hard.bin". The source's data is never opened for writing, so
  // afterwards the two names hold equal bytes in two separate files.
  EXPECT_TRUE(read_file(srv_.path() / "h/f.bin") == content);
  EXPECT_TRUE(read_file(srv_.path() / "h/hard.bin") == content);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(srv_.path() / "h")) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"f.bin", "hard.bin"})) << "no sibling left behind";
}

// Writes that are never answered: the failure surfaces at the flush and is reported.
class StreamedCopyFlush : public TransferFixture {
 protected:
  static void SetUpTestSuite() {
    tarnvale::support::SshdOptions s;
    // The SFTP server is run behind a script that withholds the answers to WRITE and logs the
    // requests it sees, which lets a test check what was asked and what was not.
    s.sftp_subsystem = "/usr/bin/python3 " + tarnvale::support::sftp_proxy_script() + " --drop WRITE --log " +
                       proxy_log().string();
    start_sshd(s);
    tarnvale::ssh::SftpChannelOptions o;
    // Each unanswered request costs this long, so a short limit keeps the suite quick.
    o.client.request_timeout = std::chrono::milliseconds(700);
    tarnvale::ssh::set_sftp_channel_options(o);
  }
  static void TearDownTestSuite() {
    // The channel options are set for the whole process; left in place, the 700 ms limit would
    // also apply to suites that run later.
    tarnvale::ssh::set_sftp_channel_options({});
    stop_sshd();
    fs::remove(proxy_log());
  }
  static fs::path proxy_log() {
    return fs::temp_directory_path() / ("tarnvale-drop-write-" + std::to_string(::getpid()) + ".log");
  }
};

// An upload whose writes time out fails without asking the silent server anything more (no flush
// wait, no cut of the file): one request limit, not two.
TEST_F(StreamedCopyFlush, UnansweredUploadFailsWithoutFurtherRequests) {
  const fs::path local = fs::temp_directory_path() / ("tarnvale-up-" + std::to_string(::getpid()));
  std::ofstream(local, std::ios::binary) << std::string(10'000, 'u');
  // The log grows over the whole suite, so its length is noted here and only what the upload adds
  // is searched below.
  const auto before = tarnvale::support::read_text_file(proxy_log()).size();
  SteppingClock clock;
  tarnvale::transfer::TransferOptions options{clock.fn()};
  tarnvale::transfer::UploadRequest req{local.string(), remote("up.bin"), "up1", std::nullopt, std::nullopt};
  auto r = tarnvale::transfer::upload_file(app_, cancelled(req.transfer_id), *sftp(), req, options);
  // Removed before the assertions, since a failed `ASSERT_FALSE` returns at once and would leave
  // the file behind.
  fs::remove(local);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
  const std::string after = tarnvale::support::read_text_file(proxy_log()).substr(before);
  // Cutting the remote file to a length would be sent as a SETSTAT request, so its absence shows
  // that the engine stopped asking after the timeout.
  EXPECT_EQ(after.find("SETSTAT"), std::string::npos) << after;
}

TEST_F(StreamedCopyFlush, UnansweredWritesFailTheCopy) {
  put("f/src.bin", std::string(10'000, 's'));
  auto other = connect(session_->session_id + "-e");
  ASSERT_TRUE(other);
  // Two sessions force the streamed copy. On a single one the engine would first try `cp` in the
  // server's shell, which does not pass through the SFTP script.
  tarnvale::transfer::RemoteToRemoteRequest req{session_->session_id, other->session_id, "fl1", remote("f/src.bin"),
                                  remote("f/dest.bin"), std::nullopt, std::nullopt};
  auto r = remote_copy(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to flush destination remote file '" + remote("f/dest.bin") + "': ", 0), 0u)
      << r.error();
}

// --- Remote crawl ---------------------------------------------------------------------------

class RemoteCrawl : public RemoteTransfers {
 protected:
  tarnvale::Result<tarnvale::transfer::RemoteCrawlResult> crawl(std::vector<std::string> paths, const std::string& target,
                                                  std::vector<std::string> patterns = {},
                                                  std::optional<std::string> crawl_id = {}) {
    tarnvale::transfer::RemoteCrawlRequest req{std::move(paths), target, std::move(patterns), std::move(crawl_id)};
    // The file system object is a temporary that lives until the end of this statement, which is
    // long enough because the crawl finishes before it returns.
    return tarnvale::transfer::crawl_remote_paths(app_, state_.cancel_token(), *tarnvale::remote::sftp_fs(nullptr, sftp()), req, crawl_options_);
  }
  // Returns one fixed moment for the whole test, so nothing that depends on elapsed time is sent
  // and the events can be counted exactly.
  tarnvale::transfer::RemoteCrawlOptions crawl_options_{[t = std::chrono::steady_clock::now()] { return t; }};
};

std::set<std::string> local_paths(const tarnvale::transfer::RemoteCrawlResult& r) {
  std::set<std::string> out;
  for (const auto& f : r.files) out.insert(f.local_path);
  for (const auto& d : r.directories) out.insert(d.local_path);
  return out;
}

TEST_F(RemoteCrawl, TreeWithLinksUnreadableFoldersAndPatterns) {
  put("www/a/b.txt", "bb");
  put("www/c.txt", "ccc");
  put("www/node_modules/x.js", "x");
  put("www/locked/hidden.txt", "h");
  ::chmod((srv_.path() / "www/locked").c_str(), 0);
  // The targets are relative and resolve from the link's own folder, "www".
  fs::create_symlink("c.txt", srv_.path() / "www/file_link");
  fs::create_symlink("a", srv_.path() / "www/dir_link");
  for (auto l : {"www/file_link", "www/dir_link"}) chown_test_user(srv_.path() / l);

  auto r = crawl({remote("www") + "/"}, "/home/me/dl", {"node_modules"}, "c1");
  ::chmod((srv_.path() / "www/locked").c_str(), 0755);
  ASSERT_TRUE(r) << r.error();
  std::set<std::string> dirs, files;
  for (const auto& d : r->directories) dirs.insert(d.local_path);
  for (const auto& f : r->files) files.insert(f.local_path);
  // "locked" appears in the listing of "www", so the folder itself is recorded. Only reading its
  // content fails, and that is logged without failing the crawl. "node_modules" is missing
  // altogether, as the pattern matches it.
  EXPECT_EQ(dirs, (std::set<std::string>{"/home/me/dl/www", "/home/me/dl/www/a", "/home/me/dl/www/locked"}));
  EXPECT_EQ(files, (std::set<std::string>{"/home/me/dl/www/a/b.txt", "/home/me/dl/www/c.txt",
                                          "/home/me/dl/www/file_link", "/home/me/dl/www/dir_link"}));
  EXPECT_EQ(r->directories[0].remote_path, remote("www")) << "recorded without the trailing slash";
  for (const auto& f : r->files) {
    // The size is that of the link itself, which is the length of its target text: "a" is one
    // character.
    if (f.file_name == "dir_link") EXPECT_EQ(f.size, 1u) << "a link is listed, not followed";
    if (f.file_name == "c.txt") EXPECT_EQ(f.size, 3u);
  }
  EXPECT_NE(log_text().find("Failed to read remote directory '" + remote("www/locked") + "': "), std::string::npos);
  // The clock stood still: one forced batch with every file, between the zero and the final progress.
  auto batches = app_.events_named(tarnvale::transfer::REMOTE_BATCH_EVENT);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0]["crawl_id"], "c1");
  // Four files: "b.txt", "c.txt" and the two links, which are counted as files. The three
  // directories are "www", "a" and "locked".
  EXPECT_EQ(batches[0]["files"].size(), 4u);
  EXPECT_EQ(batches[0]["total_directories"], 3);
  auto prog = app_.events_named(tarnvale::transfer::CRAWL_PROGRESS_EVENT);
  // Only the first and last events are fixed; how many come between them is left open.
  ASSERT_GE(prog.size(), 2u);
  EXPECT_EQ(prog.front(), Json::parse(R"({"scan_type":"download","files":0,"directories":0})"));
  EXPECT_EQ(prog.back(), Json::parse(R"({"scan_type":"download","files":4,"directories":3})"));
}

TEST_F(RemoteCrawl, HostileNamesNeverEscapeTheTarget) {
  put("h/ok.txt", "ok");
  // On the server a backslash is an ordinary character, so this is one file with an odd name.
  // Where backslashes separate folders, the same text would climb two levels up.
  put("h/..\\..\\x", "escape");
  put("h/sub\\dir/inner.txt", "escape");
  put("h/new\nline.txt", "kept");
  put("h/d/..\\y", "escape");
  // A real folder this time, since one of the planned files is downloaded below.
  const std::string target = local_.path().string() + "/dl";
  auto r = crawl({remote("h")}, target);
  ASSERT_TRUE(r) << r.error();
  std::set<std::string> names;
  for (const auto& f : r->files) names.insert(f.file_name);
  // The folder named "sub\dir" is skipped as a whole, so "inner.txt" is missing although its own
  // name is harmless. A newline is no separator and does not lead out of the target, so that name
  // stays.
  EXPECT_EQ(names, (std::set<std::string>{"ok.txt", "new\nline.txt"}));
  for (const auto& p : local_paths(r.value())) {
    EXPECT_EQ(p.rfind(target + "/h", 0), 0u) << p;
    EXPECT_EQ(p.find('\\'), std::string::npos) << p;
    EXPECT_EQ(p.find("/../"), std::string::npos) << p;
  }
  // The log writes the name escaped: each backslash on the server appears twice in the line, and
  // each of those is doubled again in this literal.
  EXPECT_NE(log_text().find("Skipping remote entry with an unsafe name \"..\\\\..\\\\x\""), std::string::npos);
  // The planned download of the newline name lands under the target.
  for (const auto& f : r->files) {
    if (f.file_name != "new\nline.txt") continue;
    auto res = call("sftp_download", {{"sessionId", session_->session_id},
                                      {"transferId", "nl"},
                                      {"remotePath", f.remote_path},
                                      {"localPath", f.local_path}});
    ASSERT_FALSE(res.is_error()) << res.error_text();
    EXPECT_EQ(read_file(f.local_path), "kept");
  }
  // A given path ending in ".." is no name to file things under.
  auto up = crawl({remote("h/d/..")}, target);
  ASSERT_TRUE(up);
  // Such a path is passed over like "/" and does not fail the crawl, so the result is a success
  // with nothing in it.
  EXPECT_TRUE(up->files.empty() && up->directories.empty());
}

TEST_F(RemoteCrawl, GivenPathsAndFailures) {
  put("g/top.log", "1234");
  put("g/dir/in.txt", "in");
  // "/" and slashes are skipped.
  auto r = crawl({"/", "///"}, "/t");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->files.empty() && r->directories.empty());
  // A top-level file matched by a pattern is left out; a top-level folder is crawled all the same.
  r = crawl({remote("g/top.log"), remote("g/dir")}, "/", {"*.log", "dir"});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->directories.size(), 1u);
  // Joining onto the target "/" must not double the slash: "/dir", not "//dir".
  EXPECT_EQ(r->directories[0].local_path, "/dir");
  ASSERT_EQ(r->files.size(), 1u);
  EXPECT_EQ(r->files[0].local_path, "/dir/in.txt");
  // The patterns see paths relative to the given folder.
  r = crawl({remote("g")}, "/t", {"dir/in.txt"});
  ASSERT_TRUE(r);
  // Only "top.log" is left, because "dir/in.txt" is exactly the path as seen from "g".
  EXPECT_EQ(r->files.size(), 1u);
  r = crawl({remote("g")}, "/t", {"g/dir"});
  ASSERT_TRUE(r);
  // Seen from "g" the folder is called "dir", so "g/dir" matches nothing and both files remain.
  EXPECT_EQ(r->files.size(), 2u);
  // Missing: neither listable nor examinable.
  auto m = crawl({remote("g/missing")}, "/t");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().rfind("Failed to access remote path '" + remote("g/missing") + "' (read_dir: ", 0), 0u)
      << m.error();
  // A NUL is refused.
  EXPECT_EQ(crawl({remote("g") + std::string("\0x", 2)}, "/t").error(), "Invalid path: contains control characters");
}

TEST_F(RemoteCrawl, CancelAllStopsACrawlAndResetDoesNotRevive) {
  put("k/a.txt", "a");
  // Taken before the cancellation, as a running crawl would hold it. The reset must not clear this
  // flag, or a crawl that had not yet looked at it would carry on.
  auto flag = state_.cancel_token();
  state_.set_cancel_all();
  state_.reset_cancel_all();
  tarnvale::transfer::RemoteCrawlRequest req{{remote("k")}, "/t", {}, std::nullopt};
  auto r = tarnvale::transfer::crawl_remote_paths(app_, flag, *tarnvale::remote::sftp_fs(nullptr, sftp()), req);
  EXPECT_EQ(r.error(), tarnvale::transfer::DOWNLOAD_CRAWL_CANCELLED);
  // The command takes the current flag; cancelling the crawl id alone has no effect.
  state_.cancel_transfer("crawl-x");
  auto ok = call("sftp_crawl_remote_paths",
                 {{"sessionId", session_->session_id}, {"paths", nlohmann::json::array({remote("k")})}, {"targetLocalDir", "/t"},
                  {"crawlId", "crawl-x"}});
  ASSERT_FALSE(ok.is_error()) << ok.error_text();
  EXPECT_NE(ok.json_text().find("\"file_name\":\"a.txt\""), std::string::npos);
  auto none = call("sftp_crawl_remote_paths", {{"sessionId", "nope"}, {"paths", nlohmann::json::array({"/"})}, {"targetLocalDir", "/t"}});
  EXPECT_EQ(none.error_text(), "Session 'nope' not found");
}

TEST_F(RemoteCrawl, ManyFoldersInFlightAndBatches) {
  // Each of the 60 folders holds a file and a subfolder with another file. That makes 1 + 60 + 60
  // = 121 directories, with "m" itself, and 120 files.
  for (int i = 0; i < 60; ++i) {
    put(fmt::format("m/d{:02}/f1.txt", i), "1");
    put(fmt::format("m/d{:02}/sub/f2.txt", i), "2");
  }
  // With the real clock batches may also go out while the crawl runs, so their number varies and
  // only their joint content is compared.
  crawl_options_.clock = tarnvale::transfer::steady_crawl_clock();
  auto r = crawl({remote("m")}, "/t", {}, "many");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->directories.size(), 121u);
  EXPECT_EQ(r->files.size(), 120u);
  // Every file record reaches the front end exactly once across the batches.
  std::multiset<std::string> batched;
  for (const auto& b : app_.events_named(tarnvale::transfer::REMOTE_BATCH_EVENT)) {
    for (const auto& f : b["files"]) batched.insert(f["remote_path"].get<std::string>());
  }
  std::multiset<std::string> found;
  for (const auto& f : r->files) found.insert(f.remote_path);
  EXPECT_EQ(batched, found);
}

}  // namespace

// Downloads and uploads over a real sshd (non-root login): events, conflict actions, resume,
// cancellation, time stamps, the path checks and the transfer channel pool.
#include "transfer_fixture.hpp"

#include "transfer/download.hpp"
#include "transfer/upload.hpp"
#include "transfer/engine.hpp"

using namespace transfer_test;

namespace {

class Transfers : public TransferFixture {
 protected:
  static void SetUpTestSuite() { start_sshd(); }
  static void TearDownTestSuite() { stop_sshd(); }

  tarnvale::Result<void> download(const std::string& id, const std::string& rel, const fs::path& to,
                                  std::optional<std::string> action = {}, std::optional<uint64_t> size = {}) {
    tarnvale::transfer::DownloadRequest req{remote(rel), to.string(), id, std::move(action), size};
    return tarnvale::transfer::download_file(app_, cancelled(req.transfer_id), *sftp(), req, options_);
  }
  tarnvale::Result<void> upload(const std::string& id, const fs::path& from, const std::string& rel,
                                std::optional<std::string> action = {}, std::optional<uint64_t> size = {}) {
    tarnvale::transfer::UploadRequest req{from.string(), remote(rel), id, std::move(action), size};
    return tarnvale::transfer::upload_file(app_, cancelled(req.transfer_id), *sftp(), req, options_);
  }

  SteppingClock clock_;
  tarnvale::transfer::TransferOptions options_{clock_.fn()};
};

// Cancels `id` at its first periodic event (one with bytes, not the first or the final event).
void cancel_at_first_periodic(ReactingApp& app, tarnvale::state::AppState& state, const std::string& id,
                              uint64_t start_offset) {
  app.on_event = [&state, id, start_offset](std::string_view, const Json& p) {
    if (!p["is_complete"].get<bool>() && p["bytes_transferred"].get<uint64_t>() > start_offset) {
      state.cancel_transfer(id);
    }
  };
}

TEST_F(Transfers, DownloadEventsAcrossSizes) {
  // The clock stands still: only the first event (above 128 KiB) and the final one can appear.
  for (uint64_t size : {10ull, 4'096ull, 65'536ull, 131'072ull, 131'073ull, 262'144ull, 300'000ull}) {
    const std::string id = "dl-" + std::to_string(size);
    const std::string content = random_bytes(size, static_cast<unsigned>(size));
    auto src = put("d/" + id, content);
    set_mtime(src, 1'500'000'000, 1'500'000'000);
    auto dest = local("out/" + id);
    set_mtime(local_.path(), 1'000, 1'000);
    ASSERT_TRUE(download(id, "d/" + id, dest)) << size;
    EXPECT_EQ(read_file(dest), content);
    auto ev = progress(id);
    const bool first = size > 131'072;
    ASSERT_EQ(ev.size(), first ? 2u : 1u) << size;
    if (first) {
      EXPECT_EQ(ev[0]["bytes_transferred"], 0);
      EXPECT_EQ(ev[0]["total_bytes"], size);
      EXPECT_FALSE(ev[0]["is_complete"].get<bool>());
    }
    EXPECT_EQ(ev.back(), Json::parse(fmt::format(
                             R"({{"transfer_id":"{}","file_name":"{}","direction":"download","bytes_transferred":{},)"
                             R"("total_bytes":{},"speed_bytes_per_sec":0,"is_complete":true,"error":null}})",
                             id, id, size, size)));
    EXPECT_EQ(stat_of(dest).st_mtim.tv_sec, 1'500'000'000) << "the remote modification time is copied";
  }
}

TEST_F(Transfers, DownloadTotalsFromTheArgumentOrTheServer) {
  put("t.bin", std::string(5'000, 'x'));
  // fileSize 0 for a non-empty file: the whole file, the final event with the real count.
  ASSERT_TRUE(download("t0", "t.bin", local("t0"), std::nullopt, 0));
  EXPECT_EQ(fs::file_size(local("t0")), 5'000u);
  EXPECT_EQ(progress("t0").back()["total_bytes"], 5'000);
  // A passed size is believed for the first-event rule.
  ASSERT_TRUE(download("t1", "t.bin", local("t1"), std::nullopt, 1'000'000));
  auto ev = progress("t1");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["total_bytes"], 1'000'000);
  EXPECT_EQ(ev[1]["bytes_transferred"], 5'000);
  EXPECT_EQ(ev[1]["total_bytes"], 5'000);
}

TEST_F(Transfers, DownloadSkipIsExact) {
  put("s.txt", "remote content");
  write_file(local("s.txt"), "");
  ASSERT_TRUE(download("sk1", "s.txt", local("s.txt"), "skip"));
  auto ev = progress("sk1");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["error"], tarnvale::transfer::SKIPPED_FILE_EXISTS);
  EXPECT_EQ(ev[0]["bytes_transferred"], 14);
  EXPECT_EQ(ev[0]["total_bytes"], 14);
  EXPECT_TRUE(ev[0]["is_complete"].get<bool>());
  EXPECT_EQ(read_file(local("s.txt")), "");
  for (const char* other : {"Skip", " skip"}) {
    write_file(local("s.txt"), "");
    ASSERT_TRUE(download(std::string("sk-") + other, "s.txt", local("s.txt"), std::string(other)));
    EXPECT_EQ(read_file(local("s.txt")), "remote content") << other;
  }
}

TEST_F(Transfers, DownloadResume) {
  const std::string content = random_bytes(1'000, 7);
  put("r.bin", content);
  clock_.step = 1s;  // each reading one second later: start, then one chunk

  // Shorter local file: the rest is appended; the speed counts this run's 900 bytes only.
  write_file(local("short"), content.substr(0, 100));
  ASSERT_TRUE(download("r1", "r.bin", local("short"), "resume"));
  EXPECT_EQ(read_file(local("short")), content);
  auto ev = progress("r1");
  ASSERT_EQ(ev.size(), 2u) << "no first event below 128 KiB";
  EXPECT_EQ(ev[0]["bytes_transferred"], 1'000);
  EXPECT_EQ(ev[0]["speed_bytes_per_sec"], 900);
  EXPECT_EQ(ev[1]["bytes_transferred"], 1'000);

  // Equal and longer local files count as complete and stay untouched.
  for (auto [name, len] : {std::pair{"equal", 1'000}, std::pair{"longer", 1'500}}) {
    write_file(local(name), std::string(len, 'L'));
    set_mtime(local(name), 1'000'000, 1'000'000);
    ASSERT_TRUE(download(std::string("r-") + name, "r.bin", local(name), "resume", 1'000));
    auto e = progress(std::string("r-") + name);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0]["bytes_transferred"], 1'000);
    EXPECT_EQ(e[0]["total_bytes"], 1'000);
    EXPECT_TRUE(e[0]["error"].is_null());
    EXPECT_EQ(read_file(local(name)), std::string(len, 'L'));
    EXPECT_EQ(stat_of(local(name)).st_mtim.tv_sec, 1'000'000);
  }

  // An empty local file is an ordinary overwrite.
  write_file(local("empty"), "");
  ASSERT_TRUE(download("r-empty", "r.bin", local("empty"), "resume"));
  EXPECT_EQ(read_file(local("empty")), content);
}

TEST_F(Transfers, DownloadCancelledMidTransfer) {
  const std::string content = random_bytes(4 << 20, 3);
  put("big.bin", content);
  clock_.step = 150ms;  // every chunk is followed by a periodic event

  // A fresh download removes its partial file.
  cancel_at_first_periodic(app_, state_, "c1", 0);
  auto r = download("c1", "big.bin", local("fresh.bin"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), tarnvale::transfer::TRANSFER_CANCELLED);
  EXPECT_FALSE(fs::exists(local("fresh.bin")));
  auto last = progress("c1").back();
  EXPECT_TRUE(last["is_complete"].get<bool>());
  EXPECT_EQ(last["error"], tarnvale::transfer::TRANSFER_CANCELLED);
  EXPECT_GT(last["bytes_transferred"].get<uint64_t>(), 0u);
  EXPECT_LT(last["bytes_transferred"].get<uint64_t>(), content.size());

  // A resumed download keeps it, and a later resume with a new id completes it.
  write_file(local("resumed.bin"), content.substr(0, 1'000));
  cancel_at_first_periodic(app_, state_, "c2", 1'000);
  ASSERT_FALSE(download("c2", "big.bin", local("resumed.bin"), "resume"));
  const auto kept = fs::file_size(local("resumed.bin"));
  EXPECT_GT(kept, 1'000u);
  EXPECT_LT(kept, content.size());
  EXPECT_EQ(progress("c2").back()["bytes_transferred"], kept);
  app_.on_event = nullptr;
  ASSERT_TRUE(download("c3", "big.bin", local("resumed.bin"), "resume"));
  EXPECT_EQ(read_file(local("resumed.bin")), content);
}

TEST_F(Transfers, CancelAllThenReset) {
  put("a.txt", "abc");
  state_.set_cancel_all();
  auto r = download("ca1", "a.txt", local("a.txt"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), tarnvale::transfer::TRANSFER_CANCELLED);
  EXPECT_TRUE(progress("ca1").empty()) << "a cancellation before the loop sends no event";
  EXPECT_FALSE(fs::exists(local("a.txt")));
  auto u = upload("ca2", local_.path() / "missing", "up.txt");
  EXPECT_EQ(u.error(), tarnvale::transfer::TRANSFER_CANCELLED);
  state_.reset_cancel_all();
  ASSERT_TRUE(download("ca3", "a.txt", local("a.txt")));
  EXPECT_EQ(read_file(local("a.txt")), "abc");
}

TEST_F(Transfers, DownloadPathsAndFailures) {
  put("p.txt", "p");
  // Missing local folders are created.
  ASSERT_TRUE(download("p1", "p.txt", local("x/y/z/p.txt")));
  EXPECT_EQ(read_file(local("x/y/z/p.txt")), "p");
  // A NUL in either path is refused before anything is opened.
  auto n = download("p2", "p.txt", local(std::string("bad\0name", 8)));
  EXPECT_EQ(n.error(), "Invalid path: contains control characters");
  tarnvale::transfer::DownloadRequest req{remote("p.txt") + std::string("\0x", 2), local("q").string(), "p3", {}, {}};
  EXPECT_EQ(tarnvale::transfer::download_file(app_, cancelled(req.transfer_id), *sftp(), req).error(), "Invalid path: contains control characters");
  // A missing remote file: the error, no event, no local file.
  auto m = download("p4", "nope.txt", local("nope.txt"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().rfind("Failed to open remote file '" + remote("nope.txt") + "': ", 0), 0u) << m.error();
  EXPECT_TRUE(progress("p4").empty());
  EXPECT_FALSE(fs::exists(local("nope.txt")));
  // A local file that cannot be created (its folder cannot be made either).
  auto c = download("p5", "p.txt", "/proc/tarnvale-no/such");
  EXPECT_EQ(c.error().rfind("Failed to create local file '/proc/tarnvale-no/such': ", 0), 0u) << c.error();
}

// A listed server name holding backslashes lands as one file inside the chosen folder.
TEST_F(Transfers, DownloadOfABackslashNameStaysInTheChosenFolder) {
  const std::string name = "..\\..\\..\\planted\\owned.txt";
  put("bs/" + name, "owned");
  ASSERT_TRUE(download("bs1", "bs/" + name, local("a/b/c").string() + "/" + name));
  EXPECT_EQ(read_file(local("a/b/c") / name), "owned");
  EXPECT_FALSE(fs::exists(local("planted")));
  EXPECT_EQ(std::distance(fs::directory_iterator(local("a/b/c")), fs::directory_iterator()), 1);
}

// The local side of a transfer is a destination or a source: an empty or unmapped local path is
// refused (never the home folder), and nothing is created on either side.
TEST_F(Transfers, EmptyOrUnmappedLocalPathsAreRefused) {
  put("m2.txt", "m");
  write_file(local("up.txt"), "u");
  for (const std::string bad : {"", "Q:\\nowhere"}) {
    for (const char* action : {"skip", "overwrite", "resume"}) {
      tarnvale::transfer::DownloadRequest d{remote("m2.txt"), bad, "m2-d", std::string(action), {}};
      auto r = tarnvale::transfer::download_file(app_, cancelled(d.transfer_id), *sftp(), d, options_);
      ASSERT_FALSE(r) << "'" << bad << "' " << action;
      EXPECT_EQ(r.error().rfind("Invalid path: ", 0), 0u) << r.error();
      tarnvale::transfer::UploadRequest u{bad, remote("m2-up.txt"), "m2-u", std::string(action), {}};
      auto w = tarnvale::transfer::upload_file(app_, cancelled(u.transfer_id), *sftp(), u, options_);
      ASSERT_FALSE(w) << "'" << bad << "' " << action;
      EXPECT_EQ(w.error().rfind("Invalid path: ", 0), 0u) << w.error();
    }
  }
  EXPECT_FALSE(fs::exists(remote("m2-up.txt")));
  EXPECT_TRUE(progress("m2-d").empty());
  EXPECT_TRUE(progress("m2-u").empty());
}

TEST_F(Transfers, UploadEventsAndTimes) {
  for (uint64_t size : {100ull, 4'096ull, 10'000ull, 65'536ull, 131'072ull, 200'000ull}) {
    const std::string id = "up-" + std::to_string(size);
    const std::string content = random_bytes(size, static_cast<unsigned>(size) + 1);
    auto src = local("src/" + id);
    write_file(src, content);
    set_mtime(src, 1'600'000'000, 1'400'000'000);
    ASSERT_TRUE(upload(id, src, id)) << size;
    EXPECT_EQ(read_file(srv_.path() / id), content);
    auto ev = progress(id);
    ASSERT_EQ(ev.size(), size > 131'072 ? 2u : 1u) << size;
    EXPECT_EQ(ev.back()["direction"], "upload");
    EXPECT_EQ(ev.back()["bytes_transferred"], size);
    EXPECT_EQ(ev.back()["total_bytes"], size);
    auto st = stat_of(srv_.path() / id);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
    // Reading the local file may have moved its access time on; the remote one follows it.
    EXPECT_EQ(st.st_atim.tv_sec, stat_of(src).st_atim.tv_sec) << "the access time is the local one, not 0";
    EXPECT_GE(st.st_atim.tv_sec, 1'400'000'000);
  }
}

TEST_F(Transfers, UploadSkipAndResume) {
  const std::string content = random_bytes(3'000, 11);
  write_file(local("u.bin"), content);
  put("skip.bin", "old");
  ASSERT_TRUE(upload("us1", local("u.bin"), "skip.bin", "skip"));
  EXPECT_EQ(progress("us1").at(0)["error"], tarnvale::transfer::SKIPPED_FILE_EXISTS);
  EXPECT_EQ(read_file(srv_.path() / "skip.bin"), "old");
  ASSERT_TRUE(upload("us2", local("u.bin"), "skip.bin", "replace"));
  EXPECT_EQ(read_file(srv_.path() / "skip.bin"), content);

  // Same length: complete at once, the remote file and its time untouched.
  auto same = put("same.bin", content);
  set_mtime(same, 1'000'000, 1'000'000);
  ASSERT_TRUE(upload("ur1", local("u.bin"), "same.bin", "resume"));
  ASSERT_EQ(progress("ur1").size(), 1u);
  EXPECT_EQ(stat_of(same).st_mtim.tv_sec, 1'000'000);

  // Shorter remote file: the last 2,000 bytes are appended, the speed counts them only.
  put("part.bin", content.substr(0, 1'000));
  clock_.step = 1s;
  ASSERT_TRUE(upload("ur2", local("u.bin"), "part.bin", "resume"));
  EXPECT_EQ(read_file(srv_.path() / "part.bin"), content);
  auto ev = progress("ur2");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["speed_bytes_per_sec"], 2'000);
  clock_.step = 0s;

  // An empty local file does not complete early: the final event reports the remote size.
  write_file(local("empty"), "");
  put("nonempty.bin", "12345");
  ASSERT_TRUE(upload("ur3", local("empty"), "nonempty.bin", "resume"));
  EXPECT_EQ(progress("ur3").back()["bytes_transferred"], 5);
  EXPECT_EQ(read_file(srv_.path() / "nonempty.bin"), "12345");

  // A missing remote file is uploaded whole.
  ASSERT_TRUE(upload("ur4", local("u.bin"), "fresh.bin", "resume"));
  EXPECT_EQ(read_file(srv_.path() / "fresh.bin"), content);
}

TEST_F(Transfers, UploadCreatesFoldersAndReportsBothErrors) {
  write_file(local("f.txt"), "f");
  ASSERT_TRUE(upload("uf1", local("f.txt"), "one/two/f.txt"));
  EXPECT_EQ(read_file(srv_.path() / "one/two/f.txt"), "f");
  put("plain", "x");
  auto r = upload("uf2", local("f.txt"), "plain/sub/f.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to create remote file '" + remote("plain/sub/f.txt") + "' (initial error: ", 0), 0u)
      << r.error();
  EXPECT_TRUE(progress("uf2").empty());
}

TEST_F(Transfers, UploadRefusesWhatIsNotARegularFile) {
  put("target.txt", "keep me");
  fs::create_directories(local("folder"));
  for (const fs::path& p : {local("folder"), fs::path("/dev/null")}) {
    auto r = upload("nr-" + p.filename().string(), p, "target.txt");
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error(), "Local path '" + p.string() + "' is not a regular file");
    EXPECT_EQ(read_file(srv_.path() / "target.txt"), "keep me") << "the remote file was not truncated";
  }
  auto m = upload("nr-missing", local("missing"), "target.txt");
  EXPECT_EQ(m.error().rfind("Failed to read local file metadata for '", 0), 0u) << m.error();
}

TEST_F(Transfers, UploadCancelledMidTransferKeepsThePartialFile) {
  const std::string content = random_bytes(2 << 20, 5);
  write_file(local("big.bin"), content);
  clock_.step = 150ms;
  cancel_at_first_periodic(app_, state_, "uc1", 0);
  auto r = upload("uc1", local("big.bin"), "big.bin");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), tarnvale::transfer::TRANSFER_CANCELLED);
  auto last = progress("uc1").back();
  EXPECT_EQ(last["error"], tarnvale::transfer::TRANSFER_CANCELLED);
  const auto sent = last["bytes_transferred"].get<uint64_t>();
  EXPECT_GT(sent, 0u);
  EXPECT_LT(sent, content.size());
  // The handle is released without waiting: let the queued writes land before looking.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(fs::exists(srv_.path() / "big.bin"));
  EXPECT_LE(fs::file_size(srv_.path() / "big.bin"), sent);
}

TEST_F(Transfers, PlainWholeFileCopies) {
  const std::string content = random_bytes(100'000, 13);
  put("plain/src.bin", content);
  // Down: parents made, an existing file truncated, no time stamp copied.
  write_file(local("deep/er/copy.bin"), std::string(200'000, 'o'));
  ASSERT_TRUE(tarnvale::transfer::download_whole_file(*tarnvale::transfer::sftp_engine(nullptr, sftp()), remote("plain/src.bin"), local("deep/er/copy.bin")));
  EXPECT_EQ(read_file(local("deep/er/copy.bin")), content);
  auto missing = tarnvale::transfer::download_whole_file(*tarnvale::transfer::sftp_engine(nullptr, sftp()), remote("plain/none"), local("none"));
  EXPECT_EQ(missing.error().rfind("Failed to open remote file '" + remote("plain/none") + "': ", 0), 0u);
  // Up: remote parents made after the first failed create.
  ASSERT_TRUE(tarnvale::transfer::upload_whole_file(*tarnvale::transfer::sftp_engine(nullptr, sftp()), local("deep/er/copy.bin"), remote("up/a/b/copy.bin")));
  EXPECT_EQ(read_file(srv_.path() / "up/a/b/copy.bin"), content);
  auto dir = tarnvale::transfer::upload_whole_file(*tarnvale::transfer::sftp_engine(nullptr, sftp()), local("deep"), remote("up/a/b/copy.bin"));
  EXPECT_FALSE(dir);
  EXPECT_EQ(read_file(srv_.path() / "up/a/b/copy.bin"), content) << "a folder never truncates the target";
}

TEST_F(Transfers, CommandsFindTheSessionAndUseThePool) {
  put("c.txt", "command");
  auto r = call("sftp_download", {{"sessionId", "nope"}, {"transferId", "x"}, {"remotePath", "/a"}, {"localPath", "/b"}});
  EXPECT_EQ(r.error_text(), "Session 'nope' not found");
  r = call("sftp_upload", {{"sessionId", "nope"}, {"transferId", "x"}, {"remotePath", "/a"}, {"localPath", "/b"}});
  EXPECT_EQ(r.error_text(), "Session 'nope' not found");
  for (int i = 0; i < 6; ++i) {
    auto d = call("sftp_download", {{"sessionId", session_->session_id},
                                    {"transferId", "cmd-" + std::to_string(i)},
                                    {"remotePath", remote("c.txt")},
                                    {"localPath", local("c" + std::to_string(i)).string()}});
    ASSERT_FALSE(d.is_error()) << d.error_text();
    EXPECT_EQ(d.json_text(), "null");
  }
  EXPECT_EQ(tarnvale::ssh::transfer_sftp_pool_size(*session_), 4u);
  auto u = call("sftp_upload", {{"sessionId", session_->session_id},
                                {"transferId", "cmd-up"},
                                {"localPath", local("c0").string()},
                                {"remotePath", remote("c-up.txt")},
                                {"conflictAction", nullptr},
                                {"fileSize", nullptr}});
  ASSERT_FALSE(u.is_error()) << u.error_text();
  EXPECT_EQ(read_file(srv_.path() / "c-up.txt"), "command");
  const std::string log = log_text();
  for (int n = 1; n <= 4; ++n) {
    EXPECT_NE(log.find(fmt::format("Opened transfer SFTP channel {}/4 for session '{}'", n, session_->session_id)),
              std::string::npos)
        << n;
  }
  EXPECT_NE(log.find("Command sftp_download: session='" + session_->session_id +
                     "', transfer_id='cmd-0', remote='" + remote("c.txt") + "' -> local='" + local("c0").string() +
                     "' (conflict: 'None', size: 'None', ftp_mode: 'None')"),
            std::string::npos);
}

// A run of downloads in one call: each file as sftp_download does it (its bytes, its final event),
// the outcomes in order, a failure or a cancelled id costs only its own file.
TEST_F(Transfers, DownloadFilesRunsEachFileInOrder) {
  const std::string a = random_bytes(5'000, 1), b = random_bytes(70'000, 2);
  put("run/a.bin", a);
  put("run/b.bin", b);
  state_.cancel_transfer("run-cancelled");
  auto entry = [&](const std::string& id, const std::string& rel, const std::string& to) {
    return nlohmann::json{{"transferId", id}, {"remotePath", remote(rel)}, {"localPath", local(to).string()}};
  };
  auto r = call("sftp_download_files",
                {{"sessionId", session_->session_id},
                 {"conflictAction", "overwrite"},
                 {"files", {entry("run-a", "run/a.bin", "got/a.bin"), entry("run-missing", "run/none.bin", "got/none.bin"),
                            entry("run-cancelled", "run/a.bin", "got/c.bin"), entry("run-b", "run/b.bin", "got/b.bin"),
                            nlohmann::json{{"transferId", "run-nopath"}}, 7}}});
  ASSERT_FALSE(r.is_error()) << r.error_text();
  auto out = Json::parse(r.json_text());
  ASSERT_EQ(out.size(), 6u);
  EXPECT_TRUE(out[0].is_null());
  EXPECT_NE(out[1].get<std::string>().find("Failed to open remote file"), std::string::npos) << out[1];
  EXPECT_EQ(out[2], tarnvale::transfer::TRANSFER_CANCELLED);
  EXPECT_TRUE(out[3].is_null());
  EXPECT_NE(out[4].get<std::string>().find("remotePath"), std::string::npos) << out[4];
  EXPECT_TRUE(out[5].is_string());
  EXPECT_EQ(read_file(local("got/a.bin")), a);
  EXPECT_EQ(read_file(local("got/b.bin")), b);
  EXPECT_FALSE(fs::exists(local("got/c.bin")));
  for (const char* id : {"run-a", "run-b"}) {
    auto ev = progress(id);
    ASSERT_EQ(ev.size(), 1u) << id;
    EXPECT_TRUE(ev[0]["is_complete"].get<bool>());
    EXPECT_TRUE(ev[0]["error"].is_null());
  }

  EXPECT_EQ(call("sftp_download_files", {{"sessionId", session_->session_id}}).error_text(),
            "invalid args `files` for command `sftp_download_files`: expected an array, found null");
  auto gone = call("sftp_download_files", {{"sessionId", "nope"}, {"files", {entry("run-x", "run/a.bin", "got/x.bin")}}});
  EXPECT_EQ(Json::parse(gone.json_text()), Json::array({"Session 'nope' not found"}));
}

// Runs of downloads through the request-logging proxy in front of the server's sftp-server, so that
// what each file of a run asked of the server can be read.
class TransferRuns : public TransferFixture {
 protected:
  static void SetUpTestSuite() {
    requests_ = std::make_unique<TempDir>("tarnvale-run-requests");
    ::chmod(requests_->path().c_str(), 0755);
    std::ofstream(request_log()).flush();
    ::chmod(request_log().c_str(), 0666);
    tarnvale::support::SshdOptions o;
    o.sftp_subsystem = "/usr/bin/python3 " + tarnvale::support::sftp_proxy_script() + " --log " + request_log().string();
    start_sshd(o);
  }
  static void TearDownTestSuite() {
    stop_sshd();
    requests_.reset();
  }
  static fs::path request_log() { return requests_->path() / "requests.log"; }

  // Paths of the logged requests of one type, in order.
  static std::vector<std::string> requested(const std::string& type) {
    std::ifstream in(request_log());
    std::vector<std::string> out;
    const std::string head = "REQ " + type + " ";
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(head, 0) != 0) continue;
      auto space = line.find(' ', head.size());
      if (space != std::string::npos) out.push_back(line.substr(space + 1));
    }
    return out;
  }
  // Waits until the server has received a STAT of `path` sent on `client` after everything before it.
  static bool server_saw_stat_of(tarnvale::platform::sftpclient::Client& client, const std::string& path) {
    (void)client.stat(path);
    for (int i = 0; i < 2000; ++i) {
      auto stats = requested("STAT");
      if (std::find(stats.begin(), stats.end(), path) != stats.end()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  static inline std::unique_ptr<TempDir> requests_;
};

// A run mixing every kind of file: each one has its own outcome, bytes and final event, as a single
// download of it would, whatever its neighbours did; a skipped file is never opened.
TEST_F(TransferRuns, EachFileOfARunKeepsItsOwnOutcome) {
  struct Case {
    uint64_t size;
    std::optional<uint64_t> sent_size;  // the fileSize argument
    std::string action = "overwrite";
    bool exists_remotely = true;
    bool exists_locally = false;
  };
  std::vector<Case> cases;
  const uint64_t sizes[] = {0, 1, 4'096, 70'000, 300'000};
  for (int i = 0; i < 30; ++i) cases.push_back({sizes[i % 5], sizes[i % 5]});
  cases[5].exists_remotely = false;                          // its open fails
  cases[7] = {3u << 20, 3u << 20};                           // more than is asked for ahead
  cases[9] = {5'000, 5'000, "skip", true, true};             // skipped: the local file stays
  cases[12].sent_size.reset();                               // the size asked of the server
  cases[15] = {70'000, 10};                                  // sizes given wrong, either way
  cases[18] = {5'000, 1'000'000};
  cases[20] = {5'000, 5'000, "skip"};                        // skip with nothing there: downloaded
  cases[22] = {5'000, 5'000, "overwrite", true, true};       // replaced
  nlohmann::json files = nlohmann::json::array();
  std::vector<std::string> contents;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& k = cases[i];
    const std::string rel = "run/f" + std::to_string(i) + ".bin";
    contents.push_back(random_bytes(k.size, static_cast<unsigned>(100 + i)));
    if (k.exists_remotely) put(rel, contents.back());
    if (k.exists_locally) write_file(local("got/f" + std::to_string(i)), "mine");
    nlohmann::json f = {{"transferId", "m-" + std::to_string(i)}, {"remotePath", remote(rel)},
                        {"localPath", local("got/f" + std::to_string(i)).string()}, {"conflictAction", k.action}};
    f["fileSize"] = k.sent_size ? nlohmann::json(*k.sent_size) : nlohmann::json(nullptr);
    files.push_back(f);
  }
  auto r = call("sftp_download_files", {{"sessionId", session_->session_id}, {"files", files}});
  ASSERT_FALSE(r.is_error()) << r.error_text();
  auto out = Json::parse(r.json_text());
  ASSERT_EQ(out.size(), cases.size());
  auto opened = requested("OPEN");
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& k = cases[i];
    const fs::path to = local("got/f" + std::to_string(i));
    auto ev = progress("m-" + std::to_string(i));
    const auto opens = std::count(opened.begin(), opened.end(), remote("run/f" + std::to_string(i) + ".bin"));
    if (!k.exists_remotely) {
      EXPECT_NE(out[i].get<std::string>().find("Failed to open remote file"), std::string::npos) << i;
      EXPECT_FALSE(fs::exists(to)) << i;
      EXPECT_TRUE(ev.empty()) << i;
      continue;
    }
    ASSERT_TRUE(out[i].is_null()) << i << ": " << out[i];
    ASSERT_FALSE(ev.empty()) << i;
    EXPECT_EQ(std::count_if(ev.begin(), ev.end(), [](const Json& e) { return e["is_complete"].get<bool>(); }), 1) << i;
    EXPECT_TRUE(ev.back()["is_complete"].get<bool>()) << i;
    if (k.action == "skip" && k.exists_locally) {
      EXPECT_EQ(ev.back()["error"], tarnvale::transfer::SKIPPED_FILE_EXISTS) << i;
      EXPECT_EQ(read_file(to), "mine") << i;
      EXPECT_EQ(opens, 0) << "a skipped file is never opened: " << i;
      continue;
    }
    EXPECT_TRUE(ev.back()["error"].is_null()) << i;
    EXPECT_EQ(ev.back()["bytes_transferred"], k.size) << i;
    EXPECT_EQ(read_file(to), contents[i]) << i;
    EXPECT_EQ(opens, 1) << i;
  }
}

// A cancel during a run: the files already written stay, the rest report the cancel without an event
// or a local file, and no file is opened once the cancel is seen (only the few already asked for
// ahead of it were).
TEST_F(TransferRuns, CancelDuringARunOpensNoLaterFile) {
  constexpr size_t N = 80, CANCEL_AT = 10;
  std::vector<tarnvale::transfer::RunFile> files;
  for (size_t i = 0; i < N; ++i) {
    put("c/f" + std::to_string(i), random_bytes(2'000, static_cast<unsigned>(i)));
    tarnvale::transfer::DownloadRequest req{remote("c/f" + std::to_string(i)), local("c/f" + std::to_string(i)).string(),
                                            "cx-" + std::to_string(i), "overwrite", 2'000};
    files.push_back({req, cancelled(req.transfer_id)});
  }
  state_.reset_cancel_all();
  app_.on_event = [&](std::string_view event, const Json& p) {
    if (event == "sftp:progress:cx-" + std::to_string(CANCEL_AT) && p["is_complete"].get<bool>()) state_.set_cancel_all();
  };
  auto client = sftp();
  ASSERT_TRUE(client);
  auto out = tarnvale::transfer::download_run(app_, [&] { return tarnvale::Result<decltype(client)>(client); }, files,
                                              {});
  app_.on_event = nullptr;
  ASSERT_EQ(out.size(), N);
  for (size_t i = 0; i < N; ++i) {
    const fs::path to = local("c/f" + std::to_string(i));
    if (i <= CANCEL_AT) {
      EXPECT_TRUE(out[i]) << i << ": " << out[i].error();
      EXPECT_EQ(read_file(to), read_file(srv_.path() / ("c/f" + std::to_string(i)))) << i;
    } else {
      ASSERT_FALSE(out[i]) << i;
      EXPECT_EQ(out[i].error(), tarnvale::transfer::TRANSFER_CANCELLED) << i;
      EXPECT_FALSE(fs::exists(to)) << i;
      EXPECT_TRUE(progress("cx-" + std::to_string(i)).empty()) << i;
    }
  }
  ASSERT_TRUE(server_saw_stat_of(*client, remote("c/marker")));
  size_t last_opened = 0;
  for (const auto& path : requested("OPEN")) {
    for (size_t i = 0; i < N; ++i) {
      if (path == remote("c/f" + std::to_string(i))) last_opened = std::max(last_opened, i);
    }
  }
  EXPECT_GT(last_opened, CANCEL_AT) << "later files are asked for ahead";
  EXPECT_LE(last_opened, CANCEL_AT + 16) << "no file opened after the cancel";
}

// The run's channel closes between two files while later files are already asked for on it: those
// go again on a fresh channel, and every file arrives whole.
TEST_F(TransferRuns, FilesAskedForOnAClosedChannelGoAgain) {
  constexpr size_t N = 30, CLOSE_AT = 6;
  std::vector<tarnvale::transfer::RunFile> files;
  for (size_t i = 0; i < N; ++i) {
    put("k/f" + std::to_string(i), random_bytes(3'000, static_cast<unsigned>(i + 7)));
    tarnvale::transfer::DownloadRequest req{remote("k/f" + std::to_string(i)), local("k/f" + std::to_string(i)).string(),
                                            "kx-" + std::to_string(i), "overwrite", 3'000};
    files.push_back({req, cancelled(req.transfer_id)});
  }
  std::vector<std::shared_ptr<tarnvale::platform::sftpclient::Client>> channels;
  auto source = [&]() -> tarnvale::Result<std::shared_ptr<tarnvale::platform::sftpclient::Client>> {
    auto c = tarnvale::ssh::open_sftp_subsystem(*session_);
    if (c) channels.push_back(c.value());
    return c;
  };
  app_.on_event = [&](std::string_view event, const Json& p) {
    if (event == "sftp:progress:kx-" + std::to_string(CLOSE_AT) && p["is_complete"].get<bool>()) channels.front()->close();
  };
  auto out = tarnvale::transfer::download_run(app_, source, files);
  app_.on_event = nullptr;
  ASSERT_EQ(out.size(), N);
  EXPECT_EQ(channels.size(), 2u);
  for (size_t i = 0; i < N; ++i) {
    EXPECT_TRUE(out[i]) << i << ": " << out[i].error();
    EXPECT_EQ(read_file(local("k/f" + std::to_string(i))), read_file(srv_.path() / ("k/f" + std::to_string(i)))) << i;
  }
}

// sshd's MaxSessions bounds the channels of one connection: the shell takes one, the pool the rest
// (at most four), and transfers share what could be opened.
class TransferPool : public TransferFixture, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    tarnvale::support::SshdOptions o;
    o.override_lines = {"MaxSessions " + std::to_string(GetParam())};
    start_sshd(o);
    TransferFixture::SetUp();
  }
  void TearDown() override {
    TransferFixture::TearDown();
    stop_sshd();
  }
};

TEST_P(TransferPool, TransfersShareTheChannelsTheServerAllows) {
  const int max_sessions = GetParam();
  const std::string content = random_bytes(300'000, 9);
  put("pool.bin", content);
  int failures = 0;
  for (int i = 0; i < 6; ++i) {
    auto d = call("sftp_download", {{"sessionId", session_->session_id},
                                    {"transferId", "pool-" + std::to_string(i)},
                                    {"remotePath", remote("pool.bin")},
                                    {"localPath", local("p" + std::to_string(i)).string()}});
    if (d.is_error()) ++failures;
  }
  EXPECT_EQ(failures, 0);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(read_file(local("p" + std::to_string(i))), content) << i;
  const size_t expected = std::min<size_t>(4, static_cast<size_t>(max_sessions - 1));
  EXPECT_EQ(tarnvale::ssh::transfer_sftp_pool_size(*session_), expected);
  if (expected < 4) {
    EXPECT_NE(log_text().find("Could not open extra transfer SFTP channel for '" + session_->session_id + "'"),
              std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(MaxSessions, TransferPool, ::testing::Values(2, 4, 10));

}  // namespace

// The FTP folder crawl: a large tree on real servers (vsftpd with LIST over TLS, pure-ftpd with
// MLSD) compared with the tree on disk; crafted listings with hostile names; a server that allows
// one connection per user; cancellation; batch coalescing; a connection lost during a listing.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ftp/pool.hpp"
#include "ftp/session.hpp"
#include "remote/fs.hpp"
#include "transfer/remote_crawl.hpp"
#include "support/ftp_fake_server.hpp"
#include "support/ftp_fixture.hpp"
#include "support/harness.hpp"
#include "support/recording_app.hpp"
#include "support/sftp_test_server.hpp"
#include "support/sshd_fixture.hpp"

using namespace std::chrono_literals;
using namespace tarnvale::ftp;
using tarnvale::transfer::RemoteCrawlOptions;
using tarnvale::support::Harness;
using tarnvale::support::json;
using tarnvale::support::RecordingApp;
using tarnvale::test::FakeFtpServer;
using tarnvale::test::FtpFixture;
using tarnvale::test::FtpFixtureOptions;
using tarnvale::test::FtpServerKind;
using tarnvale::transfer::RemoteCrawlRequest;
using tarnvale::transfer::RemoteCrawlResult;
namespace fs = std::filesystem;
namespace support = tarnvale::support;
namespace transfer = tarnvale::transfer;

namespace {

// The folder crawl of an FTP session, through its remote primitives.
tarnvale::Result<RemoteCrawlResult> crawl_ftp(const std::shared_ptr<ActiveFtpSession>& session, RecordingApp& app,
                                          const RemoteCrawlRequest& req, const tarnvale::base::CancelFlag& cancel,
                                          const RemoteCrawlOptions& options = {}) {
  return transfer::crawl_remote_paths(app, cancel, *tarnvale::remote::ftp_fs(session), req, options);
}

constexpr const char* CANCELLED = "Download crawl cancelled by user";

// Events of one crawl with a frozen clock: only the count thresholds and the forced batch send.
RemoteCrawlOptions frozen_clock() {
  RemoteCrawlOptions o;
  const auto t0 = std::chrono::steady_clock::now();
  o.clock = [t0] { return t0; };
  return o;
}

std::string file_line(const std::string& name, uint64_t size = 5) {
  return "-rw-r--r-- 1 u g " + std::to_string(size) + " Jan 01 12:00 " + name + "\r\n";
}
std::string dir_line(const std::string& name) { return "drwxr-xr-x 2 u g 0 Jan 01 12:00 " + name + "\r\n"; }

std::vector<size_t> batch_sizes(const RecordingApp& app) {
  std::vector<size_t> out;
  for (const auto& b : app.events_named(transfer::REMOTE_BATCH_EVENT)) out.push_back(b["files"].size());
  return out;
}

std::set<std::string> remote_files(const RemoteCrawlResult& r) {
  std::set<std::string> out;
  for (const auto& f : r.files) out.insert(f.remote_path + " -> " + f.local_path);
  return out;
}
std::set<std::string> remote_dirs(const RemoteCrawlResult& r) {
  std::set<std::string> out;
  for (const auto& d : r.directories) out.insert(d.remote_path + " -> " + d.local_path);
  return out;
}

// A session on the in-process scripted server.
struct FakeSession {
  FakeFtpServer server;
  FtpConnectParams params;
  std::shared_ptr<ActiveFtpSession> session;
  RecordingApp app;
  tarnvale::base::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);

  void open() {
    params = {"127.0.0.1", static_cast<uint16_t>(server.port()), "u", "p", false, false};
    auto c = connect_ftp_stream(params);
    if (!c) throw std::runtime_error(c.error());
    session = std::make_shared<ActiveFtpSession>("ftp-crawl", params, std::move(c.value()));
  }
  tarnvale::Result<RemoteCrawlResult> crawl(std::vector<std::string> paths, std::optional<std::string> id = "c1",
                                            const std::string& target = "/dl") {
    RemoteCrawlRequest req{std::move(paths), target, {}, std::move(id)};
    return crawl_ftp(session, app, req, cancel, frozen_clock());
  }
};

TEST(FtpCrawl, HostileNamesInListingsNeverLeaveTheTarget) {
  FakeSession f;
  f.server.set_listing("/h", file_line("../../escape.txt") + file_line("a/b.txt") + file_line("..\\..\\win.txt") +
                                 dir_line("..") + dir_line(".") + dir_line("../up") + dir_line("..\\up") +
                                 file_line("ok.txt") + dir_line("sub") +
                                 "lrwxrwxrwx 1 u g 7 Jan 01 12:00 link -> ../../etc\r\n");
  f.server.set_listing("/h/sub", file_line("inner.txt"));
  f.open();
  auto r = f.crawl({"/h", "/h/..", "/x\\y"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(remote_files(r.value()), (std::set<std::string>{"/h/ok.txt -> /dl/h/ok.txt", "/h/link -> /dl/h/link",
                                                            "/h/sub/inner.txt -> /dl/h/sub/inner.txt"}));
  EXPECT_EQ(remote_dirs(r.value()), (std::set<std::string>{"/h -> /dl/h", "/h/sub -> /dl/h/sub"}));
  for (const auto& f2 : r.value().files) {
    const std::string normal = fs::path(f2.local_path).lexically_normal().string();
    EXPECT_EQ(normal, f2.local_path);
    EXPECT_EQ(normal.rfind("/dl/h/", 0), 0u) << normal;
  }
  for (const auto& line : f.server.log()) {
    EXPECT_EQ(line.find("up"), std::string::npos) << "a hostile folder was entered: " << line;
    EXPECT_EQ(line.find("/x"), std::string::npos) << "a hostile root was looked at: " << line;
  }

  // Control characters in a selected path refuse the whole crawl before any command.
  const auto before = f.server.log().size();
  for (const std::string& bad : {std::string("/h\r\nDELE ok.txt"), std::string("/h\nx"), std::string("/h\0x", 4)}) {
    auto refused = f.crawl({"/h", bad});
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error(), "Invalid path: contains control characters");
  }
  auto nul_target = f.crawl({"/h"}, "c1", std::string("/dl\0/etc", 8));
  ASSERT_FALSE(nul_target.ok());
  EXPECT_EQ(f.server.log().size(), before);
}

// Patterns apply below the selected folders (an ignored folder is never listed) and to selected
// files by name; a selected path the server can neither enter nor size is left out.
TEST(FtpCrawl, IgnorePatternsAndUnknownPaths) {
  FakeSession f;
  f.server.set_listing("/www", dir_line("a") + file_line("x.log") + file_line("keep.txt") + dir_line("cache") +
                                   dir_line("locked"));
  f.server.set_listing("/www/a", file_line("b.txt") + file_line("c.txt"));
  f.server.set_listing("/www/cache", file_line("big.bin"));
  f.server.set_file("/top.log", "1");
  f.server.set_file("/notes.txt", "12");
  f.server.on("CWD", [](const FakeFtpServer::Call& c) -> std::optional<std::string> {
    if (c.arg.rfind("/www", 0) != 0) return "550 not a directory";
    if (c.arg == "/www/locked") return "550 permission denied";
    return std::nullopt;
  });
  f.open();
  RemoteCrawlRequest req{{"/www", "/top.log", "/notes.txt"}, "/dl", {"www", "*.LOG", "a/b.txt", "cache"}, {}};
  auto r = crawl_ftp(f.session, f.app, req, f.cancel, frozen_clock());
  ASSERT_TRUE(r.ok()) << r.error();
  // The folder that could not be listed is named in the result: the download is not complete.
  EXPECT_EQ(r->unreadable_directories, std::vector<std::string>{"/www/locked"});
  EXPECT_EQ(remote_files(r.value()),
            (std::set<std::string>{"/www/keep.txt -> /dl/www/keep.txt", "/www/a/c.txt -> /dl/www/a/c.txt",
                                   "/notes.txt -> /dl/notes.txt"}));
  EXPECT_EQ(remote_dirs(r.value()),
            (std::set<std::string>{"/www -> /dl/www", "/www/a -> /dl/www/a", "/www/locked -> /dl/www/locked"}));
  for (const auto& line : f.server.log()) EXPECT_EQ(line.find("/www/cache"), std::string::npos) << line;

  // A selected path that is neither a folder nor a file fails the crawl, as on SFTP.
  req.paths = {"/www", "/missing"};
  auto missing = crawl_ftp(f.session, f.app, req, f.cancel, frozen_clock());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("Failed to access remote path '/missing' (CWD: ", 0), 0u) << missing.error();
  EXPECT_EQ(f.session->pool().checked_out(), 0u) << "the crawl's own connection is accounted for";
}

// One connection per user: the crawl lists on the primary connection alone, sends the 30th new
// file as a batch, the rest in the forced batch, and puts the primary back where it was.
TEST(FtpCrawl, OneConnectionPerUserListsOnThePrimary) {
  FakeSession f;
  f.server.on("USER", [](const FakeFtpServer::Call& c) -> std::optional<std::string> {
    if (c.conn > 1) return "421 Too many connections for this user";
    return std::nullopt;
  });
  std::string big;
  for (int i = 0; i < 31; ++i) big += file_line(fmt::format("f{:02}", i));
  f.server.set_listing("/data", big + dir_line("sub"));
  f.server.set_listing("/data/sub", file_line("x") + file_line("y"));
  f.open();
  f.session->with_primary([](FtpClientStream& c) { ASSERT_TRUE(c.cwd("/start").ok()); });

  auto r = f.crawl({"/data/", "///"});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->files.size(), 33u);
  EXPECT_EQ(r->files[0].remote_path, "/data/f00");
  EXPECT_EQ(r->files[0].local_path, "/dl/data/f00");
  EXPECT_EQ(r->files[32].local_path, "/dl/data/sub/y");
  ASSERT_EQ(r->directories.size(), 2u);
  EXPECT_EQ(r->directories[0].remote_path, "/data");
  EXPECT_EQ(batch_sizes(f.app), (std::vector<size_t>{30, 3}));

  for (const auto& line : f.server.log()) {
    if (line.find("LIST") != std::string::npos || line.find("CWD") != std::string::npos) {
      EXPECT_EQ(line.rfind("1: ", 0), 0u) << line;
    }
  }
  auto primary = f.server.verbs(1);
  ASSERT_GE(primary.size(), 2u);
  EXPECT_EQ(primary[primary.size() - 2], "CWD /start");
  EXPECT_EQ(primary.back(), "TYPE I");
  EXPECT_EQ(f.session->pool().checked_out(), 0u);
}

// In the parallel pass one listing of 31 files is one batch when it is merged; nothing is left
// for the forced batch. Without a crawl id only progress events go out.
TEST(FtpCrawl, ParallelListingMergesIntoOneBatch) {
  FakeSession f;
  std::string big;
  for (int i = 0; i < 31; ++i) big += file_line(fmt::format("f{:02}", i), i);
  f.server.set_listing("/big", big);
  f.open();

  auto r = f.crawl({"/big"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->files.size(), 31u);
  EXPECT_EQ(r->files[30].size, 30u);
  auto batches = f.app.events_named(transfer::REMOTE_BATCH_EVENT);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0]["crawl_id"], "c1");
  EXPECT_EQ(batches[0]["files"].size(), 31u);
  EXPECT_EQ(batches[0]["total_files"], 31);
  EXPECT_EQ(batches[0]["total_directories"], 1);
  auto progress = f.app.events_named(transfer::CRAWL_PROGRESS_EVENT);
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front().dump(), R"({"scan_type":"download","files":0,"directories":0})");
  EXPECT_EQ(progress.back().dump(), R"({"scan_type":"download","files":31,"directories":1})");
  // The listers' connections went back to the pool.
  EXPECT_EQ(f.session->pool().checked_out(), 0u);
  EXPECT_GE(f.session->pool().idle_count(), 1u);
  EXPECT_LE(f.session->pool().idle_count(), 5u);

  f.app.clear_events();
  auto again = f.crawl({"/big"}, std::nullopt);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->files.size(), 31u);
  EXPECT_TRUE(f.app.events_named(transfer::REMOTE_BATCH_EVENT).empty());
  EXPECT_EQ(f.app.events_named(transfer::CRAWL_PROGRESS_EVENT).back()["files"], 31);
}

// A lister whose connection drops and that cannot get another stops; its folder's content is
// missing, the other listers finish the tree, and every connection is accounted for.
TEST(FtpCrawl, ListerWithoutReplacementConnectionStops) {
  FakeSession f;
  std::atomic<bool> dropped{false};
  std::atomic<int> refused{0};
  f.server.on("USER", [&](const FakeFtpServer::Call&) -> std::optional<std::string> {
    if (!dropped) return std::nullopt;
    ++refused;
    return "421 Too many connections";
  });
  // "bad" is the last folder queued, so whichever lister takes it, the others hold the rest.
  f.server.on("CWD", [&](const FakeFtpServer::Call& c) -> std::optional<std::string> {
    if (c.arg != "/r/bad") return std::nullopt;
    dropped = true;
    return FakeFtpServer::DROP;
  });
  f.server.set_listing("/r", dir_line("a") + dir_line("c") + dir_line("bad"));
  for (const char* d : {"/r/a", "/r/bad", "/r/c"}) f.server.set_listing(d, file_line("1") + file_line("2"));
  f.open();

  auto r = f.crawl({"/r"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(remote_files(r.value()), (std::set<std::string>{"/r/a/1 -> /dl/r/a/1", "/r/a/2 -> /dl/r/a/2",
                                                            "/r/c/1 -> /dl/r/c/1", "/r/c/2 -> /dl/r/c/2"}));
  EXPECT_EQ(r->directories.size(), 4u) << "the folder whose listing was lost keeps its record";
  EXPECT_GE(refused.load(), 1) << "a replacement was asked for";
  EXPECT_EQ(f.session->pool().checked_out(), 0u);
}

// The walk's only pooled connection drops and no other can be had: the folder whose listing was
// lost is unreadable, the folders still queued are listed on the primary connection.
TEST(FtpCrawl, FoldersLeftWhenEveryPooledConnectionIsLostAreListedOnThePrimary) {
  FakeSession f;
  f.server.on("USER", [](const FakeFtpServer::Call& c) -> std::optional<std::string> {
    if (c.conn > 2) return "421 Too many connections";
    return std::nullopt;
  });
  f.server.on("CWD", [](const FakeFtpServer::Call& c) -> std::optional<std::string> {
    if (c.conn >= 2 && (c.arg == "/r/a" || c.arg == "/r/b")) return FakeFtpServer::DROP;
    return std::nullopt;
  });
  f.server.set_listing("/r", dir_line("a") + dir_line("b"));
  for (const char* d : {"/r/a", "/r/b"}) f.server.set_listing(d, file_line("1") + file_line("2"));
  f.open();

  auto r = f.crawl({"/r"});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->unreadable_directories.size(), 1u);
  const std::string lost = r->unreadable_directories[0];
  const std::string listed = lost == "/r/a" ? "/r/b" : "/r/a";
  EXPECT_EQ(remote_files(r.value()), (std::set<std::string>{listed + "/1 -> /dl" + listed + "/1",
                                                            listed + "/2 -> /dl" + listed + "/2"}));
  EXPECT_EQ(r->directories.size(), 3u);
  bool on_primary = false;
  for (const auto& line : f.server.log()) on_primary |= line == "1: CWD " + listed;
  EXPECT_TRUE(on_primary) << "the queued folder was listed on the primary connection";
  EXPECT_EQ(f.session->pool().checked_out(), 0u);
}

TEST(FtpCrawl, CancelledCrawlSendsLastCountsAndNoFinalBatch) {
  FakeSession f;
  f.server.set_listing("/t", dir_line("a") + dir_line("b") + dir_line("c"));
  for (const char* d : {"/t/a", "/t/b", "/t/c"}) f.server.set_listing(d, file_line("1") + file_line("2"));
  f.server.on("CWD", [&](const FakeFtpServer::Call& c) -> std::optional<std::string> {
    if (c.arg == "/t/b") f.cancel->store(true);  // the user cancels while b is being listed
    return std::nullopt;
  });
  f.open();

  auto r = f.crawl({"/t"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CANCELLED);
  EXPECT_TRUE(f.app.events_named(transfer::REMOTE_BATCH_EVENT).empty());
  auto events = f.app.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, transfer::CRAWL_PROGRESS_EVENT);
  EXPECT_EQ(events.back().second["directories"], 4) << "the root and its three folders were found";
  // A cancelled crawl closes its connections instead of pooling them.
  EXPECT_EQ(f.session->pool().checked_out(), 0u);
  EXPECT_EQ(f.session->pool().idle_count(), 0u);

  // Cancelled before it starts: only the opening and closing progress events.
  f.app.clear_events();
  auto early = f.crawl({"/t"});
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error(), CANCELLED);
  auto progress = f.app.events_named(transfer::CRAWL_PROGRESS_EVENT);
  EXPECT_EQ(f.app.events().size(), 2u);
  EXPECT_EQ(progress.back()["directories"], 0);
}

// A pooled connection left in another type by a listing must take image type before SIZE; when
// the server refuses, the crawl ends with that failure and the connection is not pooled again.
TEST(FtpCrawl, RefusedTransferModeEndsTheCrawl) {
  FakeSession f;
  std::atomic<bool> refuse_type{false};
  f.server.on("TYPE", [&](const FakeFtpServer::Call&) -> std::optional<std::string> {
    if (refuse_type) return "504 type not implemented";
    return std::nullopt;
  });
  f.server.on("CWD", [](const FakeFtpServer::Call& c) -> std::optional<std::string> {
    if (c.arg == "/file.bin") return "550 not a directory";
    return std::nullopt;
  });
  f.server.set_file("/file.bin", "12345");
  f.open();
  auto idle = connect_ftp_stream(f.params);
  ASSERT_TRUE(idle.ok()) << idle.error();
  f.session->pool().register_checked_out();
  f.session->pool().checkin(PooledFtpStream{std::move(idle.value().stream), std::nullopt});
  refuse_type = true;

  auto r = f.crawl({"/file.bin"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("FTP failed to set transfer mode: ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("504"), std::string::npos) << r.error();
  EXPECT_EQ(f.session->pool().checked_out(), 0u);
  EXPECT_EQ(f.session->pool().idle_count(), 0u);

  // In image type already, the file is sized without a TYPE.
  refuse_type = false;
  auto sized = f.crawl({"/file.bin"});
  ASSERT_TRUE(sized.ok()) << sized.error();
  ASSERT_EQ(sized->files.size(), 1u);
  EXPECT_EQ(sized->files[0].remote_path, "/file.bin");
  EXPECT_EQ(sized->files[0].local_path, "/dl/file.bin");
  EXPECT_EQ(sized->files[0].size, 5u);
}

// pyftpdlib: MLSD names that would climb out, and a connection dropped during a listing.
struct Pyftpd {
  std::unique_ptr<FtpFixture> server;
  std::shared_ptr<ActiveFtpSession> session;
  RecordingApp app;
  tarnvale::base::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);

  explicit Pyftpd(std::vector<std::string> faults, const std::function<void(const fs::path&)>& fill) {
    FtpFixtureOptions o;
    o.fault_args = std::move(faults);
    server = FtpFixture::start(FtpServerKind::Pyftpdlib, o);
    fill(server->root());
    FtpConnectParams p{server->host(), static_cast<uint16_t>(server->port()), server->user(), server->password(),
                       false, false};
    auto c = connect_ftp_stream(p);
    if (!c) throw std::runtime_error(c.error());
    session = std::make_shared<ActiveFtpSession>("ftp-py", p, std::move(c.value()));
  }
  tarnvale::Result<RemoteCrawlResult> crawl(std::vector<std::string> paths) {
    RemoteCrawlRequest req{std::move(paths), "/dl", {}, "c1"};
    return crawl_ftp(session, app, req, cancel);
  }
};

void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

TEST(FtpCrawl, HostileMlsdNamesAreSkipped) {
  support::TempDir tmp;
  const fs::path mlsd = fs::path(tmp.path()) / "mlsd.txt";
  write_file(mlsd, std::string("type=file;size=1; ../../escape\n"
                               "type=dir; ../../up\n"
                               "type=file;size=3; a\\b\n"
                               "type=file;size=2; nul") +
                       std::string(1, '\0') + "name\n" +
                       "type=dir; ..\n"
                       "type=cdir; /d\n"
                       "type=file;size=4; fine.txt\n");
  Pyftpd py({"--mlsd-file", mlsd.string()}, [](const fs::path& root) { fs::create_directories(root / "d"); });
  auto r = py.crawl({"/d"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(remote_files(r.value()), (std::set<std::string>{"/d/fine.txt -> /dl/d/fine.txt"}));
  EXPECT_EQ(remote_dirs(r.value()), (std::set<std::string>{"/d -> /dl/d"}));
  EXPECT_EQ(py.session->mlsd_state().load(), MLSD_SUPPORTED);
}

TEST(FtpCrawl, DroppedListingIsListedAgainOnAFreshConnection) {
  Pyftpd py({"--drop-on", "MLSD", "--fault-times", "1"}, [](const fs::path& root) {
    write_file(root / "d/x.txt", "xx");
    write_file(root / "d/s/y.txt", "yyy");
  });
  auto r = py.crawl({"/d"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(remote_files(r.value()),
            (std::set<std::string>{"/d/x.txt -> /dl/d/x.txt", "/d/s/y.txt -> /dl/d/s/y.txt"}));
  EXPECT_EQ(remote_dirs(r.value()), (std::set<std::string>{"/d -> /dl/d", "/d/s -> /dl/d/s"}));
  EXPECT_EQ(py.session->pool().checked_out(), 0u);
}

// --- Real servers through the command, compared with the tree on disk ----------------------------

class FtpCrawlTree : public ::testing::TestWithParam<FtpServerKind> {};

TEST_P(FtpCrawlTree, TwoThousandEntriesMatchTheTreeOnDisk) {
  if (!support::test_user_ids()) GTEST_SKIP() << "needs the user tarnvale-test";
  std::unique_ptr<FtpFixture> ftp;
  try {
    ftp = FtpFixture::start(GetParam());
  } catch (const std::exception& e) {
    FAIL() << "FTP server did not start: " << e.what();
  }
  const fs::path tree = ftp->root() / "tree";
  // 40 folders of 45 files, 40 subfolders of 3, links to a file, a folder and nowhere, and a
  // folder the login may not read.
  for (int d = 0; d < 40; ++d) {
    const fs::path dir = tree / fmt::format("d{:02}", d);
    for (int i = 0; i < 45; ++i) write_file(dir / fmt::format("f{:02}.txt", i), std::string(d + i, 'x'));
    for (int i = 0; i < 3; ++i) write_file(dir / "sub" / fmt::format("s{}.bin", i), std::string(i, 'y'));
  }
  fs::create_symlink("d00/f00.txt", tree / "link_to_file");
  fs::create_symlink("d01", tree / "link_to_dir");
  fs::create_symlink("nowhere", tree / "dangling");
  write_file(tree / "locked/secret.txt", "s");
  ftp->hand_over(tree);
  ::chmod((tree / "locked").c_str(), 0);

  Harness h(Harness::Options{{}, {{"SSL_CERT_FILE", ftp->ca_file().string()}}, {}, {}});
  auto connected = h.call("ftp_connect", {{"host", ftp->host()},
                                          {"port", ftp->port()},
                                          {"username", ftp->user()},
                                          {"password", ftp->password()},
                                          {"secure", true}});
  ASSERT_TRUE(connected.contains("ok")) << connected.dump();
  std::string home = ftp->home_path();
  if (home.back() != '/') home += '/';
  auto r = h.call("sftp_crawl_remote_paths", {{"sessionId", connected["ok"]},
                                              {"paths", {home + "tree/"}},
                                              {"targetLocalDir", "/dl/"},
                                              {"crawlId", "tree-1"}},
                  120s);
  ASSERT_TRUE(r.contains("ok")) << r.dump().substr(0, 400);
  const json& out = r["ok"];

  // The tree as the test user's listing shows it: links are entries of their own, the locked
  // folder is there but its content is not.
  std::map<std::string, int64_t> want_files;  // relative path -> size (-1: a link, size not compared)
  std::set<std::string> want_dirs{""};
  for (auto it = fs::recursive_directory_iterator(tree); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(tree).string();
    if (it->is_symlink()) {
      want_files[rel] = -1;
    } else if (it->is_directory()) {
      want_dirs.insert(rel);
      if (it->path().filename() == "locked") it.disable_recursion_pending();
    } else {
      want_files[rel] = static_cast<int64_t>(it->file_size());
    }
  }
  ASSERT_GE(want_files.size() + want_dirs.size(), 2000u);

  const std::string root_remote = out["directories"][0]["remote_path"];
  std::map<std::string, int64_t> got_files;
  for (const auto& f : out["files"]) {
    const std::string remote = f["remote_path"];
    ASSERT_EQ(remote.rfind(root_remote + "/", 0), 0u) << remote;
    const std::string rel = remote.substr(root_remote.size() + 1);
    EXPECT_EQ(f["local_path"], "/dl/tree/" + rel);
    EXPECT_EQ(f["file_name"], fs::path(rel).filename().string());
    got_files[rel] = f["size"].get<int64_t>();
  }
  std::set<std::string> got_dirs;
  for (const auto& d : out["directories"]) {
    const std::string remote = d["remote_path"];
    const std::string rel = remote == root_remote ? "" : remote.substr(root_remote.size() + 1);
    EXPECT_EQ(d["local_path"], rel.empty() ? "/dl/tree" : "/dl/tree/" + rel);
    got_dirs.insert(rel);
  }
  for (const auto& [rel, size] : want_files) {
    auto it = got_files.find(rel);
    if (it == got_files.end()) {
      ADD_FAILURE() << "missing file " << rel;
    } else if (size >= 0) {
      EXPECT_EQ(it->second, size) << rel;
    }
  }
  for (const auto& [rel, size] : got_files) EXPECT_TRUE(want_files.count(rel)) << "extra file " << rel;
  EXPECT_EQ(got_dirs, want_dirs);

  // Every file went out in exactly one batch, in the order of the result.
  json streamed = json::array();
  for (const auto& e : h.events()) {
    if (e["event"] != transfer::REMOTE_BATCH_EVENT) continue;
    EXPECT_EQ(e["payload"]["crawl_id"], "tree-1");
    for (const auto& f : e["payload"]["files"]) streamed.push_back(f);
  }
  EXPECT_EQ(streamed, out["files"]);
  std::optional<json> last_progress;
  for (const auto& e : h.events()) {
    if (e["event"] == transfer::CRAWL_PROGRESS_EVENT) last_progress = e["payload"];
  }
  ASSERT_TRUE(last_progress);
  EXPECT_EQ((*last_progress)["files"], out["files"].size());
  EXPECT_EQ((*last_progress)["directories"], out["directories"].size());
  if (GetParam() == FtpServerKind::Vsftpd) {
    // The primary connection, the crawl's own and at least one worker's logged in.
    const std::string log = ftp->log_text();
    size_t logins = 0;
    for (size_t at = log.find("OK LOGIN"); at != std::string::npos; at = log.find("OK LOGIN", at + 1)) ++logins;
    EXPECT_GE(logins, 3u);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpCrawlTree, ::testing::Values(FtpServerKind::Vsftpd, FtpServerKind::PureFtpd),
                         [](const auto& info) {
                           return std::string(info.param == FtpServerKind::Vsftpd ? "Vsftpd" : "PureFtpd");
                         });

}  // namespace

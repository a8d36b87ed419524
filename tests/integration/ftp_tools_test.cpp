// The remote tools on FTP sessions: the name search as a walk over FTP listings (crafted listings
// from the scripted server for the walk's order, limits, skipped and hostile names and
// cancellation; real FTPS servers through the harness for the command as the front end calls it),
// and copies and duplicates within one server, which never overwrite.
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ftp/session.hpp"
#include "lib/commands.hpp"
#include "remote/fs.hpp"
#include "state/app_state.hpp"
#include "support/ftp_fake_server.hpp"
#include "support/ftp_fixture.hpp"
#include "support/harness.hpp"
#include "support/recording_app.hpp"
#include "support/sftp_test_server.hpp"
#include "support/sshd_fixture.hpp"
#include "tools/search.hpp"

using tarnvale::support::read_text_file;
using tarnvale::support::Harness;
using tarnvale::support::json;
using tarnvale::test::FakeFtpServer;
using tarnvale::test::FtpFixture;
using tarnvale::test::FtpServerKind;
namespace fs = std::filesystem;
namespace tools = tarnvale::tools;
namespace ftp = tarnvale::ftp;

namespace {

std::string dir_line(const std::string& name) { return "drwxr-xr-x 2 u g 0 Jan 01 2024 " + name + "\r\n"; }
std::string file_line(const std::string& name, int size) {
  return "-rw-r--r-- 1 u g " + std::to_string(size) + " Jan 01 2024 " + name + "\r\n";
}

// A tree served as LIST text per folder. /srv holds skipped names ("vendor"), an entered "build",
// and names no local path may be built from.
struct FtpWalk : ::testing::Test {
  FakeFtpServer server;
  tarnvale::state::AppState state;
  std::shared_ptr<ftp::ActiveFtpSession> session;

  void SetUp() override {
    server.set_listing("/srv", dir_line("docs") + dir_line("build") + dir_line("vendor") + dir_line("node_modules") +
                                   file_line("Report.txt", 12) + file_line("..\\..\\report", 5) +
                                   file_line("x/report", 5) + file_line("..", 1));
    server.set_listing("/srv/docs", dir_line("deep") + file_line("report-2024.txt", 7));
    server.set_listing("/srv/docs/deep", file_line("report.deep", 3));
    server.set_listing("/srv/build", file_line("report.log", 9));
    server.set_listing("/srv/vendor", file_line("report.vendor", 1));
    server.set_listing("/srv/node_modules", file_line("report.js", 1));
    server.on("CWD", [](const FakeFtpServer::Call& c) -> std::optional<std::string> {
      if (c.arg.rfind("/srv", 0) != 0) return std::string("550 No such directory");
      return std::nullopt;
    });
    ftp::FtpConnectParams p{"127.0.0.1", static_cast<uint16_t>(server.port()), "u", "secret", false, false};
    auto c = ftp::connect_ftp_stream(p);
    ASSERT_TRUE(c.ok()) << c.error();
    session = std::make_shared<ftp::ActiveFtpSession>("ftp-walk", p, std::move(c.value()));
    state.add_ftp_session(session);
  }

  tools::RemoteSearchQuery request(const std::string& text, bool case_sensitive = false) {
    tools::RemoteSearchQuery q;
    q.session_id = "ftp-walk";
    q.base_path = "/srv";
    q.query = text;
    q.search_type = "name";
    q.case_sensitive = case_sensitive;
    return q;
  }
  const tools::SearchCancelled never = [] { return false; };

  // The search command as the front end sends it, with this fixture's registry of cancelled searches.
  tarnvale::lib::Reply search_command(const tools::RemoteSearchQuery& q) {
    static const tarnvale::lib::Registry registry = tarnvale::lib::build_registry();
    tarnvale::support::RecordingApp app;
    nlohmann::json query = {{"search_id", *q.search_id}, {"session_id", q.session_id}, {"base_path", q.base_path},
                            {"query", q.query},          {"search_type", q.search_type},
                            {"case_sensitive", q.case_sensitive}};
    const nlohmann::json args = {{"query", query}};
    tarnvale::lib::Args a("sftp_search_remote", args);
    tarnvale::lib::Context ctx{app, state, a};
    return (*registry.find("sftp_search_remote"))(ctx);
  }
  static std::vector<std::string> paths(const nlohmann::json& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h["path"]);
    return out;
  }
  static std::vector<std::string> paths(const std::vector<tools::RemoteSearchResultItem>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.path);
    return out;
  }
  std::vector<std::string> listed_folders() {
    std::vector<std::string> out;
    for (const auto& v : server.verbs(1)) {
      if (v.rfind("CWD ", 0) == 0) out.push_back(v.substr(4));
    }
    return out;
  }
};

}  // namespace

// Breadth first, in listing order (folders first); "vendor" and "node_modules" neither match nor
// are entered, "build" is; unsafe names never become hits; limits cut the walk short.
TEST_F(FtpWalk, NameWalkOrderLimitsAndSkippedNames) {
  const std::vector<std::string> all = {"/srv/Report.txt", "/srv/build/report.log", "/srv/docs/report-2024.txt",
                                        "/srv/docs/deep/report.deep"};
  struct Case {
    const char* query;
    bool case_sensitive;
    uint64_t depth;
    uint64_t limit;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"report", false, 5, 200, all},
      {"REPORT", false, 0, 200, {"/srv/Report.txt"}},
      {"report", false, 1, 200, {all[0], all[1], all[2]}},
      {"report", false, 5, 2, {all[0], all[1]}},
      {"Report", true, 5, 200, {"/srv/Report.txt"}},
      {"ven", false, 5, 200, {}},
      {"node", false, 5, 200, {}},
      {"*.txt", false, 5, 200, {"/srv/Report.txt", "/srv/docs/report-2024.txt"}},  // a whole-name pattern
      {"report.???", false, 5, 200, {"/srv/Report.txt", "/srv/build/report.log"}},
  };
  for (const auto& c : cases) {
    auto hits =
        tools::search_via_walk(never, *tarnvale::remote::ftp_fs(session), "/srv", request(c.query, c.case_sensitive), c.depth, c.limit).value();
    EXPECT_EQ(paths(hits), c.expected) << c.query << " depth " << c.depth << " limit " << c.limit;
    for (const auto& h : hits) {
      EXPECT_EQ(h.filename.find_first_of("/\\"), std::string::npos) << h.filename;
      EXPECT_FALSE(h.line_number || h.line_content);
    }
  }

  auto hits = tools::search_via_walk(never, *tarnvale::remote::ftp_fs(session), "/srv", request("report"), 5, 200).value();
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0].filename, "Report.txt");
  EXPECT_EQ(hits[0].size, 12u);
  EXPECT_FALSE(hits[0].is_dir);
  auto build = tools::search_via_walk(never, *tarnvale::remote::ftp_fs(session), "/srv", request("buil"), 5, 200).value();
  ASSERT_EQ(build.size(), 1u);
  EXPECT_EQ(build[0].path, "/srv/build");
  EXPECT_TRUE(build[0].is_dir);

  // Nothing is listed for a result limit of 0, or for a content search, which FTP cannot do and
  // says so; an unlistable base folder is an error with the server's reason.
  const std::size_t before = server.verbs(1).size();
  EXPECT_TRUE(tools::search_via_walk(never, *tarnvale::remote::ftp_fs(session), "/srv", request("report"), 5, 0).value().empty());
  auto content = request("report");
  content.search_type = "content";
  auto refused = tools::search_via_walk(never, *tarnvale::remote::ftp_fs(session), "/srv", content, 5, 200);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), tools::SEARCH_CONTENT_ON_FTP);
  EXPECT_EQ(server.verbs(1).size(), before);
  auto missing = tools::search_via_walk(never, *tarnvale::remote::ftp_fs(session), "/missing", request("report"), 5, 200);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("Cannot search '/missing': ", 0), 0u) << missing.error();
  EXPECT_NE(missing.error().find("No such directory"), std::string::npos) << missing.error();
}

// A cancellation noticed at the next entry: the hits found before it come back as a normal result,
// no further folder is listed, and the search's mark is gone afterwards.
TEST_F(FtpWalk, CancelledWalkReturnsItsHitsSoFar) {
  server.on("CWD", [this](const FakeFtpServer::Call& c) -> std::optional<std::string> {
    if (c.arg == "/srv/docs") state.cancel_search("walk-1");
    if (c.arg.rfind("/srv", 0) != 0) return std::string("550 No such directory");
    return std::nullopt;
  });
  auto q = request("report");
  q.search_id = "walk-1";
  auto hits = search_command(q);
  ASSERT_FALSE(hits.is_error()) << hits.error_text();
  EXPECT_EQ(paths(nlohmann::json::parse(hits.json_text())),
            (std::vector<std::string>{"/srv/Report.txt", "/srv/build/report.log"}));
  EXPECT_EQ(listed_folders(), (std::vector<std::string>{"/srv", "/srv/build", "/srv/docs"}));
  EXPECT_FALSE(state.is_search_cancelled("walk-1"));

  // Cancelled before it starts: nothing listed at all.
  state.cancel_search("walk-2");
  q.search_id = "walk-2";
  const std::size_t before = server.verbs(1).size();
  hits = search_command(q);
  ASSERT_FALSE(hits.is_error()) << hits.error_text();
  EXPECT_EQ(hits.json_text(), "[]");
  EXPECT_EQ(server.verbs(1).size(), before);
  EXPECT_FALSE(state.is_search_cancelled("walk-2"));
}

// A walk lists folders without moving the session's remembered working folder: "." and a
// reconnect land where the user's own listing left them.
TEST_F(FtpWalk, WalkLeavesTheRememberedFolder) {
  ASSERT_TRUE(session->list_dir("/srv/docs").ok());
  auto hits = tools::search_via_walk(never, *tarnvale::remote::ftp_fs(session), "/srv", request("report"), 5, 200).value();
  EXPECT_EQ(hits.size(), 4u);
  EXPECT_EQ(session->working_dir(), "/srv/docs");
  auto here = session->list_dir(".");
  ASSERT_TRUE(here.ok()) << here.error();
  EXPECT_EQ(here->path, "/srv/docs");
  ASSERT_EQ(here->entries.size(), 2u);
  EXPECT_EQ(here->entries[1].name, "report-2024.txt");
  ASSERT_TRUE(session->reconnect().ok());
  EXPECT_EQ(server.verbs(2).back(), "CWD /srv/docs");
}

// --- Real servers through the harness --------------------------------------------------------

namespace {

class FtpTools : public ::testing::TestWithParam<FtpServerKind> {
 protected:
  void SetUp() override {
    if (!tarnvale::support::test_user_ids()) GTEST_SKIP() << "needs the user tarnvale-test";
    try {
      ftp_ = FtpFixture::start(GetParam());
    } catch (const std::exception& e) {
      FAIL() << "FTP server did not start: " << e.what();
    }
    h_ = std::make_unique<Harness>(Harness::Options{{}, {{"SSL_CERT_FILE", ftp_->ca_file().string()}}, {}});
    auto r = h_->call("ftp_connect", {{"host", ftp_->host()},
                                      {"port", ftp_->port()},
                                      {"username", ftp_->user()},
                                      {"password", ftp_->password()},
                                      {"secure", true}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    sid_ = r["ok"];
  }

  void write(const std::string& rel, const std::string& content) {
    fs::path p = ftp_->root() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    for (const auto& e : fs::directory_iterator(ftp_->root())) ftp_->hand_over(e.path());
  }
  std::string remote(const std::string& rel) const { return ftp_->path_of(rel); }
  json call(const std::string& cmd, json args) {
    args["sessionId"] = sid_;
    return h_->call(cmd, args);
  }
  json search(json q) {
    q["session_id"] = sid_;
    if (!q.contains("case_sensitive")) q["case_sensitive"] = false;
    auto r = h_->call("sftp_search_remote", {{"query", q}});
    EXPECT_TRUE(r.contains("ok")) << r.dump();
    return r.value("ok", json::array());
  }

  std::unique_ptr<FtpFixture> ftp_;
  std::unique_ptr<Harness> h_;
  std::string sid_;
};

std::set<std::string> hit_paths(const json& hits) {
  std::set<std::string> out;
  for (const auto& h : hits) out.insert(h["path"].get<std::string>());
  return out;
}

}  // namespace

TEST_P(FtpTools, NameSearchWalksTheServer) {
  write("app/readme.md", "hello\n");
  write("app/docs/Report-2024.txt", "1234567");
  write("app/docs/deep/er/report.old", "x");
  write("app/build/report.txt", "listen\n");
  write("app/vendor/report.js", "x");
  write("app/it's caf\xc3\xa9 report.txt", "abc");

  auto hits = search({{"base_path", remote("app")}, {"query", "REPORT"}, {"search_type", "name"}});
  EXPECT_EQ(hit_paths(hits), (std::set<std::string>{remote("app/docs/Report-2024.txt"), remote("app/build/report.txt"),
                                                     remote("app/it's caf\xc3\xa9 report.txt"),
                                                     remote("app/docs/deep/er/report.old")}))
      << hits.dump();
  for (const auto& h : hits) {
    if (h["filename"] == "Report-2024.txt") {
      EXPECT_EQ(h["size"], 7);
    }
    EXPECT_EQ(h["is_dir"], false);
    EXPECT_TRUE(h["line_number"].is_null());
  }
  // Depth below the base, folders as hits, the result limit.
  EXPECT_EQ(hit_paths(search({{"base_path", remote("app")}, {"query", "report"}, {"search_type", "name"},
                              {"max_depth", 1}})),
            (std::set<std::string>{remote("app/docs/Report-2024.txt"), remote("app/build/report.txt"),
                                   remote("app/it's caf\xc3\xa9 report.txt")}));
  auto folders = search({{"base_path", remote("app")}, {"query", "doc"}, {"search_type", "name"}});
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0]["path"], remote("app/docs"));
  EXPECT_EQ(folders[0]["is_dir"], true);
  EXPECT_EQ(search({{"base_path", remote("app")}, {"query", "report"}, {"search_type", "name"}, {"max_results", 2}}).size(),
            2u);
  EXPECT_TRUE(search({{"base_path", remote("app")}, {"query", "REPORT"}, {"search_type", "name"}, {"case_sensitive", true}})
                  .empty());

  // A wildcard pattern matches whole names, as on SSH.
  EXPECT_EQ(hit_paths(search({{"base_path", remote("app")}, {"query", "*.txt"}, {"search_type", "name"}})),
            (std::set<std::string>{remote("app/docs/Report-2024.txt"), remote("app/build/report.txt"),
                                   remote("app/it's caf\xc3\xa9 report.txt")}));
  // What cannot be searched is said, never shown as an empty result: content on FTP, a missing
  // base folder.
  auto failed = [&](json q) {
    q["session_id"] = sid_;
    q["case_sensitive"] = false;
    return h_->call("sftp_search_remote", {{"query", q}}).value("err", std::string("(no error)"));
  };
  EXPECT_EQ(failed({{"base_path", remote("app")}, {"query", "listen"}, {"search_type", "content"}}),
            tools::SEARCH_CONTENT_ON_FTP);
  EXPECT_EQ(failed({{"base_path", remote("missing")}, {"query", "x"}, {"search_type", "name"}}).rfind(
                "Cannot search '" + remote("missing") + "': ", 0),
            0u);
  // An id cancelled beforehand stops the walk at once, and only once.
  EXPECT_TRUE(h_->call("sftp_cancel_search", {{"searchId", "s-9"}})["ok"].is_null());
  EXPECT_TRUE(search({{"search_id", "s-9"}, {"base_path", remote("app")}, {"query", "report"}, {"search_type", "name"}})
                  .empty());
  EXPECT_EQ(search({{"search_id", "s-9"}, {"base_path", remote("app")}, {"query", "report"}, {"search_type", "name"}})
                .size(),
            4u);

  // The server gone: the walk cannot list the base folder (nor reconnect) and says so.
  ftp_->stop();
  const std::string dead = failed({{"base_path", remote("app")}, {"query", "report"}, {"search_type", "name"}});
  EXPECT_EQ(dead.rfind("Cannot search '" + remote("app") + "': ", 0), 0u) << dead;
}

// Copies through a local relay file: byte-identical, in order; any taken destination (file,
// folder, dangling link, or an earlier entry of the same selection) refuses the whole command and
// leaves everything as it was.
TEST_P(FtpTools, CopiesAndDuplicatesNeverOverwrite) {
  const std::string payload = tarnvale::support::random_bytes(300000, 7);
  const std::string quoted = "it's caf\xc3\xa9.txt";
  write("src/a.bin", payload);
  write("src/" + quoted, "quoted\n");
  write("src/b.txt", "new b\n");
  write("src/old.txt", "new old\n");
  write("src/sub", "a file named like a folder\n");
  write("src/link.txt", "x");
  write("src/fresh.txt", "f");
  write("fresh/.keep", "");
  write("src/folder/inner.txt", "x");
  write("other/b.txt", "other b\n");
  write("dest/old.txt", "keep\n");
  write("dest/sub/.keep", "");
  fs::create_symlink("nowhere", ftp_->root() / "dest/link.txt");
  const fs::path root = ftp_->root();
  auto copy = [&](std::vector<std::string> rel, const std::string& target) {
    json paths = json::array();
    for (const auto& r : rel) paths.push_back(remote(r));
    return call("sftp_copy_remote_paths", {{"paths", paths}, {"targetDir", remote(target)}});
  };
  auto refused = [&](const std::string& what, const std::string& rel) {
    return "Failed to " + what + ": '" + remote(rel) + "' already exists";
  };

  auto r = copy({"src/a.bin", "src/" + quoted, "src/b.txt"}, "dest/");
  ASSERT_TRUE(r.contains("ok") && r["ok"].is_null()) << r.dump();
  EXPECT_EQ(read_text_file(root / "dest/a.bin"), payload);
  EXPECT_EQ(read_text_file(root / ("dest/" + quoted)), "quoted\n");
  EXPECT_EQ(read_text_file(root / "dest/b.txt"), "new b\n");

  const std::vector<std::pair<std::vector<std::string>, std::string>> taken = {
      {{"src/b.txt"}, "dest/b.txt"},                        // copied a moment ago
      {{"src/fresh.txt", "src/old.txt"}, "dest/old.txt"},   // nothing before it is copied either
      {{"src/sub"}, "dest/sub"},                            // a folder in the way
      {{"src/link.txt"}, "dest/link.txt"},                  // a dangling link in the way
      {{"dest/old.txt"}, "dest/old.txt"},                   // onto itself
  };
  for (const auto& [sources, dest] : taken) {
    EXPECT_EQ(copy(sources, "dest").value("err", ""), refused("copy remote files", dest)) << dest;
  }
  // Two entries of one selection with the same name: refused before either is copied.
  EXPECT_EQ(copy({"src/b.txt", "other/b.txt"}, "fresh").value("err", ""), refused("copy remote files", "fresh/b.txt"));
  EXPECT_FALSE(fs::exists(root / "fresh/b.txt"));
  EXPECT_FALSE(fs::exists(root / "dest/fresh.txt"));
  EXPECT_EQ(read_text_file(root / "dest/old.txt"), "keep\n");
  EXPECT_EQ(read_text_file(root / "dest/b.txt"), "new b\n");
  EXPECT_TRUE(fs::is_directory(root / "dest/sub"));
  EXPECT_TRUE(fs::is_symlink(root / "dest/link.txt"));
  EXPECT_EQ(copy({"src/b.txt"}, "missing").value("err", ""),
            "Failed to copy remote files: '" + remote("missing") + "' does not exist");

  // Duplicates: the default name, a given name, and refusals that change nothing.
  auto d = call("sftp_duplicate_remote_path", {{"path", remote("src/a.bin")}});
  ASSERT_EQ(d.value("ok", ""), remote("src/a - Copy.bin")) << d.dump();
  EXPECT_EQ(read_text_file(root / "src/a - Copy.bin"), payload);
  EXPECT_EQ(call("sftp_duplicate_remote_path", {{"path", remote("src/a.bin")}}).value("err", ""),
            refused("duplicate remote path", "src/a - Copy.bin"));
  d = call("sftp_duplicate_remote_path", {{"path", remote("src/" + quoted)}, {"newName", "renamed.txt"}});
  ASSERT_EQ(d.value("ok", ""), remote("src/renamed.txt")) << d.dump();
  EXPECT_EQ(read_text_file(root / "src/renamed.txt"), "quoted\n");
  EXPECT_EQ(call("sftp_duplicate_remote_path", {{"path", remote("src/a.bin")}, {"newName", "b.txt"}}).value("err", ""),
            refused("duplicate remote path", "src/b.txt"));
  EXPECT_EQ(read_text_file(root / "src/b.txt"), "new b\n");
  // A folder is not copied over FTP: the download of it fails and nothing is made.
  auto folder = call("sftp_duplicate_remote_path", {{"path", remote("src/folder")}});
  EXPECT_EQ(folder.value("err", "").rfind("Failed to retrieve file '" + remote("src/folder") + "'", 0), 0u) << folder.dump();
  EXPECT_FALSE(fs::exists(root / "src/folder - Copy"));
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpTools, ::testing::Values(FtpServerKind::Vsftpd, FtpServerKind::PureFtpd),
                         [](const auto& info) { return info.param == FtpServerKind::Vsftpd ? "vsftpd" : "pureftpd"; });

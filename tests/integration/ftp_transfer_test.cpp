// Queued FTP transfers through the download and upload commands against real servers (vsftpd and
// pure-ftpd over explicit TLS, pyftpdlib for faults), and the choice of connection of one session
// (pool, new connection, waiting, primary) driven in-process.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "ftp/connect.hpp"
#include "ftp/session.hpp"
#include "transfer/ftp_stream.hpp"
#include "transfer/whole_file.hpp"
#include "support/ftp_fixture.hpp"
#include "support/harness.hpp"
#include "support/recording_app.hpp"
#include "support/sftp_test_server.hpp"
#include "support/sshd_fixture.hpp"

using tarnvale::support::read_text_file;
using namespace std::chrono_literals;
using tarnvale::support::Harness;
using tarnvale::support::json;
using tarnvale::test::FtpFixture;
using tarnvale::test::FtpFixtureOptions;
using tarnvale::test::FtpServerKind;
namespace fs = std::filesystem;
namespace support = tarnvale::support;
namespace ftp = tarnvale::ftp;
namespace transfer = tarnvale::transfer;

namespace {

constexpr std::size_t MIB = 1024 * 1024;

// The large round-trip file: 48 MiB, or TARNVALE_FTP_LARGE_MIB (e.g. 300 for the full-size run).
std::size_t large_file_mib() {
  const char* v = std::getenv("TARNVALE_FTP_LARGE_MIB");
  return v && std::atoi(v) > 0 ? static_cast<std::size_t>(std::atoi(v)) : 48;
}

std::string random_bytes(std::size_t n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    uint64_t v = gen();
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
  }
  return out;
}

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

// One server and one harness with an FTPS session on it.
class Session {
 public:
  explicit Session(FtpServerKind kind, FtpFixtureOptions options = {}, bool secure = true) {
    server_ = FtpFixture::start(kind, options);
    h_ = std::make_unique<Harness>(Harness::Options{{}, {{"SSL_CERT_FILE", server_->ca_file().string()}}, {}});
    auto r = h_->call("ftp_connect", {{"host", server_->host()},
                                      {"port", server_->port()},
                                      {"username", server_->user()},
                                      {"password", server_->password()},
                                      {"secure", secure}});
    if (!r.contains("ok")) throw std::runtime_error("ftp_connect: " + r.dump());
    sid_ = r["ok"];
  }

  FtpFixture& server() { return *server_; }
  Harness& harness() { return *h_; }
  const std::string& session_id() const { return sid_; }
  const fs::path& local() const { return local_.path(); }

  std::string remote(const std::string& rel) const { return server_->path_of(rel); }
  // A file on the server, owned by the login.
  void put_remote(const std::string& rel, const std::string& bytes) {
    write_file(server_->root() / rel, bytes);
    server_->hand_over(server_->root() / rel);
  }

  json args(const std::string& id, const std::string& local, const std::string& remote, json extra = json::object()) {
    json a = {{"sessionId", sid_}, {"transferId", id}, {"localPath", local}, {"remotePath", remote}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  }
  json download(const std::string& id, const std::string& local, const std::string& remote, json extra = json::object()) {
    return h_->call("sftp_download", args(id, local, remote, std::move(extra)), 120s);
  }
  json upload(const std::string& id, const std::string& local, const std::string& remote, json extra = json::object()) {
    return h_->call("sftp_upload", args(id, local, remote, std::move(extra)), 120s);
  }
  // The one final progress event of a transfer.
  json final_event(const std::string& id) {
    for (;;) {
      auto ev = h_->wait_event("sftp:progress:" + id, 10s);
      if (!ev) return nullptr;
      if ((*ev)["payload"]["is_complete"] == true) return (*ev)["payload"];
    }
  }

 private:
  std::unique_ptr<FtpFixture> server_;
  std::unique_ptr<Harness> h_;
  std::string sid_;
  support::TempDir local_{"tarnvale-ftpxfer"};
};

std::unique_ptr<Session> start_session(FtpServerKind kind, FtpFixtureOptions options = {}, bool secure = true) {
  try {
    return std::make_unique<Session>(kind, options, secure);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "FTP session did not start: " << e.what();
    return nullptr;
  }
}

class FtpTransfers : public ::testing::TestWithParam<FtpServerKind> {
 protected:
  void SetUp() override {
    if (!support::test_user_ids()) GTEST_SKIP() << "needs the user tarnvale-test";
    s_ = start_session(GetParam());
  }
  std::unique_ptr<Session> s_;
};

TEST_P(FtpTransfers, FilesRoundTripByteForByte) {
  if (!s_) return;
  struct Case {
    const char* name;
    std::size_t size;
  } cases[] = {{"empty.bin", 0}, {"small.bin", 1000}, {"large.bin", large_file_mib() * MIB}};
  uint64_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = random_bytes(c.size, seed++);
    const fs::path src = s_->local() / "up" / c.name;
    write_file(src, bytes);
    auto up = s_->upload(std::string("up-") + c.name, src.string(), s_->remote(c.name));
    ASSERT_TRUE(up.contains("ok")) << up.dump();
    EXPECT_TRUE(up["ok"].is_null());
    json fin = s_->final_event(std::string("up-") + c.name);
    ASSERT_FALSE(fin.is_null());
    EXPECT_EQ(fin["bytes_transferred"], c.size);
    EXPECT_EQ(fin["total_bytes"], c.size);
    EXPECT_EQ(fin["direction"], "upload");
    EXPECT_TRUE(fin["error"].is_null());
    EXPECT_TRUE(read_text_file(s_->server().root() / c.name) == bytes) << "server copy differs";

    // Down again into a folder that does not exist yet, with the size left to the server.
    const fs::path dst = s_->local() / "down" / "new" / c.name;
    auto down = s_->download(std::string("down-") + c.name, dst.string(), s_->remote(c.name));
    ASSERT_TRUE(down.contains("ok")) << down.dump();
    fin = s_->final_event(std::string("down-") + c.name);
    ASSERT_FALSE(fin.is_null());
    EXPECT_EQ(fin["bytes_transferred"], c.size);
    EXPECT_EQ(fin["total_bytes"], c.size);
    EXPECT_EQ(fin["file_name"], c.name);
    EXPECT_TRUE(read_text_file(dst) == bytes) << "downloaded copy differs";
  }
}

TEST_P(FtpTransfers, ResumeOverwritesAndSkipKeeps) {
  if (!s_) return;
  const std::string fresh = random_bytes(300000, 7);
  // Remote longer than the local source: "resume" must not append or keep the tail.
  s_->put_remote("r.bin", random_bytes(500000, 8));
  const fs::path src = s_->local() / "r.bin";
  write_file(src, fresh);
  auto up = s_->upload("up-resume", src.string(), s_->remote("r.bin"), {{"conflictAction", "resume"}});
  ASSERT_TRUE(up.contains("ok")) << up.dump();
  EXPECT_TRUE(read_text_file(s_->server().root() / "r.bin") == fresh);

  // A local partial of the right prefix is not continued: the whole file comes again.
  const fs::path dst = s_->local() / "dl.bin";
  write_file(dst, fresh.substr(0, 1000) + "garbage");
  auto down = s_->download("down-resume", dst.string(), s_->remote("r.bin"), {{"conflictAction", "resume"}});
  ASSERT_TRUE(down.contains("ok")) << down.dump();
  EXPECT_TRUE(read_text_file(dst) == fresh);

  // "skip" leaves an existing destination alone on both sides; "Skip" is an overwrite.
  write_file(dst, "local");
  down = s_->download("down-skip", dst.string(), s_->remote("r.bin"), {{"conflictAction", "skip"}});
  ASSERT_TRUE(down.contains("ok")) << down.dump();
  EXPECT_EQ(read_text_file(dst), "local");
  json fin = s_->final_event("down-skip");
  EXPECT_EQ(fin["error"], "Skipped (file exists)");
  EXPECT_EQ(fin["bytes_transferred"], 300000);
  write_file(src, "other");
  up = s_->upload("up-skip", src.string(), s_->remote("r.bin"), {{"conflictAction", "skip"}});
  ASSERT_TRUE(up.contains("ok")) << up.dump();
  EXPECT_TRUE(read_text_file(s_->server().root() / "r.bin") == fresh);
  EXPECT_EQ(s_->final_event("up-skip")["error"], "Skipped (file exists)");
  up = s_->upload("up-Skip", src.string(), s_->remote("r.bin"), {{"conflictAction", "Skip"}});
  ASSERT_TRUE(up.contains("ok")) << up.dump();
  EXPECT_EQ(read_text_file(s_->server().root() / "r.bin"), "other");
}

TEST_P(FtpTransfers, FailuresAreReportedAndLeaveNoPartialDownload) {
  if (!s_) return;
  // A missing remote file: nothing local is created or touched.
  const fs::path dst = s_->local() / "keep.txt";
  write_file(dst, "mine");
  auto down = s_->download("down-missing", dst.string(), s_->remote("nope.bin"));
  ASSERT_TRUE(down.contains("err"));
  EXPECT_EQ(down["err"].get<std::string>().rfind("Failed to retrieve file: ", 0), 0u) << down.dump();
  EXPECT_EQ(read_text_file(dst), "mine");
  // A line break in the remote path is refused before anything is sent or created.
  down = s_->download("down-crlf", (s_->local() / "crlf.bin").string(), s_->remote("a\r\nDELE f.txt"));
  ASSERT_TRUE(down.contains("err"));
  EXPECT_NE(down["err"].get<std::string>().find("Invalid path: contains control characters"), std::string::npos)
      << down.dump();
  EXPECT_FALSE(fs::exists(s_->local() / "crlf.bin"));
  // A folder as the local destination.
  s_->put_remote("f.txt", "x");
  fs::create_directories(s_->local() / "adir");
  down = s_->download("down-dir", (s_->local() / "adir").string(), s_->remote("f.txt"));
  ASSERT_TRUE(down.contains("err"));
  EXPECT_EQ(down["err"].get<std::string>().rfind("Failed to create local destination file: ", 0), 0u) << down.dump();
  EXPECT_TRUE(fs::is_directory(s_->local() / "adir"));
  // A folder as the upload source never reaches the server.
  auto up = s_->upload("up-dir", (s_->local() / "adir").string(), s_->remote("f.txt"));
  ASSERT_TRUE(up.contains("err"));
  EXPECT_EQ(read_text_file(s_->server().root() / "f.txt"), "x");
  // An upload into folders that do not exist yet makes them.
  write_file(s_->local() / "deep.txt", "deep");
  up = s_->upload("up-deep", (s_->local() / "deep.txt").string(), s_->remote("n1/n2/deep.txt"));
  ASSERT_TRUE(up.contains("ok")) << up.dump();
  EXPECT_EQ(read_text_file(s_->server().root() / "n1/n2/deep.txt"), "deep");
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpTransfers, ::testing::Values(FtpServerKind::Vsftpd, FtpServerKind::PureFtpd),
                         [](const auto& info) {
                           return info.param == FtpServerKind::Vsftpd ? std::string("vsftpd") : std::string("pureftpd");
                         });

// vsftpd here converts line ends in ASCII type (LF on its disk, CR LF on the wire) and logs every
// command, so the TYPE commands each transfer sent can be counted.
TEST(FtpTransferTypes, AsciiTypeConvertsLineEndsAndIsSentOnlyWhenItChanges) {
  if (!support::test_user_ids()) GTEST_SKIP() << "needs the user tarnvale-test";
  auto s = start_session(FtpServerKind::Vsftpd);
  if (!s) return;
  const std::string crlf = "one\r\ntwo\r\nthree\r\n";
  const std::string lf = "one\ntwo\nthree\n";
  const fs::path src = s->local() / "notes.txt";
  write_file(src, crlf);
  const std::size_t type_a_before = count_of(s->server().log_text(), "\"TYPE A N\"");

  // Two ASCII uploads over the same pooled connection, then a binary one.
  ASSERT_TRUE(s->upload("a1", src.string(), s->remote("a1.txt"), {{"ftpTransferMode", "ascii"}}).contains("ok"));
  ASSERT_TRUE(s->upload("a2", src.string(), s->remote("a2.txt"), {{"ftpTransferMode", " Text "}}).contains("ok"));
  ASSERT_TRUE(s->upload("b1", src.string(), s->remote("b1.txt"), {{"ftpTransferMode", "binary"}}).contains("ok"));
  EXPECT_EQ(read_text_file(s->server().root() / "a1.txt"), lf);
  EXPECT_EQ(read_text_file(s->server().root() / "a2.txt"), lf);
  EXPECT_EQ(read_text_file(s->server().root() / "b1.txt"), crlf);
  // Automatic mode: a text name with text content goes in ASCII type too.
  ASSERT_TRUE(s->upload("auto", src.string(), s->remote("auto.txt")).contains("ok"));
  EXPECT_EQ(read_text_file(s->server().root() / "auto.txt"), lf);

  // Downloads: ASCII gives LF on this side; binary gives the server's bytes.
  s->put_remote("srv.txt", lf);
  s->put_remote("srv.bin", crlf);
  ASSERT_TRUE(s->download("d1", (s->local() / "d1.txt").string(), s->remote("srv.txt"), {{"ftpTransferMode", "ascii"}})
                  .contains("ok"));
  EXPECT_EQ(read_text_file(s->local() / "d1.txt"), lf);
  ASSERT_TRUE(s->download("d2", (s->local() / "d2.txt").string(), s->remote("srv.bin"), {{"ftpTransferMode", "image"}})
                  .contains("ok"));
  EXPECT_EQ(read_text_file(s->local() / "d2.txt"), crlf);

  // A TYPE goes out only when the type changes: on the connection that carries them, a1 sends
  // TYPE A N and a2 reuses it, b1 TYPE I, auto TYPE A N, d1's SIZE TYPE I then TYPE A N, d2 TYPE I.
  // (A transfer that finds the pool's first connection still logging in runs on the session's own
  // connection, in an unknown type, and puts it back in image type after it.)
  const std::string log = s->server().log_text();
  EXPECT_GE(count_of(log, "\"TYPE A N\"") - type_a_before, 3u) << log;
  std::map<std::string, std::vector<std::string>> types;  // by vsftpd process (one per connection)
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("[pid ");
    const auto t = line.find("\"TYPE ");
    if (at == std::string::npos || t == std::string::npos || line.find("FTP command") == std::string::npos) continue;
    types[line.substr(at, line.find(']', at) - at)].push_back(line.substr(t));
  }
  for (const auto& [pid, sent] : types) {
    for (std::size_t i = 1; i < sent.size(); ++i) {
      EXPECT_FALSE(sent[i] == "\"TYPE A N\"" && sent[i - 1] == sent[i]) << pid << " sent TYPE A N twice\n" << log;
    }
  }
}

// A connection the crawl gave back is in no known type: a text upload in Auto mode sends TYPE A
// before it converts line ends (the file arrives as its LF form, not with CR added in image type).
TEST(FtpTransferTypes, AutoTextUploadOnAConnectionTheCrawlGaveBack) {
  if (!support::test_user_ids()) GTEST_SKIP() << "needs the user tarnvale-test";
  auto s = start_session(FtpServerKind::Vsftpd);
  if (!s) return;
  s->put_remote("tree/x.bin", "x");
  auto crawled = s->harness().call("sftp_crawl_remote_paths", {{"sessionId", s->session_id()},
                                                               {"paths", json::array({s->remote("tree")})},
                                                               {"targetLocalDir", s->local().string()}});
  ASSERT_TRUE(crawled.contains("ok")) << crawled.dump();
  const std::string lf = "one\ntwo\nthree\n";
  write_file(s->local() / "notes.txt", lf);
  ASSERT_TRUE(s->upload("auto", (s->local() / "notes.txt").string(), s->remote("notes.txt")).contains("ok"));
  EXPECT_EQ(read_text_file(s->server().root() / "notes.txt"), lf);
}

// 16 downloads at once: each opens a connection of its own, and afterwards at most 12 stay idle
// (the others are closed with QUIT).
TEST(FtpTransferPool, ParallelTransfersKeepAtMostTwelveIdle) {
  if (!support::test_user_ids()) GTEST_SKIP() << "needs the user tarnvale-test";
  auto s = start_session(FtpServerKind::Vsftpd);
  if (!s) return;
  constexpr int N = 16;
  std::vector<std::string> contents;
  for (int i = 0; i < N; ++i) {
    contents.push_back(random_bytes(2 * MIB + i, 100 + i));
    s->put_remote("p" + std::to_string(i) + ".bin", contents.back());
  }
  std::vector<int64_t> calls;
  for (int i = 0; i < N; ++i) {
    const std::string name = "p" + std::to_string(i) + ".bin";
    calls.push_back(s->harness().send(
        "sftp_download", s->args("par-" + std::to_string(i), (s->local() / name).string(), s->remote(name),
                                 {{"fileSize", contents[i].size()}})));
  }
  for (int i = 0; i < N; ++i) {
    auto r = s->harness().wait_reply(calls[i], 120s);
    ASSERT_TRUE(r && r->contains("ok")) << (r ? r->dump() : "no answer");
    EXPECT_TRUE(read_text_file(s->local() / ("p" + std::to_string(i) + ".bin")) == contents[i]) << i;
  }
  // Logins beyond the primary one are the pool's connections; those past 12 were sent QUIT.
  std::string log;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::size_t logins = 0, quits = 0;
  for (;;) {
    log = s->server().log_text();
    logins = count_of(log, "OK LOGIN");
    quits = count_of(log, "\"QUIT\"");
    if (logins <= 13 || quits >= logins - 13 || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(logins, 14u) << "the downloads did not overlap";
  EXPECT_EQ(quits, logins - 13) << log;
}

// Three downloads at once over vsftpd's TLS with one passive port for all its sessions, the middle
// file unreadable by the login: its refusal is its own failure; the two others arrive whole, though
// the server ends a session whose PASV finds the port taken. Each round is a new session, so all
// three open their own connections together; a second batch runs on the connections given back.
TEST(FtpTransferFaults, AnUnreadableFileFailsAloneAmongParallelDownloads) {
  if (!support::test_user_ids()) GTEST_SKIP() << "needs the user tarnvale-test";
  FtpFixtureOptions options;
  options.one_passive_port = true;
  auto s = start_session(FtpServerKind::Vsftpd, options);
  if (!s) return;
  const std::vector<std::string> names = {"m1.txt", "m2.txt", "m3.txt"};
  std::vector<std::string> contents;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string text;
    while (text.size() < 64 * 1024) text += names[i] + " line " + std::to_string(text.size()) + "\n";
    contents.push_back(text);
    s->put_remote(names[i], contents[i]);
  }
  // Owned by root and mode 000: the login cannot read it.
  const fs::path locked = s->server().root() / "m2.txt";
  ASSERT_EQ(::chown(locked.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  constexpr int ROUNDS = 8;
  for (int round = 0; round < ROUNDS; ++round) {
    auto c = s->harness().call("ftp_connect", {{"host", s->server().host()},
                                              {"port", s->server().port()},
                                              {"username", s->server().user()},
                                              {"password", s->server().password()},
                                              {"secure", true}});
    ASSERT_TRUE(c.contains("ok")) << c.dump();
    const std::string sid = c["ok"];
    for (int batch = 0; batch < 2; ++batch) {
      const std::string tag = std::to_string(round) + "-" + std::to_string(batch);
      const fs::path dir = s->local() / tag;
      std::vector<int64_t> calls;
      for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        json a = s->args("par-" + tag + "-" + name, (dir / name).string(), s->remote(name),
                         {{"fileSize", contents[i].size()}});
        a["sessionId"] = sid;
        calls.push_back(s->harness().send("sftp_download", a));
      }
      for (std::size_t i = 0; i < names.size(); ++i) {
        auto r = s->harness().wait_reply(calls[i], 120s);
        ASSERT_TRUE(r) << "no answer for " << names[i];
        if (i == 1) {
          ASSERT_TRUE(r->contains("err")) << r->dump();
          EXPECT_NE((*r)["err"].get<std::string>().find("550"), std::string::npos) << r->dump();
          EXPECT_FALSE(fs::exists(dir / names[i]));
        } else {
          ASSERT_TRUE(r->contains("ok")) << "round " << tag << ", " << names[i] << ": " << r->dump();
          EXPECT_TRUE(read_text_file(dir / names[i]) == contents[i]) << tag << " " << names[i];
        }
      }
    }
    auto d = s->harness().call("ssh_disconnect", {{"sessionId", sid}});
    EXPECT_TRUE(d.contains("ok")) << d.dump();
  }
}

// --- Faults (pyftpdlib) -----------------------------------------------------------------------

void cut_halfway(bool secure);

TEST(FtpTransferFaults, ADataConnectionCutHalfwayIsAFailure) {
  for (bool secure : {true, false}) {
    SCOPED_TRACE(secure ? "TLS" : "plain");
    cut_halfway(secure);
  }
}

void cut_halfway(bool secure) {
  FtpFixtureOptions o;
  o.fault_args = {"--drop-data-after", "1000000"};
  auto s = start_session(FtpServerKind::Pyftpdlib, o, secure);
  if (!s) return;
  const std::string bytes = random_bytes(4 * MIB, 3);
  s->put_remote("cut.bin", bytes);
  const fs::path dst = s->local() / "cut.bin";
  auto down = s->download("cut-down", dst.string(), s->remote("cut.bin"));
  ASSERT_TRUE(down.contains("err")) << down.dump();
  EXPECT_FALSE(fs::exists(dst)) << "a partial download was left behind";

  write_file(s->local() / "up.bin", bytes);
  auto up = s->upload("cut-up", (s->local() / "up.bin").string(), s->remote("up.bin"));
  ASSERT_TRUE(up.contains("err")) << up.dump() << s->server().log_text() << s->harness().stderr_text();

  // With "skip" the cut file on the server is never taken for one that was there before. A small
  // upload first leaves a connection idle in the pool, the one the cut upload then runs on.
  write_file(s->local() / "small.bin", "small");
  ASSERT_TRUE(s->upload("small", (s->local() / "small.bin").string(), s->remote("small.bin")).contains("ok"));
  // The server logs a transfer after its closing reply: the count waits for that line.
  for (int i = 0; i < 1000 && s->server().log_text().find("small.bin completed=1") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  const std::size_t stors = count_of(s->server().log_text(), "] STOR ");
  auto skip = s->upload("cut-skip", (s->local() / "up.bin").string(), s->remote("skip.bin"), {{"conflictAction", "skip"}});
  ASSERT_TRUE(skip.contains("err")) << skip.dump() << s->server().log_text();
  json last = s->final_event("cut-skip");
  EXPECT_TRUE(last.is_null() || last.value("error", json()) != "Skipped (file exists)") << last.dump();
  EXPECT_EQ(count_of(s->server().log_text(), "] STOR "), stors + 1) << "a second upload ran: " << s->server().log_text();
}

// A server that takes no more logins: transfers run on the primary connection; a failure there
// reconnects the session once (one more connection) and returns the transfer's own text.
TEST(FtpTransferFaults, AFailureOnThePrimaryReconnectsOnce) {
  FtpFixtureOptions o;
  o.fault_args = {"--max-logins", "1"};
  auto s = start_session(FtpServerKind::Pyftpdlib, o);
  if (!s) return;
  // The server writes its log line after the connection is taken: a count waits for the lines
  // it expects (and still sees any more that came).
  auto opened = [&](std::size_t expected) {
    for (int i = 0; i < 500 && count_of(s->server().log_text(), "FTP session opened") < expected; ++i) {
      std::this_thread::sleep_for(20ms);
    }
    return count_of(s->server().log_text(), "FTP session opened");
  };
  // The connection opened ahead is refused and gone before the first transfer.
  for (int i = 0; i < 1000 && count_of(s->server().log_text(), "FTP session closed") == 0; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  write_file(s->local() / "p.txt", "primary");
  auto up = s->upload("prim-ok", (s->local() / "p.txt").string(), s->remote("p.txt"));
  ASSERT_TRUE(up.contains("ok")) << up.dump();
  EXPECT_EQ(read_text_file(s->server().root() / "p.txt"), "primary");
  // The session's own; refused: the one opened ahead for transfers, then the transfer's own.
  EXPECT_EQ(opened(3), 3u);

  up = s->upload("prim-bad", (s->local() / "p.txt").string(), s->remote("p.txt/child"));
  ASSERT_TRUE(up.contains("err")) << up.dump();
  EXPECT_EQ(up["err"].get<std::string>().rfind("Failed to initiate FTP upload for '/p.txt/child' (initial error: ", 0), 0u)
      << up.dump();
  EXPECT_EQ(opened(5), 5u) << s->server().log_text();  // the refused one, and the reconnection
}

// Cancelling between chunks: the server is frozen at the start event while the cancellation is
// sent, so it lands with the data still flowing; the chunk in flight then completes first.
TEST(FtpTransferFaults, CancelMidTransferFollowsThePartialFileRules) {
  auto s = start_session(FtpServerKind::Pyftpdlib);
  if (!s) return;
  const std::string bytes = random_bytes(64 * MIB, 5);
  s->put_remote("big.bin", bytes);
  write_file(s->local() / "big-up.bin", bytes);

  struct Case {
    const char* cmd;
    std::string id, local, remote;
  } cases[] = {{"sftp_download", "cancel-down", (s->local() / "big.bin").string(), s->remote("big.bin")},
               {"sftp_upload", "cancel-up", (s->local() / "big-up.bin").string(), s->remote("partial.bin")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto call = s->harness().send(c.cmd, s->args(c.id, c.local, c.remote));
    // The start event comes just before the first chunk; 64 MiB cannot be through a moment later.
    auto start = s->harness().wait_event("sftp:progress:" + c.id, 30s);
    ASSERT_TRUE(start && (*start)["payload"]["is_complete"] == false) << (start ? start->dump() : "no event");
    ::kill(s->server().pid(), SIGSTOP);
    auto cancel = s->harness().call("sftp_cancel_transfer", {{"transferId", c.id}});
    ::kill(s->server().pid(), SIGCONT);
    ASSERT_TRUE(cancel.contains("ok")) << cancel.dump();
    auto r = s->harness().wait_reply(call, 60s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value("err", ""), "Transfer cancelled by user") << r->dump();
    json fin = s->final_event(c.id);
    ASSERT_FALSE(fin.is_null());
    EXPECT_EQ(fin["error"], "Transfer cancelled by user");
    // A loaded machine may see the cancel before the first chunk: any count short of the whole.
    EXPECT_LT(fin["bytes_transferred"].get<uint64_t>(), bytes.size());
  }
  // The partial download is gone; the partial upload stays on the server.
  EXPECT_FALSE(fs::exists(s->local() / "big.bin"));
  std::error_code ec;
  const auto left = fs::file_size(s->server().root() / "partial.bin", ec);
  EXPECT_FALSE(ec);
  EXPECT_LT(left, bytes.size());
}

// --- The choice of connection, in-process ----------------------------------------------------

struct Direct {
  std::unique_ptr<FtpFixture> server;
  ftp::FtpConnectParams params;
  support::RecordingApp app;
  support::TempDir local{"tarnvale-ftpxfer"};

  explicit Direct(std::vector<std::string> faults = {}) {
    FtpFixtureOptions o;
    o.fault_args = std::move(faults);
    server = FtpFixture::start(FtpServerKind::Pyftpdlib, o);
    ::setenv("SSL_CERT_FILE", server->ca_file().c_str(), 1);
    params = {server->host(), static_cast<uint16_t>(server->port()), server->user(), server->password(), true, false};
  }
  std::shared_ptr<ftp::ActiveFtpSession> open() {
    auto c = ftp::connect_ftp_stream(params);
    if (!c) throw std::runtime_error(c.error());
    return std::make_shared<ftp::ActiveFtpSession>("ftp-direct", params, std::move(c.value()));
  }
  transfer::FtpStreamRequest upload_req(const std::string& id, const std::string& content, const std::string& remote) {
    write_file(local.path() / id, content);
    return transfer::FtpStreamRequest{id, (local.path() / id).string(), remote, std::nullopt, transfer::FtpTransferMode::Binary,
                                 std::nullopt};
  }
};

const transfer::CancelTest not_cancelled = [] { return false; };

// A server that refuses "TYPE A N" (as pyftpdlib itself does) gets "TYPE A", at once on every
// later connection of the session.
TEST(FtpTransferTypes, RefusedTypeANFallsBackToTypeAForTheSession) {
  Direct d({"--refuse-type-a-n", "--verbose"});
  auto session = d.open();
  for (const char* id : {"a1", "a2"}) {
    auto req = d.upload_req(id, "one\ntwo\n", std::string("/") + id + ".txt");
    req.mode = transfer::FtpTransferMode::Ascii;
    auto o = transfer::ftp_upload_file(*session, d.app, not_cancelled, req);
    ASSERT_TRUE(o.result.ok()) << o.result.error();
    EXPECT_FALSE(o.used_primary);
    EXPECT_EQ(read_text_file(d.server->root() / (std::string(id) + ".txt")), "one\ntwo\n");
    (void)session->pool().drain_all();  // the next upload opens a new connection
  }
  auto down = transfer::ftp_download_file(*session, d.app, not_cancelled,
                                     transfer::FtpStreamRequest{"d1", (d.local.path() / "d1.txt").string(), "/a1.txt",
                                                           std::nullopt, transfer::FtpTransferMode::Auto, std::nullopt});
  ASSERT_TRUE(down.result.ok()) << down.result.error();
  EXPECT_EQ(read_text_file(d.local.path() / "d1.txt"), "one\ntwo\n");
  EXPECT_EQ(count_of(d.server->log_text(), "TYPE A N"), 1u) << d.server->log_text();
}

// A data connection cut with 426 is no checksum; a RETR that ends with 226 short of the size is no
// download, and its partial file goes.
TEST(FtpTransferFaults, CutOrShortDataIsAFailure) {
  const std::string bytes = random_bytes(4000, 11);
  {
    Direct d({"--drop-data-after", "1000"});
    d.params.secure = false;  // only the closing reply tells the cut
    write_file(d.server->root() / "f.bin", bytes);
    auto session = d.open();
    auto sum = tarnvale::transfer::checksum_by_reading(*tarnvale::remote::ftp_target(session).engine, "/f.bin", true);
    ASSERT_FALSE(sum.ok()) << sum.value();
    EXPECT_NE(sum.error().find("426"), std::string::npos) << sum.error();
  }
  Direct d({"--short-data-after", "1000"});
  d.params.secure = false;
  write_file(d.server->root() / "f.bin", bytes);
  auto session = d.open();
  for (std::optional<uint64_t> known : {std::optional<uint64_t>(), std::optional<uint64_t>(bytes.size())}) {
    const fs::path dst = d.local.path() / "short.bin";
    auto o = transfer::ftp_download_file(*session, 
        d.app, not_cancelled,
        transfer::FtpStreamRequest{"s1", dst.string(), "/f.bin", std::nullopt, transfer::FtpTransferMode::Binary, known});
    ASSERT_FALSE(o.result.ok());
    EXPECT_EQ(o.result.error(), "FTP download ended after 1000 of 4000 bytes");
    EXPECT_FALSE(fs::exists(dst));
  }
  // The whole-file download of copies and relays too.
  auto whole = tarnvale::transfer::download_whole_file(tarnvale::remote::ftp_target(session), "/f.bin", d.local.path() / "whole.bin");
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error(), "FTP download ended after 1000 of 4000 bytes");
}

// A whole-file read over the limit is refused by its size before any data moves.
TEST(FtpTransferFaults, WholeFileReadRefusedBySize) {
  Direct d({"--verbose"});
  write_file(d.server->root() / "big.txt", std::string(3000, 'x'));
  auto session = d.open();
  auto r = session->read_file_binary("/big.txt", 2000, "too big");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "too big");
  EXPECT_EQ(count_of(d.server->log_text(), "RETR"), 0u) << d.server->log_text();
  auto fits = session->read_file_binary("/big.txt", 3000, "too big");
  ASSERT_TRUE(fits.ok()) << fits.error();
  EXPECT_EQ(fits.value().size(), 3000u);
}

TEST(FtpTransferChoice, FallsBackToTheWaitThenThePrimary) {
  // Two logins in all: the session's own and the one lent below; every other login is refused.
  Direct d({"--max-logins", "2"});
  auto session = d.open();
  auto lent = ftp::connect_ftp_stream(d.params);
  ASSERT_TRUE(lent) << lent.error();

  // No new connection and none out: straight to the primary connection.
  auto t0 = std::chrono::steady_clock::now();
  auto o = transfer::ftp_upload_file(*session, d.app, not_cancelled, d.upload_req("p1", "one", "/p1.txt"));
  EXPECT_TRUE(o.result.ok()) << o.result.error();
  EXPECT_TRUE(o.used_primary);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(read_text_file(d.server->root() / "p1.txt"), "one");
  // The primary connection is still usable (and in image type) afterwards.
  auto listing = session->list_dir("/");
  EXPECT_TRUE(listing.ok()) << listing.error();
  // A failure there is reported with the primary flag, so the command reconnects.
  o = transfer::ftp_download_file(*session, d.app, not_cancelled,
                             transfer::FtpStreamRequest{"p2", (d.local.path() / "p2").string(), "/missing.bin", std::nullopt,
                                                   transfer::FtpTransferMode::Auto, std::nullopt});
  EXPECT_FALSE(o.result.ok());
  EXPECT_TRUE(o.used_primary);

  // Another transfer holds a connection and checks it in 1 s later: the waiter gets it.
  session->pool().register_checked_out();
  std::thread other([&] {
    std::this_thread::sleep_for(1s);
    session->pool().checkin(ftp::PooledFtpStream{std::move(lent.value().stream), ftp::FtpFileType::Image});
  });
  o = transfer::ftp_upload_file(*session, d.app, not_cancelled, d.upload_req("w1", "waited", "/w1.txt"));
  other.join();
  EXPECT_TRUE(o.result.ok()) << o.result.error();
  EXPECT_FALSE(o.used_primary);
  EXPECT_EQ(read_text_file(d.server->root() / "w1.txt"), "waited");
  EXPECT_EQ(session->pool().idle_count(), 1u);
  EXPECT_EQ(session->pool().checked_out(), 0u);

  // A transfer cancelled while it waits stops waiting and reports the cancellation on the primary.
  (void)session->pool().take_idle();  // out, never coming back within the test
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancel = true;
  });
  t0 = std::chrono::steady_clock::now();
  o = transfer::ftp_upload_file(*session, d.app, [&] { return cancel.load(); }, d.upload_req("c1", "never", "/c1.txt"));
  canceller.join();
  EXPECT_EQ(o.result.ok() ? std::string() : o.result.error(), "Transfer cancelled by user");
  EXPECT_TRUE(o.used_primary);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(fs::exists(d.server->root() / "c1.txt"));
}

// The connection opened ahead right after the session's log-in carries the first transfer (which
// waits for it rather than logging in on its own); a cancel ends that wait; a close interrupts it
// while the server is frozen in its welcome, and nothing is kept afterwards.
// While the pool's first connection logs in, an idle primary connection carries the transfers
// rather than have them wait for that log-in; once it is in, the pool's connection carries them.
TEST(FtpTransferChoice, TheFirstTransferDoesNotWaitForASecondLogin) {
  Direct d;
  auto opened = [&] { return count_of(d.server->log_text(), "FTP session opened"); };
  auto session = d.open();
  session->open_transfer_connection_in_background();
  ASSERT_TRUE(session->pool().opening());
  auto o = transfer::ftp_upload_file(*session, d.app, not_cancelled, d.upload_req("a1", "first", "/a1.txt"));
  ASSERT_TRUE(o.result.ok()) << o.result.error();
  EXPECT_TRUE(o.used_primary);
  EXPECT_EQ(read_text_file(d.server->root() / "a1.txt"), "first");
  for (int i = 0; i < 1000 && session->pool().opening(); ++i) std::this_thread::sleep_for(20ms);
  o = transfer::ftp_upload_file(*session, d.app, not_cancelled, d.upload_req("a2", "ahead", "/a2.txt"));
  ASSERT_TRUE(o.result.ok()) << o.result.error();
  EXPECT_FALSE(o.used_primary) << d.server->log_text();
  EXPECT_EQ(read_text_file(d.server->root() / "a2.txt"), "ahead");
  EXPECT_EQ(opened(), 2u) << d.server->log_text();  // the session's own and the one opened ahead
  EXPECT_EQ(session->pool().idle_count(), 1u);
  EXPECT_EQ(session->pool().checked_out(), 0u);

  auto frozen = d.open();
  ASSERT_EQ(::kill(d.server->pid(), SIGSTOP), 0);
  frozen->open_transfer_connection_in_background();
  ASSERT_TRUE(frozen->pool().opening());
  // A transfer cancelled while it waits for that connection ends there, with no log-in of its own
  // and without the primary connection (both would hang on the frozen server).
  // The primary connection is busy meanwhile (a listing of the user's, say).
  std::atomic<bool> cancel{false};
  std::promise<void> held;
  std::thread canceller([&] {
    frozen->with_primary([&](ftp::FtpClientStream&) {
      held.set_value();
      std::this_thread::sleep_for(300ms);
      cancel = true;
      return 0;
    });
  });
  held.get_future().wait();
  o = transfer::ftp_upload_file(*frozen, d.app, [&] { return cancel.load(); }, d.upload_req("a3", "never", "/a3.txt"));
  canceller.join();
  EXPECT_EQ(o.result.ok() ? std::string() : o.result.error(), "Transfer cancelled by user");
  EXPECT_FALSE(o.used_primary);
  ASSERT_TRUE(frozen->close().ok());
  // Interrupted: the opening ends well before its own read limit would end it.
  const auto until = std::chrono::steady_clock::now() + ftp::ftp_limits().io / 2;
  while (frozen->pool().opening() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ::kill(d.server->pid(), SIGCONT);
  EXPECT_FALSE(frozen->pool().opening());
  EXPECT_EQ(frozen->pool().idle_count(), 0u);
  frozen->open_transfer_connection_in_background();  // a closed session opens none
  EXPECT_FALSE(frozen->pool().opening());
}

// A server that stops mid-transfer: each transfer fails once the 30 s socket limit passes, once,
// on the connection the session opened ahead; none is run again on another connection.
TEST(FtpTransferFaults, AStalledTransferFailsAfterOneSocketLimit) {
  constexpr std::size_t SIZE = 32 * MIB;
  struct Row {
    const char* name;
    std::vector<std::string> faults;
    bool upload;
  };
  const std::vector<Row> rows = {
      {"no data after 150", {"--stall-retr-after", "0"}, false},
      {"half the data, then nothing", {"--stall-retr-after", std::to_string(SIZE / 2)}, false},
      {"no 226 after all data", {"--no-226"}, false},
      {"STOR never read", {"--stall-stor"}, true},
      {"no 226 after upload", {"--no-226"}, true},
  };
  struct Outcome {
    std::string error;
    std::chrono::steady_clock::duration took{};
    std::string log;
    bool ok = false;
  };
  std::vector<Outcome> outcomes(rows.size());
  const std::string bytes = random_bytes(SIZE, 11);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    threads.emplace_back([&, i] {
      const Row& row = rows[i];
      std::vector<std::string> faults = row.faults;
      faults.push_back("--verbose");
      Direct d(faults);
      auto session = d.open();
      session->open_transfer_connection_in_background();
      for (int w = 0; w < 1000 && session->pool().idle_count() == 0; ++w) std::this_thread::sleep_for(20ms);
      transfer::FtpStreamRequest req;
      if (row.upload) {
        req = d.upload_req("stall-up", bytes, "/stall.bin");
      } else {
        write_file(d.server->root() / "stall.bin", bytes);
        req = transfer::FtpStreamRequest{"stall-down", (d.local.path() / "stall.bin").string(), "/stall.bin",
                                         std::nullopt, transfer::FtpTransferMode::Binary, std::nullopt};
      }
      const auto start = std::chrono::steady_clock::now();
      auto o = row.upload ? transfer::ftp_upload_file(*session, d.app, not_cancelled, req)
                          : transfer::ftp_download_file(*session, d.app, not_cancelled, req);
      outcomes[i].took = std::chrono::steady_clock::now() - start;
      outcomes[i].ok = o.result.ok();
      if (!o.result.ok()) outcomes[i].error = o.result.error();
      outcomes[i].log = d.server->log_text();
      (void)session->close();
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_FALSE(outcomes[i].ok);
    EXPECT_LT(outcomes[i].took, 40s) << outcomes[i].error;
    EXPECT_EQ(count_of(outcomes[i].log, rows[i].upload ? "<- STOR /stall.bin" : "<- RETR /stall.bin"), 1u)
        << outcomes[i].error << "\n" << outcomes[i].log;
  }
}

TEST(FtpTransferChoice, AnIdleConnectionTheServerDroppedIsReplacedSilently) {
  // The server drops the connection on the first SIZE (the upload's "skip" check on the idle one).
  Direct d({"--drop-on", "SIZE", "--fault-times", "1"});
  auto session = d.open();
  auto o = transfer::ftp_upload_file(*session, d.app, not_cancelled, d.upload_req("i1", "first", "/i1.txt"));
  ASSERT_TRUE(o.result.ok()) << o.result.error();
  ASSERT_EQ(session->pool().idle_count(), 1u);
  auto req = d.upload_req("i2", "second", "/i2.txt");
  req.conflict_action = "skip";
  o = transfer::ftp_upload_file(*session, d.app, not_cancelled, req);
  EXPECT_TRUE(o.result.ok()) << o.result.error();
  EXPECT_FALSE(o.used_primary);
  EXPECT_EQ(read_text_file(d.server->root() / "i2.txt"), "second");
  // The dead connection was dropped; the replacement is the one idle now.
  EXPECT_EQ(session->pool().idle_count(), 1u);
  EXPECT_EQ(session->pool().checked_out(), 0u);

  // A failure that is not a lost connection is reported at once, and the connection is dropped.
  auto bad = d.upload_req("i3", "x", "/no/such/dir/i3.txt");
  bad.remote_path = "/i1.txt/child";  // a file as the parent folder: no MKD can help
  o = transfer::ftp_upload_file(*session, d.app, not_cancelled, bad);
  ASSERT_FALSE(o.result.ok());
  EXPECT_NE(o.result.error().find("Failed to initiate FTP upload for '/i1.txt/child' (initial error: "), std::string::npos)
      << o.result.error();
  EXPECT_FALSE(o.used_primary);
  EXPECT_EQ(session->pool().idle_count(), 0u);
}

}  // namespace

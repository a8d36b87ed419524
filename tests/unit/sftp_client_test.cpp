// The SFTP client against a real OpenSSH sftp-server over pipes, and behind the slow-server proxy.
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sftpclient/client.hpp"
#include "platform/sftpclient/pipe_transport.hpp"
#include "support/sftp_test_server.hpp"

using namespace tarnvale::platform::sftpclient;
using tarnvale::support::SftpTestServer;
namespace support = tarnvale::support;
namespace fs = std::filesystem;

namespace {

std::string read_all(File& f) {
  std::string out;
  char buf[100000];
  for (;;) {
    auto r = f.read(buf, sizeof buf);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
    if (!r || r.value() == 0) break;
    out.append(buf, r.value());
  }
  return out;
}

}  // namespace

TEST(SftpClient, DetectsExtensionsAndPacketSizes) {
  SftpTestServer srv;
  ASSERT_TRUE(srv.client()) << srv.start_error();
  auto& caps = srv.client()->capabilities();
  EXPECT_TRUE(caps.limits);
  EXPECT_TRUE(caps.posix_rename);
  EXPECT_TRUE(caps.fsync);
  ASSERT_TRUE(caps.server_limits.has_value());
  // OpenSSH reports 261,120 as its read limit; the client never asks for more.
  EXPECT_LE(srv.client()->read_chunk(), 261120u);
  EXPECT_GT(srv.client()->read_chunk(), 200000u);
  EXPECT_LE(srv.client()->write_chunk(4) + 4 + 1 + 4 + 4 + 4 + 8 + 4, 65536u);
  EXPECT_EQ(srv.client()->max_packet(), 262144u);
}

TEST(SftpClient, ServerReporting32KiBLimitsKeepsPacketsWithin) {
  SftpTestServer srv({{"--limits-packet", "32768"}, true});
  ASSERT_TRUE(srv.client()) << srv.start_error();
  auto& c = *srv.client();
  EXPECT_EQ(c.max_packet(), 32768u);
  EXPECT_LE(c.read_chunk(), 32768u - 13);
  std::string content = support::random_bytes(300000, 7);
  {
    auto f = c.open(srv.path("big.bin"), FXF_WRITE | FXF_CREAT | FXF_TRUNC);
    ASSERT_TRUE(f) << f.error().text;
    ASSERT_TRUE(f.value()->write(content));
    ASSERT_TRUE(f.value()->close());
  }
  EXPECT_EQ(srv.read_file("big.bin"), content);
  auto f = c.open(srv.path("big.bin"), FXF_READ);
  ASSERT_TRUE(f);
  EXPECT_EQ(read_all(*f.value()), content);
  size_t max_len = 0, writes = 0;
  for (const auto& l : srv.request_log()) {
    auto a = l.find(' ', 4);
    max_len = std::max<size_t>(max_len, std::stoul(l.substr(a + 1)));
    if (l.rfind("REQ WRITE", 0) == 0) ++writes;
  }
  EXPECT_LE(max_len, 32768u);
  EXPECT_GE(writes, 300000u / 32768u);
}

TEST(SftpClient, PathOperations) {
  SftpTestServer srv;
  ASSERT_TRUE(srv.client()) << srv.start_error();
  auto& c = *srv.client();
  auto rp = c.realpath(".");
  ASSERT_TRUE(rp) << rp.error().text;
  EXPECT_EQ(rp.value(), srv.root().string());

  ASSERT_TRUE(c.mkdir(srv.path("d")));
  auto again = c.mkdir(srv.path("d"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, SftpError::Kind::Status);

  auto st = c.stat(srv.path("d"));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st.value().is_dir());
  auto missing = c.stat(srv.path("nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().no_such_file());
  EXPECT_EQ(missing.error().text, "No such file or directory");

  srv.write_file("a.txt", "hello");
  fs::create_symlink("a.txt", srv.root() / "link");
  auto rl = c.readlink(srv.path("link"));
  ASSERT_TRUE(rl);
  EXPECT_EQ(rl.value(), "a.txt");
  EXPECT_TRUE(c.lstat(srv.path("link")).value().is_symlink());

  ASSERT_TRUE(c.rename(srv.path("a.txt"), srv.path("b.txt")));
  srv.write_file("c.txt", "other");
  // Plain rename refuses to replace; posix-rename replaces.
  EXPECT_FALSE(c.rename(srv.path("b.txt"), srv.path("c.txt")));
  ASSERT_TRUE(c.posix_rename(srv.path("b.txt"), srv.path("c.txt")));
  EXPECT_EQ(srv.read_file("c.txt"), "hello");

  Attrs mode;
  mode.permissions = 0600;
  ASSERT_TRUE(c.setstat(srv.path("c.txt"), mode));
  EXPECT_EQ(c.stat(srv.path("c.txt")).value().permissions.value() & 07777, 0600u);

  ASSERT_TRUE(c.remove(srv.path("c.txt")));
  ASSERT_TRUE(c.rmdir(srv.path("d")));
  EXPECT_FALSE(c.rmdir(srv.path("d")));
}

TEST(SftpClient, ReadsLargeListingAcrossManyReaddirReplies) {
  SftpTestServer srv;
  ASSERT_TRUE(srv.client());
  for (int i = 0; i < 1500; ++i) srv.write_file("many/f" + std::to_string(i), "");
  std::set<std::string> expected{".", ".."};
  for (int i = 0; i < 1500; ++i) expected.insert("f" + std::to_string(i));
  // Twice on one client: the answers still on the way when the first listing ended must not
  // reach the second one.
  for (int round = 0; round < 2; ++round) {
    auto entries = srv.client()->read_dir(srv.path("many"));
    ASSERT_TRUE(entries) << entries.error().text;
    std::multiset<std::string> names;
    for (auto& e : entries.value()) names.insert(e.filename);
    EXPECT_EQ(names.size(), expected.size());
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
  }
  EXPECT_FALSE(srv.client()->read_dir(srv.path("none")));
  EXPECT_TRUE(srv.client()->stat(srv.path("many/f7")));
}

// An expected size only cuts the requests: a file of any other size is still read whole, and the
// attributes asked for ahead answer the next fstat.
TEST(SftpClient, ExpectedSizeNeverChangesWhatIsRead) {
  SftpTestServer srv;
  ASSERT_TRUE(srv.client());
  auto& c = *srv.client();
  const uint64_t chunk = c.read_chunk();
  struct Case {
    uint64_t size;
    uint64_t expected;
  };
  for (Case k : {Case{20000, 20000}, Case{20000, 5000}, Case{20000, 90000}, Case{chunk * 3 + 7, chunk * 3 + 7},
                 Case{chunk * 3 + 7, chunk}, Case{chunk * 3 + 7, chunk * 5}, Case{1, 1}}) {
    const std::string content = support::random_bytes(k.size, static_cast<unsigned>(k.size + k.expected));
    srv.write_file("sized.bin", content);
    // Bytes asked for ahead of the first read change nothing either.
    for (uint64_t ahead : {uint64_t(0), uint64_t(1), uint64_t(7000), chunk * 2 + 1, chunk * 8}) {
      auto f = c.open(srv.path("sized.bin"), FXF_READ);
      ASSERT_TRUE(f) << f.error().text;
      f.value()->request_attrs();
      f.value()->set_expected_size(k.expected);
      EXPECT_LE(f.value()->prefetch(ahead), std::min(ahead, k.expected));
      EXPECT_EQ(read_all(*f.value()), content) << k.size << " expected " << k.expected << " ahead " << ahead;
      auto attrs = f.value()->fstat();
      ASSERT_TRUE(attrs) << attrs.error().text;
      EXPECT_EQ(attrs.value().size.value_or(0), k.size);
    }
    auto f = c.open(srv.path("sized.bin"), FXF_READ);
    ASSERT_TRUE(f) << f.error().text;
    f.value()->request_attrs();
    f.value()->set_expected_size(k.expected);
    EXPECT_EQ(read_all(*f.value()), content) << k.size << " expected " << k.expected;
    auto attrs = f.value()->fstat();
    ASSERT_TRUE(attrs) << attrs.error().text;
    EXPECT_EQ(attrs.value().size.value_or(0), k.size);
  }
}

// A file of the expected size costs one READ for its bytes and one that confirms the end, whether
// they were asked for ahead or by the reads.
TEST(SftpClient, AFileOfTheExpectedSizeTakesTwoReads) {
  SftpTestServer srv({{}, true});
  ASSERT_TRUE(srv.client());
  srv.write_file("small.bin", support::random_bytes(5000, 3));
  for (bool ahead : {false, true}) {
    srv.clear_log();
    auto f = srv.client()->open(srv.path("small.bin"), FXF_READ);
    ASSERT_TRUE(f);
    f.value()->set_expected_size(5000);
    if (ahead) {
      EXPECT_EQ(f.value()->prefetch(1u << 20), 5000u);
    }
    EXPECT_EQ(read_all(*f.value()).size(), 5000u);
    ASSERT_TRUE(f.value()->close());
    EXPECT_EQ(srv.count_requests("READ"), 2u) << ahead;
  }
}

TEST(SftpClient, StreamsWithReadAheadAndWriteBehind) {
  SftpTestServer srv;
  ASSERT_TRUE(srv.client());
  auto& c = *srv.client();
  // Sizes around the chunk boundaries.
  for (size_t size : {size_t(0), size_t(1), size_t(c.read_chunk()), size_t(c.read_chunk()) + 1, size_t(5 << 20) + 17}) {
    std::string content = support::random_bytes(size, static_cast<unsigned>(size));
    auto w = c.open(srv.path("f.bin"), FXF_WRITE | FXF_CREAT | FXF_TRUNC);
    ASSERT_TRUE(w);
    // Uneven write sizes exercise the splitting.
    for (size_t pos = 0; pos < content.size(); pos += 12345) {
      ASSERT_TRUE(w.value()->write(std::string_view(content).substr(pos, 12345)));
    }
    ASSERT_TRUE(w.value()->close());
    ASSERT_EQ(srv.read_file("f.bin"), content) << size;
    auto r = c.open(srv.path("f.bin"), FXF_READ);
    ASSERT_TRUE(r);
    EXPECT_EQ(read_all(*r.value()), content) << size;
    ASSERT_TRUE(r.value()->close());
  }
}

TEST(SftpClient, ReadLimitBoundsTheTransfer) {
  SftpTestServer srv({{}, true});
  ASSERT_TRUE(srv.client());
  srv.write_file("f.bin", support::random_bytes(3 << 20));
  auto r = srv.client()->open(srv.path("f.bin"), FXF_READ);
  ASSERT_TRUE(r);
  r.value()->set_read_limit(1000001);
  EXPECT_EQ(read_all(*r.value()).size(), 1000001u);
  size_t reads = srv.count_requests("READ");
  EXPECT_LE(reads, 1000001 / srv.client()->read_chunk() + 1);
}

TEST(SftpClient, WriteErrorSurfacesOnNextWriteOrFlush) {
  SftpTestServer srv;
  ASSERT_TRUE(srv.client());
  srv.write_file("ro.txt", "x");
  // A handle opened read-only refuses writes: the refusal shows on flush.
  auto f = srv.client()->open(srv.path("ro.txt"), FXF_READ);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f.value()->write("data"));
  auto fl = f.value()->flush();
  ASSERT_FALSE(fl);
  EXPECT_EQ(fl.error().kind, SftpError::Kind::Status);
  EXPECT_FALSE(f.value()->write("more"));
}

TEST(SftpClient, ManyThreadsShareOneClient) {
  SftpTestServer srv;
  ASSERT_TRUE(srv.client());
  auto c = srv.client();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::string content = support::random_bytes(700000, t + 100);
      std::string name = srv.path("t" + std::to_string(t));
      for (int round = 0; round < 3; ++round) {
        auto w = c->open(name, FXF_WRITE | FXF_CREAT | FXF_TRUNC);
        if (!w || !w.value()->write(content) || !w.value()->close()) ++failures;
        auto r = c->open(name, FXF_READ);
        if (!r || read_all(*r.value()) != content) ++failures;
        if (!c->stat(name)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(SftpClient, RequestDeadlineAndLateReplyDropped) {
  SftpTestServer srv({{"--delay", "REALPATH=1.5"}, true});
  ASSERT_TRUE(srv.client());
  auto& c = *srv.client();
  auto t0 = Clock::now();
  auto r = c.realpath(".", deadline_in(std::chrono::milliseconds(300)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().timed_out());
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1000));
  // Other requests go on meanwhile, and the late REALPATH reply does not reach them.
  for (int i = 0; i < 20; ++i) {
    auto st = c.stat(srv.root().string());
    ASSERT_TRUE(st) << st.error().text;
    EXPECT_TRUE(st.value().is_dir());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

TEST(SftpClient, DefaultRequestTimeoutIsASetting) {
  Settings s;
  s.request_timeout = std::chrono::milliseconds(400);
  SftpTestServer srv({{"--drop", "STAT"}, true}, s);
  ASSERT_TRUE(srv.client());
  auto r = srv.client()->stat(".");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().timed_out());
  EXPECT_FALSE(srv.client()->is_closed());
}

TEST(SftpClient, StartFailsWhenVersionNeverComes) {
  auto t = PipeTransport::spawn({"/usr/bin/python3", support::sftp_proxy_script(), "--no-version"});
  ASSERT_TRUE(t);
  auto t0 = Clock::now();
  auto c = Client::start(std::move(t.value()), {}, Clock::now() + std::chrono::milliseconds(500));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().timed_out());
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
}

TEST(SftpClient, ServerGoneClosesClientAndFailsRequests) {
  SftpTestServer srv({{"--drop", "STAT"}, true});
  ASSERT_TRUE(srv.client());
  auto c = srv.client();
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(srv.server_pid(), SIGKILL);
  });
  auto r = c->stat(".");  // in flight when the server dies
  killer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SftpError::Kind::ConnectionLost);
  EXPECT_TRUE(c->is_closed());
  auto again = c->realpath(".");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, SftpError::Kind::ConnectionLost);
}

TEST(SftpClient, StatusTranslator) {
  EXPECT_EQ(status_text(FX_NO_SUCH_FILE), "No such file or directory");
  EXPECT_EQ(status_text(FX_PERMISSION_DENIED), "Permission denied");
  EXPECT_EQ(status_text(99), "Unknown SFTP status 99");
}

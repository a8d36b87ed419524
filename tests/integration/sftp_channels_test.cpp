// The SFTP channels of a session over a real sshd: the channel adapter, the primary channel shared
// by concurrent first uses, the start-up limit, channels found closed, and the transfer pool.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sftpclient/channel_transport.hpp"
#include "platform/sshconn/connection.hpp"
#include "remote/ops.hpp"
#include "ssh/sftp_channels.hpp"
#include "support/sftp_test_server.hpp"
#include "support/sshd_fixture.hpp"

using namespace std::chrono_literals;
using namespace tarnvale;
using platform::sshconn::Clock;
using platform::sshconn::Connection;
using tarnvale::support::Sshd;
namespace fs = std::filesystem;

namespace {

// Gives null when the handshake or the password fails, so callers assert the result before they
// use it. The steps must come in this order: connect, exchange keys, then log in.
std::shared_ptr<Connection> login(Sshd& sshd) {
  auto conn = Connection::start();
  auto hs = conn->handshake("127.0.0.1", sshd.port(), Clock::now() + 10s);
  if (!hs.ok()) return nullptr;
  // The handshake leaves the key to its caller. It is released without being compared with
  // anything, since the server is the test's own.
  ssh_key_free(hs->host_key);
  auto r = conn->auth_password(Sshd::TEST_USER, Sshd::TEST_PASSWORD);
  if (r.outcome != platform::sshconn::AuthOutcome::Accepted) return nullptr;
  return conn;
}

// Sshd whose sftp subsystem is the slow-server proxy, logging to a file the test user may write.
struct ProxiedSshd {
  explicit ProxiedSshd(const std::string& proxy_args = "") {
    log = dir.path() / "requests.log";
    // Creates the log now, so that its mode can be opened up before the proxy, which runs as the
    // test user, first appends to it.
    std::ofstream(log).flush();
    ::chmod(dir.path().c_str(), 0777);
    ::chmod(log.c_str(), 0666);
    support_opts.sftp_subsystem = "/usr/bin/python3 " + support::sftp_proxy_script() + " --log " + log.string() +
                                  " " + proxy_args;
    sshd = std::make_unique<Sshd>(support_opts);
  }
  // A client sends INIT once when it starts SFTP on a channel, so the number of these lines is the
  // number of channels that got as far as the proxy.
  size_t inits() const {
    std::ifstream in(log);
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) n += line.rfind("REQ INIT", 0) == 0;
    return n;
  }
  // sshd is the last member and is therefore destroyed first, before the folder object that holds
  // the log.
  tarnvale::support::TempDir dir;
  fs::path log;
  tarnvale::support::SshdOptions support_opts;
  std::unique_ptr<Sshd> sshd;
};

// The sessions here have no SSH connection of their own; the opener supplies their channels over
// conn_. The lambda reads conn_ when it is called, so a test must log in before its first channel.
class SftpChannels : public ::testing::Test {
 protected:
  void SetUp() override {
    ssh::set_sftp_transport_opener([this](ssh::ActiveSession&, Clock::time_point deadline) {
      return platform::sftpclient::open_sftp_channel(*conn_, deadline);
    });
  }
  // The opener and the options are shared by the process, and the opener captures this fixture, so
  // neither may outlast it.
  void TearDown() override {
    ssh::set_sftp_transport_opener({});
    ssh::set_sftp_channel_options({});
  }
  std::shared_ptr<Connection> conn_;
};

// The address and port are filled in but not connected to. The pid and the counter give each
// session an id of its own.
std::shared_ptr<ssh::ActiveSession> new_session() {
  static std::atomic<int> n{0};
  return std::make_shared<ssh::ActiveSession>("chan-test-" + std::to_string(getpid()) + "-" + std::to_string(n++),
                                              "127.0.0.1", 22, "tarnvale-test");
}

}  // namespace

TEST_F(SftpChannels, TenFirstUsesAtOnceOpenOneChannel) {
  ProxiedSshd p;
  conn_ = login(*p.sshd);
  ASSERT_TRUE(conn_);
  auto session = new_session();
  // Each thread writes its own element, so no lock is needed. A failed call leaves a null there,
  // which is noticed after the joins.
  std::vector<ssh::SftpSession> got(10);
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&, i] {
      auto s = ssh::get_sftp(*session);
      if (s) got[i] = s.value();
    });
  }
  for (auto& t : threads) t.join();
  for (auto& g : got) {
    ASSERT_TRUE(g);
    EXPECT_EQ(g, got[0]);
  }
  EXPECT_EQ(p.inits(), 1u);
  // The channel works: a listing over sshd.
  auto l = tarnvale::remote::list_remote_dir(*got[0], "/");
  ASSERT_TRUE(l) << l.error();
  EXPECT_FALSE(l->entries.empty());
  ssh::drop_sftp_channels(*session);
}

TEST_F(SftpChannels, StartUpLimitAndRetry) {
  ProxiedSshd p("--no-version");
  conn_ = login(*p.sshd);
  ASSERT_TRUE(conn_);
  ssh::SftpChannelOptions o;
  o.init_timeout = 500ms;
  ssh::set_sftp_channel_options(o);
  auto session = new_session();
  auto t0 = Clock::now();
  auto s = ssh::get_sftp(*session);
  ASSERT_FALSE(s);
  // The text says 15s although the limit was set to 500 ms above, so the wording does not follow
  // the option.
  EXPECT_EQ(s.error(),
            "SFTP session initialization timed out after 15s. Ensure SFTP subsystem is enabled on the server.");
  EXPECT_LT(Clock::now() - t0, 3s);
  // The slot stayed empty: the next use tries again (one more channel).
  EXPECT_FALSE(ssh::get_sftp(*session));
  EXPECT_EQ(p.inits(), 2u);
  ssh::drop_sftp_channels(*session);
}

TEST_F(SftpChannels, ClosedChannelIsReplacedAndPoolIsBounded) {
  ProxiedSshd p;
  conn_ = login(*p.sshd);
  ASSERT_TRUE(conn_);
  auto session = new_session();
  auto first = ssh::get_sftp(*session);
  ASSERT_TRUE(first) << first.error();
  first.value()->close();  // as when the server ends the channel
  auto second = ssh::get_sftp(*session);
  ASSERT_TRUE(second);
  EXPECT_NE(second.value(), first.value());
  EXPECT_TRUE(second.value()->realpath(".").ok());

  // Transfers: up to four extra channels, then round robin.
  std::vector<ssh::SftpSession> pool;
  // Four picks open channels; the fifth and sixth come back to the first and second.
  for (int i = 0; i < 6; ++i) {
    auto t = ssh::get_transfer_sftp(*session);
    ASSERT_TRUE(t) << t.error();
    pool.push_back(t.value());
  }
  EXPECT_EQ(ssh::transfer_sftp_pool_size(*session), 4u);
  EXPECT_EQ(pool[4], pool[0]);
  EXPECT_EQ(pool[5], pool[1]);
  EXPECT_EQ(p.inits(), 2u + 4u);
  // A pooled channel found closed is dropped and replaced on the next pick.
  pool[2]->close();
  // After six picks over four channels the next in turn is the third, index 2, which is the one
  // just closed.
  auto t = ssh::get_transfer_sftp(*session);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t.value()->is_closed());
  EXPECT_EQ(ssh::transfer_sftp_pool_size(*session), 4u);

  // Dropped channels: a holder keeps working with its own reference.
  auto held = second.value();
  ssh::drop_sftp_channels(*session);
  EXPECT_EQ(ssh::transfer_sftp_pool_size(*session), 0u);
  EXPECT_TRUE(held->realpath(".").ok());
  // Dropping again, with nothing left to drop, has to be harmless.
  ssh::drop_sftp_channels(*session);
}

TEST_F(SftpChannels, FirstTransfersOpenTheirChannelsAtOnce) {
  ProxiedSshd p;
  conn_ = login(*p.sshd);
  ASSERT_TRUE(conn_);
  auto session = new_session();
  // Each opening waits until three are under way together (or 10 s have passed).
  std::mutex m;
  std::condition_variable cv;
  int inside = 0, most = 0;
  ssh::set_sftp_transport_opener([&](ssh::ActiveSession&, Clock::time_point deadline) {
    {
      std::unique_lock l(m);
      most = std::max(most, ++inside);
      cv.notify_all();
      // Waits on most and not on inside, which falls again as openings leave: a thread waking late
      // could miss the moment when it was 3. If openings ran one after another, each would wait
      // out its 10 s and most would stay at 1, so the test fails but does not hang.
      cv.wait_for(l, 10s, [&] { return most >= 3; });
      --inside;
    }
    return platform::sftpclient::open_sftp_channel(*conn_, deadline);
  });
  std::vector<ssh::SftpSession> got(3);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      auto s = ssh::get_transfer_sftp(*session);
      if (s) got[i] = s.value();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most, 3);
  for (auto& g : got) ASSERT_TRUE(g);
  EXPECT_NE(got[0], got[1]);
  EXPECT_NE(got[1], got[2]);
  EXPECT_NE(got[0], got[2]);
  EXPECT_EQ(ssh::transfer_sftp_pool_size(*session), 3u);
  EXPECT_TRUE(got[2]->realpath(".").ok());
  // A closed session keeps none of what is opened for it.
  session->close();
  EXPECT_EQ(ssh::transfer_sftp_pool_size(*session), 0u);
  // A closed session can still be given a channel, but it is not kept in the pool. This opening
  // does not wait, since most is already 3.
  ASSERT_TRUE(ssh::get_transfer_sftp(*session));
  EXPECT_EQ(ssh::transfer_sftp_pool_size(*session), 0u);
}

TEST_F(SftpChannels, ServerReportingSmallLimitsOverSsh) {
  ProxiedSshd p("--limits-packet 32768");
  conn_ = login(*p.sshd);
  ASSERT_TRUE(conn_);
  auto session = new_session();
  auto s = ssh::get_sftp(*session);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s.value()->max_packet(), 32768u);
  // 200000 bytes do not fit into packets of 32768, so the write and the read must each be split
  // into at least seven requests.
  std::string content = support::random_bytes(200000, 3);
  const std::string path = p.dir.path().string() + "/limits.bin";
  ASSERT_TRUE(tarnvale::remote::write_remote_file_binary(*s.value(), path, content));
  auto back = tarnvale::remote::read_remote_file_binary(*s.value(), path);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back.value(), content);
  std::ifstream in(p.log);
  std::string line;
  // The number after the request's name is taken as its length. In "REQ WRITE 32768" the search
  // for a blank starts behind "REQ ", finds the one at 9, and the number begins at 10.
  size_t max_len = 0;
  while (std::getline(in, line)) max_len = std::max<size_t>(max_len, std::stoul(line.substr(line.find(' ', 4) + 1)));
  EXPECT_LE(max_len, 32768u);
  ssh::drop_sftp_channels(*session);
}

// The connection thread against a real sshd: handshake, password login, exec channels, keep-alive,
// and a server that goes away.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <signal.h>

#include "platform/sshconn/connection.hpp"
#include "support/sshd_fixture.hpp"

using namespace std::chrono_literals;
using tarnvale::platform::sshconn::AuthOutcome;
using tarnvale::platform::sshconn::Channel;
using tarnvale::platform::sshconn::ChannelMessage;
using tarnvale::platform::sshconn::Clock;
using tarnvale::platform::sshconn::Connection;
using tarnvale::platform::sshconn::ConnectionSettings;
using tarnvale::support::Sshd;

namespace {

std::shared_ptr<Connection> login(Sshd& sshd, ConnectionSettings settings = {}) {
  auto conn = Connection::start(settings);
  auto hs = conn->handshake("127.0.0.1", sshd.port(), Clock::now() + 10s);
  EXPECT_TRUE(hs.ok()) << (hs.ok() ? "" : hs.error());
  if (!hs.ok()) return nullptr;
  ssh_key_free(hs->host_key);
  auto r = conn->auth_password(Sshd::TEST_USER, Sshd::TEST_PASSWORD);
  EXPECT_EQ(r.outcome, AuthOutcome::Accepted) << r.error;
  return conn;
}

// Runs a command and returns (stdout+stderr, exit status or -1).
std::pair<std::string, int> exec(Connection& conn, const std::string& cmd) {
  auto ch = conn.open_session_channel(Clock::now() + 10s);
  EXPECT_TRUE(ch.ok()) << (ch.ok() ? "" : ch.error());
  if (!ch.ok()) return {"", -1};
  EXPECT_TRUE((*ch)->request_exec(cmd).ok());
  std::string out;
  int status = -1;
  ChannelMessage m;
  while ((*ch)->recv(m, Clock::now() + 20s) == Channel::RecvStatus::Message) {
    if (m.kind == ChannelMessage::Kind::Data || m.kind == ChannelMessage::Kind::ExtendedData) {
      out.append(m.data.begin(), m.data.end());
    } else if (m.kind == ChannelMessage::Kind::ExitStatus) {
      status = static_cast<int>(m.exit_status);
    }
  }
  return {out, status};
}

}  // namespace

TEST(SshConnection, PasswordLoginAndExecChannels) {
  Sshd sshd;
  ASSERT_TRUE(sshd.password_login_available());
  auto conn = login(sshd);
  ASSERT_TRUE(conn);
  auto [out, status] = exec(*conn, "echo hello; echo err >&2; exit 3");
  EXPECT_EQ(out, "hello\nerr\n");
  EXPECT_EQ(status, 3);

  // Several channels at once on one connection, with more data than one window.
  std::vector<std::thread> ts;
  std::vector<size_t> sizes(4);
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] { sizes[i] = exec(*conn, "head -c 9000000 /dev/zero").first.size(); });
  }
  for (auto& t : ts) t.join();
  for (auto s : sizes) EXPECT_EQ(s, 9000000u);

  // Writes larger than the server's window are queued and all arrive.
  auto ch = conn->open_session_channel();
  ASSERT_TRUE(ch.ok());
  ASSERT_TRUE((*ch)->request_exec("wc -c").ok());
  std::string big(5 * 1024 * 1024, 'x');
  ASSERT_TRUE((*ch)->write(big).ok());
  ASSERT_TRUE((*ch)->send_eof().ok());
  std::string got;
  ChannelMessage m;
  while ((*ch)->recv(m, Clock::now() + 20s) == Channel::RecvStatus::Message) {
    if (m.kind == ChannelMessage::Kind::Data) got.append(m.data.begin(), m.data.end());
  }
  EXPECT_EQ(got, std::to_string(big.size()) + "\n");
  conn->disconnect();
  EXPECT_TRUE(conn->is_closed());
}

TEST(SshConnection, SlowConsumerBoundsBufferedData) {
  Sshd sshd;
  auto conn = login(sshd);
  ASSERT_TRUE(conn);
  auto ch = conn->open_session_channel();
  ASSERT_TRUE(ch.ok());
  ASSERT_TRUE((*ch)->request_exec("head -c 200000000 /dev/zero").ok());
  std::this_thread::sleep_for(1500ms);  // nobody reads
  size_t queued = 0;
  ChannelMessage m;
  while ((*ch)->try_recv(m) == Channel::RecvStatus::Message) queued += m.data.size();
  EXPECT_LT(queued, 32u * 1024 * 1024) << queued;
  // Reading on gets everything.
  size_t total = queued;
  while ((*ch)->recv(m, Clock::now() + 20s) == Channel::RecvStatus::Message) total += m.data.size();
  EXPECT_EQ(total, 200000000u);

  // The command ends while its output waits: nothing is lost, the status and the close follow.
  auto ch2 = conn->open_session_channel();
  ASSERT_TRUE(ch2.ok());
  ASSERT_TRUE((*ch2)->request_exec("head -c 7000000 /dev/zero; echo tail >&2; exit 3").ok());
  std::this_thread::sleep_for(1000ms);
  size_t got = 0;
  std::string err;
  int status = -1;
  bool closed = false;
  while ((*ch2)->recv(m, Clock::now() + 20s) == Channel::RecvStatus::Message) {
    if (m.kind == ChannelMessage::Kind::Data) got += m.data.size();
    if (m.kind == ChannelMessage::Kind::ExtendedData) err.append(m.data.begin(), m.data.end());
    if (m.kind == ChannelMessage::Kind::ExitStatus) status = static_cast<int>(m.exit_status);
    if (m.kind == ChannelMessage::Kind::Close) closed = true;
  }
  EXPECT_EQ(got, 7000000u);
  EXPECT_EQ(err, "tail\n");
  EXPECT_EQ(status, 3);
  EXPECT_TRUE(closed);
}

TEST(SshConnection, WrongPasswordIsRejected) {
  Sshd sshd;
  auto conn = Connection::start();
  auto hs = conn->handshake("127.0.0.1", sshd.port(), Clock::now() + 10s);
  ASSERT_TRUE(hs.ok());
  ssh_key_free(hs->host_key);
  EXPECT_EQ(conn->auth_password(Sshd::TEST_USER, "wrong").outcome, AuthOutcome::Rejected);
}

TEST(SshConnection, ServerGoneEndsChannelsAndJobs) {
  Sshd sshd;
  ConnectionSettings s;
  s.keepalive_interval = 200ms;
  auto conn = login(sshd, s);
  ASSERT_TRUE(conn);
  auto ch = conn->open_session_channel();
  ASSERT_TRUE(ch.ok());
  ASSERT_TRUE((*ch)->request_exec("sleep 30").ok());
  // Keep-alives are answered: the connection stays up across several intervals.
  std::this_thread::sleep_for(1200ms);
  EXPECT_FALSE(conn->is_closed());
  sshd.stop();  // kills the per-connection process too
  ChannelMessage m;
  auto deadline = Clock::now() + 10s;
  Channel::RecvStatus st;
  while ((st = (*ch)->recv(m, deadline)) == Channel::RecvStatus::Message) {
  }
  EXPECT_EQ(st, Channel::RecvStatus::End);
  EXPECT_TRUE(conn->is_closed());
  EXPECT_FALSE(conn->open_session_channel(Clock::now() + 2s).ok());
}

TEST(SshConnection, SilentServerIsDeclaredDeadAfterUnansweredKeepAlives) {
  Sshd sshd;
  ConnectionSettings s;
  s.keepalive_interval = 300ms;
  s.keepalive_max_missed = 3;
  auto conn = login(sshd, s);
  ASSERT_TRUE(conn);
  auto ch = conn->open_session_channel();
  ASSERT_TRUE(ch.ok());
  ASSERT_TRUE((*ch)->request_exec("sleep 60").ok());
  sshd.signal_connections(SIGSTOP);
  auto t0 = Clock::now();
  ChannelMessage m;
  Channel::RecvStatus st;
  while ((st = (*ch)->recv(m, t0 + 10s)) == Channel::RecvStatus::Message) {
  }
  auto waited = Clock::now() - t0;
  sshd.signal_connections(SIGCONT);
  EXPECT_EQ(st, Channel::RecvStatus::End);
  EXPECT_TRUE(conn->is_closed());
  EXPECT_GE(waited, 900ms);   // not before three keep-alives went unanswered
  EXPECT_LT(waited, 3000ms);
  EXPECT_NE(conn->close_reason().find("keep-alive"), std::string::npos) << conn->close_reason();
}

TEST(SshConnection, RefusedPortFails) {
  auto port = tarnvale::support::free_tcp_port();
  auto conn = Connection::start();
  auto hs = conn->handshake("127.0.0.1", port, Clock::now() + 5s);
  ASSERT_FALSE(hs.ok());
  EXPECT_FALSE(hs.error().empty());
}

// Authentication against a server that closed, or that stopped answering: an error with a text,
// within the deadline.
TEST(SshConnection, AuthenticationFailuresCarryATextAndALimit) {
  Sshd sshd;
  {
    auto conn = Connection::start();
    auto hs = conn->handshake("127.0.0.1", sshd.port(), Clock::now() + 10s);
    ASSERT_TRUE(hs.ok());
    ssh_key_free(hs->host_key);
    sshd.kill_connections();
    std::this_thread::sleep_for(300ms);
    auto r = conn->auth_password(Sshd::TEST_USER, Sshd::TEST_PASSWORD, Clock::now() + 5s);
    EXPECT_EQ(r.outcome, AuthOutcome::Error);
    EXPECT_FALSE(r.error.empty());
  }
  {
    auto conn = Connection::start();
    auto hs = conn->handshake("127.0.0.1", sshd.port(), Clock::now() + 10s);
    ASSERT_TRUE(hs.ok());
    ssh_key_free(hs->host_key);
    sshd.signal_connections(SIGSTOP);
    auto t0 = Clock::now();
    auto r = conn->auth_password(Sshd::TEST_USER, Sshd::TEST_PASSWORD, t0 + 700ms);
    auto waited = Clock::now() - t0;
    sshd.signal_connections(SIGCONT);
    EXPECT_EQ(r.outcome, AuthOutcome::Error);
    EXPECT_NE(r.error.find("timed out"), std::string::npos) << r.error;
    EXPECT_LT(waited, 5s);
  }
}

// The last references dropped on the connection thread itself (from a channel's notify): the
// thread ends cleanly instead of reading a freed object.
TEST(SshConnection, LastReferenceDroppedOnItsOwnThread) {
  Sshd sshd;
  for (int round = 0; round < 5; ++round) {
    struct Holder {
      std::mutex m;
      std::shared_ptr<Connection> conn;
      std::shared_ptr<Channel> ch;
    };
    auto holder = std::make_shared<Holder>();
    holder->conn = login(sshd);
    ASSERT_TRUE(holder->conn);
    {
      auto ch = holder->conn->open_session_channel();
      ASSERT_TRUE(ch.ok());
      holder->ch = ch.value();
    }
    std::atomic<bool> released{false};
    ASSERT_TRUE(holder->ch->request_exec("echo go").ok());
    std::weak_ptr<Channel> weak = holder->ch;
    holder->ch->set_notify([holder, &released] {
      std::shared_ptr<Connection> c;
      std::shared_ptr<Channel> h;
      {
        std::lock_guard l(holder->m);
        c = std::move(holder->conn);
        h = std::move(holder->ch);
      }
      if (c || h) released = true;
      // c and h go out of scope here, on the connection thread.
    });
    auto end = Clock::now() + 10s;
    while (!released && Clock::now() < end) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(released);
    end = Clock::now() + 10s;
    while (!weak.expired() && Clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(weak.expired());
  }
}

// The cipher order puts AES-GCM first but keeps libssh's whole default set: a server that offers
// only another of them is still reached.
TEST(SshConnection, CipherPreferenceKeepsEveryDefaultCipher) {
  struct Case {
    const char* server_ciphers;  // nullptr: sshd's default list
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, "aes128-gcm@openssh.com"},
      {"chacha20-poly1305@openssh.com", "chacha20-poly1305@openssh.com"},
      {"aes256-gcm@openssh.com", "aes256-gcm@openssh.com"},
      {"aes128-ctr", "aes128-ctr"},
  };
  for (const auto& c : cases) {
    tarnvale::support::SshdOptions o;
    if (c.server_ciphers) o.override_lines.push_back(std::string("Ciphers ") + c.server_ciphers);
    Sshd sshd(o);
    auto conn = login(sshd);
    ASSERT_TRUE(conn) << (c.server_ciphers ? c.server_ciphers : "default");
    EXPECT_EQ(conn->cipher(), c.expected);
    EXPECT_EQ(exec(*conn, "echo ok").first, "ok\n");
  }
}

// The receive window is topped up once a share of it has been used, not after every packet: a
// 16 MB download sends a few dozen packets, not one per pass that received data.
TEST(SshConnection, WindowAdjustsPerShareNotPerPacket) {
  Sshd sshd;
  auto conn = login(sshd);
  ASSERT_TRUE(conn);
  const auto before = conn->traffic();
  EXPECT_EQ(exec(*conn, "head -c 16000000 /dev/zero").first.size(), 16000000u);
  const auto after = conn->traffic();
  EXPECT_GT(after.in_packets - before.in_packets, 400u);  // about 490 data packets of 32 KiB
  EXPECT_LT(after.out_packets - before.out_packets, 60u) << "window adjusts and channel set-up";
}

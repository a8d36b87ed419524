// The ssh_* commands through the tarnvale-invoke harness against a real sshd, and connections to
// servers that misbehave (fake TCP peers).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/harness.hpp"
#include "support/sshd_fixture.hpp"

using namespace std::chrono_literals;
using tarnvale::support::Harness;
using tarnvale::support::json;
using tarnvale::support::Sshd;

namespace {

// The defaults give a login that works on loopback; tests override password or host to make it
// fail. The 120 by 30 terminal differs from the size set later by the resize test.
json connect_args(uint16_t port, const std::string& password = Sshd::TEST_PASSWORD, const std::string& host = "127.0.0.1") {
  return {{"config",
           {{"host", host},
            {"port", port},
            {"username", Sshd::TEST_USER},
            {"auth", {{"type", "Password"}, {"value", password}}},
            {"cols", 120},
            {"rows", 30}}}};
}

// A TCP peer on 127.0.0.1 that runs `serve` for each connection.
class FakeServer {
 public:
  // The port is left at 0 so the kernel picks a free one, which getsockname() then reads back.
  // listen() runs before the constructor returns, so a client may connect at once, even before the
  // thread reaches accept().
  explicit FakeServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 4);
    thread_ = std::thread([this] {
      while (true) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // A connection that arrives during shutdown is closed without being served.
        if (stop_) {
          close(c);
          return;
        }
        // serve_ runs on the accept thread, so connections are handled one at a time. It must not
        // close the descriptor, because that is done right after it returns.
        serve_(c);
        close(c);
      }
    });
  }
  // The flag is set before shutdown() wakes the blocked accept(), so the thread sees it. join()
  // then waits for a running serve_, which means destruction can last as long as that function
  // does.
  ~FakeServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  uint16_t port_ = 0;
  // Written by the destroying thread and read by the accept thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Returns what a single recv delivers, at most 4096 bytes and possibly only part of what was sent.
// A closed connection and an error both give an empty string.
std::string read_some(int fd, std::chrono::milliseconds limit) {
  timeval tv{0, static_cast<suseconds_t>(limit.count() * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Reads and discards until the peer closes or `limit` passes.
void drain(int fd, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Short 100 ms waits bring the loop back to the clock regularly, so a silent peer cannot hold
    // it far beyond the limit.
    timeval tv{0, 100'000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0) return;
  }
}

// MSG_NOSIGNAL keeps a peer that has already gone from killing the test process with SIGPIPE.
void send_all(int fd, const std::string& s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

// A minimal SSH_MSG_KEXINIT packet (no padding checks by the client beyond the format).
std::string kexinit_packet(const std::string& kex, const std::string& hostkey, const std::string& cipher) {
  // Encodes an SSH name-list: a four-byte big-endian length, then the names. "none" becomes 0 0 0
  // 4 and four letters; an empty list is just four zero bytes.
  auto namelist = [](const std::string& s) {
    std::string out(4, '\0');
    uint32_t n = static_cast<uint32_t>(s.size());
    out[0] = static_cast<char>(n >> 24);
    out[1] = static_cast<char>(n >> 16);
    out[2] = static_cast<char>(n >> 8);
    out[3] = static_cast<char>(n);
    return out + s;
  };
  std::string payload(1, '\x14');
  payload += std::string(16, 'c');
  // The order is fixed by the protocol: key exchange, host key, then one list per direction for
  // ciphers, MACs, compression and languages. The message number and a 16-byte cookie come before
  // them.
  payload += namelist(kex) + namelist(hostkey) + namelist(cipher) + namelist(cipher) + namelist("hmac-sha2-256") +
             namelist("hmac-sha2-256") + namelist("none") + namelist("none") + namelist("") + namelist("");
  payload += std::string(1, '\0') + std::string(4, '\0');
  // Length field, padding count, payload and padding together must be a multiple of 8, with at
  // least 4 bytes of padding. The lists used below give a payload of 148: 153 % 8 is 1, so pad is
  // 7 and the packet has 160 bytes.
  size_t pad = 8 - ((payload.size() + 5) % 8);
  if (pad < 4) pad += 8;
  // The length field does not count its own four bytes: 148 + 7 + 1 = 156.
  uint32_t len = static_cast<uint32_t>(payload.size() + pad + 1);
  std::string pkt(4, '\0');
  pkt[0] = static_cast<char>(len >> 24);
  pkt[1] = static_cast<char>(len >> 16);
  pkt[2] = static_cast<char>(len >> 8);
  pkt[3] = static_cast<char>(len);
  pkt += static_cast<char>(pad);
  pkt += payload + std::string(pad, '\0');
  return pkt;
}

}  // namespace

TEST(SshCommands, ScriptedSessionThroughTheHarness) {
  Sshd sshd;
  Harness h;
  // Sent without waiting, since the reply depends on the prompt being answered first.
  auto id = h.send("ssh_connect", connect_args(sshd.port()));
  auto prompt = h.wait_event("ssh:host_key_prompt", 20s);
  ASSERT_TRUE(prompt);
  EXPECT_EQ((*prompt)["payload"]["status"], "unknown");
  auto answer = h.call("ssh_host_key_respond",
                       {{"requestId", (*prompt)["payload"]["request_id"]}, {"accept", true}});
  EXPECT_EQ(answer["ok"], true);
  auto reply = h.wait_reply(id, 20s);
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->contains("ok")) << reply->dump();
  std::string sid = (*reply)["ok"];

  auto list = h.call("ssh_list_sessions");
  ASSERT_EQ(list["ok"].size(), 1u);
  EXPECT_EQ(list["ok"][0]["session_id"], sid);
  EXPECT_EQ(list["ok"][0]["protocol"], "sftp");

  // The number 5 is the test's own choice of channel; output is later looked up under it.
  auto attach = h.call("ssh_attach_stdout", {{"sessionId", sid}, {"onData", {{"__channel", 5}}}});
  ASSERT_TRUE(attach.contains("ok_bytes_b64")) << attach.dump();
  EXPECT_TRUE(h.call("ssh_resize_pty", {{"sessionId", sid}, {"cols", 90}, {"rows", 33}})["ok"].is_null());
  // The shell drops the empty quotes, so "hello-harness" appears only in the command's output and
  // not in the terminal's echo of the typed line. stty prints rows before columns, hence "33 90"
  // after the resize.
  EXPECT_TRUE(h.call("ssh_write_stdin", {{"sessionId", sid}, {"data", "stty size; echo he''llo-harness\n"}})["ok"].is_null());
  auto out = h.wait_channel_data(5, 1, 10s);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Output arrives in pieces, so the first data may not contain the text yet.
  while (h.channel_data(5).find("hello-harness") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(h.channel_data(5).find("hello-harness"), std::string::npos);
  EXPECT_NE(h.channel_data(5).find("33 90"), std::string::npos);
  EXPECT_TRUE(h.call("ssh_write_stdin_bytes", {{"sessionId", sid}, {"data", {101, 99, 104, 111, 32, 98, 121, 116, 101, 115, 10}}})["ok"].is_null());

  auto hist = h.call("ssh_get_history", {{"sessionId", sid}});
  EXPECT_TRUE(hist["ok"].is_string());

  EXPECT_TRUE(h.call("ssh_disconnect", {{"sessionId", sid}})["ok"].is_null());
  // Disconnecting a session that is already gone succeeds, whereas writing to it below is an
  // error.
  EXPECT_TRUE(h.call("ssh_disconnect", {{"sessionId", sid}})["ok"].is_null());
  EXPECT_EQ(h.call("ssh_list_sessions")["ok"].dump(), "[]");
  EXPECT_EQ(h.call("ssh_write_stdin", {{"sessionId", sid}, {"data", "x"}})["err"], "Session '" + sid + "' not found");
  // Gives a late exit event time to arrive, so the very short wait that follows is enough to
  // notice it.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(h.wait_event("ssh:exit:", 10ms));

  // Argument decoding happens before anything connects.
  auto bad = h.call("ssh_connect", {{"config", {{"host", "h"}, {"username", "u"}}}});
  EXPECT_EQ(bad["err"], "invalid args `config` for command `ssh_connect`: missing field `auth`");
}

// One harness goes through all the cases, so the final checks show that no failed connect left a
// session behind or ended the process.
TEST(SshCommands, MisbehavingServers) {
  Harness h;
  struct Case {
    const char* what;
    std::function<void(int)> serve;
    // Only a prefix, because the port is not known until the server for the case exists.
    std::string expected_prefix;
  };
  std::vector<Case> cases;
  // Draining for 12 seconds outlasts the client's 10-second limit, so the timeout ends the attempt
  // and not a close by the server.
  cases.push_back({"no banner", [](int fd) { drain(fd, 12000ms); }, "Connection to 127.0.0.1:"});
  cases.push_back({"closes during key exchange",
                   [](int fd) {
                     send_all(fd, "SSH-2.0-Fake_1.0\r\n");
                     // Returning after this makes FakeServer close the connection in the middle of
                     // the exchange.
                     read_some(fd, 2000ms);
                   },
                   "Failed to connect to 127.0.0.1:"});
  cases.push_back({"no common algorithm",
                   [](int fd) {
                     send_all(fd, "SSH-2.0-Fake_1.0\r\n");
                     send_all(fd, kexinit_packet("no-such-kex@example.com", "ssh-unknown", "rot13-cbc"));
                     // Keeps the connection open, so the failure comes from the lists having
                     // nothing in common and not from a close.
                     drain(fd, 5000ms);
                   },
                   "Failed to connect to 127.0.0.1:"});
  for (auto& c : cases) {
    FakeServer server(c.serve);
    auto started = std::chrono::steady_clock::now();
    // A plain call() is enough here: these servers never get as far as a host key, so there is no
    // prompt to answer.
    auto r = h.call("ssh_connect", connect_args(server.port()), 30s);
    ASSERT_TRUE(r.contains("err")) << c.what << ": " << r.dump();
    std::string err = r["err"];
    EXPECT_EQ(err.rfind(c.expected_prefix, 0), 0u) << c.what << ": " << err;
    if (std::string(c.what) == "no banner") {
      EXPECT_EQ(err, "Connection to 127.0.0.1:" + std::to_string(server.port()) + " timed out after 10 seconds");
      // One second of slack below the limit; an immediate failure carrying the same text would
      // still be caught.
      EXPECT_GE(std::chrono::steady_clock::now() - started, 9s);
    }
  }
  // "user@" leaves an empty host: the connect fails for that empty host.
  auto empty = h.call("ssh_connect", connect_args(2222, "x", "user@"), 30s);
  ASSERT_TRUE(empty.contains("err"));
  EXPECT_EQ(empty["err"].get<std::string>().rfind("Failed to connect to :2222: ", 0), 0u) << empty.dump();

  EXPECT_EQ(h.call("ssh_list_sessions")["ok"].dump(), "[]");
  EXPECT_TRUE(h.running());
}

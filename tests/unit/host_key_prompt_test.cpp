/*
 * Exercises the host key check as a connection meets it: a handler looks up the server's
 * fingerprint in a store in a temporary data folder and emits a prompt event when the key is
 * unknown or changed. The check blocks its thread until the prompt's request id is answered or the
 * wait runs out, so most tests run it in std::async and answer from the test thread. Open
 * questions are visible through pending(), and several tests end by checking that none is left.
 * The last tests cover fingerprint text and the app command that delivers an answer.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ssh/host_key_prompt.hpp"
#include "ssh/known_hosts.hpp"
#include "support/recording_app.hpp"
#include "support/sshd_fixture.hpp"

using namespace std::chrono_literals;
namespace kh = tarnvale::ssh::known_hosts;
using tarnvale::ssh::SshClientHandler;
using tarnvale::support::RecordingApp;
using tarnvale::support::TempDir;

namespace {

const std::string FP1 = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const std::string FP2 = "SHA256:BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";

// Waits until `n` prompts have been emitted; returns the last one.
nlohmann::ordered_json wait_prompt(RecordingApp& app, size_t n = 1) {
  // 500 polls of 10 ms give the checking thread about five seconds to emit. Events are counted
  // from the last clear_events(), and ev[n - 1] is the n-th of them. After a failure the caller
  // gets a null JSON value.
  for (int i = 0; i < 500; ++i) {
    auto ev = app.events_named("ssh:host_key_prompt");
    if (ev.size() >= n) return ev[n - 1];
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "no prompt";
  return {};
}

class HostKeyPromptTest : public ::testing::Test {
 protected:
  TempDir dir;
  RecordingApp app{dir.path()};
  std::filesystem::path store() const { return dir.path() / "known_hosts.json"; }
};

TEST_F(HostKeyPromptTest, UnknownKeyAcceptedIsStoredAndThenSilent) {
  SshClientHandler h(app, "Server1", 22);
  std::vector<bool> states;
  h.on_prompt_state = [&](bool open) { states.push_back(open); };
  // The call returns only once the prompt is settled. std::launch::async forces a separate thread;
  // a deferred task would not start before get(), and wait_prompt would find nothing.
  auto result = std::async(std::launch::async, [&] { return h.check_server_key("ssh-ed25519", FP1); });

  auto p = wait_prompt(app);
  EXPECT_TRUE(h.prompt_pending->load());
  // Compact JSON, keys in this order; the host keeps the user's letter case.
  const std::string id = p["request_id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(p.dump(), R"({"request_id":")" + id +
                          R"(","host":"Server1","port":22,"algorithm":"ssh-ed25519","fingerprint":")" + FP1 +
                          R"(","status":"unknown","old_fingerprint":null})");

  EXPECT_TRUE(tarnvale::ssh::resolve_host_key_prompt(id, true));
  EXPECT_TRUE(result.get());
  EXPECT_FALSE(h.prompt_pending->load());
  EXPECT_EQ(states, (std::vector<bool>{true, false}));
  EXPECT_FALSE(h.failure_message->peek());
  EXPECT_FALSE(tarnvale::ssh::resolve_host_key_prompt(id, true));  // a second answer finds nothing
  EXPECT_EQ(tarnvale::ssh::pending().size(), 0u);

  // The store key is lower case, "server1:22", although the prompt showed "Server1". The second
  // handler below, with a trailing space in the host, reaches the same entry and so emits nothing.
  EXPECT_EQ(kh::KnownHosts::load_from(store()).hosts.count("server1:22"), 1u);
  app.clear_events();
  SshClientHandler again(app, "server1 ", 22);
  EXPECT_TRUE(again.check_server_key("ssh-ed25519", FP1));
  EXPECT_TRUE(app.events().empty());
}

TEST_F(HostKeyPromptTest, RefusalsRecordTheirMessage) {
  struct Case {
    bool stored;  // an older key of the same algorithm is stored
    std::optional<bool> answer;  // nothing: let the prompt time out
    std::string message;
  };
  const Case cases[] = {
      {false, false, "Host key verification failed: the server's key was not accepted."},
      {true, false, "Host key verification failed: the server's key has changed and was not accepted."},
      {false, std::nullopt, "Host key verification failed: the server's key was not accepted."},
      {true, std::nullopt, "Host key verification failed: the server's key has changed and was not accepted."},
  };
  int n = 0;
  // The cases share one store, so each takes a fresh host name, h0 to h3, and no earlier entry can
  // affect it.
  for (const auto& c : cases) {
    const std::string host = "h" + std::to_string(n++);
    if (c.stored) ASSERT_TRUE(kh::trust_at(store(), kh::host_id(host, 22), "ssh-rsa", FP2).ok());
    app.clear_events();
    // The 200 ms limit keeps the two unanswered cases short. In the other two the answer has to
    // arrive within it.
    SshClientHandler h(app, host, 22, 200ms);
    auto result = std::async(std::launch::async, [&] { return h.check_server_key("ssh-rsa", FP1); });
    auto p = wait_prompt(app);
    EXPECT_EQ(p["status"], c.stored ? "changed" : "unknown");
    EXPECT_EQ(p["old_fingerprint"], c.stored ? nlohmann::ordered_json(FP2) : nlohmann::ordered_json(nullptr));
    if (c.answer) EXPECT_TRUE(tarnvale::ssh::resolve_host_key_prompt(p["request_id"], *c.answer));
    EXPECT_FALSE(result.get());
    EXPECT_EQ(h.failure_message->take(), c.message);
    // A late answer changes nothing.
    EXPECT_FALSE(tarnvale::ssh::resolve_host_key_prompt(p["request_id"], true));
    // A refusal or a timeout leaves the store as it was: FP1 is still unknown, or still differs
    // from the stored FP2.
    EXPECT_EQ(kh::check_at(store(), kh::host_id(host, 22), "ssh-rsa", FP1)->kind,
              c.stored ? kh::HostKeyStatus::Kind::Changed : kh::HostKeyStatus::Kind::Unknown);
  }
  EXPECT_EQ(tarnvale::ssh::pending().size(), 0u);
}

TEST_F(HostKeyPromptTest, AcceptingAnotherAlgorithmForAKnownHostAsksAsChanged) {
  // The host is known by its ssh-rsa key alone. An ssh-ed25519 key then counts as changed, and the
  // prompt shows the rsa fingerprint as the old one.
  ASSERT_TRUE(kh::trust_at(store(), "srv:22", "ssh-rsa", FP2).ok());
  SshClientHandler h(app, "srv", 22);
  auto result = std::async(std::launch::async, [&] { return h.check_server_key("ssh-ed25519", FP1); });
  auto p = wait_prompt(app);
  EXPECT_EQ(p["status"], "changed");
  EXPECT_EQ(p["old_fingerprint"], FP2);
  tarnvale::ssh::resolve_host_key_prompt(p["request_id"], true);
  EXPECT_TRUE(result.get());
  EXPECT_EQ(kh::KnownHosts::load_from(store()).hosts["srv:22"].size(), 2u);
}

TEST_F(HostKeyPromptTest, TwoConnectionsGetTwoQuestions) {
  SshClientHandler a(app, "twin", 22), b(app, "twin", 22);
  auto ra = std::async(std::launch::async, [&] { return a.check_server_key("ssh-ed25519", FP1); });
  // Waiting here before starting b ties the first event to a and the second to b.
  auto pa = wait_prompt(app, 1);
  auto rb = std::async(std::launch::async, [&] { return b.check_server_key("ssh-ed25519", FP1); });
  auto pb = wait_prompt(app, 2);
  EXPECT_NE(pa["request_id"], pb["request_id"]);
  // Answered in reverse order, so that the request id, not arrival, must decide which check wakes.
  // The first question stays open until its own answer.
  EXPECT_TRUE(tarnvale::ssh::resolve_host_key_prompt(pb["request_id"], false));
  EXPECT_FALSE(rb.get());
  EXPECT_TRUE(a.prompt_pending->load());
  EXPECT_TRUE(tarnvale::ssh::resolve_host_key_prompt(pa["request_id"], true));
  EXPECT_TRUE(ra.get());
}

TEST_F(HostKeyPromptTest, UnwritableStoreStillConnectsAndAsksAgain) {
  // A folder on the name ending in .tmp gets in the way of saving the store. The accepted key
  // still lets the connection go on, but nothing is remembered, so round two prompts again.
  std::filesystem::create_directory(dir.path() / "known_hosts.json.tmp");
  for (int round = 0; round < 2; ++round) {
    app.clear_events();
    SshClientHandler h(app, "ro", 22);
    auto result = std::async(std::launch::async, [&] { return h.check_server_key("ssh-ed25519", FP1); });
    auto p = wait_prompt(app);
    tarnvale::ssh::resolve_host_key_prompt(p["request_id"], true);
    EXPECT_TRUE(result.get());
  }
}

TEST_F(HostKeyPromptTest, UnusableStoreRefuses) {
  tarnvale::support::write_text_file(dir.path() / "file", "x");
  // The data folder would lie below a regular file, so it cannot be created. The check fails
  // before any prompt, which is why it can be called here without a second thread.
  RecordingApp broken(dir.path() / "file" / "data");
  SshClientHandler h(broken, "x", 22);
  EXPECT_FALSE(h.check_server_key("ssh-ed25519", FP1));
  auto m = h.failure_message->take();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->starts_with("Could not verify host key: Failed to create app data directory: ")) << *m;
  EXPECT_TRUE(broken.events().empty());
}

class ThrowingApp : public RecordingApp {
 public:
  using RecordingApp::RecordingApp;
  void emit(std::string_view, const nlohmann::ordered_json&) override { throw std::runtime_error("gone"); }
};

TEST_F(HostKeyPromptTest, FailedEmitRefusesWithoutWaiting) {
  ThrowingApp t(dir.path());
  SshClientHandler h(t, "x", 22);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(h.check_server_key("ssh-ed25519", FP1));
  // A refusal within this bound shows that the check did not sit waiting for an answer to a prompt
  // that was not delivered.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(h.prompt_pending->load());
  EXPECT_EQ(tarnvale::ssh::pending().size(), 0u);
  EXPECT_EQ(h.failure_message->take(), "Host key verification failed: the server's key was not accepted.");
}

TEST(HostKeyResolve, UnknownIdIsFalse) {
  EXPECT_FALSE(tarnvale::ssh::resolve_host_key_prompt("never-issued", true));
}

TEST(HostKeyDescribe, MatchesSshKeygenFingerprint) {
  TempDir dir;
  for (const char* type : {"ed25519", "ecdsa", "rsa"}) {
    auto kp = tarnvale::support::generate_key(dir.path(), std::string("k_") + type, type);
    ssh_key key = nullptr;
    ASSERT_EQ(ssh_pki_import_pubkey_file(kp.pub.c_str(), &key), SSH_OK);
    auto d = tarnvale::ssh::describe_host_key(key);
    ssh_key_free(key);
    ASSERT_TRUE(d.ok());
    // ssh-keygen -l prints "<bits> SHA256:<fp> <comment> (<TYPE>)".
    std::string cmd = "ssh-keygen -l -E sha256 -f " + kp.pub.string() + " > " + (dir.path() / "fp").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string out = tarnvale::support::read_text_file(dir.path() / "fp");
    EXPECT_NE(out.find(" " + d->fingerprint + " "), std::string::npos) << out << d->fingerprint;
    // "SHA256:" is 7 characters. The 32-byte digest is 44 characters in Base64, and dropping the
    // one '=' of padding leaves 43.
    EXPECT_EQ(d->fingerprint.size(), 7u + 43u);
    const std::string expected_alg = std::string(type) == "ed25519" ? "ssh-ed25519"
                                     : std::string(type) == "rsa"   ? "ssh-rsa"
                                                                    : "ecdsa-sha2-nistp256";
    EXPECT_EQ(d->algorithm, expected_alg);
  }
}

}  // namespace

#include "support/harness.hpp"

namespace {

TEST(HostKeyRespondCommand, AnswersFalseWithoutAQuestion) {
  tarnvale::support::Harness h;
  EXPECT_EQ(h.call("ssh_host_key_respond", {{"requestId", "0b7b6a4e-0000-4000-8000-000000000000"}, {"accept", true}}).dump(),
            R"({"ok":false})");
  // The accept argument is left out. That is an error, unlike an id with no open question, which
  // gets a normal answer of false.
  auto missing = h.call("ssh_host_key_respond", {{"requestId", "x"}});
  EXPECT_TRUE(missing.contains("err")) << missing.dump();
}

}  // namespace

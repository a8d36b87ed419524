// SSH sessions against a real sshd: host-key trust, password / key / agent logins, the live terminal,
// and remote commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/process/process.hpp"
#include "platform/text/text.hpp"
#include "ssh/client.hpp"
#include "ssh/exec.hpp"
#include "ssh/host_key_prompt.hpp"
#include "ssh/session.hpp"
#include "ssh/sftp_channels.hpp"
#include "state/app_state.hpp"
#include "support/recording_app.hpp"
#include "support/refusing_ssh_server.hpp"
#include "support/sftp_test_server.hpp"
#include "support/sshd_fixture.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ssh = tarnvale::ssh;
using tarnvale::support::KeyPair;
using tarnvale::support::RecordingApp;
using tarnvale::support::Sshd;
using tarnvale::support::SshAgent;
using tarnvale::support::TempDir;

namespace {

// Answers every host-key prompt that appears in the app's events (after `delay`).
class PromptAnswerer {
 public:
  // The index `seen` runs over the whole event list, so each prompt is answered once, including
  // prompts already recorded when the thread starts. clear_events does not reset it: after a
  // clear, new prompts are skipped until the list grows past the old count, so start a new
  // answerer when a prompt is expected after a clear.
  PromptAnswerer(RecordingApp& app, bool accept, std::chrono::milliseconds delay = 0ms)
      : thread_([this, &app, accept, delay] {
          size_t seen = 0;
          while (!stop_) {
            auto prompts = app.events_named("ssh:host_key_prompt");
            for (; seen < prompts.size(); ++seen) {
              std::this_thread::sleep_for(delay);
              ssh::resolve_host_key_prompt(prompts[seen]["request_id"].get<std::string>(), accept);
              ++answered;
            }
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  // The flag is read only between passes, so the join can last as long as the pending delays: an
  // answerer with a 2500 ms delay may hold up the end of its scope by that much.
  ~PromptAnswerer() {
    stop_ = true;
    thread_.join();
  }
  std::atomic<int> answered{0};

 private:
  // Must stay declared before thread_. Members are initialised in declaration order and the thread
  // reads this flag as soon as it starts.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Passing another password is how a test makes the login fail while host, port and user stay
// valid.
ssh::SshConnectConfig password_config(const Sshd& sshd, const std::string& pw = Sshd::TEST_PASSWORD) {
  ssh::SshConnectConfig c;
  c.host = "127.0.0.1";
  c.port = sshd.port();
  c.username = Sshd::TEST_USER;
  c.auth.method = ssh::PasswordAuth{pw};
  return c;
}

// Takes host, port and user from password_config and replaces only the login method. An absent
// passphrase and an empty one are different values here, and KeyFiles tries both.
ssh::SshConnectConfig key_config(const Sshd& sshd, const fs::path& key, std::optional<std::string> pp = {}) {
  auto c = password_config(sshd);
  c.auth.method = ssh::KeyFileAuth{key.string(), pp};
  return c;
}

// Returns the lines in the order they were emitted since the last clear_events, so tests may
// compare the whole list or look at back().
std::vector<std::string> log_lines(RecordingApp& app) {
  std::vector<std::string> out;
  for (auto& e : app.events_named("ssh:connect_log")) out.push_back(e.get<std::string>());
  return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Joins the output chunks of one session. The session id is part of the event name, so output of
// other sessions never mixes in.
std::string stdout_text(RecordingApp& app, const std::string& id) {
  std::string s;
  for (auto& e : app.events_named("ssh:stdout:" + id)) s += e.get<std::string>();
  return s;
}

// Polls every 10 ms. A running call to f is not interrupted, so a slow f can overrun the limit.
template <class F>
bool wait_until(F f, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts.
  return f();
}

// GoogleTest builds a new fixture object for each test, so each one has its own data directory,
// its own sshd and no host key accepted by an earlier test.
class SshSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client options are set through a free function and outlive the fixture object, so they
    // go back to defaults both before and after each test. TearDown also runs when an ASSERT ends
    // the test early, which keeps a shortened connect budget from reaching the next test.
    ssh::ClientOptions o;
    ssh::set_client_options(o);
  }
  void TearDown() override { ssh::set_client_options(ssh::ClientOptions{}); }

  // Connects with the prompt auto-accepted.
  std::shared_ptr<ssh::ActiveSession> connect(const ssh::SshConnectConfig& c, const std::string& id = "s1") {
    // Lives only for this call and is joined on return, so it cannot answer a prompt that belongs
    // to a later step of the test.
    PromptAnswerer a(app, true);
    auto s = ssh::spawn_ssh_session(app, c, id, &state);
    // EXPECT is used because ASSERT needs a function returning void. A failed connect therefore
    // returns null, and callers must check the pointer before using it.
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
    return s.ok() ? s.value() : nullptr;
  }

  // Order matters: app is built from data.path(), and members are destroyed in reverse, so sshd,
  // state and app are gone before the directory object is destroyed.
  TempDir data{"tarnvale-ssh-data"};
  RecordingApp app{data.path()};
  tarnvale::state::AppState state;
  Sshd sshd;
};

}  // namespace

// The steps build on one another through known_hosts.json: a refusal stores nothing, so the next
// connect still sees "unknown"; accepting stores the key, so the one after is silent; new server
// keys then disagree with the stored one and give "changed".
TEST_F(SshSessionTest, HostKeyPromptAcceptRejectChanged) {
  {
    // The inner scope ends this refusing answerer before connect() starts an accepting one. With
    // both alive, either could answer the next prompt.
    PromptAnswerer a(app, false);
    auto s = ssh::spawn_ssh_session(app, password_config(sshd), "r", &state);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "Host key verification failed: the server's key was not accepted.");
    EXPECT_TRUE(contains(log_lines(app), s.error()));
    EXPECT_FALSE(fs::exists(data.path() / "known_hosts.json"));
  }
  // Drops the refused attempt's prompt and log lines; the count of one prompt and the full log
  // comparison below cover only the accepted connect.
  app.clear_events();
  auto s = connect(password_config(sshd));
  ASSERT_TRUE(s);
  auto prompts = app.events_named("ssh:host_key_prompt");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0]["status"], "unknown");
  EXPECT_EQ(prompts[0]["host"], "127.0.0.1");
  EXPECT_TRUE(fs::exists(data.path() / "known_hosts.json"));
  EXPECT_EQ(log_lines(app),
            (std::vector<std::string>{"Connecting to SSH server at 127.0.0.1:" + std::to_string(sshd.port()) + "...",
                                      "Establishing TCP socket & SSH transport handshake...",
                                      "Authenticating as 'tarnvale-test' (password)...",
                                      "Authentication verified. Opening channel & requesting PTY shell...",
                                      "PTY Shell ready. Connection established."}));
  s->close();

  // Second connect: silent.
  app.clear_events();
  // No answerer is running here on purpose, so a prompt would get no reply at all. Success depends
  // on the stored key being enough.
  auto s2 = ssh::spawn_ssh_session(app, password_config(sshd), "s2", &state);
  ASSERT_TRUE(s2.ok()) << s2.error();
  EXPECT_TRUE(app.events_named("ssh:host_key_prompt").empty());
  s2.value()->close();

  // New host keys: "changed", with the stored fingerprint; refusing fails with the changed text.
  auto old_fp = prompts[0]["fingerprint"].get<std::string>();
  // The fingerprint was copied out of `prompts` beforehand, since clear_events follows and the
  // "changed" prompt must report this old value.
  sshd.regenerate_host_keys();
  app.clear_events();
  {
    PromptAnswerer a(app, false);
    auto s3 = ssh::spawn_ssh_session(app, password_config(sshd), "s3", &state);
    ASSERT_FALSE(s3.ok());
    EXPECT_EQ(s3.error(), "Host key verification failed: the server's key has changed and was not accepted.");
  }
  auto changed = app.events_named("ssh:host_key_prompt");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["status"], "changed");
  EXPECT_EQ(changed[0]["old_fingerprint"], old_fp);
}

TEST_F(SshSessionTest, LateAnswerStillConnectsBecauseTheBudgetPauses) {
  ssh::ClientOptions o;
  // The answer arrives 2500 ms after the prompt is seen, against a budget of 1000 ms. If waiting
  // for the user counted, the connect would run out of time; the work outside the prompt still has
  // to fit in the 1000 ms.
  o.connect_budget = 1000ms;
  ssh::set_client_options(o);
  PromptAnswerer a(app, true, 2500ms);  // longer than the whole budget
  auto s = ssh::spawn_ssh_session(app, password_config(sshd), "late", &state);
  ASSERT_TRUE(s.ok()) << s.error();
  s.value()->close();
}

TEST_F(SshSessionTest, PasswordWrong) {
  // The host key has to be accepted first, otherwise the connect would fail on the key and never
  // reach the password.
  PromptAnswerer a(app, true);
  auto s = ssh::spawn_ssh_session(app, password_config(sshd, "nope"), "pw", &state);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Authentication failed: invalid password");
  EXPECT_EQ(log_lines(app).back(), "Authentication failed: invalid password");
}

TEST_F(SshSessionTest, KeyFiles) {
  TempDir keys;
  struct Case {
    const char* name;
    const char* type;
    const char* pass;
    bool pem;
    const char* label;
  } cases[] = {
      {"ed", "ed25519", "", false, "ssh-ed25519"},
      {"ec_enc", "ecdsa", "secret phrase", false, "ecdsa-sha2-nistp256"},
      {"rsa_pem", "rsa", "", true, "rsa-sha2-512"},
      {"rsa_enc", "rsa", "pw", false, "rsa-sha2-512"},
  };
  // Keys are authorized one after another for the same user and must all stay valid: the "ed" key
  // from the first round is used again after the loop.
  for (auto& c : cases) {
    auto k = tarnvale::support::generate_key(keys.path(), c.name, c.type, c.pass, c.pem);
    sshd.authorize(Sshd::TEST_USER, k.pub);
    // Without this, a label logged by an earlier round could satisfy the checks; both RSA cases
    // expect the same one.
    app.clear_events();
    std::optional<std::string> pp;
    // An empty string in the table means "no passphrase", so pp stays unset and is not passed on
    // as an empty one.
    if (*c.pass) pp = c.pass;
    auto s = connect(key_config(sshd, k.priv, pp), c.name);
    ASSERT_TRUE(s) << c.name;
    auto lines = log_lines(app);
    // For RSA the label names the signature algorithm and not the key type, which is why an "rsa"
    // key is expected to log rsa-sha2-512.
    EXPECT_TRUE(contains(lines, std::string("Attempting public key authentication (") + c.label + ")..."))
        << c.name;
    EXPECT_TRUE(contains(lines, std::string("Authentication verified (") + c.label + ").")) << c.name;
    s->close();
  }
  // PuTTY keys (v2 and v3, one encrypted) converted from an OpenSSH key by puttygen.
  if (fs::exists("/usr/bin/puttygen")) {
    // This part runs only where puttygen is installed; elsewhere the test goes on without it and
    // still passes.
    auto src = tarnvale::support::generate_key(keys.path(), "for_ppk", "ed25519");
    sshd.authorize(Sshd::TEST_USER, src.pub);
    // puttygen reads the new passphrase from a file. The line ending is not part of it, so the
    // case below logs in with "ppk pass" alone.
    tarnvale::support::write_text_file(keys.path() / "pp.txt", "ppk pass\n");
    struct P {
      const char* file;
      std::vector<std::string> extra;
      std::optional<std::string> pass;
    } ppks[] = {{"v3.ppk", {"--ppk-param", "version=3"}, std::nullopt},
                {"v2enc.ppk", {"--ppk-param", "version=2", "--new-passphrase", (keys.path() / "pp.txt").string()},
                 "ppk pass"}};
    for (auto& p : ppks) {
      std::vector<std::string> argv = {"puttygen", src.priv.string(), "-O", "private", "-o",
                                       (keys.path() / p.file).string()};
      argv.insert(argv.end(), p.extra.begin(), p.extra.end());
      auto r = tarnvale::platform::process::run(argv);
      ASSERT_TRUE(r.success()) << r.stderr_data;
      auto s = connect(key_config(sshd, keys.path() / p.file, p.pass), p.file);
      ASSERT_TRUE(s) << p.file;
      s->close();
    }
  }

  // The .pub of a key resolves to the key.
  auto s = connect(key_config(sshd, keys.path() / "ed.pub"));
  ASSERT_TRUE(s);
  s->close();

  // Encrypted key without passphrase (or with an empty one), and a missing file.
  PromptAnswerer a(app, true);
  for (std::optional<std::string> pp : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    auto r = ssh::spawn_ssh_session(app, key_config(sshd, keys.path() / "ec_enc", pp), "x", &state);
    ASSERT_FALSE(r.ok());
    // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
    // The reason after the colon is left open.
    EXPECT_EQ(r.error().rfind("Failed to load private key '" + (keys.path() / "ec_enc").string() + "': ", 0), 0u)
        << r.error();
  }
  // An unauthorized RSA key: three attempts, then the rejection texts.
  auto stranger = tarnvale::support::generate_key(keys.path(), "stranger", "rsa");
  // The count of three below is for this one key only; attempts logged by the earlier connects
  // would otherwise be added to it.
  app.clear_events();
  auto r = ssh::spawn_ssh_session(app, key_config(sshd, stranger.priv), "x", &state);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Authentication failed: private key rejected");
  auto lines = log_lines(app);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](auto& l) { return l.rfind("Attempting public key authentication (", 0) == 0; }),
            3);
  // The log text ends in "by server" while the returned error does not, so the two strings are
  // checked separately.
  EXPECT_EQ(lines.back(), "Authentication failed: private key rejected by server");
}

// Not a fixture test, because the sshd here needs its options when it is constructed and the
// fixture always builds a default one.
TEST(SshRsaHashOrder, ServerWithoutSha512) {
  TempDir data{"tarnvale-ssh-data"};
  RecordingApp app{data.path()};
  tarnvale::state::AppState state;
  tarnvale::support::SshdOptions o;
  o.override_lines = {"PubkeyAcceptedAlgorithms rsa-sha2-256,ssh-ed25519"};
  Sshd sshd(o);
  TempDir keys;
  auto k = tarnvale::support::generate_key(keys.path(), "rsa", "rsa");
  sshd.authorize(Sshd::TEST_USER, k.pub);
  PromptAnswerer a(app, true);
  auto s = ssh::spawn_ssh_session(app, key_config(sshd, k.priv), "rsa", &state);
  ASSERT_TRUE(s.ok()) << s.error();
  // OpenSSH announces every algorithm in server-sig-algs, so SHA-512 is tried first, refused, then
  // SHA-256 is accepted; the server's log shows the same order.
  auto lines = log_lines(app);
  auto a512 = std::find(lines.begin(), lines.end(), "Attempting public key authentication (rsa-sha2-512)...");
  auto a256 = std::find(lines.begin(), lines.end(), "Attempting public key authentication (rsa-sha2-256)...");
  // Both searches must succeed before the positions are compared: a missing SHA-256 line would
  // give end(), which lies after any found line and would let the order check pass.
  ASSERT_NE(a512, lines.end());
  ASSERT_NE(a256, lines.end());
  EXPECT_LT(a512, a256);
  EXPECT_TRUE(contains(lines, "Authentication verified (rsa-sha2-256)."));
  EXPECT_FALSE(contains(lines, "Attempting public key authentication (ssh-rsa)..."));
  auto log = sshd.log_text();
  auto l512 = log.find("rsa-sha2-512 not in PubkeyAcceptedAlgorithms");
  auto l256 = log.find("Accepted publickey");
  // Same guard as for the iterators: npos is the largest size_t, so a missing "Accepted publickey"
  // would count as coming later.
  ASSERT_NE(l512, std::string::npos);
  ASSERT_NE(l256, std::string::npos);
  EXPECT_LT(l512, l256);
  s.value()->close();
}

TEST_F(SshSessionTest, Agent) {
  TempDir keys;
  SshAgent agent(keys.path());
  // The client finds its agent through the environment, so each export_env decides which agent the
  // next connect talks to. That is why the same cfg can serve for all three agents.
  agent.export_env();
  // The spaces around the comment are deliberate: the log must show it trimmed, as "(first key)".
  // The key e1 further down has a comment of spaces only, and its log line must carry no
  // parentheses at all.
  auto a1 = tarnvale::support::generate_key(keys.path(), "a1", "ed25519", "", false, "  first key  ");
  sshd.authorize(Sshd::TEST_USER, a1.pub);
  agent.add(a1.priv);
  auto cfg = password_config(sshd);
  cfg.auth.method = ssh::AgentAuth{};
  {
    auto s = connect(cfg, "ag1");
    ASSERT_TRUE(s);
    auto lines = log_lines(app);
    EXPECT_TRUE(contains(lines, "Found 1 identity in SSH agent. Negotiating authentication..."));
    EXPECT_TRUE(contains(lines, "Trying SSH agent key ssh-ed25519 (first key)..."));
    EXPECT_TRUE(contains(lines, "Authentication verified via SSH agent (ssh-ed25519 (first key))."));
    s->close();
  }
  // Three identities: two unknown RSA/ECDSA keys first, then a certificate signed by a trusted CA.
  TempDir agent2dir;
  SshAgent agent3(agent2dir.path());
  agent3.export_env();
  auto r1 = tarnvale::support::generate_key(keys.path(), "r1", "rsa", "", false, "rsa one");
  auto e1 = tarnvale::support::generate_key(keys.path(), "e1", "ecdsa", "", false, "   ");
  auto ca = tarnvale::support::generate_key(keys.path(), "ca", "ed25519");
  auto c1 = tarnvale::support::generate_key(keys.path(), "c1", "ed25519", "", false, "cert key");
  // Must come before c1 is added, since the certificate has to exist when the key is loaded.
  // c1.pub is never authorized by itself, so of these identities only the certificate can log in.
  tarnvale::support::sign_user_certificate(ca.priv, c1.pub, Sshd::TEST_USER);
  sshd.trust_user_ca(ca.pub);
  agent3.add(r1.priv);
  agent3.add(e1.priv);
  agent3.add(c1.priv);  // adds the key and its certificate
  app.clear_events();
  auto s = connect(cfg, "ag3");
  ASSERT_TRUE(s);
  auto lines = log_lines(app);
  // Four identities from three added keys: r1, e1, c1 and the certificate of c1.
  EXPECT_TRUE(contains(lines, "Found 4 identities in SSH agent. Negotiating authentication...")) << lines.size();
  // An agent RSA key gets one attempt, unlike a rejected RSA key file, which KeyFiles expects to
  // be tried three times.
  EXPECT_TRUE(contains(lines, "Trying SSH agent key rsa-sha2-512 (rsa one)..."));
  EXPECT_FALSE(contains(lines, "Trying SSH agent key rsa-sha2-256 (rsa one)..."));  // rejected: next identity
  EXPECT_TRUE(contains(lines, "Trying SSH agent key ecdsa-sha2-nistp256..."));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](auto& l) {
    return l.rfind("Authentication verified via SSH agent", 0) == 0;
  }));
  s->close();

  // An agent whose keys are all refused.
  TempDir d3;
  SshAgent agent4(d3.path());
  agent4.export_env();
  // r1 was never authorized on this server, so an agent holding nothing else must run out of keys.
  agent4.add(r1.priv);
  app.clear_events();
  PromptAnswerer pa(app, true);
  auto bad = ssh::spawn_ssh_session(app, cfg, "ag4", &state);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Authentication failed: none of the keys in your SSH agent were accepted by the server");
  EXPECT_EQ(log_lines(app).back(), "Authentication failed: none of the SSH agent keys were accepted by server.");
}

TEST_F(SshSessionTest, AgentMissingOrEmpty) {
  auto cfg = password_config(sshd);
  cfg.auth.method = ssh::AgentAuth{};
  PromptAnswerer pa(app, true);
  // Copied into a string because the pointer from getenv may stop being valid once the variable is
  // changed.
  std::string old = getenv("SSH_AUTH_SOCK") ? getenv("SSH_AUTH_SOCK") : "";
  unsetenv("SSH_AUTH_SOCK");
  auto r = ssh::spawn_ssh_session(app, cfg, "na", &state);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Could not connect to SSH agent (", 0), 0u) << r.error();
  // The failure itself appears only in the returned error; the log ends with the attempt to reach
  // the agent.
  EXPECT_EQ(log_lines(app).back(), "Connecting to SSH agent via SSH_AUTH_SOCK...");

  TempDir d;
  SshAgent empty(d.path());
  // A running agent without keys must give a different message from an unreachable one, since the
  // user has to do something else about it.
  empty.export_env();
  app.clear_events();
  auto e = ssh::spawn_ssh_session(app, cfg, "ne", &state);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "SSH agent is running but holds no keys. Add a key with 'ssh-add' or unlock your SSH agent.");
  EXPECT_EQ(log_lines(app).back(), "SSH agent is running, but no identities are loaded.");
  if (!old.empty()) setenv("SSH_AUTH_SOCK", old.c_str(), 1);
}

TEST_F(SshSessionTest, TerminalEchoBurstAndExit) {
  auto s = connect(password_config(sshd), "t1");
  ASSERT_TRUE(s);
  // The terminal echoes the typed line, which contains "$((40+2))" and not 42. Finding "mark-42"
  // therefore proves that the shell ran the command.
  std::string cmd = "echo mark-$((40+2))\n";
  ASSERT_TRUE(s->send_stdin(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(cmd.data()), cmd.size())).ok());
  ASSERT_TRUE(wait_until([&] { return stdout_text(app, "t1").find("mark-42") != std::string::npos; }));

  // Attach mid-stream: history + channel bytes hold every byte once.
  std::string burst = "head -c 400000 /dev/zero | tr '\\0' '\\132'; echo; echo END-OF-BURST\n";
  ASSERT_TRUE(s->send_stdin(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(burst.data()), burst.size())).ok());
  // Gives part of the burst time to land in the history before the attach. Where exactly the split
  // falls does not matter, because only the sum of both parts is checked.
  std::this_thread::sleep_for(5ms);
  // Returns the output so far and sends what follows to channel 7. From then on the stdout events
  // stop, which is why their joined text must equal this history.
  auto hist = s->attach_stdout_channel(7);
  // An event whose chunk went into the history just before the attach may still be on its way:
  // the events sent before it come to exactly the history, and nothing after it is added.
  const std::string history_text = tarnvale::platform::text::utf8_lossy(
      std::string_view(reinterpret_cast<const char*>(hist.data()), hist.size()));
  (void)wait_until([&] { return stdout_text(app, "t1").size() >= history_text.size(); });
  ASSERT_TRUE(wait_until([&] {
    auto b = app.channel_bytes(7);
    return std::string(b.begin(), b.end()).find("END-OF-BURST\r\n") != std::string::npos;
  }));
  auto ch = app.channel_bytes(7);
  std::string all = std::string(hist.begin(), hist.end()) + std::string(ch.begin(), ch.end());
  // tr turns each zero byte into octal 132, which is 64 + 24 + 2 = 90, the letter Z. The exact
  // count catches both bytes lost and bytes delivered twice at the switch from history to channel.
  EXPECT_EQ(std::count(all.begin(), all.end(), 'Z'), 400000);
  EXPECT_EQ(stdout_text(app, "t1"), history_text);

  // Resize and exit: exactly one exit event, after the last output.
  ASSERT_TRUE(s->resize_pty(100, 40).ok());
  // The window change and typed lines take separate paths to the server: ask until the new size shows.
  const std::string size_cmd = "stty size\n";
  ASSERT_TRUE(wait_until([&] {
    (void)s->send_stdin(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(size_cmd.data()), size_cmd.size()));
    std::this_thread::sleep_for(100ms);
    auto b = app.channel_bytes(7);
    // resize_pty takes columns first, but stty prints rows first, so 100 by 40 shows up as "40
    // 100".
    return std::string(b.begin(), b.end()).find("40 100") != std::string::npos;
  }));
  // A later attach takes the output over (a second view of the session, such as the page's own
  // terminal attached after a restart): the earlier channel gets nothing more.
  const size_t on_first = app.channel_bytes(7).size();
  auto taken = s->attach_stdout_channel(8);
  // The size was printed while channel 7 was attached, so the history must keep recording even
  // when output goes to a channel.
  EXPECT_NE(std::string(taken.begin(), taken.end()).find("40 100"), std::string::npos);
  const std::string second = "echo second-$((1+1))\n";
  ASSERT_TRUE(s->send_stdin(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(second.data()), second.size())).ok());
  ASSERT_TRUE(wait_until([&] {
    auto b = app.channel_bytes(8);
    return std::string(b.begin(), b.end()).find("second-2") != std::string::npos;
  }));
  EXPECT_EQ(app.channel_bytes(7).size(), on_first);

  std::string ex = "exit\n";
  ASSERT_TRUE(s->send_stdin(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ex.data()), ex.size())).ok());
  ASSERT_TRUE(wait_until([&] { return !app.events_named("ssh:exit:t1").empty(); }));
  // Leaves time for a second exit event to arrive; counting at once could miss it.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(app.events_named("ssh:exit:t1").size(), 1u);
  EXPECT_TRUE(s->is_closed());
  auto fin = app.channel_bytes(7);
  EXPECT_NE(std::string(fin.begin(), fin.end()).find("40 100"), std::string::npos);
  auto events = app.events();
  // Being last in the full event list shows that nothing was emitted after the exit.
  EXPECT_EQ(events.back().first, "ssh:exit:t1");
  // Even an empty write must report the closed channel and not succeed because there is nothing to
  // send.
  auto w = s->send_stdin(std::span<const uint8_t>());
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), "Failed to send STDIN: channel closed");
  EXPECT_EQ(s->resize_pty(1, 1).error(), "Failed to resize PTY: channel closed");
  // Closing a session whose shell has already ended must not emit another exit event.
  s->close();
  EXPECT_EQ(app.events_named("ssh:exit:t1").size(), 1u);
}

TEST_F(SshSessionTest, DisconnectEmitsNoExitAndServerDropDoes) {
  auto s = connect(password_config(sshd), "d1");
  ASSERT_TRUE(s);
  state.add_session(s);
  // Removing the session from the state also closes it. The test's own shared_ptr keeps the object
  // alive for the check that follows.
  state.remove_session("d1");
  EXPECT_TRUE(s->is_closed());
  // An absent event can only be shown by waiting: an exit sent late would still be seen within
  // these 300 ms.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(app.events_named("ssh:exit:d1").empty());
  state.remove_session("d1");  // twice: nothing

  auto s2 = connect(password_config(sshd), "d2");
  ASSERT_TRUE(s2);
  // Here the server ends the connection, so the app has to be told with an exit event; a removal
  // it asked for itself stays silent.
  sshd.kill_connections();
  ASSERT_TRUE(wait_until([&] { return !app.events_named("ssh:exit:d2").empty(); }));
  EXPECT_TRUE(s2->is_closed());
  s2->close();
}

TEST_F(SshSessionTest, ExecTable) {
  auto s = connect(password_config(sshd), "e1");
  ASSERT_TRUE(s);
  auto& conn = *s->connection();
  // The less plain rows: byte 377 is not valid UTF-8 and becomes the replacement character EF BF
  // BD; the euro sign E2 82 AC arrives in two parts 0.1 s apart and must be decoded as one
  // character; a shell killed by a signal leaves no exit status; and a command that closes both
  // outputs early must still have its status 5 collected.
  struct Case {
    const char* cmd;
    ssh::ExecOutcome outcome;
    const char* output;
    // Rows that leave this out expect stderr to be empty, so stray error text fails them too.
    const char* error_output = "";
  } cases[] = {
      {"true", ssh::ExecOutcome::exited(0), ""},
      {"echo err >&2", ssh::ExecOutcome::exited(0), "", "err\n"},
      {"echo a; sleep 0.1; echo b >&2; sleep 0.1; echo c", ssh::ExecOutcome::exited(0), "a\nc\n", "b\n"},
      {"exit 2", ssh::ExecOutcome::exited(2), ""},
      {"printf 'x\\377y'", ssh::ExecOutcome::exited(0), "x\xEF\xBF\xBDy"},
      {"printf '\\342\\202'; sleep 0.1; printf '\\254'", ssh::ExecOutcome::exited(0), "\xE2\x82\xAC"},
      {"kill -9 $$", ssh::ExecOutcome::no_status(), ""},
      {"exec 1>&- 2>&-; exit 5", ssh::ExecOutcome::exited(5), ""},
  };
  // All rows share one connection, so a command that is killed or closes its outputs must not
  // spoil the next one.
  for (auto& c : cases) {
    auto r = ssh::run_command(conn, c.cmd, 10s);
    ASSERT_TRUE(r.ok()) << c.cmd << ": " << r.error();
    EXPECT_EQ(r->outcome, c.outcome) << c.cmd << " " << r->outcome.debug();
    EXPECT_EQ(r->output, c.output) << c.cmd;
    EXPECT_EQ(r->error_output, c.error_output) << c.cmd;
  }
  auto t = ssh::run_command(conn, "echo started; sleep 5", 500ms);
  // A timeout is a normal result and not an error, and the output received before the limit is
  // kept.
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->outcome, ssh::ExecOutcome::timed_out());
  EXPECT_EQ(t->output, "started\n");

  // Output beyond the cap is dropped.
  auto big = ssh::run_command(conn, "head -c 3000000 /dev/zero", 10s, 1000000);
  ASSERT_TRUE(big.ok());
  // 3,000,000 bytes are sent against a cap of 1,000,000. Zero bytes are valid UTF-8 of one byte
  // each, so decoding does not change the size and it equals the cap exactly.
  EXPECT_EQ(big->output.size(), 1000000u);
  EXPECT_TRUE(big->truncated);

  s->close();
  auto closed = ssh::run_command(conn, "true", 1s);
  // Unlike a timeout, a channel that cannot be opened is an error, so there is no outcome to read.
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().rfind("Failed to open exec channel: ", 0), 0u);
}

// Accounts that may not have a terminal: the session still connects and its SFTP side works.
TEST(SshSessionRestricted, ServersThatRefuseATerminal) {
  const char* configs[] = {"PermitTTY no", "ForceCommand internal-sftp"};
  for (const char* line : configs) {
    SCOPED_TRACE(line);
    tarnvale::support::SshdOptions o;
    o.override_lines = {line};
    Sshd sshd(o);
    TempDir data{"tarnvale-ssh-data"};
    RecordingApp app{data.path()};
    tarnvale::state::AppState state;
    // Declared outside the block so that the session outlives the answerer, which is needed only
    // while connecting.
    std::shared_ptr<ssh::ActiveSession> s;
    {
      PromptAnswerer a(app, true);
      auto r = ssh::spawn_ssh_session(app, password_config(sshd), "r1", &state);
      ASSERT_TRUE(r.ok()) << r.error();
      s = r.value();
    }
    auto sftp = ssh::get_sftp(*s);
    ASSERT_TRUE(sftp.ok()) << sftp.error();
    auto& c = *sftp.value();
    auto home = c.realpath(".");
    ASSERT_TRUE(home) << home.error().text;
    const std::string path = home.value() + "/restricted-upload.bin";
    const std::string content = tarnvale::support::random_bytes(300'000, 3);
    {  // upload
      auto f = c.open(path, 0x1A);
      ASSERT_TRUE(f) << f.error().text;
      ASSERT_TRUE(f.value()->write(content));
      ASSERT_TRUE(f.value()->close());
    }
    auto listing = c.read_dir(home.value());  // list
    ASSERT_TRUE(listing) << listing.error().text;
    EXPECT_TRUE(std::any_of(listing.value().begin(), listing.value().end(),
                            [](auto& e) { return e.filename == "restricted-upload.bin"; }));
    {  // download
      auto f = c.open(path, 0x01);
      ASSERT_TRUE(f) << f.error().text;
      // The 10 spare bytes keep the last read from asking for zero bytes: after 300,000 bytes
      // there is still room, so a result of 0 can only mean end of file. A file that came back too
      // long would show as well.
      std::string back(content.size() + 10, '\0');
      size_t got = 0;
      for (;;) {
        auto n = f.value()->read(back.data() + got, back.size() - got);
        ASSERT_TRUE(n) << n.error().text;
        if (n.value() == 0) break;
        // A read may return less than was asked for, so the loop goes on from the bytes already
        // received.
        got += n.value();
      }
      back.resize(got);
      // Compared inside EXPECT_TRUE so that a mismatch does not print 300,000 bytes of binary
      // data.
      EXPECT_TRUE(back == content);
    }
    (void)c.remove(path);
    s->close();
  }
}

TEST(SshSessionInput, NulInHostOrUserIsRefusedBeforeConnecting) {
  TempDir data{"tarnvale-ssh-data"};
  RecordingApp app{data.path()};
  // The explicit lengths keep the embedded NUL: 9 + 1 + 4 = 14 for the host and 4 + 1 + 1 = 6 for
  // the user. Without them the string would end at the NUL and be an ordinary value. Each pair has
  // one bad field, so both checks are exercised.
  for (auto [host, user] : {std::pair{std::string("127.0.0.1\0evil", 14), std::string("u")},
                            std::pair{std::string("127.0.0.1"), std::string("root\0x", 6)}}) {
    ssh::SshConnectConfig c;
    c.host = host;
    c.port = 1;
    c.username = user;
    c.auth.method = ssh::PasswordAuth{"pw"};
    auto r = ssh::spawn_ssh_session(app, c, "n1", nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("NUL"), std::string::npos) << r.error();
  }
  EXPECT_TRUE(app.events_named("ssh:connect_log").empty()) << "nothing was attempted";
}

// A server that refuses exec requests and keeps the channel open: run_command fails at once, so
// server-side copy and fast delete fall back without waiting for their limits.
TEST(SshExecRefused, RefusalIsAnErrorAtOnce) {
  tarnvale::support::RefusingSshServer server;
  auto conn = tarnvale::platform::sshconn::Connection::start();
  auto hs = conn->handshake("127.0.0.1", server.port(), std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(hs.ok()) << hs.error();
  // The handshake hands the host key over to the caller, who has to free it.
  ssh_key_free(hs->host_key);
  ASSERT_EQ(conn->auth_password("anyone", "pw").outcome, tarnvale::platform::sshconn::AuthOutcome::Accepted);
  auto t0 = std::chrono::steady_clock::now();
  auto r = ssh::run_command(*conn, "cp -a /a /b", 60s);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("refused"), std::string::npos) << r.error();
  // The command may take 60 s, so finishing within 10 s shows that the refusal itself ended the
  // call and not the time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(server.exec_requests_refused(), 1);
  // The connection stays usable.
  auto again = ssh::run_command(*conn, "true", 60s);
  // Refused again, but the server's counter moving from 1 to 2 shows that the second request
  // reached it over the same connection.
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(server.exec_requests_refused(), 2);
  conn->disconnect();
}

// Connect-request decoding, host input parsing and private-key path resolution.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ssh/client.hpp"
#include "ssh/exec.hpp"
#include "ssh/types.hpp"
#include "support/recording_app.hpp"

using tarnvale::base::DecodeError;
using tarnvale::base::Json;
using tarnvale::base::JsonDecode;
using tarnvale::ssh::SshConnectConfig;
namespace fs = std::filesystem;

namespace {

SshConnectConfig decode(const std::string& text) { return JsonDecode<SshConnectConfig>::decode(Json::parse(text)); }

// Only a DecodeError counts as a refusal. Any other exception leaves this function and fails the
// test, so a row cannot pass for the wrong kind of error.
bool refused(const std::string& text) {
  try {
    decode(text);
    return false;
  } catch (const DecodeError&) {
    return true;
  }
}

}  // namespace

TEST(SshConnectConfigDecode, DefaultsAndVariants) {
  auto c = decode(R"({"host":"h","username":"u","auth":{"type":"Agent"}})");
  EXPECT_EQ(c.port, 22);
  EXPECT_EQ(c.cols, 80u);
  EXPECT_EQ(c.rows, 24u);
  EXPECT_EQ(c.term, "xterm-256color");
  EXPECT_TRUE(c.auth.is_agent());

  // Unknown keys are skipped both at the top level and inside auth, and value may stand before
  // type. Port 0 is kept as given and not replaced by the default 22.
  auto p = decode(R"({"extra":[1,{}],"host":"h","username":"u","auth":{"value":"pw","type":"Password","x":1},"port":0})");
  ASSERT_TRUE(p.auth.is_password());
  EXPECT_EQ(std::get<tarnvale::ssh::PasswordAuth>(p.auth.method).password, "pw");
  EXPECT_EQ(p.port, 0);

  auto k = decode(R"({"host":"h","username":"u","auth":{"type":"KeyFile","value":{"path":"/k"}}})");
  ASSERT_TRUE(k.auth.is_key_file());
  // An omitted passphrase stays absent, which is not the same as an empty one.
  EXPECT_FALSE(std::get<tarnvale::ssh::KeyFileAuth>(k.auth.method).passphrase.has_value());

  // Agent carries no data, so several spellings mean the same: the tag as an object with a null
  // value, a pair of tag and null, and an explicit null under value.
  EXPECT_TRUE(decode(R"({"host":"h","username":"u","auth":{"type":{"Agent":null}}})").auth.is_agent());
  EXPECT_TRUE(decode(R"({"host":"h","username":"u","auth":["Agent",null]})").auth.is_agent());
  EXPECT_TRUE(decode(R"({"host":"h","username":"u","auth":{"type":"Agent","value":null}})").auth.is_agent());

  // An array is read by position: host, port, username, auth, cols, rows, term. The last three may
  // be left off and then take their defaults.
  auto arr = decode(R"(["h",2222,"u",{"type":"Agent"}])");
  EXPECT_EQ(arr.port, 2222);
  EXPECT_EQ(arr.cols, 80u);
  EXPECT_EQ(arr.term, "xterm-256color");
  auto arr7 = decode(R"(["h",1,"u",["Password","x"],100,30,"vt100"])");
  EXPECT_EQ(arr7.rows, 30u);
  EXPECT_EQ(arr7.term, "vt100");
}

TEST(SshConnectConfigDecode, Refusals) {
  const char* base = R"("host":"h","username":"u","auth":{"type":"Agent"})";
  // A key that is present with a wrong value does not fall back to the default: null for term is
  // refused although leaving term out is fine. 22.0 and 1e2 are whole in value but written as
  // floating-point numbers, and 70000 and -1 do not fit 16 unsigned bits.
  for (std::string extra : {R"(,"port":"22")", R"(,"port":22.0)", R"(,"port":70000)", R"(,"port":-1)",
                            R"(,"term":null)", R"(,"cols":null)", R"(,"rows":1e2)"}) {
    EXPECT_TRUE(refused("{" + std::string(base) + extra + "}")) << extra;
  }
  // Near misses of the accepted forms. Agent takes null but not an empty object, the pair form
  // needs both elements, and the object spelling of a tag is not accepted as the first element of
  // a pair. The array form may neither stop before auth nor have an eighth element.
  for (const char* text : {
           R"({"username":"u","auth":{"type":"Agent"}})",                               // no host
           R"({"host":"h","auth":{"type":"Agent"}})",                                   // no username
           R"({"host":"h","username":"u"})",                                            // no auth
           R"({"host":"h","username":"u","auth":{"type":"password","value":"x"}})",     // tag case
           R"({"host":"h","username":"u","auth":{"type":"Agent","value":{}}})",         // Agent content
           R"({"host":"h","username":"u","auth":{"type":"KeyFile"}})",                  // no value
           R"({"host":"h","username":"u","auth":{"type":"KeyFile","value":["/k"]}})",   // array value
           R"({"host":"h","username":"u","auth":{"type":"KeyFile","value":{"passphrase":"x"}}})",
           R"({"host":"h","username":"u","auth":{"type":"Password"}})",
           R"({"host":"h","username":"u","auth":{"value":"x"}})",                       // no type
           R"({"host":"h","username":"u","auth":["Agent"]})",
           R"({"host":"h","username":"u","auth":[{"Agent":null},null]})",
           R"(["h",22,"u"])",
           R"(["h",22,"u",{"type":"Agent"},80,24,"xterm",1])",
           R"("h")",
       }) {
    EXPECT_TRUE(refused(text)) << text;
  }
}

TEST(SessionInfoJson, KeyOrder) {
  tarnvale::ssh::SessionInfo s{"id-1", "host", 22, "me", "sftp"};
  // The dumped text is compared, not the parsed values, because only the text shows the key order.
  EXPECT_EQ(tarnvale::ssh::to_ordered_json(s).dump(),
            R"({"session_id":"id-1","host":"host","port":22,"username":"me","protocol":"sftp"})");
}

TEST(ParseHostAndPort, Table) {
  struct Case {
    const char* input;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"ssh://admin@Server1:2222/", "Server1", 2222},
      {"  host  ", "host", 22},
      {"host///", "host", 22},
      {"[fe80::1]:2200", "fe80::1", 2200},
      {"[fe80::1]", "fe80::1", 22},
      {"[fe80::1]:x", "fe80::1", 22},
      {"fe80::1", "fe80::1", 22},
      {"host:abc", "host", 22},
      {"host:", "host", 22},
      {"host:+22", "host", 22},
      {"host:70000", "host", 22},
      {"host:0", "host", 0},
      {"user@", "", 22},
      {"a@b@c:23", "c", 23},
      {"SSH://host", "SSH", 22},
      {"ssh://host//", "host", 22},
      {"[::1", "[::1", 22},
  };
  for (const auto& c : cases) {
    auto [h, p] = tarnvale::ssh::parse_host_and_port(c.input, 22);
    EXPECT_EQ(h, c.host) << c.input;
    EXPECT_EQ(p, c.port) << c.input;
  }
}

TEST(ResolvePrivateKeyPath, Table) {
  tarnvale::support::RecordingApp app;
  // The process id keeps test processes that run at the same time out of each other's folder.
  auto dir = fs::temp_directory_path() / ("tarnvale-keypath-" + std::to_string(::getpid()));
  fs::create_directories(dir / ".ssh");
  std::ofstream(dir / ".ssh" / "id_ed25519") << "k";
  std::ofstream(dir / ".ssh" / "id_ed25519.pub") << "p";
  std::ofstream(dir / ".ssh" / "lonely.PUB") << "p";
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", dir.c_str(), 1);

  // Blanks and quotes come off, the tilde is expanded, and .pub is dropped because id_ed25519
  // exists beside it. The change of file is reported in one log event.
  auto r = tarnvale::ssh::resolve_private_key_path("  '~/.ssh/id_ed25519.pub'  ", app);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, dir / ".ssh" / "id_ed25519");
  auto logs = app.events_named("ssh:connect_log");
  // Must hold before logs[0] is read, hence ASSERT and not EXPECT.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "Selected key had .pub extension; using matching private key '" +
                         (dir / ".ssh" / "id_ed25519").string() + "'");

  EXPECT_EQ(tarnvale::ssh::resolve_private_key_path("\"~\"", app).value(), dir);
  // Only the backslash right after the tilde acts as a separator; the second stays part of the
  // name. No such file exists here and the path is still returned, so a missing file is no error
  // for a name without .pub.
  EXPECT_EQ(tarnvale::ssh::resolve_private_key_path("~\\.ssh\\id", app).value(), dir / ".ssh\\id");
  EXPECT_EQ(tarnvale::ssh::resolve_private_key_path("/plain/path", app).value(), fs::path("/plain/path"));
  EXPECT_EQ(tarnvale::ssh::resolve_private_key_path("/x/.pub", app).value(), fs::path("/x/.pub"));  // no extension

  // After the blanks and both layers of quotes are gone nothing is left, which counts as no path
  // given.
  auto empty = tarnvale::ssh::resolve_private_key_path(" \"''\" ", app);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "No private key path provided");

  // The extension is recognised in upper case too. There is no file named lonely, so the call
  // fails, and the message names both the chosen path and the one looked for.
  auto lonely = tarnvale::ssh::resolve_private_key_path((dir / ".ssh" / "lonely.PUB").string(), app);
  ASSERT_FALSE(lonely.ok());
  EXPECT_EQ(lonely.error(), "Selected file '" + (dir / ".ssh" / "lonely.PUB").string() +
                                "' is a public key (.pub), and no matching private key was found at '" +
                                (dir / ".ssh" / "lonely").string() +
                                "'. Please select your private key file (without .pub).");
  setenv("HOME", old_home.c_str(), 1);
  fs::remove_all(dir);
}

TEST(ExecRecords, DebugTexts) {
  using tarnvale::ssh::ExecOutcome;
  EXPECT_EQ(ExecOutcome::exited(0).debug(), "Exited(0)");
  EXPECT_EQ(ExecOutcome::exited(127).debug(), "Exited(127)");
  EXPECT_EQ(ExecOutcome::no_status().debug(), "NoStatus");
  EXPECT_EQ(ExecOutcome::timed_out().debug(), "TimedOut");
  // The quote and the newline in the output come out escaped, and the last field, false, does not
  // appear in the text.
  tarnvale::ssh::ExecResult r{ExecOutcome::exited(2), "a\"b\n", "w", false};
  EXPECT_EQ(r.debug(), R"(ExecResult { outcome: Exited(2), output: "a\"b\n", error_output: "w" })");
}

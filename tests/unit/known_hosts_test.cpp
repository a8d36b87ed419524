/*
 * Pins down how host keys are parsed from JSON, printed back, checked and trusted in a file, and
 * turned into a preference list for libssh. The file tests each work in a TempDir of their own,
 * where trust_at writes known_hosts.json and check_at or load_from reads it again, so state passes
 * between those calls through the file alone. The parsing, printing and preference tests touch no
 * file. The parser takes a fingerprint as short as F, so no real keys are needed.
 */
#include <gtest/gtest.h>

#include <thread>

#include <libssh/libssh.h>

#include "ssh/known_hosts.hpp"
#include "support/sshd_fixture.hpp"

namespace kh = tarnvale::ssh::known_hosts;
using tarnvale::support::read_text_file;
using tarnvale::support::TempDir;
using tarnvale::support::write_text_file;
using Kind = kh::HostKeyStatus::Kind;

namespace {

using Hosts = std::map<std::string, std::vector<kh::HostKeyEntry>>;
// The three fingerprints only have to differ from one another; they are stored and compared as
// text.
const std::string FP1 = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const std::string FP2 = "SHA256:BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
const std::string FP3 = "SHA256:CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC";

TEST(KnownHostsRead, AcceptsTheFormatAndRejectsEverythingElse) {
  // Several cases below spell this same single entry in different ways and must all give this
  // value.
  const Hosts one = {{"a:22", {{"ssh-ed25519", "F"}}}};
  struct Case {
    const char* name;
    std::string text;
    std::optional<Hosts> expected;  // nothing: the file does not parse
  };
  // Repeated keys are judged by where they stand: an unknown key may repeat, a repeated host id
  // replaces the earlier list, but a second hosts key or a repeated field in an entry rejects the
  // text. An array may stand in for an object, with its values in field order, so
  // ["ssh-ed25519","F"] is an entry with that algorithm and fingerprint. A third value in an
  // entry, or a second one at the top level, is an error.
  const Case cases[] = {
      {"empty object", "{}", Hosts{}},
      {"no hosts", R"({"hosts":{}})", Hosts{}},
      {"plain", R"({"hosts":{"a:22":[{"algorithm":"ssh-ed25519","fingerprint":"F"}]}})", one},
      {"extra top-level key", R"({"v":1,"hosts":{"a:22":[{"algorithm":"ssh-ed25519","fingerprint":"F"}]}})", one},
      {"extra top-level key twice", R"({"v":1,"v":2,"hosts":{}})", Hosts{}},
      {"extra entry key", R"({"hosts":{"a:22":[{"fingerprint":"F","x":[1],"algorithm":"ssh-ed25519"}]}})", one},
      {"positional entry", R"({"hosts":{"a:22":[["ssh-ed25519","F"]]}})", one},
      {"positional top level", R"([{"a:22":[{"algorithm":"ssh-ed25519","fingerprint":"F"}]}])", one},
      {"empty top-level array", "[]", Hosts{}},
      {"later host id wins",
       R"({"hosts":{"a:22":[{"algorithm":"ssh-rsa","fingerprint":"X"}],"a:22":[["ssh-ed25519","F"]]}})", one},
      {"whitespace around", " \n{}\n ", Hosts{}},
      {"empty file", "", std::nullopt},
      {"not json", "hosts", std::nullopt},
      {"trailing text", "{} x", std::nullopt},
      {"hosts twice", R"({"hosts":{},"hosts":{}})", std::nullopt},
      {"key repeated in entry", R"({"hosts":{"a:22":[{"algorithm":"a","algorithm":"a","fingerprint":"F"}]}})",
       std::nullopt},
      {"missing fingerprint", R"({"hosts":{"a:22":[{"algorithm":"ssh-ed25519"}]}})", std::nullopt},
      {"number fingerprint", R"({"hosts":{"a:22":[{"algorithm":"a","fingerprint":1}]}})", std::nullopt},
      {"hosts null", R"({"hosts":null})", std::nullopt},
      {"list not array", R"({"hosts":{"a:22":{}}})", std::nullopt},
      {"positional entry of three", R"({"hosts":{"a:22":[["a","b","c"]]}})", std::nullopt},
      {"top-level array of two", "[{},{}]", std::nullopt},
      {"top-level string", "\"x\"", std::nullopt},
      {"invalid UTF-8", "{\"hosts\":{\"\xff:22\":[]}}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = kh::KnownHosts::parse(c.text);
    // Stops the test on a mismatch. Once both sides agree, a parsed value implies an expected one,
    // so the dereference below never meets an empty optional.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.name;
    if (parsed) EXPECT_EQ(parsed->hosts, *c.expected) << c.name;
  }
}

TEST(KnownHostsWrite, PrettyPrintedSortedWithoutFinalNewline) {
  kh::KnownHosts store;
  // An empty store still prints the hosts key, and the two-space indentation is part of the
  // expected text.
  EXPECT_EQ(store.to_pretty_json(), "{\n  \"hosts\": {}\n}");
  store.trust("server2:22", "ssh-ed25519", FP1);
  store.trust("server10:22", "ssh-rsa", FP2);
  store.trust("server10:22", "ecdsa-sha2-nistp256", FP3);
  // Host ids sort as text, not by number: server10 precedes server2 because 1 sorts before 2,
  // although server2 was trusted first. Inside one host the entries keep the order in which they
  // were trusted, so ssh-rsa stays ahead of ecdsa-sha2-nistp256.
  EXPECT_EQ(store.to_pretty_json(),
            "{\n"
            "  \"hosts\": {\n"
            "    \"server10:22\": [\n"
            "      {\n"
            "        \"algorithm\": \"ssh-rsa\",\n"
            "        \"fingerprint\": \"" + FP2 + "\"\n"
            "      },\n"
            "      {\n"
            "        \"algorithm\": \"ecdsa-sha2-nistp256\",\n"
            "        \"fingerprint\": \"" + FP3 + "\"\n"
            "      }\n"
            "    ],\n"
            "    \"server2:22\": [\n"
            "      {\n"
            "        \"algorithm\": \"ssh-ed25519\",\n"
            "        \"fingerprint\": \"" + FP1 + "\"\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");
}

TEST(KnownHostsId, TrimsAndLowerCases) {
  EXPECT_EQ(kh::host_id(" Server1 ", 22), "server1:22");
  // An IPv6 address gets no brackets, so the port is whatever follows the last colon.
  EXPECT_EQ(kh::host_id("fe80::1", 22), "fe80::1:22");
  // Both steps go beyond ASCII: the three-byte space at the end is cut off and C3 84 becomes C3
  // A4. The hex escapes end correctly only because X and x are not hex digits.
  EXPECT_EQ(kh::host_id("\t\xC3\x84XAMPLE.org\xE2\x80\x83", 2222), "\xC3\xA4xample.org:2222");  // Ä, em space
}

// The steps build on one file, so their order matters: each check relies on the entries left by
// the trusts before it.
TEST(KnownHostsStore, CheckAndTrustFollowTheFile) {
  TempDir dir;
  const auto file = dir.path() / "known_hosts.json";
  const std::string id = kh::host_id("Server1", 22);

  // Missing file: unknown; the first trust creates it with exactly one entry.
  auto s = kh::check_at(file, id, "ssh-rsa", FP1);
  // A missing file is not an error; the result must hold a status before its kind can be read.
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->kind, Kind::Unknown);
  ASSERT_TRUE(kh::trust_at(file, id, "ssh-rsa", FP1).ok());
  // Comparing the whole map also shows that the id was stored in lower case and that nothing else
  // was written.
  EXPECT_EQ(kh::KnownHosts::load_from(file).hosts, (Hosts{{"server1:22", {{"ssh-rsa", FP1}}}}));
  // The new content goes through this temporary name, which must be gone after a successful write.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "known_hosts.json.tmp"));

  EXPECT_EQ(kh::check_at(file, id, "ssh-rsa", FP1)->kind, Kind::Trusted);
  auto changed = kh::check_at(file, id, "ssh-rsa", FP2);
  EXPECT_EQ(changed->kind, Kind::Changed);
  // The status carries the stored fingerprint rather than the offered FP2, so a caller can show
  // both.
  EXPECT_EQ(changed->old_fingerprint, FP1);

  // A key of another algorithm for a known host is reported as changed against the stored key.
  auto other = kh::check_at(file, id, "ssh-ed25519", FP3);
  EXPECT_EQ(other->kind, Kind::Changed);
  EXPECT_EQ(other->old_fingerprint, FP1);
  // Trusting it keeps the rsa entry and appends the new one.
  ASSERT_TRUE(kh::trust_at(file, id, "ssh-ed25519", FP3).ok());
  // The host now has two entries, and the check finds the one with the same algorithm instead of
  // comparing with the first.
  EXPECT_EQ(kh::check_at(file, id, "ssh-ed25519", FP3)->kind, Kind::Trusted);
  // Trusting a changed rsa key replaces that entry and moves it to the end.
  ASSERT_TRUE(kh::trust_at(file, id, "ssh-rsa", FP2).ok());
  EXPECT_EQ(kh::KnownHosts::load_from(file).hosts,
            (Hosts{{"server1:22", {{"ssh-ed25519", FP3}, {"ssh-rsa", FP2}}}}));

  // Other ports are other hosts.
  EXPECT_EQ(kh::check_at(file, kh::host_id("server1", 2222), "ssh-rsa", FP2)->kind, Kind::Unknown);
}

TEST(KnownHostsStore, HandWrittenCapitalsNeverMatch) {
  TempDir dir;
  const auto file = dir.path() / "known_hosts.json";
  // Each raw literal supplies one of the quotes around the fingerprint: the first ends with the
  // opening quote and the second begins with the closing one.
  write_text_file(file, R"({"hosts":{"Server1:22":[["ssh-ed25519",")" + FP1 + R"("]]}})");
  // host_id gives server1:22, while the id in the file stays Server1:22 because loading does not
  // lower-case it. The lookup is exact, so the matching algorithm and fingerprint do not help.
  EXPECT_EQ(kh::check_at(file, kh::host_id("Server1", 22), "ssh-ed25519", FP1)->kind, Kind::Unknown);
}

TEST(KnownHostsStore, ExtraKeysAreDroppedOnRewrite) {
  TempDir dir;
  const auto file = dir.path() / "known_hosts.json";
  write_text_file(file, R"({"version":3,"hosts":{"a:22":[{"algorithm":"ssh-rsa","fingerprint":"F","note":"x"}]}})");
  // Trusting one host rewrites the whole file from the parsed store. Whatever the parser skipped,
  // here version and note, is therefore lost, while the entry of a:22 survives.
  ASSERT_TRUE(kh::trust_at(file, "b:22", "ssh-ed25519", FP1).ok());
  const std::string text = read_text_file(file);
  EXPECT_EQ(text.find("version"), std::string::npos);
  EXPECT_EQ(text.find("note"), std::string::npos);
  EXPECT_EQ(kh::KnownHosts::load_from(file).hosts,
            (Hosts{{"a:22", {{"ssh-rsa", "F"}}}, {"b:22", {{"ssh-ed25519", FP1}}}}));
  // The old file parsed, so no backup is made even though its extra keys are gone.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "known_hosts.json.bak"));
}

TEST(KnownHostsStore, UnparsableFileIsKeptAsBakBeforeRewrite) {
  TempDir dir;
  const auto file = dir.path() / "known_hosts.json";
  // The text breaks off inside an entry, as a half-written file would.
  const std::string damaged = "{\"hosts\": {\"a:22\": [ {\"algorithm\": \"ssh-rsa\"";
  write_text_file(file, damaged);
  kh::LoadState state;
  // Loading does not fail on damaged text: it returns an empty store and reports the reason
  // through the optional state argument.
  EXPECT_TRUE(kh::KnownHosts::load_from(file, &state).hosts.empty());
  EXPECT_EQ(state, kh::LoadState::Unparsable);
  EXPECT_EQ(kh::check_at(file, "a:22", "ssh-rsa", FP1)->kind, Kind::Unknown);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "known_hosts.json.bak"));  // reading leaves it alone

  ASSERT_TRUE(kh::trust_at(file, "a:22", "ssh-rsa", FP1).ok());
  // The backup must hold the damaged text unchanged, since the rewrite starts from an empty store
  // and keeps none of it.
  EXPECT_EQ(read_text_file(dir.path() / "known_hosts.json.bak"), damaged);
  EXPECT_EQ(kh::KnownHosts::load_from(file).hosts, (Hosts{{"a:22", {{"ssh-rsa", FP1}}}}));
}

TEST(KnownHostsStore, EmptyFileIsReplacedWithoutBackup) {
  TempDir dir;
  const auto file = dir.path() / "known_hosts.json";
  // Empty text does not parse either, as the table at the top shows, but it holds nothing worth
  // keeping. That makes it the exception to the backup rule.
  write_text_file(file, "");
  EXPECT_EQ(kh::check_at(file, "a:22", "ssh-rsa", FP1)->kind, Kind::Unknown);
  ASSERT_TRUE(kh::trust_at(file, "a:22", "ssh-rsa", FP1).ok());
  EXPECT_EQ(kh::KnownHosts::load_from(file).hosts, (Hosts{{"a:22", {{"ssh-rsa", FP1}}}}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "known_hosts.json.bak"));
}

TEST(KnownHostsStore, WriteFailureLeavesTargetUnchanged) {
  TempDir dir;
  const auto file = dir.path() / "known_hosts.json";
  ASSERT_TRUE(kh::trust_at(file, "a:22", "ssh-rsa", FP1).ok());
  const std::string before = read_text_file(file);
  // A folder where the temporary file goes makes the write fail (works as root too).
  std::filesystem::create_directory(dir.path() / "known_hosts.json.tmp");
  // The write has to fail at the temporary file, before the target is touched. If the target were
  // opened directly, this call would succeed or could leave it cut short.
  auto r = kh::trust_at(file, "b:22", "ssh-rsa", FP2);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Failed to write known hosts: ")) << r.error();
  EXPECT_EQ(read_text_file(file), before);
  EXPECT_EQ(kh::check_at(file, "a:22", "ssh-rsa", FP1)->kind, Kind::Trusted);
}

TEST(KnownHostsStore, DataFolderIsCreatedOrReported) {
  TempDir dir;
  // Neither a nor b exists yet, so the call has to create the parent folder as well as the last
  // one.
  auto p = kh::store_path_in(dir.path() / "a" / "b");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.value(), dir.path() / "a" / "b" / "known_hosts.json");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a" / "b"));

  // A regular file in the place of a parent folder makes creating sub fail.
  write_text_file(dir.path() / "file", "x");
  auto bad = kh::store_path_in(dir.path() / "file" / "sub");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().starts_with("Failed to create app data directory: ")) << bad.error();
}

TEST(KnownHostsStore, ConcurrentTrustsLoseNothing) {
  TempDir dir;
  const auto file = dir.path() / "known_hosts.json";
  constexpr int N = 40;
  // Each trust loads the file, adds an entry and writes it back. Without a lock around the three
  // steps, two threads could start from the same content and the later write would drop the
  // other's entry.
  auto worker = [&](const std::string& prefix) {
    // A failed ASSERT returns from the lambda only, so it ends this worker and the count below is
    // still checked.
    for (int i = 0; i < N; ++i) ASSERT_TRUE(kh::trust_at(file, prefix + std::to_string(i) + ":22", "ssh-rsa", FP1).ok());
  };
  std::thread a(worker, "a"), b(worker, "b");
  // Both threads use dir and file by reference, so they must finish before the test reads the
  // result or returns.
  a.join();
  b.join();
  // The prefixes keep the ids apart, a0:22 to a39:22 and b0:22 to b39:22, so 80 hosts must remain.
  EXPECT_EQ(kh::KnownHosts::load_from(file).hosts.size(), 2u * N);
}

TEST(KnownHostsPreference, StoredAlgorithmsComeFirst) {
  kh::KnownHosts store;
  // A host with no stored key gives an empty list, not the defaults.
  EXPECT_EQ(kh::preferred_host_key_algorithms(store, "a:22"), "");
  store.trust("a:22", "ssh-rsa", FP1);
  store.trust("b:22", "ecdsa-sha2-nistp256", FP1);
  store.trust("b:22", "ssh-ed25519", FP2);
  const std::string a = kh::preferred_host_key_algorithms(store, "a:22");
  // A stored ssh-rsa key is turned into the two SHA-2 signature names used with RSA keys; the
  // defaults start after them with ssh-ed25519.
  EXPECT_TRUE(a.starts_with("rsa-sha2-512,rsa-sha2-256,ssh-ed25519,")) << a;
  // Searching from position 1 skips the name at the start of the list, so a hit would be a second
  // copy.
  EXPECT_EQ(a.find("rsa-sha2-512", 1), std::string::npos);  // no duplicates
  const std::string b = kh::preferred_host_key_algorithms(store, "b:22");
  // Stored algorithms keep their order in the store, and the defaults continue with nistp521 since
  // the first two names are already listed.
  EXPECT_TRUE(b.starts_with("ecdsa-sha2-nistp256,ssh-ed25519,ecdsa-sha2-nistp521,")) << b;
  EXPECT_NE(b.find("rsa-sha2-256"), std::string::npos);  // the rest of the defaults follow

  // libssh takes both lists as they are.
  for (const auto& list : {a, b}) {
    // A new session for each list keeps the first setting from influencing the second.
    ssh_session s = ssh_new();
    EXPECT_EQ(ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, list.c_str()), SSH_OK) << list;
    ssh_free(s);
  }
}

}  // namespace

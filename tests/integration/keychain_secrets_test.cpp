// The credential store and the secret steps of the profile store against a real Secret Service
// (gnome-keyring on a private session bus), and the ten commands through the harness.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "keychain/keychain_manager.hpp"
#include "keychain/profiles.hpp"
#include "platform/secrets/secrets.hpp"
#include "support/harness.hpp"
#include "support/keyring_fixture.hpp"
#include "support/recording_app.hpp"
#include "support/sshd_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace kp = tarnvale::keychain::profiles;
using tarnvale::support::read_text_file;
using tarnvale::keychain::KeychainManager;
using tarnvale::support::KeyringFixture;
using Json = nlohmann::json;

// One bus and one daemon per process: GLib keeps a single session-bus connection.
KeyringFixture* keyring = nullptr;

// GoogleTest builds the fixture before the first test and drops it after the last, so the tests
// here share one store. What a test leaves behind, such as "persist", is still there for the next,
// so each test keeps to ids of its own: RoundTrip expects no secret for "c1" at its start.
class KeyringEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { keyring = new KeyringFixture(); }
  void TearDown() override {
    delete keyring;
    keyring = nullptr;
  }
};
// Registration has to happen before RUN_ALL_TESTS, and a namespace-scope constant does that during
// static initialisation. GoogleTest takes ownership of the environment, so nothing here may delete
// it.
const auto* const KEYRING_ENV = ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);

// The result has two layers: ok() tells whether the store answered, and the optional inside is
// empty when it has no entry for the id. A store error also comes back as nullopt, but the failed
// EXPECT_TRUE has already marked the test as failed by then.
std::optional<std::string> secret_of(const std::string& id) {
  auto r = KeychainManager::get_secret(id);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : std::nullopt;
}

class KeychainProfileSecrets : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<tarnvale::support::RecordingApp>(root_ / "data");
  }
  // Declaration order matters: root_ is initialised from dir_, and app_, declared last, is
  // destroyed before the folder it works in. Every test gets a new folder and so starts with no
  // profiles, while the secrets stay in the shared store.
  tarnvale::support::TempDir dir_{"tarnvale-keychain-it"};
  fs::path root_ = dir_.path();
  std::unique_ptr<tarnvale::support::RecordingApp> app_;
};

kp::SavedConnectionProfile profile(std::string id) {
  kp::SavedConnectionProfile p;
  p.id = std::move(id);
  p.host = "h";
  p.username = "u";
  return p;
}

TEST(KeychainSecrets, StoreReplaceReadDelete) {
  EXPECT_EQ(secret_of("never-stored"), std::nullopt);
  // Deleting an id that has no entry is a success, so callers need not look first.
  ASSERT_TRUE(KeychainManager::delete_secret("never-stored").ok());

  ASSERT_TRUE(KeychainManager::set_secret("p1", "first").ok());
  EXPECT_EQ(secret_of("p1"), "first");
  // Storing under an id already in use replaces the value; the read after it must give "second".
  ASSERT_TRUE(KeychainManager::set_secret("p1", "second").ok());
  EXPECT_EQ(secret_of("p1"), "second");

  ASSERT_TRUE(KeychainManager::delete_secret("p1").ok());
  EXPECT_EQ(secret_of("p1"), std::nullopt);
  ASSERT_TRUE(KeychainManager::delete_secret("p1").ok());
}

TEST(KeychainSecrets, ExactIdsAndValues) {
  // Blanks at both ends and a tab must come back unchanged, which fails if any layer trims the
  // value.
  const std::string blanks = "  pass word \t";
  const std::string unicode = "p\u00e4ss\u2603\nline two";
  ASSERT_TRUE(KeychainManager::set_secret("b1", blanks).ok());
  ASSERT_TRUE(KeychainManager::set_secret("b2", unicode).ok());
  EXPECT_EQ(secret_of("b1"), blanks);
  EXPECT_EQ(secret_of("b2"), unicode);
  // Ids match exactly: with "b1" stored, neither a trailing blank nor a change of case finds it.
  EXPECT_EQ(secret_of("b1 "), std::nullopt);
  EXPECT_EQ(secret_of("B1"), std::nullopt);

  // An entry of another service name with the same account is never seen.
  {
    auto other = tarnvale::platform::secrets::Entry::open("other-service", "b3");
    ASSERT_TRUE(other.ok()) << other.error();
    ASSERT_TRUE(other->set_password("foreign").ok());
  }
  EXPECT_EQ(secret_of("b3"), std::nullopt);
  // The manager has no "b3" of its own, so this delete succeeds with nothing to remove. The entry
  // is opened again below to show that the other service's value survived it.
  ASSERT_TRUE(KeychainManager::delete_secret("b3").ok());
  auto other = tarnvale::platform::secrets::Entry::open("other-service", "b3");
  ASSERT_TRUE(other.ok());
  auto still = other->get_password();
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(*still, "foreign");
}

TEST(KeychainSecrets, SurviveADaemonRestart) {
  ASSERT_TRUE(KeychainManager::set_secret("persist", "kept across restarts").ok());
  // The value has to outlive the daemon process, so a store kept only in its memory would fail the
  // read that follows.
  keyring->restart_daemon();
  EXPECT_EQ(secret_of("persist"), "kept across restarts");
}

TEST(KeychainSecrets, NoServiceOnTheBus) {
  // All three results are collected while the daemon is down and checked only once it runs again.
  // A failing ASSERT leaves the test at once, and before start_daemon() it would leave the later
  // tests without a service.
  keyring->stop_daemon();
  auto r = KeychainManager::get_secret("x");
  auto s = KeychainManager::set_secret("x", "hidden-value");
  auto d = KeychainManager::delete_secret("x");
  keyring->start_daemon();
  ASSERT_FALSE(r.ok());
  // rfind with start position 0 can match only at the very beginning, so a result of 0 means that
  // the text starts with this prefix.
  EXPECT_EQ(r.error().rfind("Keyring error: ", 0), 0u) << r.error();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().rfind("Keyring error: ", 0), 0u) << s.error();
  // An error text may end up in a log or on screen, so it must not carry the value that could not
  // be stored.
  EXPECT_EQ(s.error().find("hidden-value"), std::string::npos);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().rfind("Keyring error: ", 0), 0u) << d.error();
}

TEST_F(KeychainProfileSecrets, SaveAndDeleteProfileReachTheStore) {
  auto saved = kp::save_profile(*app_, profile("s1"), std::string(" secret "));
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_TRUE(saved->has_saved_secret);
  EXPECT_EQ(secret_of("s1"), " secret ");
  // The blank before the quote matters. A key such as has_saved_secret ends in secret followed
  // directly by a quote and does not match, whereas the value " secret " written to the file
  // would.
  EXPECT_EQ(read_text_file(root_ / "data" / "saved_connections.json").find("secret \""), std::string::npos);

  // No secret given: the store is left alone.
  auto again = kp::save_profile(*app_, *saved, std::nullopt);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(secret_of("s1"), " secret ");

  // A blank secret deletes the stored one.
  auto blank = kp::save_profile(*app_, *saved, std::string("   "));
  ASSERT_TRUE(blank.ok());
  // Three blanks count as no secret, yet " secret " above kept its outer blanks: the blank test
  // decides between storing and deleting and does not trim what is stored.
  EXPECT_FALSE(blank->has_saved_secret);
  EXPECT_EQ(secret_of("s1"), std::nullopt);

  ASSERT_TRUE(kp::save_profile(*app_, profile("s2"), std::string("pw2")).ok());
  ASSERT_TRUE(kp::delete_profile(*app_, "s2").ok());
  EXPECT_EQ(secret_of("s2"), std::nullopt);
  auto list = kp::load_profiles(*app_);
  ASSERT_TRUE(list.ok());
  // "s1" was saved three times and is listed once, because a save with a known id replaces the
  // record; "s2" is gone.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, "s1");
}

// The ten commands through the harness, which inherits the test's session bus.
TEST(KeychainCommands, RoundTrip) {
  tarnvale::support::Harness h;
  const Json base = {{"id", "c1"}, {"host", "example.org"}, {"username", "me"}, {"group", "Work"}};

  // Answers hold either "ok" or "err". A null secret counts as none given, so the flag stays
  // false.
  auto no_secret = h.call("keychain_save_profile", {{"profile", base}, {"secret", nullptr}});
  ASSERT_TRUE(no_secret.contains("ok")) << no_secret.dump();
  EXPECT_EQ(no_secret["ok"]["has_saved_secret"], false);
  EXPECT_EQ(h.call("keychain_get_secret", {{"id", "c1"}})["ok"], nullptr);

  auto with_secret = h.call("keychain_save_profile", {{"profile", base}, {"secret", "hunter2 "}});
  ASSERT_TRUE(with_secret.contains("ok")) << with_secret.dump();
  EXPECT_EQ(with_secret["ok"]["has_saved_secret"], true);
  // The profile sent has no created_at, so the save must have filled it in.
  EXPECT_GT(with_secret["ok"]["created_at"].get<uint64_t>(), 0u);
  EXPECT_EQ(h.call("keychain_get_secret", {{"id", "c1"}})["ok"], "hunter2 ");

  // The result keeps the 13 keys in record order.
  auto listed = h.call("keychain_list_profiles");
  ASSERT_TRUE(listed["ok"].is_array()) << listed.dump();
  ASSERT_EQ(listed["ok"].size(), 1u);
  EXPECT_EQ(listed["ok"][0]["id"], "c1");

  // The answer is the number of profiles changed: one is in "Work", none in "Nope". An unknown
  // group is therefore 0 and not an error, unlike the unknown profile id further down. The new
  // name is trimmed, as the "Office" check shows.
  EXPECT_EQ(h.call("keychain_rename_group", {{"oldName", "Work"}, {"newName", " Office "}})["ok"], 1);
  EXPECT_EQ(h.call("keychain_rename_group", {{"oldName", "Nope"}, {"newName", "X"}})["ok"], 0);
  auto renamed = h.call("keychain_rename_profile", {{"id", "c1"}, {"newName", "  Prod  "}});
  EXPECT_EQ(renamed["ok"]["name"], "Prod");
  EXPECT_EQ(renamed["ok"]["group"], "Office");
  EXPECT_EQ(h.call("keychain_rename_profile", {{"id", "zz"}, {"newName", "x"}})["err"], "Profile not found: zz");

  // Three records in two forms: objects with named fields and an array with fields by position.
  // The last has a blank host and is passed over, so the import answers 2 and the list grows from
  // 1 to 3.
  const Json imported = Json::array({
      {{"id", "i1"}, {"host", "a"}, {"username", "u"}, {"has_saved_secret", true}},
      Json::array({"i2", "", nullptr, "ftp", "b", 21, "v"}),
      {{"id", "i3"}, {"host", " "}, {"username", "w"}},
  });
  EXPECT_EQ(h.call("keychain_import_profiles", {{"profiles", imported}, {"replaceExisting", false}})["ok"], 2);
  listed = h.call("keychain_list_profiles");
  ASSERT_EQ(listed["ok"].size(), 3u);
  // The flag is imported as given, although no secret came with the record; the lookup for "i1"
  // below finds none.
  EXPECT_EQ(listed["ok"][1]["has_saved_secret"], true);
  // The array record has an empty name, so user "v" and host "b" make up "v@b".
  EXPECT_EQ(listed["ok"][2]["name"], "v@b");
  EXPECT_EQ(h.call("keychain_get_secret", {{"id", "i1"}})["ok"], nullptr);

  // A secret stored under an id that no profile has is still answered.
  ASSERT_TRUE(KeychainManager::set_secret("orphan", "o").ok());
  EXPECT_EQ(h.call("keychain_get_secret", {{"id", "orphan"}})["ok"], "o");

  EXPECT_EQ(h.call("keychain_delete_profile", {{"id", "c1"}})["ok"], nullptr);
  EXPECT_EQ(h.call("keychain_get_secret", {{"id", "c1"}})["ok"], nullptr);
  EXPECT_EQ(h.call("keychain_delete_profile", {{"id", "missing"}})["ok"], nullptr);
  EXPECT_EQ(h.call("keychain_list_profiles")["ok"].size(), 2u);

  // Argument errors reject the call before any work.
  auto bad = h.call("keychain_save_profile", {{"profile", {{"id", "x"}, {"host", "h"}}}});
  EXPECT_EQ(bad["err"], "invalid args `profile` for command `keychain_save_profile`: missing field `username`");
  // The replaceExisting argument is absent, and that alone rejects the call, even with an empty
  // list.
  EXPECT_TRUE(h.call("keychain_import_profiles", {{"profiles", Json::array()}}).contains("err"));
  // A restore reads every record first: one it cannot read writes nothing and is named plainly.
  const Json kept = h.call("keychain_list_profiles")["ok"];
  // The first record is good and the second has a port above 65535, the highest there is.
  // Comparing the whole list with the earlier copy shows that "n1" was not written and that
  // replaceExisting had not yet removed anything.
  const Json mixed = Json::array({
      {{"id", "n1"}, {"host", "a"}, {"username", "u"}},
      {{"id", "n2"}, {"name", "db"}, {"host", "b"}, {"username", "u"}, {"port", 99999}},
  });
  EXPECT_EQ(h.call("keychain_import_profiles", {{"profiles", mixed}, {"replaceExisting", true}})["err"],
            "Connection 'db' has an invalid port: 99999");
  EXPECT_EQ(h.call("keychain_list_profiles")["ok"], kept);

  EXPECT_EQ(h.call("vault_load_file")["ok"], nullptr);
  EXPECT_EQ(h.call("vault_save_file", {{"content", "{\"v\":\"\u00e9\"}\n"}})["ok"], nullptr);
  EXPECT_EQ(h.call("vault_load_file")["ok"], "{\"v\":\"\u00e9\"}\n");
  EXPECT_EQ(h.call("vault_delete_file")["ok"], nullptr);
  EXPECT_EQ(h.call("vault_load_file")["ok"], nullptr);
  EXPECT_EQ(h.call("vault_delete_file")["ok"], nullptr);

  // Nothing secret reaches the log.
  h.close_stdin();
  // Waiting for the process to end means its error output is complete before it is searched.
  h.wait_exit();
  EXPECT_EQ(h.stderr_text().find("hunter2"), std::string::npos);
  EXPECT_EQ(h.stderr_text().find("\u00e9"), std::string::npos);
}

}  // namespace

// The profile store file, the vault file and atomic replacement, on a temp data folder.
// No Secret Service here: the session bus address points nowhere, so the credential store fails at
// once with its "Keyring error" text (which a blank-secret save and a delete ignore).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "keychain/keychain_manager.hpp"
#include "keychain/profiles.hpp"
#include "keychain/vault.hpp"
#include "support/recording_app.hpp"
#include "support/sshd_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace kp = tarnvale::keychain::profiles;
using tarnvale::support::read_text_file;
using kp::SavedConnectionProfile;
using tarnvale::keychain::KeychainManager;

// Runs during static initialisation, before main() starts a test, so the environment is set before
// a test tries the bus. The last setenv argument, 1, overwrites an address inherited from the
// user's session, which keeps the tests away from real credentials. Without DISPLAY, D-Bus has no
// X11 session to start a bus from.
const bool NO_BUS = [] {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarnvale-test-bus", 1);
  ::unsetenv("DISPLAY");
  return true;
}();

void write_file(const fs::path& p, const std::string& s) {
  // Binary mode writes the bytes as given, and leaving the function closes the stream, so the next
  // read sees the full content.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Drops the file type and keeps the permission, set-id and sticky bits, so the result compares
  // directly with 0600 or 0700.
  return st.st_mode & 07777;
}

// A rename over a file brings in another inode, while writing in place keeps the old one; the
// group test uses this to see a replacement.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

// created_at stays 0, the value that makes a save or an import stamp a time.
SavedConnectionProfile profile(std::string id, std::string host = "h", std::string username = "u") {
  SavedConnectionProfile p;
  p.id = std::move(id);
  p.host = std::move(host);
  p.username = std::move(username);
  return p;
}

std::vector<std::string> ids(const std::vector<SavedConnectionProfile>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.id);
  return out;
}

// The data folder is set two levels below the temporary folder and is not created here, so tests
// that need files make it first and the others see the program make it.
class KeychainStore : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = root_ / "share" / "com.tarnvale.desktop";
    app_ = std::make_unique<tarnvale::support::RecordingApp>(data_);
  }
  fs::path file() const { return data_ / "saved_connections.json"; }
  fs::path backup() const { return data_ / "saved_connections.json.bak"; }
  std::vector<SavedConnectionProfile> load() {
    auto r = kp::load_profiles(*app_);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : std::vector<SavedConnectionProfile>{};
  }
  // Writes the file directly instead of through save_profile, so a test can begin with a state
  // that saving would not produce, such as one id twice.
  void store(const std::vector<SavedConnectionProfile>& list) {
    fs::create_directories(data_);
    write_file(file(), kp::profiles_to_pretty(list));
  }

  tarnvale::support::TempDir dir_{"tarnvale-keychain"};
  fs::path root_ = dir_.path();
  fs::path data_;
  std::unique_ptr<tarnvale::support::RecordingApp> app_;
};

TEST_F(KeychainStore, NoFileReadsEmptyAndFirstSaveCreatesIt) {
  // Reading already creates the folder, with mode 0700, but not the file.
  EXPECT_TRUE(load().empty());
  EXPECT_TRUE(fs::is_directory(data_));
  EXPECT_EQ(mode_of(data_), 0700u);
  EXPECT_FALSE(fs::exists(file()));

  auto saved = kp::save_profile(*app_, profile("a"), std::nullopt);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_GT(saved->created_at, 0u);
  EXPECT_EQ(read_text_file(file()), kp::profiles_to_pretty({*saved}));
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_FALSE(fs::exists(data_ / ".saved_connections.json.tmp"));
}

TEST_F(KeychainStore, BlankFileReadsEmptyWithoutBackup) {
  // Called for the folder it creates; the next line replaces the content with blanks.
  store({});
  write_file(file(), " \n\t\r\n");
  EXPECT_TRUE(load().empty());
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(KeychainStore, CorruptFileIsReportedCopiedAsideAndLeftInPlace) {
  const std::vector<std::string> bad = {
      "{}",
      "[1, 2]",
      R"([{"id":"a","host":)",
      R"([{"id":"a","name":"x","name":"x","host":"h","username":"u"}])",
  };
  for (const auto& text : bad) {
    fs::create_directories(data_);
    write_file(file(), text);
    fs::remove(backup());
    // The second round finds the backup gone and the bad file still there, so the report and the
    // copy must happen again and not just on the first read.
    for (int round = 0; round < 2; ++round) {
      auto r = kp::load_profiles(*app_);
      ASSERT_FALSE(r.ok()) << text;
      // rfind(prefix, 0) can match at position 0 alone, so a result of 0 means the error begins
      // with this text. The rest is the reader's own wording.
      EXPECT_EQ(r.error().rfind("Corrupt profiles file '" + file().string() + "': ", 0), 0u) << r.error();
      EXPECT_EQ(read_text_file(file()), text);
      EXPECT_EQ(read_text_file(backup()), text);
      fs::remove(backup());  // the second read writes it again
    }
    // A writing operation fails the same way and writes nothing.
    auto s = kp::save_profile(*app_, profile("new"), std::nullopt);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().rfind("Corrupt profiles file", 0), 0u);
    EXPECT_EQ(read_text_file(file()), text);
  }
  // Replacing import writes over a corrupt file without reading it.
  fs::remove(backup());
  auto n = kp::import_profiles(*app_, {profile("x")}, true);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 1u);
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_EQ(ids(load()), std::vector<std::string>{"x"});
}

TEST_F(KeychainStore, UnreadableFileIsNotCorrupt) {
  fs::create_directories(data_);
  // The byte 0xFF cannot occur in UTF-8, so the text is refused before it is judged as JSON. That
  // counts as a read failure, and no backup is made.
  write_file(file(), "[\"\xff\"]");
  auto r = kp::load_profiles(*app_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Failed to read profiles file: ", 0), 0u) << r.error();
  EXPECT_FALSE(fs::exists(backup()));

  fs::remove(file());
  fs::create_directory(file());
  r = kp::load_profiles(*app_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Failed to read profiles file: ", 0), 0u) << r.error();
}

TEST_F(KeychainStore, SaveStampsReplacesInPlaceAndKeepsTheSecretFlag) {
  auto a = profile("a");
  a.created_at = 5;
  auto b = profile("b");
  b.has_saved_secret = true;  // no secret given: the flag stays as sent
  ASSERT_TRUE(kp::save_profile(*app_, a, std::nullopt).ok());
  auto saved_b = kp::save_profile(*app_, b, std::nullopt);
  ASSERT_TRUE(saved_b.ok());
  EXPECT_TRUE(saved_b->has_saved_secret);
  ASSERT_TRUE(kp::save_profile(*app_, profile("c"), std::nullopt).ok());

  // An existing id saved with created_at 0 is stamped anew; a non-zero value stays; position kept.
  auto a2 = profile("a", "other-host");
  auto r = kp::save_profile(*app_, a2, std::nullopt);
  ASSERT_TRUE(r.ok());
  // The time 5 stored earlier is not carried over; what counts is the 0 in the profile being
  // saved.
  EXPECT_GT(r->created_at, 5u);
  auto b2 = profile("b", "h2");
  b2.created_at = 42;
  ASSERT_TRUE(kp::save_profile(*app_, b2, std::nullopt).ok());

  auto list = load();
  EXPECT_EQ(ids(list), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(list[0].host, "other-host");
  EXPECT_EQ(list[1].created_at, 42u);
  // b2 was sent with the flag off and without a secret, so the stored true is replaced. The flag
  // follows the sent profile, not the old entry.
  EXPECT_FALSE(list[1].has_saved_secret);
  EXPECT_TRUE(saved_b->has_saved_secret);
}

TEST_F(KeychainStore, BlankSecretClearsTheFlagEvenWhenTheStoreIsUnreachable) {
  auto p = profile("a");
  p.has_saved_secret = true;
  // A secret of blanks means clear it: the flag goes off although the matching removal fails
  // without a bus.
  auto r = kp::save_profile(*app_, p, std::string("   "));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->has_saved_secret);
  EXPECT_FALSE(load()[0].has_saved_secret);
}

TEST_F(KeychainStore, RefusedSecretWritesNothing) {
  store({profile("old")});
  const std::string before = read_text_file(file());
  auto r = kp::save_profile(*app_, profile("a"), std::string("pw"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Keyring error: ", 0), 0u) << r.error();
  // The secret has to be stored before the file is written. In the other order a refusal would
  // leave a profile on disk whose password was not saved.
  EXPECT_EQ(read_text_file(file()), before);
}

TEST_F(KeychainStore, CredentialStoreWithoutSessionBus) {
  auto get = KeychainManager::get_secret("a");
  ASSERT_FALSE(get.ok());
  EXPECT_EQ(get.error().rfind("Keyring error: ", 0), 0u) << get.error();
  auto set = KeychainManager::set_secret("a", "pw");
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().rfind("Keyring error: ", 0), 0u) << set.error();
  // An error text may end up in a log or on screen, so it must not carry the secret.
  EXPECT_EQ(set.error().find("pw"), std::string::npos);
  auto del = KeychainManager::delete_secret("a");
  ASSERT_FALSE(del.ok());
  EXPECT_EQ(del.error().rfind("Keyring error: ", 0), 0u) << del.error();
}

TEST_F(KeychainStore, DeleteRemovesEveryEntryWithTheIdAndAlwaysWrites) {
  // No file: deleting creates one holding an empty list.
  ASSERT_TRUE(kp::delete_profile(*app_, "nothing").ok());
  EXPECT_EQ(read_text_file(file()), "[]");

  // A hand-edited file may hold an id twice: both go.
  store({profile("a"), profile("b"), profile("a", "h2")});
  ASSERT_TRUE(kp::delete_profile(*app_, "a").ok());
  EXPECT_EQ(ids(load()), std::vector<std::string>{"b"});

  const std::string before = read_text_file(file());
  ASSERT_TRUE(kp::delete_profile(*app_, "B").ok());  // ids are case-sensitive
  EXPECT_EQ(read_text_file(file()), before);
}

TEST_F(KeychainStore, RenameProfile) {
  store({profile("a"), profile("b"), profile("b", "second")});
  auto r = kp::rename_profile(*app_, "b", "  New name \u00a0");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->name, "New name");
  EXPECT_EQ(r->host, "h");  // the first entry with the id
  auto blank = kp::rename_profile(*app_, "a", "   ");
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(blank->name, "");
  auto list = load();
  EXPECT_EQ(list[1].name, "New name");
  // The second entry with the same id is left alone, unlike in delete_profile, which removes both.
  EXPECT_EQ(list[2].name, "");

  const std::string before = read_text_file(file());
  auto missing = kp::rename_profile(*app_, "a ", "x");
  ASSERT_FALSE(missing.ok());
  // The id is compared and reported as given: "a " with its trailing blank is not "a".
  EXPECT_EQ(missing.error(), "Profile not found: a ");
  EXPECT_EQ(read_text_file(file()), before);
}

TEST_F(KeychainStore, RenameGroup) {
  auto in = [](std::string id, std::optional<std::string> group) {
    auto p = profile(std::move(id));
    p.group = std::move(group);
    return p;
  };
  struct Case {
    std::string old_name, new_name;
    uint64_t count;
    std::vector<std::optional<std::string>> groups;  // afterwards, in file order
  };
  const std::vector<std::optional<std::string>> start = {"Work", "Work", "Home", std::nullopt, ""};
  // The old name has to match exactly, the new one is trimmed, and a blank new name removes the
  // group. "" matches the entry whose group is an empty text and not the one without a group,
  // hence 1. The count covers matches, not changes: Work to Work gives 2.
  const std::vector<Case> cases = {
      {"Work", " Office ", 2, {"Office", "Office", "Home", std::nullopt, ""}},
      {"Work", "  ", 2, {std::nullopt, std::nullopt, "Home", std::nullopt, ""}},
      {" Work", "X", 0, start},
      {"work", "X", 0, start},
      {"Work", "Work", 2, start},
      {"", "Empty", 1, {"Work", "Work", "Home", std::nullopt, "Empty"}},
      {"Nope", "X", 0, start},
  };
  for (const auto& c : cases) {
    std::vector<SavedConnectionProfile> list;
    for (std::size_t i = 0; i < start.size(); ++i) list.push_back(in("p" + std::to_string(i), start[i]));
    store(list);
    // Taken after store(), which writes in place. rename_group puts a second file over this one
    // while it still exists, so the two inode numbers differ afterwards, also for a count of 0.
    const ino_t before = inode_of(file());
    auto n = kp::rename_group(*app_, c.old_name, c.new_name);
    ASSERT_TRUE(n.ok()) << n.error();
    EXPECT_EQ(*n, c.count) << c.old_name << " -> " << c.new_name;
    auto after = load();
    ASSERT_EQ(after.size(), start.size());
    for (std::size_t i = 0; i < start.size(); ++i) EXPECT_EQ(after[i].group, c.groups[i]) << c.old_name << " " << i;
    EXPECT_NE(inode_of(file()), before) << "the file is rewritten also when nothing changed";
  }
}

TEST_F(KeychainStore, ImportProfiles) {
  store({profile("keep"), profile("dup", "old-host")});

  auto named = profile("n1", "host1", "alice");
  named.name = "  ";
  auto stamped = profile("n2");
  stamped.created_at = 7;
  stamped.has_saved_secret = true;
  auto blank_host = profile("n3", " ");
  auto blank_id = profile("\t");
  auto dup1 = profile("dup", "new-host");
  auto dup2 = profile("dup", "newer-host");
  auto n = kp::import_profiles(*app_, {named, stamped, blank_host, blank_id, dup1, dup2}, false);
  ASSERT_TRUE(n.ok()) << n.error();
  // Six profiles go in. The blank host and the blank id are skipped, which leaves n1, n2 and both
  // dup entries: 4, although the two dups end up as one record.
  EXPECT_EQ(*n, 4u);

  auto list = load();
  // dup keeps its old place and takes the last version given; new ids are appended.
  EXPECT_EQ(ids(list), (std::vector<std::string>{"keep", "dup", "n1", "n2"}));
  EXPECT_EQ(list[1].host, "newer-host");
  // A name of blanks is replaced by username@host.
  EXPECT_EQ(list[2].name, "alice@host1");
  EXPECT_GT(list[2].created_at, 0u);
  EXPECT_EQ(list[3].created_at, 7u);
  EXPECT_TRUE(list[3].has_saved_secret);  // kept although no secret is stored

  // Replacing with an empty list empties the store.
  auto zero = kp::import_profiles(*app_, {}, true);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(*zero, 0u);
  EXPECT_EQ(read_text_file(file()), "[]");
}

TEST_F(KeychainStore, ConcurrentSavesLoseNothing) {
  constexpr int THREADS = 12;
  constexpr int PER_THREAD = 8;
  // Makes the file exist before the reader thread opens it for the first time.
  ASSERT_TRUE(kp::save_profile(*app_, profile("seed"), std::nullopt).ok());
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0}, reads{0};
  // A reader outside the lock sees either the old or the new file, never a partial one.
  std::thread reader([&] {
    while (!done) {
      auto text = read_text_file(file());
      // Parsing is the test for a torn read: a file cut off midway would not be a complete JSON
      // list.
      if (!kp::profiles_from_text(text).ok()) ++bad_reads;
      ++reads;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < THREADS; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; ++i) {
        // Each id is unique, so no save replaces another and each must add one entry.
        if (!kp::save_profile(*app_, profile(fmt::format("t{}-{}", t, i)), std::nullopt).ok()) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(bad_reads, 0) << "of " << reads;
  auto list = load();
  // 12 * 8 saves and the seed make 97. Two saves that started from the same old list would
  // overwrite each other and give fewer.
  EXPECT_EQ(list.size(), static_cast<std::size_t>(THREADS * PER_THREAD + 1));
}

TEST_F(KeychainStore, AtomicWriteFile) {
  fs::create_directories(root_ / "w");
  const fs::path target = root_ / "w" / "x.json";
  const fs::path temp = root_ / "w" / ".x.json.tmp";

  // A stray temporary from an earlier failure (with a looser mode) is overwritten.
  write_file(temp, "stale stale stale");
  ::chmod(temp.c_str(), 0644);
  ASSERT_TRUE(kp::atomic_write_file(target, "new").ok());
  EXPECT_EQ(read_text_file(target), "new");
  // The stray file had mode 0644. The result must still be 0600, so the mode cannot simply be left
  // as found on an existing temporary.
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(temp));

  // Missing parents are created.
  ASSERT_TRUE(kp::atomic_write_file(root_ / "a" / "b" / "y.json", "y").ok());
  EXPECT_EQ(read_text_file(root_ / "a" / "b" / "y.json"), "y");

  // The target is a folder: the rename fails, the temporary goes, the folder stays.
  fs::create_directories(root_ / "w" / "dir.json" / "inner");
  auto dir = kp::atomic_write_file(root_ / "w" / "dir.json", "z");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().rfind("Failed to atomically replace '" + (root_ / "w" / "dir.json").string() + "': ", 0), 0u)
      << dir.error();
  EXPECT_FALSE(fs::exists(root_ / "w" / ".dir.json.tmp"));
  EXPECT_TRUE(fs::is_directory(root_ / "w" / "dir.json" / "inner"));

  // The parent is a file: the temporary cannot be made.
  write_file(root_ / "w" / "plain", "p");
  // The parent path exists, so no folder is created and the failure comes when the temporary is
  // opened. Below, plain/sub does not exist and creating it is what fails, hence the other
  // message.
  auto under_file = kp::atomic_write_file(root_ / "w" / "plain" / "z.json", "z");
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().rfind("Failed to write temporary file '" +
                                         (root_ / "w" / "plain" / ".z.json.tmp").string() + "': ", 0),
            0u)
      << under_file.error();

  // A missing parent below a file cannot be created.
  auto deeper = kp::atomic_write_file(root_ / "w" / "plain" / "sub" / "z.json", "z");
  ASSERT_FALSE(deeper.ok());
  EXPECT_EQ(deeper.error().rfind("Failed to create parent directory: ", 0), 0u) << deeper.error();
  EXPECT_EQ(read_text_file(root_ / "w" / "plain"), "p");

  // A failed save keeps the previous file whole.
  EXPECT_EQ(read_text_file(target), "new");
}

class ThrowingApp : public tarnvale::support::RecordingApp {
 public:
  using RecordingApp::RecordingApp;
  // Overrides just the folder lookup; the exception has to come back as an error result and not
  // escape.
  fs::path app_data_dir() override { throw std::runtime_error("no home folder"); }
};

TEST_F(KeychainStore, DataFolderFailures) {
  ThrowingApp throwing;
  auto r = kp::load_profiles(throwing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to get app data directory: no home folder");
  auto v = kp::load_vault_file(throwing);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error(), "Failed to get app data directory: no home folder");

  fs::create_directories(root_);
  write_file(root_ / "blocker", "x");
  tarnvale::support::RecordingApp blocked(root_ / "blocker" / "data");
  auto b = kp::save_profile(blocked, profile("a"), std::nullopt);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().rfind("Failed to create app data directory: ", 0), 0u) << b.error();
}

TEST_F(KeychainStore, VaultFile) {
  const fs::path vault = data_ / "vault.json";
  // Two levels: the Result tells of failure, the optional inside tells whether a file exists.
  // Without a file the load succeeds and holds nothing.
  auto none = kp::load_vault_file(*app_);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  ASSERT_TRUE(kp::delete_vault_file(*app_).ok());
  EXPECT_FALSE(fs::exists(vault));

  ASSERT_TRUE(kp::save_vault_file(*app_, "").ok());
  EXPECT_TRUE(fs::exists(vault));
  auto empty = kp::load_vault_file(*app_);
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(*empty);
  // An empty vault file is present with empty text, which differs from no file.
  EXPECT_EQ(**empty, "");

  // CRLF, trailing blanks and multi-byte characters show that the text is kept byte for byte, with
  // no trimming or JSON rewriting.
  const std::string text = "{\"v\":1,\r\n \"data\":\"Zürich \xF0\x9F\x94\x91\"}\n  ";
  ASSERT_TRUE(kp::save_vault_file(*app_, "first").ok());
  ASSERT_TRUE(kp::save_vault_file(*app_, text).ok());
  auto back = kp::load_vault_file(*app_);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(**back, text);
  EXPECT_EQ(read_text_file(vault), text);
  EXPECT_EQ(mode_of(vault), 0600u);
  EXPECT_FALSE(fs::exists(data_ / ".vault.json.tmp"));

  ASSERT_TRUE(kp::delete_vault_file(*app_).ok());
  EXPECT_FALSE(kp::load_vault_file(*app_).value());

  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is '(' and not a continuation byte, so the text
  // is refused.
  write_file(vault, "ok \xC3\x28 bad");
  auto invalid = kp::load_vault_file(*app_);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().rfind("Failed to read vault file: ", 0), 0u) << invalid.error();

  // A vault path that cannot be removed: deleting still succeeds.
  fs::remove(vault);
  // A folder with content cannot be removed as a file would be. delete_vault_file reports success
  // all the same, so a caller cannot conclude from it that the path is gone.
  fs::create_directories(vault / "inner");
  EXPECT_TRUE(kp::delete_vault_file(*app_).ok());
  EXPECT_TRUE(fs::exists(vault / "inner"));
}

}  // namespace

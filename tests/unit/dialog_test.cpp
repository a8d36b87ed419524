/*
 * Checks the file dialog commands on two levels. The helper tests call the pure parts directly:
 * filters, start folders, the private key beside a public one, and reading and writing texts. The
 * last test then runs the three commands through the harness, where the test plays the user by
 * leaving an answer before a call. Each opened dialog is also recorded, and wait_dialog takes
 * these records in order, so a record that is not taken shifts the later checks. Files live in
 * temporary folders made per test.
 */
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "lib/dialogs.hpp"
#include "support/harness.hpp"
#include "support/sshd_fixture.hpp"

namespace dialogs = tarnvale::lib::dialogs;
namespace fs = std::filesystem;
using tarnvale::support::Harness;
using tarnvale::support::json;

namespace {

struct TempDir : tarnvale::support::TempDir {
  TempDir() : tarnvale::support::TempDir("dialog-test") {}
};

// Makes the parent folders first, so callers can name nested paths directly, and replaces earlier
// content. The stream is a temporary that closes at the end of the statement, so the bytes are on
// file before the next line reads them.
void write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

}  // namespace

// A filter needs both a name and extensions; either one alone gives none. An empty extension text
// still counts as given.
TEST(DialogHelpers, FilterFromNameAndExtensions) {
  EXPECT_FALSE(dialogs::filter_from("Text", std::nullopt));
  EXPECT_FALSE(dialogs::filter_from(std::nullopt, "txt"));
  struct Case {
    std::string ext;
    std::vector<std::string> out;
  };
  // The text is split at commas and each piece loses its outer white space, including the wide
  // Unicode space before "yaml". Nothing else is cleaned up: a leading dot stays, and "txt,,md"
  // keeps its empty middle piece.
  const Case cases[] = {{"txt, md", {"txt", "md"}},
                        {"txt", {"txt"}},
                        {"txt,,md", {"txt", "", "md"}},
                        {".json , \xE3\x80\x80yaml", {".json", "yaml"}},
                        {"", {""}}};
  for (const auto& c : cases) {
    auto f = dialogs::filter_from("Docs", c.ext);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->name, "Docs");
    EXPECT_EQ(f->extensions, c.out) << c.ext;
  }
}

TEST(DialogHelpers, KeyFiltersAndStartFolders) {
  auto f = dialogs::key_file_filters();
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].name, "All SSH Key Files (*.*, id_ed25519, id_rsa, *.pem, *.ppk)");
  EXPECT_EQ(f[0].extensions, std::vector<std::string>{"*"});
  EXPECT_EQ(f[1].extensions, (std::vector<std::string>{"pem", "key", "ppk"}));
  EXPECT_EQ(f[2].name, "PuTTY Private Keys (*.ppk)");

  TempDir home;
  EXPECT_EQ(dialogs::key_start_dir(home.path()), home.path());  // no .ssh: the home folder
  fs::create_directory(home.path() / ".ssh");
  EXPECT_EQ(dialogs::key_start_dir(home.path()), home.path() / ".ssh");
  EXPECT_FALSE(dialogs::key_start_dir(std::nullopt));
  // The documents folder wins when it is known, the home folder stands in for it, and with neither
  // there is no start folder.
  EXPECT_EQ(dialogs::document_start_dir(fs::path("/d"), fs::path("/h")), fs::path("/d"));
  EXPECT_EQ(dialogs::document_start_dir(std::nullopt, fs::path("/h")), fs::path("/h"));
  EXPECT_FALSE(dialogs::document_start_dir(std::nullopt, std::nullopt));
}

TEST(DialogHelpers, PublicKeyGivesThePrivateHalfBesideIt) {
  TempDir d;
  write(d.path() / "id_rsa", "k");
  write(d.path() / "id_rsa.pub", "p");
  write(d.path() / "lonely.pub", "p");
  write(d.path() / "KEY", "k");
  write(d.path() / "KEY.PUB", "p");
  write(d.path() / "key.pem", "k");
  fs::create_directory(d.path() / "dir");
  write(d.path() / "dir.pub", "p");
  write(d.path() / "a.pubx", "p");
  write(d.path() / "a", "k");
  struct Case {
    std::string chosen, result;
  };
  // The ending is matched without regard to case, so "KEY.PUB" gives "KEY". The chosen path comes
  // back unchanged when no private half exists ("lonely.pub"), when the name without the ending is
  // a folder ("dir.pub"), or when ".pub" is not the whole ending ("a.pubx", although "a" exists).
  const Case cases[] = {{"id_rsa.pub", "id_rsa"}, {"lonely.pub", "lonely.pub"}, {"KEY.PUB", "KEY"},
                        {"key.pem", "key.pem"},   {"dir.pub", "dir.pub"},       {"a.pubx", "a.pubx"}};
  for (const auto& c : cases) EXPECT_EQ(dialogs::private_key_for(d.path() / c.chosen), d.path() / c.result) << c.chosen;
}

TEST(DialogHelpers, DownloadFolderFromUserDirs) {
  TempDir d;
  ::setenv("HOME", d.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (d.path() / "cfg").c_str(), 1);
  // The configuration folder does not exist yet, so there is no download folder and no guess at
  // one.
  EXPECT_FALSE(dialogs::download_dir());
  // The comment and the desktop entry must be passed over, and $HOME in the value is replaced by
  // the HOME set above.
  write(d.path() / "cfg" / "user-dirs.dirs", "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  EXPECT_EQ(dialogs::download_dir(), d.path() / "Downloads");
  // The file is read again on each call, so the new absolute path shows at once.
  write(d.path() / "cfg" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n");
  EXPECT_EQ(dialogs::download_dir(), fs::path("/srv/dl"));
  EXPECT_EQ(dialogs::home_dir(), d.path());
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST(DialogHelpers, ReadAndWriteTexts) {
  TempDir d;
  auto p = d.path() / "out.txt";
  // The old text is longer than the new one, so a write that did not truncate would leave its tail
  // behind "new".
  write(p, "old content that is longer");
  ASSERT_TRUE(dialogs::write_text_file(p, "new").ok());
  EXPECT_EQ(dialogs::read_text_file(p).value(), "new");
  // Writing does not create missing parent folders; the system's reason is appended to the full
  // path.
  auto bad = dialogs::write_text_file(d.path() / "missing" / "x.txt", "x");
  EXPECT_EQ(bad.error(), "Failed to write file to " + (d.path() / "missing" / "x.txt").string() +
                             ": No such file or directory");
  // The byte FF cannot occur in UTF-8, so the whole read fails rather than returning "ok" or a
  // replaced character.
  write(d.path() / "bin", "ok\xFF");
  EXPECT_EQ(dialogs::read_text_file(d.path() / "bin").error(), "Failed to read file: stream did not contain valid UTF-8");
  EXPECT_EQ(dialogs::read_text_file(d.path()).error(), "Failed to read file: Is a directory");
  EXPECT_EQ(dialogs::read_text_file(d.path() / "nope").error(), "Failed to read file: No such file or directory");
  // For display a path may lose information: the ill-formed byte becomes U+FFFD, unlike in file
  // contents, where it is an error.
  EXPECT_EQ(dialogs::path_text(fs::path("/a/\xFF")), "/a/\xEF\xBF\xBD");
}

// The three commands through the harness, the dialog answered by the test.
TEST(DialogCommands, ThroughTheHarness) {
  TempDir home;
  write(home.path() / ".ssh" / "id_ed25519", "k");
  write(home.path() / ".ssh" / "id_ed25519.pub", "p");
  write(home.path() / "cfg" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  Harness h({.env = {{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", (home.path() / "cfg").string()}}});

  // pick_key_file: cancelled, then the .pub rule.
  EXPECT_EQ(h.call("pick_key_file"), json({{"ok", nullptr}}));
  auto d = h.wait_dialog();
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["kind"], "pick");
  EXPECT_EQ((*d)["title"], "Select Private Key File (OpenSSH / PuTTY)");
  EXPECT_EQ((*d)["start_dir"], (home.path() / ".ssh").string());
  EXPECT_EQ((*d)["filters"].size(), 3u);
  // The answer must be in place before the call, because the call returns only once the dialog is
  // answered.
  h.answer_dialog((home.path() / ".ssh" / "id_ed25519.pub").string());
  EXPECT_EQ(h.call("pick_key_file"), json({{"ok", (home.path() / ".ssh" / "id_ed25519").string()}}));

  // save_file_dialog: filter only with both keys; replaces content; cancelled gives null.
  auto target = home.path() / "saved.txt";
  write(target, "previous longer content");
  h.answer_dialog(target.string());
  EXPECT_EQ(h.call("save_file_dialog", {{"defaultName", "notes.txt"}, {"content", "héllo"}, {"filterName", "Text"},
                                        {"filterExt", "txt, md"}}),
            json({{"ok", target.string()}}));
  // The second pick_key_file call recorded a dialog too. It has to be taken here, or the next line
  // would return it in place of the save dialog.
  h.wait_dialog();  // the second key dialog
  auto sd = h.wait_dialog();
  ASSERT_TRUE(sd);
  EXPECT_EQ((*sd)["kind"], "save");
  EXPECT_EQ((*sd)["title"], "Save File");
  EXPECT_EQ((*sd)["suggested_name"], "notes.txt");
  // The download folder is offered although the test never creates it on disk.
  EXPECT_EQ((*sd)["start_dir"], (home.path() / "Downloads").string());
  EXPECT_EQ((*sd)["filters"], json::parse(R"([{"name":"Text","extensions":["txt","md"]}])"));
  EXPECT_EQ(dialogs::read_text_file(target).value(), "héllo");

  // With filterName but no filterExt the dialog gets an empty filter list. No answer is waiting,
  // so the save is cancelled and gives null.
  EXPECT_EQ(h.call("save_file_dialog", {{"content", "x"}, {"filterName", "Text"}}), json({{"ok", nullptr}}));
  EXPECT_EQ((*h.wait_dialog())["filters"], json::array());
  // The content is required, while the call above shows that defaultName may be left out.
  auto missing = h.call("save_file_dialog", {{"defaultName", "a"}});
  EXPECT_EQ(missing["err"], "invalid args `content` for command `save_file_dialog`: command save_file_dialog missing "
                            "required key content");
  // The user may choose a path that cannot be written; the helper's error text then becomes the
  // command's error.
  h.answer_dialog((home.path() / "no" / "such" / "dir.txt").string());
  auto failed = h.call("save_file_dialog", {{"content", "x"}});
  EXPECT_EQ(failed["err"], "Failed to write file to " + (home.path() / "no/such/dir.txt").string() +
                               ": No such file or directory");

  // pick_and_read_file.
  write(home.path() / "in.txt", "line 1\nline 2");
  write(home.path() / "in.bin", "\xFF\xFE");
  h.answer_dialog((home.path() / "in.txt").string());
  // An explicit null for filterName is accepted like a missing key.
  EXPECT_EQ(h.call("pick_and_read_file", {{"filterName", nullptr}, {"filterExt", "txt"}}),
            json({{"ok", "line 1\nline 2"}}));
  h.answer_dialog((home.path() / "in.bin").string());
  EXPECT_EQ(h.call("pick_and_read_file"), json({{"err", "Failed to read file: stream did not contain valid UTF-8"}}));
  h.answer_dialog(std::nullopt);
  EXPECT_EQ(h.call("pick_and_read_file"), json({{"ok", nullptr}}));
}

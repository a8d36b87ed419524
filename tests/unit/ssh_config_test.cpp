/*
 * Tests how SSH client configuration text becomes a list of host entries. Table tests feed strings
 * to the parser with a fixed home, base folder and fallback user. The Include and loading tests
 * write real files under a temporary home, so that path resolution, sort order and read errors
 * take part. The last test asks for the list through the application harness and checks the JSON
 * reply. The test that changes USER, USERNAME and HOME in its own process restores them through
 * guard objects.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "ssh/ssh_config.hpp"
#include "support/sshd_fixture.hpp"

namespace cfg = tarnvale::ssh::ssh_config;
using tarnvale::support::TempDir;
using tarnvale::support::write_text_file;
namespace fs = std::filesystem;

namespace {

using Entry = cfg::SshConfigHostEntry;
const fs::path HOME = "/home/u";
const fs::path BASE = "/home/u/.ssh";

// The fallback user is "dflt", so an expected entry with that name is one for which the text gave
// no usable User.
std::vector<Entry> parse(const std::string& text, std::optional<fs::path> base = BASE) {
  return cfg::parse_ssh_config_internal(text, HOME, base, "dflt");
}

}  // namespace

namespace tarnvale::ssh::ssh_config {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// the entry type. Without it a failed comparison would not show the entries as JSON.
void PrintTo(const SshConfigHostEntry& e, std::ostream* os) { *os << e.to_json().dump(); }
}  // namespace tarnvale::ssh::ssh_config

namespace {

// The defaults describe a host without options: port 22, the fallback user of parse() and no
// identity file. A table row therefore names only what its text changes.
Entry entry(std::string alias, std::string host, uint16_t port = 22, std::string user = "dflt",
            std::optional<std::string> id = std::nullopt) {
  return Entry{std::move(alias), std::move(host), port, std::move(user), std::move(id)};
}

// Restores an environment variable at the end of a test.
class EnvGuard {
 public:
  // The value is copied into a string because a later setenv may invalidate the pointer from
  // getenv. The name is kept as a bare pointer, so it must outlive the guard, as a string literal
  // does.
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    // Unset and empty are different states: a variable that did not exist before must be removed
    // again, not set to "".
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SshConfigParse, ResolvesAliasesAsListed) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Entry> expected;
  };
  // The first usable value wins over all blocks that match. In the Web row, port 2200 from the
  // first block beats 2300, yet User bob comes from the second block because nothing had set a
  // user before. In the port row 0, 70000, -1, 22x and a bare + are passed over, +2222 is taken,
  // and the later Port 1 has no effect.
  const Case cases[] = {
      {"two aliases in order", "Host web db\n", {entry("web", "web"), entry("db", "db")}},
      {"patterns and negations list nothing", "Host *\nHost web-*\nHost web?\nHost !jump\n", {}},
      {"first spelling wins, both blocks apply",
       "Host Web\n  Port 2200\nHost web\n  Port 2300\n  User bob\n",
       {entry("Web", "Web", 2200, "bob")}},
      {"%h replaced", "Host db\n  HostName %h-backup.%h\n", {entry("db", "db-backup.db")}},
      {"global block comes first", "User alice\nHost db\n  User bob\n", {entry("db", "db", 22, "alice")}},
      {"negation excludes", "Host jump\n  HostName j\nHost * !jump\n  User admin\nHost web\n",
       {entry("jump", "j"), entry("web", "web", 22, "admin")}},
      {"invalid ports ignored until a valid one",
       "Host a\n  Port 0\n  Port 70000\n  Port -1\n  Port 22x\n  Port +\n  Port +2222\n  Port 1\n",
       {entry("a", "a", 2222)}},
      {"equals forms", "Host a\nport=2200\nHost b\nPort = 2201\nHost c\nPort =2202\nHost d\nPORT  \t 2203\n",
       {entry("a", "a", 2200), entry("b", "b", 2201), entry("c", "c", 2202), entry("d", "d", 2203)}},
      {"second equals belongs to the value", "Host a\nHostName = =x\n", {entry("a", "=x")}},
      {"identity files", "Host a\n  IdentityFile ~/.ssh/id_ed25519\nHost b\n  IdentityFile id_rsa\nHost c\n  IdentityFile \"~\"\n",
       {entry("a", "a", 22, "dflt", "/home/u/.ssh/id_ed25519"), entry("b", "b", 22, "dflt", "id_rsa"),
        entry("c", "c", 22, "dflt", "/home/u")}},
      {"comments and quotes",
       "Host a\n  HostName a#b\n  User bob # admin\nHost b\n  User \"bob # admin\"\n# Host c\n   # Host d\n",
       {entry("a", "a#b", 22, "bob"), entry("b", "b", 22, "bob # admin")}},
      {"empty quoted user counts", "Host a\n  User \"\"\n  User later\n", {entry("a", "a", 22, "")}},
      {"quoted host patterns", "Host \"my host\" x\"y\"z \"\"\n", {entry("my host", "my host"), entry("xyz", "xyz")}},
      {"match blocks have no effect", "Host db\nMatch host db\n  User m\n  HostName mm\n", {entry("db", "db")}},
      {"lines after a match apply to nothing", "Match all\nHost a\n", {entry("a", "a")}},
      {"keyword alone and empty values skipped", "Host a\nUser\nUser   \nHostName=\nUser u\n",
       {entry("a", "a", 22, "u")}},
      {"line starting with equals skipped", "Host a\n=User x\n", {entry("a", "a")}},
      {"CRLF and last line without newline", "Host a\r\n  User x\r\nHost b\r\n  User y", {entry("a", "a", 22, "x"), entry("b", "b", 22, "y")}},
      {"keywords are case-insensitive", "hOsT a\n  hostNAME h\n  USER x\n", {entry("a", "h", 22, "x")}},
      {"unicode white space separates", "Host\xC2\xA0" "a\xE2\x80\x83" "b\n", {entry("a", "a"), entry("b", "b")}},
      {"unknown keywords ignored", "Host a\n  ProxyJump x\n  ForwardAgent yes\n", {entry("a", "a")}},
      {"first value of a block wins", "Host a\n  User x\n  User y\n  HostName h1\n  HostName h2\n",
       {entry("a", "h1", 22, "x")}},
      {"include without base ignored", "Include /nonexistent\nHost a\n", {entry("a", "a")}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.expected) << c.name;
}

TEST(SshConfigParse, HelpersFollowTheirRules) {
  using V = std::vector<std::string>;
  // A quoted run joins the text that touches it, so d""e is the single word de. A pair of quotes
  // on its own gives no word, and an unclosed quote runs to the end of the input.
  EXPECT_EQ(cfg::split_whitespace_respecting_quotes("a \"b c\"  d\"\"e \"\" \"open end"), (V{"a", "b c", "de", "open end"}));
  EXPECT_EQ(cfg::unquote_value("  \"x y\"  "), "x y");
  EXPECT_EQ(cfg::unquote_value("\"\""), "");
  // Quotes are removed only as a pair. An unpaired one stays, and a string of one quote character
  // does not count as both its start and its end.
  EXPECT_EQ(cfg::unquote_value("\"x"), "\"x");
  EXPECT_EQ(cfg::unquote_value("\""), "\"");
  // A backslash right after the tilde is taken as a separator too, and the result has a forward
  // slash there.
  EXPECT_EQ(cfg::expand_tilde_path("~\\keys", HOME), "/home/u/keys");
  // Only a bare tilde stands for the home folder. The ~other form is left unchanged, as is ~/x
  // when no home is known.
  EXPECT_EQ(cfg::expand_tilde_path("~other/x", HOME), "~other/x");
  EXPECT_EQ(cfg::expand_tilde_path("~/x", std::nullopt), "~/x");

  struct M {
    const char* pattern;
    const char* name;
    bool match;
  };
  // The pattern must cover the whole name, so web does not match webx. A star may take zero
  // characters, which lets a*b match ab, while a question mark takes exactly one, so web? does not
  // match web.
  const M cases[] = {
      {"", "", true},          {"", "a", false},         {"*", "", true},         {"*", "anything", true},
      {"!a", "a", false},      {"web-*", "WEB-1", true}, {"web?", "web1", true},  {"web?", "web", false},
      {"a*b*c", "axxbyyc", true}, {"a*b", "ab", true},   {"*.example.org", "x.example.org", true},
      {"a*c", "abd", false},   {"Web", "wEB", true},     {"web", "webx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cfg::pattern_matches_alias(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST(SshConfigInclude, FilesTakeThePlaceOfTheLine) {
  TempDir home;
  const fs::path ssh = home.path() / ".ssh";
  fs::create_directories(ssh / "config.d");
  // Written before A.CONF, so the expected order of a before b does not follow the order of
  // creation.
  write_text_file(ssh / "config.d" / "b.conf", "Host b\n  User from-b\n");
  write_text_file(ssh / "config.d" / "A.CONF", "Host a\n  User from-a\n");
  write_text_file(ssh / "config.d" / "skip.txt", "Host skipped\n");
  fs::create_directory(ssh / "config.d" / "dir.conf");  // folders are not files
  write_text_file(ssh / "extra", "Port 2022\nHost db\n  HostName db.internal\n");
  write_text_file(ssh / "deep1", "Include deep2\nHost level1\n");
  write_text_file(ssh / "deep2", "Include deep3\nHost level2\n");
  write_text_file(ssh / "deep3", "Host level3\n");
  // The byte 0xFF never occurs in UTF-8. An included file with such content adds no host, and the
  // load as a whole still succeeds; a missing include is passed over in the same way.
  write_text_file(ssh / "bad-utf8", "Host broken\xff\n");
  write_text_file(ssh / "config",
                  "Include config.d/*.conf\n"
                  "Host db\n"
                  "  Include extra ~/.ssh/missing bad-utf8\n"
                  "  User carol\n"
                  "Include deep1\n"
                  "Host *\n"
                  "  User last\n");
  auto r = cfg::load_ssh_config_hosts_from_home(home.path());
  ASSERT_TRUE(r.ok()) << r.error();
  // The users show the reading order. Hosts a and b keep the names from their own files, db gets
  // carol from the main file, and the hosts of the deep files, which set no user, fall through to
  // the Host * block at the end and get last.
  const std::vector<Entry> expected = {
      entry("a", "a", 2022, "from-a"),       // A.CONF sorts before b.conf; names match without case
      entry("b", "b", 2022, "from-b"),
      entry("db", "db.internal", 2022, "carol"),  // extra's leading lines apply to every host; User after the Include still applies to db
      entry("level2", "level2", 2022, "last"),  // deep2 (depth 2) is read where deep1 includes it; its Include is ignored
      entry("level1", "level1", 2022, "last"),
  };
  EXPECT_EQ(r.value(), expected);
}

TEST(SshConfigInclude, IncludeBeforeUserCanSetItFirst) {
  TempDir home;
  const fs::path ssh = home.path() / ".ssh";
  fs::create_directories(ssh);
  write_text_file(ssh / "extra", "Host db\n  User from-extra\n");
  write_text_file(ssh / "config", "Host db\n  Include extra\n  User carol\n");
  auto r = cfg::load_ssh_config_hosts_from_home(home.path());
  ASSERT_TRUE(r.ok());
  // The included block is read at the place of the Include line, ahead of User carol, so
  // from-extra is the first value for db and stays.
  EXPECT_EQ(r.value(), (std::vector<Entry>{entry("db", "db", 22, "from-extra")}));
  // Literal "*" in a folder part names a folder that does not exist: nothing is read.
  EXPECT_TRUE(cfg::resolve_include_paths("no*dir/x", std::nullopt, ssh).empty());
  // A name without a matching file gives an empty list, not an error.
  EXPECT_TRUE(cfg::resolve_include_paths("missing", std::nullopt, ssh).empty());
}

TEST(SshConfigLoad, MissingUnreadableAndJson) {
  TempDir home;
  // A home without a configuration file is a normal state: the load succeeds with an empty list.
  auto none = cfg::load_ssh_config_hosts_from_home(home.path());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().empty());

  // Here the path exists but cannot be read as a file. That is an error, unlike a missing file,
  // and its message carries the full path.
  fs::create_directories(home.path() / ".ssh" / "config");  // a folder
  auto dir = cfg::load_ssh_config_hosts_from_home(home.path());
  ASSERT_FALSE(dir.ok());
  EXPECT_TRUE(dir.error().starts_with("Failed to read '" + (home.path() / ".ssh" / "config").string() + "': "))
      << dir.error();
  // The folder has to go before a regular file can be written under the same name.
  fs::remove(home.path() / ".ssh" / "config");

  // In the main file, invalid UTF-8 fails the whole load instead of being passed over as in an
  // included file.
  write_text_file(home.path() / ".ssh" / "config", "Host a\xff\n");
  EXPECT_FALSE(cfg::load_ssh_config_hosts_from_home(home.path()).ok());

  Entry e{"web", "web.example.org", 2200, "bob", std::nullopt};
  // Comparing the dumped text pins the key order as well as the values, and shows that an absent
  // identity file is written as null and not left out.
  EXPECT_EQ(e.to_json().dump(), R"({"alias":"web","host":"web.example.org","port":2200,"username":"bob","identity_file":null})");
  e.identity_file = "/k";
  EXPECT_EQ(e.to_json().dump(), R"({"alias":"web","host":"web.example.org","port":2200,"username":"bob","identity_file":"/k"})");
}

TEST(SshConfigLoad, DefaultUserFromEnvironment) {
  // All three variables are saved before the first change. The guards restore them at the end of
  // the scope, also when a failed ASSERT returns early.
  EnvGuard user("USER"), username("USERNAME"), home_env("HOME");
  struct Case {
    std::optional<std::string> user, username;
    std::string expected;
  };
  const Case cases[] = {
      {"alice", "bob", "alice"},
      {std::nullopt, "bob", "bob"},
      {"  ", "bob", "root"},  // blank USER: root, USERNAME not consulted
      {" carol\t", std::nullopt, "carol"},
      {std::nullopt, std::nullopt, "root"},
      {"\xff", "dave", "dave"},  // not valid Unicode: skipped
  };
  for (const auto& c : cases) {
    // An absent value must be unset, or the one from the previous row would still be in place.
    c.user ? setenv("USER", c.user->c_str(), 1) : unsetenv("USER");
    c.username ? setenv("USERNAME", c.username->c_str(), 1) : unsetenv("USERNAME");
    EXPECT_EQ(cfg::default_user_name(), c.expected);
  }

  // The user-facing loader reads $HOME/.ssh/config with that default.
  TempDir home;
  fs::create_directories(home.path() / ".ssh");
  write_text_file(home.path() / ".ssh" / "config", "Host a\n  IdentityFile ~/.ssh/k\n");
  // The loader takes no arguments, so HOME and USER must be set before the call. HOME serves
  // twice: it locates the file and expands the tilde in IdentityFile.
  setenv("HOME", home.path().c_str(), 1);
  setenv("USER", "erin", 1);
  auto r = cfg::load_user_ssh_config_hosts();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), (std::vector<Entry>{Entry{"a", "a", 22, "erin", (home.path() / ".ssh/k").string()}}));
}

}  // namespace

#include "support/harness.hpp"

namespace {

TEST(SshConfigCommand, ListsHostsThroughTheHarness) {
  TempDir home;
  fs::create_directories(home.path() / ".ssh");
  tarnvale::support::Harness::Options o;
  o.env = {{"HOME", home.path().string()}, {"USER", "zoe"}};
  tarnvale::support::Harness h(o);
  auto empty = h.call("ssh_list_config_hosts");
  EXPECT_EQ(empty.dump(), R"({"ok":[]})");

  write_text_file(home.path() / ".ssh" / "config", "Host web\n  HostName web.example.org\n  Port 2200\n  IdentityFile ~/k\nHost db\n");
  // The file was written after the first call, and the same harness now reports its hosts, so the
  // configuration is read again for this call.
  auto r = h.call("ssh_list_config_hosts");
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"].size(), 2u);
  EXPECT_EQ(r["ok"][0]["alias"], "web");
  EXPECT_EQ(r["ok"][0]["host"], "web.example.org");
  EXPECT_EQ(r["ok"][0]["port"], 2200);
  EXPECT_EQ(r["ok"][0]["username"], "zoe");
  EXPECT_EQ(r["ok"][0]["identity_file"], (home.path() / "k").string());
  EXPECT_TRUE(r["ok"][1]["identity_file"].is_null());

  fs::remove(home.path() / ".ssh" / "config");
  fs::create_directory(home.path() / ".ssh" / "config");
  // With a folder at the path the reply changes from ok to err, and err holds the message as a
  // plain string.
  auto bad = h.call("ssh_list_config_hosts");
  ASSERT_TRUE(bad.contains("err")) << bad.dump();
  EXPECT_TRUE(bad["err"].get<std::string>().starts_with("Failed to read '")) << bad.dump();
}

}  // namespace

// The local path rule and its small companions.
#include "local/path.hpp"

#include <chrono>

#include "local_test_util.hpp"

namespace {

using namespace tarnvale::files;
using namespace tarnvale::local;
using namespace local_test;

// Pins how typed paths become native ones, and which inputs the stricter forms refuse. The
// PathRule tests pass a PathEnv built on temp folders, so results do not depend on the machine,
// and expand() puts those folders into the expected texts. normalize_to_native_path yields a path
// even for empty input, the strict form returns an error there, and the removal form also refuses
// the root, dot segments and relative paths. The later tests cover display cleaning, the default
// folder, pruning and epoch seconds.
struct Case {
  std::string input;
  std::string expected;  // "$HOME" and "$MNT" are replaced
};

// Replaces each placeholder until none is left, so "$HOME/docs" with home /tmp/h becomes
// "/tmp/h/docs". A value must not contain its own placeholder, or the loop would not end.
std::string expand(std::string s, const std::string& home, const std::string& mnt) {
  for (auto [key, value] : {std::pair<std::string, std::string>{"$HOME", home}, {"$MNT", mnt}}) {
    for (auto pos = s.find(key); pos != std::string::npos; pos = s.find(key)) s.replace(pos, key.size(), value);
  }
  return s;
}

class PathRule : public ::testing::Test {
 protected:
  TempDir home{"home"};
  TempDir mnt{"mnt"};
  PathEnv env;
  void SetUp() override {
    // c is the one drive with a mount folder. Tests use D: for a drive that is not mounted.
    fs::create_directory(mnt / "c");
    env.home = home.path();
    env.drive_mount_root = mnt.path();
  }
};

TEST_F(PathRule, NormalisesTable) {
  // Backslashes turn into separators just after a leading "~\" or a drive letter: "~\docs\a" is
  // split, while "~/a\b" keeps its backslash. Drive letters are lowered, and "C:foo" means the
  // same as "C:/foo".
  const Case cases[] = {
      {"", "$HOME"},
      {"   \t ", "   \t "},                        // blanks are name characters, never trimmed
      {"\u00a0~\u2003", "\u00a0~\u2003"},
      {"/dl/trail ", "/dl/trail "},
      {" /srv//www/", " /srv/www"},
      {"~", "$HOME"},
      {"~/docs", "$HOME/docs"},
      {"~\\docs\\a", "$HOME/docs/a"},
      {"~user/x", "~user/x"},
      {"/x/~/y", "/x/~/y"},
      {"/srv//www///", "/srv/www"},
      {"/", "/"},
      {"///", "/"},
      {"a//", "a"},
      {"\\\\server\\share", "\\\\server\\share"},    // a backslash is a name character
      {"/srv/x\\y.txt", "/srv/x\\y.txt"},
      {"~/a\\b", "$HOME/a\\b"},
      {"/dl/..\\..\\..\\planted\\owned.txt", "/dl/..\\..\\..\\planted\\owned.txt"},
      {"C:\\Users\\me", "$MNT/c/Users/me"},
      {"c:", "$MNT/c"},
      {"C:/", "$MNT/c"},
      {"C:\\", "$MNT/c"},
      {"C:foo", "$MNT/c/foo"},
      {"C://x", "$MNT/c/x"},
      {"D:\\data", "$HOME"},                        // no mount folder, no such relative path
      {"1:/x", "1:/x"},
      {"\u00e9:/x", "\u00e9:/x"},
      {"/a/../b/./c", "/a/../b/./c"},               // dots are not resolved
  };
  for (const auto& c : cases) {
    auto r = normalize_to_native_path(c.input, env);
    std::string want = expand(c.expected, home.str(), mnt.str());
    EXPECT_EQ(r.text, want) << "input: '" << c.input << "'";
    EXPECT_EQ(r.native.string(), want) << "input: '" << c.input << "'";
  }
}

TEST_F(PathRule, WithoutHomeFolder) {
  env.home.reset();
  EXPECT_EQ(normalize_to_native_path("", env).text, "/");
  EXPECT_EQ(normalize_to_native_path("~", env).text, "~");
  EXPECT_EQ(normalize_to_native_path("~/x", env).text, "~/x");
  // With no home to fall back on, the unmounted drive path keeps its own text with slashes.
  EXPECT_EQ(normalize_to_native_path("D:\\data", env).text, "D:/data");
  EXPECT_EQ(get_default_local_path(env), "/");
}

TEST_F(PathRule, HomeWithTrailingSlashIsTidied) {
  env.home = home.str() + "//";
  EXPECT_EQ(normalize_to_native_path("", env).text, home.str());
  EXPECT_EQ(normalize_to_native_path("~/a", env).text, home.str() + "/a");
}

TEST_F(PathRule, StrictFormRefusesListingFallbacks) {
  EXPECT_EQ(normalize_local_path_strict("", env).error(), "Invalid path: empty path");
  EXPECT_EQ(normalize_local_path_strict("  ", env)->text, "  ");
  // The lenient form turns this input into the home folder. Here it must fail, so that an
  // operation does not act on home by mistake.
  EXPECT_EQ(normalize_local_path_strict("D:\\data", env).error(),
            "Invalid path: 'D:\\data' names a drive that is not mounted");
  // The length of 8 carries the zero byte into the string: six characters, the zero byte, then
  // "b".
  EXPECT_EQ(normalize_local_path_strict(std::string("/tmp/a\0b", 8), env).error(),
            "Invalid path: contains control characters");
  auto ok = normalize_local_path_strict("C:\\x", env);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->text, mnt.str() + "/c/x");
  env.home.reset();
  EXPECT_FALSE(normalize_local_path_strict("D:\\data", env).ok());
}

// A server name holding backslashes, joined to a chosen folder, stays one entry of that folder.
TEST_F(PathRule, ListedNameWithBackslashesStaysInTheChosenFolder) {
  // If the backslashes were separators, the three ".." would climb from a/b/c back to home and
  // name planted/owned.txt there.
  const std::string folder = home.str() + "/a/b/c";
  auto r = normalize_local_path_strict(folder + "/..\\..\\..\\planted\\owned.txt", env);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->native.parent_path().string(), folder);
  EXPECT_EQ(r->native.filename().string(), "..\\..\\..\\planted\\owned.txt");
}

// Local deletion and a move's source: every spelling of the root, a "." or ".." segment and a
// relative path are refused; the rest maps to the one entry meant. Decided without the file system.
TEST_F(PathRule, RemovalRefusalTable) {
  struct RemovalCase {
    std::string input;
    std::string refused;  // part of the refusal, or "" when allowed
    std::string native;   // the allowed path ("$HOME"/"$MNT" replaced)
  };
  const std::string root = "Cannot delete root or special directory";
  const std::string dots = "contains '.' or '..' segments";
  const std::string rel = "the path is not absolute";
  // "a/../b" is refused as relative, so that reason takes precedence over the dots. A segment
  // counts as dots when it is exactly "." or "..", which is why "/tmp/..." and "/tmp/.hidden" are
  // allowed.
  const RemovalCase cases[] = {
      {"/", root, ""},
      {"//", root, ""},
      {"///", root, ""},
      {" / ", rel, ""},
      {"/.", dots, ""},
      {"/./", dots, ""},
      {"/..", dots, ""},
      {"//..//", dots, ""},
      {"/tmp/..", dots, ""},
      {"/tmp/../", dots, ""},
      {"/a/./b", dots, ""},
      {"/a/b/.", dots, ""},
      {"~/..", dots, ""},
      {"~\\..", dots, ""},
      {"C:\\..", dots, ""},                       // the drive form turns backslashes into separators
      {"\\", rel, ""},                             // a relative name
      {"\\\\", rel, ""},
      {".", rel, ""},
      {"..", rel, ""},
      {"tmp", rel, ""},
      {"./x", rel, ""},
      {"a/../b", rel, ""},
      {"/\\..", "", "/\\.."},                    // one entry named "\.." under the root, not the root
      {"/tmp/x", "", "/tmp/x"},
      {"//tmp//x//", "", "/tmp/x"},
      {"/tmp/...", "", "/tmp/..."},
      {"/tmp/.hidden", "", "/tmp/.hidden"},
      {"/tmp/x\\..", "", "/tmp/x\\.."},
      {"~/f", "", "$HOME/f"},
      {"C:\\x", "", "$MNT/c/x"},
  };
  for (const auto& c : cases) {
    auto r = normalize_local_path_for_removal(c.input, env);
    if (c.refused.empty()) {
      // A fatal assertion is needed, as the next line reads the value.
      ASSERT_TRUE(r.ok()) << "input: '" << c.input << "': " << r.error();
      EXPECT_EQ(r->native.string(), expand(c.native, home.str(), mnt.str())) << "input: '" << c.input << "'";
    } else {
      ASSERT_FALSE(r.ok()) << "input: '" << c.input << "' gave " << r->text;
      EXPECT_NE(r.error().find(c.refused), std::string::npos) << "input: '" << c.input << "': " << r.error();
    }
  }
  EXPECT_EQ(normalize_local_path_for_removal("", env).error(), "Invalid path: empty path");
  EXPECT_FALSE(normalize_local_path_for_removal(std::string("/tmp/x\0/", 8), env).ok());
  // "~" now expands to "/", which shows that the root check looks at the expanded path and not at
  // the typed text.
  env.home = "/";
  EXPECT_EQ(normalize_local_path_for_removal("~", env).error(), root);
}

TEST(LocalPath, DriveFormKeepsAnExistingRelativePath) {
  TempDir cwd{"cwd"};
  // "D:" is an ordinary folder name here, so "D:/data" exists relative to the working folder and
  // wins over the home fallback.
  fs::create_directories(cwd / "D:" / "data");
  auto old = fs::current_path();
  fs::current_path(cwd.path());
  PathEnv env{fs::path("/nonexistent-home"), cwd / "no-mnt"};
  auto r = normalize_to_native_path("D:\\data", env);
  // The working folder is shared by the whole process, so it is restored before the checks.
  fs::current_path(old);
  EXPECT_EQ(r.text, "D:/data");
  EXPECT_EQ(r.fallback, PathFallback::None);
}

TEST(LocalPath, CleanLocalPathTable) {
  // Trailing slashes go but inner doubles stay, as in "a//b". Backslashes change in the drive form
  // alone, and the byte ff, which is not valid UTF-8, becomes the replacement character.
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\Temp\\", "C:/Temp"}, {"/home/u//", "/home/u"}, {"//", "/"}, {"a//b/", "a//b"},
      {"", "/"},                 {"/", "/"},               {"x", "x"},  {"/a\xff/", "/a\xef\xbf\xbd"},
      {"/w/x\\y.txt", "/w/x\\y.txt"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(clean_local_path(fs::path(in)), want) << in;
}

TEST(LocalPath, DefaultLocalPathIsTheTidiedHome) {
  EXPECT_EQ(get_default_local_path(), local_test::HomeEnvironment::home().string());
  EXPECT_EQ(get_default_local_path(PathEnv{fs::path("/home/u/"), "/mnt"}), "/home/u");
}

TEST(LocalPath, PruneToLeafDirs) {
  using V = std::vector<std::string>;
  // "/a/b/" is dropped because "/a/b/c" lies below it. "/a/bc" merely shares letters with it and
  // stays, while the empty entry and the root vanish.
  EXPECT_EQ(prune_to_leaf_dirs(V{"/a/b/", "/a/b/c", "/a/bc", "", "/"}), (V{"/a/b/c", "/a/bc"}));
  EXPECT_EQ(prune_to_leaf_dirs(V{"/a/b", "/a\\b\\c"}), (V{"/a/b", "/a\\b\\c"}));  // a name, not a descendant
  // The order is as if each name ended in a slash: "a-b/" sorts before "a/" because '-' is 0x2D
  // and '/' is 0x2F.
  EXPECT_EQ(prune_to_leaf_dirs(V{"a", "a-b"}), (V{"a-b", "a"}));
  EXPECT_EQ(prune_to_leaf_dirs(V{"/t/a", "/t/a/b", "/t/c/", "/t/c ", ""}), (V{"/t/a/b", "/t/c ", "/t/c"}));
  EXPECT_EQ(prune_to_leaf_dirs(V{}), V{});
  EXPECT_EQ(prune_to_leaf_dirs(V{"/z", "/\xc3\xa9", "/a"}), (V{"/a", "/z", "/\xc3\xa9"}));  // byte order
}

TEST(LocalPath, EpochSeconds) {
  using namespace std::chrono;
  // A time before 1970 gives 0 instead of wrapping to a huge unsigned number.
  EXPECT_EQ(epoch_secs_of(system_clock::time_point{} - hours(24)), 0u);
  // The 999 ms are cut off, not rounded up.
  EXPECT_EQ(epoch_secs_of(system_clock::time_point{} + seconds(1700000000) + milliseconds(999)), 1700000000u);
  auto now = now_epoch_secs();
  EXPECT_GT(now, 1700000000u);
}

}  // namespace

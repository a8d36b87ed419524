// Git status: the short-status parser and the local status through real repositories.
#include "local/git_status.hpp"

#include "local_test_util.hpp"
#include "platform/process/process.hpp"

namespace {

using namespace tarnvale::local;
using namespace local_test;
using Files = std::map<std::string, std::string>;

// Checks how two-letter git status codes become words, how porcelain text becomes a map from path
// to word, and what get_git_status reports for real repositories. The parser tests feed literal
// strings. The GitRepo tests run real git in a temp folder, change files after the commit made by
// SetUp, then compare the returned files, root and branch. Where a failure or a delay is wanted,
// LocalGitOptions points at a shell script instead of git.
TEST(GitPorcelain, StatusWords) {
  // Mixed pairs pin the precedence: "AM" is modified but "AD" stays staged, "RM" is renamed but
  // "RD" is deleted. "AA" and "DD" are conflicts although neither holds a U.
  const std::pair<std::string, std::string> cases[] = {
      {"??", "untracked"}, {" M", "modified"}, {"M ", "modified"}, {"MM", "modified"}, {"AM", "modified"},
      {"A ", "staged"},    {"D ", "deleted"},  {" D", "deleted"},  {"R ", "renamed"},  {"RM", "renamed"},
      {" R", "renamed"},   {"UU", "conflict"}, {"AA", "conflict"}, {"DD", "conflict"}, {"AU", "conflict"},
      {"UA", "conflict"},  {"DU", "conflict"}, {"UD", "conflict"}, {"MD", "modified"}, {"AD", "staged"},
      {"T ", "modified"},  {"C ", "modified"}, {"RD", "deleted"},  {" T", "modified"}, {"!!", "modified"},
  };
  for (const auto& [xy, word] : cases) EXPECT_EQ(git_status_word(xy[0], xy[1]), word) << xy;
}

TEST(GitPorcelain, PathsAndKeys) {
  // The lines with an empty path and with just "ab" must yield no entry. The last two lines repeat
  // the name main.cpp and the path src/main.cpp to show which word wins.
  std::string out =
      "?? new.txt\r\n"
      " M src/main.cpp\n"
      "R  old name.txt -> docs/new name.txt\n"
      "?? \"with space.txt\"\n"
      "A  sub\\win.txt\n"
      "?? \n"
      "ab\n"
      "M  other/main.cpp\n"
      "UU src/main.cpp\n";
  Files f = parse_git_status_porcelain(out, "  /repo/ ");
  // src/main.cpp gets three keys: relative, under the root, and its last component. The two longer
  // keys follow the last line and become "conflict", while the short key main.cpp stays
  // "modified".
  Files want = {
      {"new.txt", "untracked"},           {"/repo/new.txt", "untracked"},
      {"src/main.cpp", "conflict"},       {"/repo/src/main.cpp", "conflict"},
      {"main.cpp", "modified"},           // the first line for a last component keeps the key
      {"docs/new name.txt", "renamed"},   {"/repo/docs/new name.txt", "renamed"},
      {"new name.txt", "renamed"},        {"with space.txt", "untracked"},
      {"/repo/with space.txt", "untracked"}, {"sub/win.txt", "staged"},
      {"/repo/sub/win.txt", "staged"},    {"win.txt", "staged"},
      {"other/main.cpp", "modified"},     {"/repo/other/main.cpp", "modified"},
  };
  // Comparing whole maps also catches surplus keys, such as one for "old name.txt".
  EXPECT_EQ(f, want);
  // With an empty root, or a root that is just a slash, no absolute key is added beside "a".
  EXPECT_EQ(parse_git_status_porcelain("?? a\n", ""), (Files{{"a", "untracked"}}));
  EXPECT_EQ(parse_git_status_porcelain("?? a\n", "/"), (Files{{"a", "untracked"}}));
  EXPECT_TRUE(parse_git_status_porcelain("", "/r").empty());
}

// A repository made by the test, with its own identity and no global configuration.
class GitRepo : public ::testing::Test {
 protected:
  TempDir repo{"repo"};
  // Returns standard output. A failed run marks the test as failed but lets it continue, since
  // EXPECT_TRUE is not fatal. Pass false for must_succeed where git is expected to fail. args must
  // not be empty, because the failure message reads args[0].
  std::string git(const std::vector<std::string>& args, bool must_succeed = true) {
    std::vector<std::string> argv{"git", "-C", repo.str()};
    argv.insert(argv.end(), args.begin(), args.end());
    tarnvale::platform::process::Options o;
    // A commit needs an author and a committer, so both come from the environment rather than from
    // a config file.
    o.env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@example.invalid"},
             {"GIT_COMMITTER_NAME", "t"}, {"GIT_COMMITTER_EMAIL", "t@example.invalid"}};
    auto r = tarnvale::platform::process::run(argv, o);
    if (must_succeed) EXPECT_TRUE(r.success()) << "git " << args[0] << ": " << r.stderr_data;
    return r.stdout_data;
  }
  void SetUp() override {
    // Naming the branch keeps the tests independent of git's default, as they compare with "main".
    git({"init", "-q", "-b", "main"});
    git({"config", "commit.gpgsign", "false"});
    write_file(repo / "tracked.txt", "one\n");
    write_file(repo / "gone.txt", "bye\n");
    // Git finds renames by comparing content, so this text differs from that of the other files.
    write_file(repo / "mv_src.txt", "move me\n");
    write_file(repo / "dir/inner.txt", "in\n");
    git({"add", "."});
    git({"commit", "-q", "-m", "first"});
  }
  // Symbolic links are resolved, so the comparison also holds where the temp path runs through a
  // link.
  std::string root() { return fs::canonical(repo.path()).string(); }
};

TEST_F(GitRepo, CleanRepositoryAndFilesInside) {
  auto s = get_git_status(repo.str());
  EXPECT_TRUE(s.is_repo);
  EXPECT_EQ(s.root, root());
  EXPECT_EQ(s.branch, "main");
  EXPECT_TRUE(s.files.empty());
  EXPECT_EQ(to_json(s).dump(), "{\"is_repo\":true,\"root\":\"" + root() + "\",\"branch\":\"main\",\"files\":{}}");
  // A path to a file must give the same answer as the folder that holds it.
  auto inner = get_git_status((repo / "dir/inner.txt").string());
  auto dir = get_git_status((repo / "dir").string());
  EXPECT_EQ(to_json(inner).dump(), to_json(dir).dump());
}

TEST_F(GitRepo, EveryStatusWordIncludingNonAsciiNames) {
  write_file(repo / "tracked.txt", "changed\n");
  // Deleted in the work tree without telling git, so the deletion is unstaged.
  fs::remove(repo / "gone.txt");
  git({"mv", "mv_src.txt", "mv_dst.txt"});
  write_file(repo / "staged.txt", "s\n");
  git({"add", "staged.txt"});
  write_file(repo / "n\xc3\xa4me \xe2\x9c\x93.txt", "u\n");
  // By default git folds a wholly untracked folder into the single entry "new/", which would hide
  // this file.
  write_file(repo / "new/deep/file.txt", "u\n");
  auto s = get_git_status(repo.str());
  const std::string r = root();
  EXPECT_EQ(s.files["tracked.txt"], "modified");
  EXPECT_EQ(s.files[r + "/tracked.txt"], "modified");
  EXPECT_EQ(s.files["gone.txt"], "deleted");
  EXPECT_EQ(s.files["mv_dst.txt"], "renamed");
  // count is used because operator[] would insert the missing key.
  EXPECT_EQ(s.files.count("mv_src.txt"), 0u);
  EXPECT_EQ(s.files["staged.txt"], "staged");
  EXPECT_EQ(s.files["n\xc3\xa4me \xe2\x9c\x93.txt"], "untracked");  // not octal-escaped
  EXPECT_EQ(s.files["new/deep/file.txt"], "untracked");            // every untracked file listed
  EXPECT_EQ(s.files["file.txt"], "untracked");
}

TEST_F(GitRepo, ConflictAndDetachedHead) {
  git({"checkout", "-q", "-b", "other"});
  // Both branches change the same line from the same parent commit, so the merge cannot settle it.
  write_file(repo / "tracked.txt", "theirs\n");
  git({"commit", "-q", "-am", "theirs"});
  git({"checkout", "-q", "main"});
  write_file(repo / "tracked.txt", "ours\n");
  git({"commit", "-q", "-am", "ours"});
  git({"merge", "-q", "other"}, false);
  auto s = get_git_status(repo.str());
  EXPECT_EQ(s.files["tracked.txt"], "conflict");
  // The unmerged state has to go first, because git refuses to switch commits while it lasts.
  git({"merge", "--abort"});

  // main holds "first" and then "ours", so HEAD~1 is "first". With no branch checked out, its
  // short hash is expected as the branch.
  std::string head = git({"rev-parse", "--short", "HEAD~1"});
  git({"checkout", "-q", "--detach", "HEAD~1"});
  auto d = get_git_status(repo.str());
  EXPECT_TRUE(d.is_repo);
  EXPECT_EQ(d.branch, std::string(head.substr(0, head.find('\n'))));
}

TEST_F(GitRepo, FsmonitorFromTheRepositoryIsNeverRun) {
  // The marker sits beside the repository so that it is not listed as untracked. The temp folder's
  // cleanup does not cover it, hence the removal at the end.
  const fs::path marker = repo.path().parent_path() / (repo.path().filename().string() + "-fsmonitor-ran");
  write_file(repo / "hook.sh", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  fs::permissions(repo / "hook.sh", fs::perms(0755));
  git({"config", "core.fsmonitor", (repo / "hook.sh").string()});
  write_file(repo / "tracked.txt", "changed\n");
  git({"status", "--porcelain"});  // plain git does run it
  // This control run proves that the hook works. Without it, a broken script would make the check
  // below pass for nothing.
  ASSERT_TRUE(fs::exists(marker));
  fs::remove(marker);
  auto s = get_git_status(repo.str());
  EXPECT_EQ(s.files["tracked.txt"], "modified");
  EXPECT_FALSE(fs::exists(marker)) << "core.fsmonitor command was run";
  fs::remove(marker);
}

TEST_F(GitRepo, FailingStatusKeepsRootAndBranch) {
  // A git wrapper that fails only the status query.
  TempDir bin{"bin"};
  // Root and branch queries are handed to the real git. The script's folder is not put on PATH, so
  // "exec git" does not call the script again.
  write_file(bin / "git", "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = status ] && exit 1; done\nexec git \"$@\"\n");
  fs::permissions(bin / "git", fs::perms(0755));
  write_file(repo / "tracked.txt", "changed\n");
  LocalGitOptions o;
  o.git_program = (bin / "git").string();
  auto s = get_git_status(repo.str(), o);
  EXPECT_TRUE(s.is_repo);
  EXPECT_EQ(s.root, root());
  EXPECT_EQ(s.branch, "main");
  // tracked.txt was changed, so the empty map comes from the failed query and not from an
  // unchanged tree.
  EXPECT_TRUE(s.files.empty());
}

TEST_F(GitRepo, SlowGitIsCutOffByTheTimeLimit) {
  TempDir bin{"bin"};
  write_file(bin / "git", "#!/bin/sh\nsleep 20\n");
  fs::permissions(bin / "git", fs::perms(0755));
  LocalGitOptions o;
  o.git_program = (bin / "git").string();
  o.timeout = std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  auto s = get_git_status(repo.str(), o);
  // Five seconds is generous against the 200 ms limit, yet well below the 20 s the script would
  // sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(s.is_repo);
}

TEST_F(GitRepo, OutputIsCappedAtWholeLines) {
  for (int i = 0; i < 50; ++i) write_file(repo / ("u" + std::to_string(i) + ".txt"), "x");
  LocalGitOptions o;
  o.max_output = 100;  // a few lines of "?? uN.txt\n"
  auto s = get_git_status(repo.str(), o);
  EXPECT_TRUE(s.is_repo);
  EXPECT_FALSE(s.files.empty());
  EXPECT_LT(s.files.size(), 50u * 3);
  // For a cut key such as "u1.t", find gives npos and adding 4 wraps round to 3, which differs
  // from its size of 4.
  for (const auto& [k, v] : s.files) EXPECT_EQ(k.find(".txt") + 4, k.size()) << k;  // no cut-off names
}

TEST(GitStatus, EmptyResults) {
  TempDir outside;
  GitRepoStatus empty;
  const std::string empty_json = "{\"is_repo\":false,\"root\":null,\"branch\":null,\"files\":{}}";
  EXPECT_EQ(to_json(get_git_status((outside / "missing").string())).dump(), empty_json);
  // Git searches upwards, so this needs a temp folder with no repository above it.
  EXPECT_EQ(to_json(get_git_status(outside.str())).dump(), empty_json);
  LocalGitOptions nogit;
  nogit.git_program = "/nonexistent/git";
  EXPECT_EQ(to_json(get_git_status(outside.str(), nogit)).dump(), empty_json);
  EXPECT_EQ(to_json(get_git_status("")).dump(), empty_json);
}

}  // namespace

// Viewing a folder never runs the repository's own code: filter drivers (plain, required, a
// long-running process, a name holding "="), fsmonitor and hooks are all left unused. The files are
// rewritten with their size kept, so git has to read their content to tell.
TEST_F(GitRepo, NeverRunsTheRepositorysOwnPrograms) {
  write_file(repo / ".gitattributes", "*.txt filter=x\n*.req filter=req\n*.eq filter=a=b\n*.p filter=proc\n");
  const std::vector<std::string> files = {"tracked.txt", "a.req", "b.eq", "c.p"};
  for (const auto& f : files) write_file(repo / f, "same\n");
  // Committed before any filter is configured, so this add runs no driver and leaves the canary
  // absent.
  git({"add", "."});
  git({"commit", "-q", "-m", "attributes"});

  const fs::path canary = repo.path().parent_path() / (repo.path().filename().string() + ".canary");
  // cat passes the content on unchanged, so a filter that did run would show in the canary rather
  // than in the status.
  const std::string touch = "sh -c 'echo ran >> \"" + canary.string() + "\"; cat'";
  for (const char* driver : {"x", "req", "a=b"}) {
    git({"config", std::string("filter.") + driver + ".clean", touch});
    git({"config", std::string("filter.") + driver + ".smudge", touch});
  }
  // Git treats a required filter that cannot run as an error instead of passing the content
  // through.
  git({"config", "filter.req.required", "true"});
  git({"config", "filter.proc.process", touch});
  git({"config", "core.fsmonitor", touch});
  write_file(repo / ".git/hooks/post-index-change", "#!/bin/sh\n" + touch + "\n");
  fs::permissions(repo / ".git/hooks/post-index-change", fs::perms::owner_all);
  // "SAME" has the same length as "same", so the size alone does not reveal the change.
  write_file(repo / "b.eq", "SAME\n");
  // Moving the times makes the index's cached file data stale, which forces git to read the
  // content, the step where a clean filter would run.
  for (const auto& f : files) fs::last_write_time(repo / f, fs::last_write_time(repo / f) + std::chrono::seconds(5));

  auto s = get_git_status(repo.str());
  EXPECT_TRUE(s.is_repo);
  EXPECT_EQ(s.files.count("tracked.txt"), 0u);
  EXPECT_EQ(s.files["b.eq"], "modified");
  EXPECT_FALSE(fs::exists(canary)) << read_file(canary);
}

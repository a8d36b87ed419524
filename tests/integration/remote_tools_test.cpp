// The remote shell tools against a real sshd whose every command runs in a sandbox (bubblewrap,
// read-only root, only the test's server folder writable), logged in as the non-root test user. A
// second server runs commands with a reduced PATH (no unzip, zip, md5sum, 7z, git; a scripted grep)
// for the fallbacks, the search deadline, the output cap and cancellation. A third runs commands
// through bash under an unknown locale, so every command line warns on standard error.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <future>
#include <map>

#include "remote/fs.hpp"
#include "platform/text/text.hpp"
#include "tools/search.hpp"
#include "tools/tool_frame.hpp"
#include "transfer_fixture.hpp"

using namespace transfer_test;
namespace tools = tarnvale::tools;
using tarnvale::lib::Reply;

namespace {

// Standard output of a local shell line.
std::string sh(const std::string& cmd) {
  // The exit status from pclose is dropped, and a popen that fails gives the same empty string as
  // a command that prints nothing. A caller that must know whether a command worked has to look at
  // what it left behind.
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// du and the digest tools print the value first and the path after it. The copy into a std::string
// lets a caller pass a temporary such as the result of sh().
std::string first_word(const std::string& s) { return std::string(tools::first_word(s)); }

// The path stands between plain single quotes, so p itself must hold no single quote. Callers pass
// dir_, and odd names below it are reached by -R, not by the shell. The colon after the user also
// sets that user's login group.
void chown_tree(const fs::path& p) { sh("chown -R " + std::string(Sshd::TEST_USER) + ": '" + p.string() + "'"); }

// Signal 0 sends nothing and only asks whether the process exists. The test for pid > 0 matters
// because kill reads zero and negative numbers as process groups.
bool process_alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Polls f every 20 ms, up to about 250 times within the default 5 s, so f should be cheap and
// harmless to repeat.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the limit, so a condition that came true during the final sleep still
  // counts and a limit of zero still tests f once.
  return f();
}

// A server folder for the suite, and the sshd whose ForceCommand runs every command (and the login
// shell and the sftp server) inside bubblewrap with only that folder writable.
struct Sandbox {
  // Declared first because srv, bin and grep_pids are built from it. Members are destroyed in
  // reverse order, so sshd goes before the folder object that holds its wrapper script.
  TempDir root{"tarnvale-tools"};
  fs::path srv = root.path() / "srv";
  fs::path bin = root.path() / "bin";
  std::unique_ptr<Sshd> sshd;

  // Lies inside srv because a scripted grep runs in the sandbox and could not append to a file
  // beside it.
  fs::path grep_pids = srv / "grep.pids";

  // reduced: commands find only the links in `bin` (no unzip, zip, md5sum, md5, 7z, git) and a
  // scripted grep: the search's listing step names one file; then "-e slow" prints a 1 KB hit every
  // 100 ms, "-e silent" prints nothing, "-e flood" prints 4 KB lines as fast as it can; each records
  // its pid. Other greps are the real one.
  // noisy: bash runs each line with LC_ALL naming a locale that does not exist.
  explicit Sandbox(bool reduced = false, bool noisy = false) {
    ::chmod(root.path().c_str(), 0755);
    fs::create_directories(srv);
    fs::create_directories(bin);
    // Of the folders made here only srv is handed to the test user. root is opened to 0755 so that
    // this user can pass through it to the wrapper and to bin.
    chown_test_user(srv);
    if (reduced) {
      // This list decides which branch the fallbacks take, so adding a tool here changes what the
      // reduced tests prove. A tool found in neither folder is left out without an error.
      for (const char* t : {"sh", "du", "awk", "find", "xargs", "head", "tar", "mkdir", "cp", "ln", "sha256sum", "gzip",
                            "bzip2", "xz", "python3", "sleep", "cat", "rm", "ls"}) {
        for (const char* d : {"/usr/bin/", "/bin/"}) {
          if (fs::exists(std::string(d) + t)) {
            // Stopping at the first hit is needed: where /bin is a link to /usr/bin the tool
            // exists in both, and a second create_symlink on the same name would throw.
            fs::create_symlink(std::string(d) + t, bin / t);
            break;
          }
        }
      }
      // The script takes the word after -e as the pattern and the last argument as the prefix of
      // the paths it prints. It writes its pid after the listing case has exited, so the pid file
      // holds second steps and no listings. A hit is path, NUL, line number, colon, text. fmt
      // fills {0} to {2}, so a literal brace added to the script must be doubled.
      write_file(bin / "grep", fmt::format(R"(#!/bin/sh
q=; prev=; base=
for a in "$@"; do [ "$prev" = "-e" ] && q=$a; prev=$a; base=$a; done
case "$q" in slow|silent|flood) ;; *) exec /bin/grep "$@" ;; esac
# The search's first step lists matching files: one, whose second step then behaves as below.
case " $* " in *" -rIlZs "*) printf '%s/f.txt\0' "$base"; exit 0 ;; esac
echo $$ >> '{0}'
case "$q" in
  silent) while :; do sleep 1; done ;;
  flood) i=0; while :; do i=$((i+1)); printf '%s/f%s\0%s:%s\n' "$base" $i $i '{1}'; done ;;
  slow) i=0; while :; do i=$((i+1)); printf '%s/f%s.txt\0%s:slow %s\n' "$base" $i $i '{2}'; sleep 0.1; done ;;
esac
)",
                                         grep_pids.string(), std::string(4000, 'x'), std::string(1000, 's')));
      ::chmod((bin / "grep").c_str(), 0755);
    }
    // A tool is missing on the reduced server because this path does not lead to it. The root is
    // still bound whole, which is why the scripted grep can hand other calls to /bin/grep by its
    // full path.
    const std::string search_path = reduced ? bin.string() : "/usr/local/bin:/usr/bin:/bin";
    const fs::path wrapper = root.path() / "sandboxed";
    // bash warns when LC_ALL names a locale it cannot load; /bin/sh may be a shell that says
    // nothing, which would leave the noisy server quiet.
    const char* shell = noisy ? "/bin/bash" : "/bin/sh";
    // With ForceCommand sshd runs this script and puts what the client asked for in
    // SSH_ORIGINAL_COMMAND. That is empty for a login shell, so the shell then starts without -c.
    // bwrap applies mounts in the order given, so the writable bind of srv must follow the
    // read-only root. --die-with-parent ends the command when the process above bwrap dies.
    write_file(wrapper, fmt::format(R"(#!/bin/sh
PATH='{0}'; export PATH
if [ -z "$SSH_ORIGINAL_COMMAND" ]; then set -- {2}; else set -- {2} -c "$SSH_ORIGINAL_COMMAND"; fi
exec /usr/bin/bwrap --ro-bind / / --bind '{1}' '{1}' --dev /dev --proc /proc --die-with-parent -- "$@"
)",
                                    search_path, srv.string(), shell));
    ::chmod(wrapper.c_str(), 0755);
    tarnvale::support::SshdOptions o;
    // ForceCommand covers subsystems too, so this path reaches the wrapper as the original command
    // and the SFTP server sees the same read-only root as the shell commands.
    o.sftp_subsystem = "/usr/lib/openssh/sftp-server";
    o.extra_config = {"ForceCommand " + wrapper.string()};
    if (noisy) o.extra_config.push_back("SetEnv LC_ALL=xx_YY.UTF-8");
    log_file();
    // Started last, since its configuration names the wrapper, which must be in place and
    // executable by the first login.
    sshd = std::make_unique<Sshd>(o);
  }
};

// Gives each test its own folder, session and state on a server shared by the suite. The derived
// class keeps the Sandbox in a static member, and sandbox() is how the common set-up reaches it.
class ToolsFixture : public ::testing::Test {
 protected:
  virtual Sandbox& sandbox() = 0;

  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once, so session_ stays null and the test body does not
    // run.
    if (!sandbox().sshd->password_login_available()) GTEST_SKIP() << "the non-root test user cannot log in";
    // counter_ is static and outlives the fixture object, which gtest builds anew for each test,
    // so the folders are t0, t1, t2 and no test finds another's files.
    dir_ = sandbox().srv / ("t" + std::to_string(counter_++));
    fs::create_directories(dir_);
    chown_test_user(dir_);
    tarnvale::ssh::SshConnectConfig c;
    c.host = "127.0.0.1";
    c.port = sandbox().sshd->port();
    c.username = Sshd::TEST_USER;
    c.auth.method = tarnvale::ssh::PasswordAuth{Sshd::TEST_PASSWORD};
    PromptAnswerer a(app_);
    auto s = tarnvale::ssh::spawn_ssh_session(app_, c, sid_, &state_);
    ASSERT_TRUE(s.ok()) << s.error();
    session_ = s.value();
    // The commands receive just the session id in their arguments, so the session has to be
    // registered in state_ before call() can reach it.
    state_.add_session(session_);
  }
  void TearDown() override {
    // Null after a skipped or failed set-up, for which TearDown still runs.
    if (session_) session_->close();
    // The limits are shared by the whole process; without this reset a deadline shortened by one
    // test would apply to those after it.
    tools::tool_limits() = {};
  }

  // Hands over the whole folder and not just the new file, because rel may name parent folders
  // that did not exist before, as in "a/d/y.txt". Without that the logged-in user could not write
  // beside the file.
  fs::path put(const std::string& rel, const std::string& content) {
    fs::path p = dir_ / rel;
    write_file(p, content);
    chown_tree(dir_);
    return p;
  }
  // An empty rel gives the test's folder with a slash at its end, since joining an empty path adds
  // the separator.
  std::string at(const std::string& rel) const { return (dir_ / rel).string(); }

  // Runs the registered handler in this process, on the calling thread. The registry is built
  // once, at the first call. cmd must name a registered command, as the result of find is used
  // unchecked, and any "sessionId" already in args is replaced.
  Reply call(const std::string& cmd, nlohmann::json args) {
    static const tarnvale::lib::Registry registry = tarnvale::lib::build_registry();
    args["sessionId"] = sid_;
    tarnvale::lib::Args a(cmd, args);
    tarnvale::lib::Context ctx{app_, state_, a};
    return (*registry.find(cmd))(ctx);
  }
  // For calls that should succeed. An error marks the test as failed but does not stop it, and the
  // caller goes on with a null value. Tests that expect a failure read error_text() from the reply
  // instead.
  static nlohmann::json value(const Reply& r) {
    EXPECT_FALSE(r.is_error()) << r.error_text();
    return r.is_error() ? nlohmann::json() : nlohmann::json::parse(r.json_text());
  }
  // The query carries the id a second time, spelled "session_id", beside the "sessionId" that
  // call() adds. Case is ignored unless the test says otherwise.
  nlohmann::json search(nlohmann::json q) {
    q["session_id"] = sid_;
    if (!q.contains("case_sensitive")) q["case_sensitive"] = false;
    auto r = call("sftp_search_remote", {{"query", q}});
    return value(r);
  }

  static inline int counter_ = 0;
  const std::string sid_ = "tools-" + std::to_string(::getpid());
  fs::path dir_;
  ReactingApp app_{"/nonexistent"};
  tarnvale::state::AppState state_;
  // Declared after app_ and state_ and therefore released before them; spawn_ssh_session was given
  // both.
  std::shared_ptr<tarnvale::ssh::ActiveSession> session_;
};

// One sshd, started once, serves all tests of the suite. What keeps the tests apart is the folder
// and the session that ToolsFixture makes for each.
class RemoteTools : public ToolsFixture {
 protected:
  static void SetUpTestSuite() { box_ = std::make_unique<Sandbox>(); }
  static void TearDownTestSuite() { box_.reset(); }
  Sandbox& sandbox() override { return *box_; }
  static inline std::unique_ptr<Sandbox> box_;
};

}  // namespace

// The folder name holds a quote and a blank, so each command here also shows that its path
// survives the shell.
TEST_F(RemoteTools, FolderSizeAndLinks) {
  put("it's here/a.bin", std::string(70000, 'a'));
  put("it's here/sub/b.bin", std::string(12345, 'b'));
  auto size = value(call("sftp_get_remote_dir_size", {{"path", at("it's here")}}));
  // Compared with du and not with 82345, the sum of the two files, because du may also count the
  // folders' own bytes.
  EXPECT_EQ(size.get<uint64_t>(), std::stoull(first_word(sh("du -sb -- " + tools::shell_quote(at("it's here"))))));
  EXPECT_EQ(call("sftp_get_remote_dir_size", {{"path", at("missing")}}).error_text(),
            "Failed to calculate remote directory size");

  // A relative target stays relative to the link's folder.
  EXPECT_EQ(call("sftp_create_remote_symlink", {{"target", "it's here/a.bin"}, {"linkPath", at("ln -x")}}).json_text(),
            "null");
  // read_symlink returns the stored text, which shows that the target was not made absolute.
  // Reading through the link below then shows that it resolves from the link's folder.
  EXPECT_EQ(fs::read_symlink(dir_ / "ln -x"), "it's here/a.bin");
  EXPECT_EQ(read_file(dir_ / "ln -x").size(), 70000u);
  // Anything at the link path refuses the link: a file, a folder (ln would put the link inside
  // it), a dangling link.
  fs::create_symlink("nowhere", dir_ / "dangling");
  // The dangling link is the hard case: a check that follows links would report that nothing is
  // there.
  for (const char* taken : {"it's here/a.bin", "it's here/sub", "dangling"}) {
    auto r = call("sftp_create_remote_symlink", {{"target", "x"}, {"linkPath", at(taken)}});
    EXPECT_EQ(r.error_text(), fmt::format("Failed to create remote symlink: '{}' already exists", at(taken)));
  }
  EXPECT_FALSE(fs::exists(dir_ / "it's here/sub/x"));
  EXPECT_EQ(read_file(dir_ / "it's here/a.bin").size(), 70000u);
}

TEST_F(RemoteTools, GitStates) {
  // The identity and the branch name are given on the command line, so the commits work on a
  // machine without a git configuration and "main" can be asserted. The string ends in -C, so a
  // folder must follow it at each use.
  const std::string g = "git -c user.name=t -c user.email=t@t -c init.defaultBranch=main -C ";
  // Makes a repository with one commit holding a.txt and src/b.txt. sh() hides a failing git,
  // which would show up in the expectations further down.
  auto repo = [&](const std::string& name) {
    const std::string r = at(name);
    sh(g + "'" + at("") + "' init -q " + name + " && cd '" + r + "' && printf 'one\\n' > a.txt && mkdir -p src && " +
       "printf 'x\\n' > src/b.txt && " + g + ". add -A && " + g + ". commit -qm init");
    return r;
  };
  const std::string clean = repo("clean");
  const std::string work = repo("work");
  // One file for each state: a.txt is changed but not added, staged.txt is added but not
  // committed, and the third is unknown to git.
  sh("cd '" + work + "' && printf 'two\\n' >> a.txt && printf 'n\\n' > staged.txt && " + g +
     ". add staged.txt && printf 'u\\n' > 'ü new.txt'");
  const std::string conflict = repo("conflict");
  // Both branches change the same file from the same commit, so the merge stops and leaves a.txt
  // unmerged. The merge comes last because it exits with an error, which would cut an && chain.
  sh("cd '" + conflict + "' && " + g + ". checkout -qb other && printf 'other\\n' > a.txt && " + g +
     ". commit -qam o && " + g + ". checkout -q main && printf 'mine\\n' > a.txt && " + g + ". commit -qam m && " + g +
     ". merge -q other >/dev/null 2>&1");
  const std::string detached = repo("detached");
  sh("cd '" + detached + "' && " + g + ". checkout -q --detach");
  // The repositories were made by the user running the tests, and git refuses to work in one that
  // belongs to somebody else, so they must go to the login user first.
  chown_tree(dir_);

  auto status = [&](const std::string& p) { return value(call("sftp_get_remote_git_status", {{"path", p}})); };
  // Asked from a subfolder, the command still has to report the top folder as the root.
  auto s = status(clean + "/src");
  EXPECT_EQ(s["is_repo"], true);
  EXPECT_EQ(s["root"], clean);
  EXPECT_EQ(s["branch"], "main");
  EXPECT_TRUE(s["files"].empty());

  s = status(work);
  EXPECT_EQ(s["files"]["a.txt"], "modified");
  // The same change is found under its path from the root and under its full path, so a caller can
  // look it up either way.
  EXPECT_EQ(s["files"][work + "/a.txt"], "modified");
  EXPECT_EQ(s["files"]["staged.txt"], "staged");
  EXPECT_EQ(s["files"]["ü new.txt"], "untracked");  // printed as it is, not quoted with escapes

  EXPECT_EQ(status(conflict)["files"]["a.txt"], "conflict");
  s = status(detached);
  EXPECT_EQ(s["is_repo"], true);
  // A detached HEAD names no branch, so the field is null and not an empty string or a commit id.
  EXPECT_TRUE(s["branch"].is_null());

  // A folder outside any repository and one that does not exist are normal answers, not errors,
  // since value() fails on an error. The 3 s cover both calls together.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(status(at(""))["is_repo"], false);
  EXPECT_EQ(status(at("missing"))["is_repo"], false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(RemoteTools, ArchivesRoundTripByContent) {
  const std::string payload = tarnvale::support::random_bytes(50000, 7);
  put("src/it's a.txt", "quote and blank\n");
  put("src/sub/ü.bin", payload);
  put("src/-dash", "dash\n");
  // A leading dash could be read as an option, GNU tar takes a colon in an archive name for a
  // remote host, and "Upper.ZIP" needs its ending matched without regard to case.
  std::vector<std::string> names = {"plain.tar", "-lead.tar.gz", "c:olon.tgz", "b.tar.bz2", "x.tbz2", "y.tar.xz",
                                    "z.txz",     "site.zip",     "Upper.ZIP"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto made = call("sftp_compress_remote_archive",
                     {{"parentDir", at("src")}, {"items", {"it's a.txt", "sub", "-dash"}}, {"archiveName", name}});
    EXPECT_EQ(value(made), "Archive '" + name + "' created successfully");
    ASSERT_TRUE(fs::exists(dir_ / "src" / name));
    // Each archive gets its own target, which does not exist yet. The command has to create it,
    // and files from one archive cannot stand in for those of another.
    const std::string out = at("out/" + name);
    EXPECT_EQ(value(call("sftp_extract_remote_archive", {{"archivePath", at("src/" + name)}, {"targetDir", out}})),
              "Archive extracted successfully");
    EXPECT_EQ(read_file(fs::path(out) / "it's a.txt"), "quote and blank\n");
    EXPECT_EQ(read_file(fs::path(out) / "sub/ü.bin"), payload);
    EXPECT_EQ(read_file(fs::path(out) / "-dash"), "dash\n");
  }
  // A zip is a zip (not a tar under its name); ".7z" is written as a plain tar.
  EXPECT_EQ(read_file(dir_ / "src/site.zip").substr(0, 4), "PK\x03\x04");
  value(call("sftp_compress_remote_archive", {{"parentDir", at("src")}, {"items", {"sub"}}, {"archiveName", "s.7z"}}));
  EXPECT_EQ(sh("tar -tf '" + at("src/s.7z") + "' | head -1"), "sub/\n");

  // Without a target (the dialog trims what is typed) an archive is extracted beside itself.
  sh("cd '" + at("src") + "' && tar -cf '" + at("beside.tar") + "' -- sub");
  chown_tree(dir_);
  EXPECT_EQ(value(call("sftp_extract_remote_archive", {{"archivePath", at("beside.tar")}, {"targetDir", ""}})),
            "Archive extracted successfully");
  // The test's folder held no "sub" of its own until now, so this file can only have come out of
  // beside.tar.
  EXPECT_EQ(read_file(dir_ / "sub/ü.bin"), payload);

  // Runs only where 7z is installed, because the archive is made locally with it.
  if (!sh("command -v 7z").empty()) {
    sh("cd '" + at("src") + "' && 7z a -bd -y '" + at("a.7z") + "' sub >/dev/null");
    chown_tree(dir_);
    EXPECT_EQ(value(call("sftp_extract_remote_archive", {{"archivePath", at("a.7z")}, {"targetDir", at("seven")}})),
              "Archive extracted successfully");
    EXPECT_EQ(read_file(dir_ / "seven/sub/ü.bin"), payload);
  }

  put("bad.rar", "not an archive");
  auto bad = call("sftp_extract_remote_archive", {{"archivePath", at("bad.rar")}});
  // rfind(text, 0) == 0 tests for a prefix; the rest of the message is tar's own wording, which
  // differs between systems.
  EXPECT_EQ(bad.error_text().rfind("Archive extraction failed: tar:", 0), 0u) << bad.error_text();
  // An empty name is passed on and refused by tar, while an empty list, below, is refused with a
  // message that does not come from tar.
  auto empty = call("sftp_compress_remote_archive", {{"parentDir", at("src")}, {"items", {""}}, {"archiveName", "e.tar"}});
  EXPECT_EQ(empty.error_text().rfind("Archive compression failed: tar:", 0), 0u) << empty.error_text();
  EXPECT_EQ(call("sftp_compress_remote_archive", {{"parentDir", at("src")}, {"items", nlohmann::json::array()},
                                                  {"archiveName", "e.tar"}})
                .error_text(),
            "No items selected for compression");
}

TEST_F(RemoteTools, CopiesAndDuplicatesNeverOverwrite) {
  put("a/it's.txt", "quote\n");
  put("a/d/y.txt", "deep\n");
  fs::create_directories(dir_ / "b");
  chown_test_user(dir_ / "b");
  // The folder is given with a slash at its end and must still arrive as b/d; the empty third path
  // is passed over without an error.
  EXPECT_EQ(call("sftp_copy_remote_paths", {{"paths", {at("a/it's.txt"), at("a/d") + "/", ""}}, {"targetDir", at("b")}})
                .json_text(),
            "null");
  EXPECT_EQ(read_file(dir_ / "b/it's.txt"), "quote\n");
  EXPECT_EQ(read_file(dir_ / "b/d/y.txt"), "deep\n");

  // An existing destination refuses the whole copy; nothing is overwritten or merged.
  put("a/it's.txt", "changed\n");
  put("a/d/y.txt", "changed\n");
  // Both sources were changed just before, so an overwritten file or a merged folder would show
  // the new text in b. The message names the first destination that is taken.
  auto again = call("sftp_copy_remote_paths", {{"paths", {at("a/it's.txt"), at("a/d")}}, {"targetDir", at("b")}});
  EXPECT_EQ(again.error_text(), fmt::format("Failed to copy remote files: '{}' already exists", at("b/it's.txt")));
  EXPECT_EQ(read_file(dir_ / "b/it's.txt"), "quote\n");
  EXPECT_EQ(read_file(dir_ / "b/d/y.txt"), "deep\n");
  // The check looks at the final destination: "a" copied into a/d would become a/d/a, which lies
  // inside "a" itself.
  EXPECT_EQ(call("sftp_copy_remote_paths", {{"paths", {at("a")}}, {"targetDir", at("a/d")}}).error_text(),
            fmt::format("Cannot copy '{}' into its own subdirectory '{}'", at("a"), at("a/d/a")));
  // No check of its own catches a missing source. The error is the one cp prints, so just its
  // start is compared.
  auto missing = call("sftp_copy_remote_paths", {{"paths", {at("nope")}}, {"targetDir", at("b")}});
  EXPECT_EQ(missing.error_text().rfind("Failed to copy remote files: cp:", 0), 0u) << missing.error_text();

  // Without a newName " - Copy" goes in before the extension: "it's.txt" becomes "it's -
  // Copy.txt". The reply is the full path of the new entry.
  auto dup = value(call("sftp_duplicate_remote_path", {{"path", at("a/it's.txt")}}));
  EXPECT_EQ(dup, at("a/it's - Copy.txt"));
  EXPECT_EQ(read_file(dup.get<std::string>()), "changed\n");
  EXPECT_EQ(value(call("sftp_duplicate_remote_path", {{"path", at("a/d")}, {"newName", "d2"}})), at("a/d2"));
  EXPECT_EQ(read_file(dir_ / "a/d2/y.txt"), "changed\n");
  // Existing duplicates (a file, a folder that cp would copy into) are refused.
  put("a/it's - Copy.txt", "keep\n");
  EXPECT_EQ(call("sftp_duplicate_remote_path", {{"path", at("a/it's.txt")}}).error_text(),
            fmt::format("Failed to duplicate remote path: '{}' already exists", at("a/it's - Copy.txt")));
  EXPECT_EQ(read_file(dir_ / "a/it's - Copy.txt"), "keep\n");
  EXPECT_EQ(call("sftp_duplicate_remote_path", {{"path", at("a/it's.txt")}, {"newName", "d"}}).error_text(),
            fmt::format("Failed to duplicate remote path: '{}' already exists", at("a/d")));
  EXPECT_FALSE(fs::exists(dir_ / "a/d/it's.txt"));
}

TEST_F(RemoteTools, ChecksumsMatchTheTools) {
  const fs::path f = put("it's ü.bin", tarnvale::support::random_bytes(300000, 3));
  const std::string q = tools::shell_quote(f.string());
  EXPECT_EQ(value(call("sftp_calculate_remote_checksum", {{"path", f.string()}, {"algorithm", "MD5"}})),
            first_word(sh("md5sum -- " + q)));
  // "sha1" and the empty name are answered with the SHA-256 digest as well, not with an error, so
  // a caller cannot tell from the reply that its choice was not used.
  for (const char* alg : {"sha256", "SHA-256", "sha1", ""}) {
    EXPECT_EQ(value(call("sftp_calculate_remote_checksum", {{"path", f.string()}, {"algorithm", alg}})),
              first_word(sh("sha256sum -- " + q)))
        << alg;
  }
  // The message speaks of opening the file and not of a digest tool. What follows the colon is
  // left open here.
  auto missing = call("sftp_calculate_remote_checksum", {{"path", at("missing")}, {"algorithm", "md5"}});
  EXPECT_EQ(missing.error_text().rfind(fmt::format("Failed to open remote file '{}': ", at("missing")), 0), 0u)
      << missing.error_text();
}

TEST_F(RemoteTools, SearchByNameAndContent) {
  put("app/readme.md", "hello world\nlisten 8080;\n");
  put("app/src/main.c", "int main() { return 0; } // Listen\n");
  put("app/build/report.txt", "listen in build\n");
  put("app/node_modules/x/report.js", "listen\n");
  put("app/docs/report-2024.txt", "nothing\n");
  put("app/it's/a.log", "axb\n");

  auto names = search({{"base_path", at("app")}, {"query", "REPORT"}, {"search_type", "name"}});
  // Three files have "report" in their names, but those under build and node_modules are left out
  // by this search, which leaves the one in docs.
  ASSERT_EQ(names.size(), 1u) << names.dump();
  EXPECT_EQ(names[0]["path"], at("app/docs/report-2024.txt"));
  EXPECT_EQ(names[0]["filename"], "report-2024.txt");
  EXPECT_EQ(names[0]["is_dir"], false);
  // The shell search does not report sizes; the SFTP walk further down does.
  EXPECT_TRUE(names[0]["size"].is_null());
  // Hits carry their kind: a folder, and a link to one, are folders; a file is not.
  fs::create_symlink("docs", dir_ / "app/docs-link");
  std::map<std::string, bool> kinds;
  for (auto& h : search({{"base_path", at("app")}, {"query", "doc"}, {"search_type", "name"}})) {
    kinds[h["filename"].get<std::string>()] = h["is_dir"].get<bool>();
  }
  EXPECT_EQ(kinds, (std::map<std::string, bool>{{"docs", true}, {"docs-link", true}}));
  EXPECT_TRUE(search({{"base_path", at("app")}, {"query", "REPORT"}, {"search_type", "name"}, {"case_sensitive", true}})
                  .empty());
  auto logs = search({{"base_path", at("app")}, {"query", "*.log"}, {"search_type", "name"}});
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["path"], at("app/it's/a.log"));
  auto quoted = search({{"base_path", at("app")}, {"query", "it's"}, {"search_type", "name"}});
  ASSERT_EQ(quoted.size(), 1u);

  // Every matching line of a file, with its number (readme.md holds two).
  put("app/readme.md", "hello world\nlisten 8080;\nlisten 443;\n");
  auto lines = search({{"base_path", at("app")}, {"query", "listen"}, {"search_type", "content"}});
  std::set<std::pair<std::string, int>> found;
  for (auto& h : lines) found.insert({h["filename"].get<std::string>(), h["line_number"].get<int>()});
  // Two lines from readme.md and one from main.c, where "Listen" matches because case is ignored.
  // The lines under build and node_modules do not count.
  EXPECT_EQ(lines.size(), 3u) << lines.dump();
  EXPECT_TRUE(found.count({"readme.md", 2}) && found.count({"readme.md", 3})) << lines.dump();
  for (auto& h : lines) {
    if (h["filename"] == "readme.md" && h["line_number"] == 2) EXPECT_EQ(h["line_content"], "listen 8080;");
  }
  // In a content search the query is a regular expression: the dot in "a.b" matches the x of
  // "axb".
  EXPECT_EQ(search({{"base_path", at("app")}, {"query", "a.b"}, {"search_type", "content"}})[0]["filename"], "a.log");
  EXPECT_EQ(search({{"base_path", at("app")}, {"query", "listen"}, {"search_type", "content"}, {"max_results", 1u}})
                .size(),
            1u);

  // The SFTP walk (used when no shell line can run): real kinds and sizes; "build" is entered,
  // "node_modules" is not.
  auto sftp = tarnvale::ssh::get_sftp(*session_);
  ASSERT_TRUE(sftp.ok());
  tools::RemoteSearchQuery q;
  q.query = "REPORT";
  const tools::SearchCancelled never = [] { return false; };
  // The base ends in two slashes here, yet the paths must come back without doubled ones, since
  // they are compared with at().
  auto walk = tools::search_via_walk(never, *tarnvale::remote::sftp_fs(nullptr, sftp.value()), at("app") + "//", q, 5, 200).value();
  std::set<std::string> paths;
  for (auto& h : walk) paths.insert(h.path);
  EXPECT_EQ(paths, (std::set<std::string>{at("app/build/report.txt"), at("app/docs/report-2024.txt")}));
  q.query = "src";
  // With 0 in place of 5 the entries directly inside the base are still examined, which is enough
  // to find "src".
  walk = tools::search_via_walk(never, *tarnvale::remote::sftp_fs(nullptr, sftp.value()), at("app"), q, 0, 200).value();
  ASSERT_EQ(walk.size(), 1u);
  EXPECT_TRUE(walk[0].is_dir);
  q.query = "readme";
  walk = tools::search_via_walk(never, *tarnvale::remote::sftp_fs(nullptr, sftp.value()), at("app"), q, 5, 200).value();
  ASSERT_EQ(walk.size(), 1u);
  // The size of readme.md as rewritten above: lines of 12, 13 and 12 bytes, each with its line
  // feed, make 37.
  EXPECT_EQ(walk[0].size, 37u);
  q.query = "*.LOG";  // a wildcard pattern matches the whole name, as find does
  walk = tools::search_via_walk(never, *tarnvale::remote::sftp_fs(nullptr, sftp.value()), at("app"), q, 5, 200).value();
  ASSERT_EQ(walk.size(), 1u);
  EXPECT_EQ(walk[0].path, at("app/it's/a.log"));
  auto missing = tools::search_via_walk(never, *tarnvale::remote::sftp_fs(nullptr, sftp.value()), at("missing"), q, 5, 200);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("Cannot search '" + at("missing") + "': ", 0), 0u) << missing.error();
}

// Names holding ":" or a line feed are one hit each, with their own path; a search that fails on
// the server is an error, not an empty answer.
TEST_F(RemoteTools, SearchHitsAreWholeNamesAndFailuresAreErrors) {
  const std::string lf_name = "nl\nfake.txt:1:needle";
  put("s/a:b.txt", "x\nneedle here\n");
  put("s/" + lf_name, "needle\n");
  put("s/sub/plain.txt", "no\n");

  std::set<std::pair<std::string, uint64_t>> lines;
  for (auto& h : search({{"base_path", at("s")}, {"query", "needle"}, {"search_type", "content"}})) {
    lines.emplace(h["path"].get<std::string>(), h["line_number"].get<uint64_t>());
  }
  EXPECT_EQ(lines, (std::set<std::pair<std::string, uint64_t>>{{at("s/a:b.txt"), 2}, {at("s/" + lf_name), 1}}));

  std::set<std::string> names;
  for (auto& h : search({{"base_path", at("s")}, {"query", "a"}, {"search_type", "name"}})) {
    names.insert(h["path"].get<std::string>());
  }
  // "sub" is absent because its name holds no "a"; the other two qualify through "fake" and
  // "plain".
  EXPECT_EQ(names, (std::set<std::string>{at("s/a:b.txt"), at("s/" + lf_name), at("s/sub/plain.txt")}));

}

// A search that cannot run says why; one that ran and found nothing answers an empty list.
TEST_F(RemoteTools, SearchFailuresAreErrorsWithTheirReason) {
  put("f/plain.txt", "nothing here\n");
  // The login user owns these files, but mode 0 shuts out the owner too, and the remote commands
  // do not run as root.
  put("f/locked.txt", "needle\n");
  ::chmod((dir_ / "f/locked.txt").c_str(), 0);
  put("f/closed/inner.txt", "needle\n");
  ::chmod((dir_ / "f/closed").c_str(), 0);
  // Makes the call directly because search() would fail the test on an error. An unexpected
  // success comes back as "no error: " and the answer, so the comparison fails and shows it.
  auto failure = [&](const std::string& base, const std::string& query, const std::string& type) {
    auto r = call("sftp_search_remote", {{"query", {{"session_id", sid_}, {"base_path", base}, {"query", query},
                                                     {"search_type", type}, {"case_sensitive", false}}}});
    return r.is_error() ? r.error_text() : std::string("no error: ") + r.json_text();
  };
  for (const char* type : {"content", "name"}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(failure(at("missing"), "x", type), "Cannot search '" + at("missing") + "': no such folder");
    EXPECT_EQ(failure(at("f/plain.txt"), "x", type), "Cannot search '" + at("f/plain.txt") + "': not a folder");
    EXPECT_EQ(failure(at("f/closed"), "x", type), "Cannot search '" + at("f/closed") + "': permission denied");
    // Unreadable entries below the base do not make a failure of a search that found nothing.
    EXPECT_EQ(search({{"base_path", at("f")}, {"query", "needle-absent"}, {"search_type", type}}), nlohmann::json::array());
  }
  // locked.txt and closed/inner.txt both hold "needle", so a search able to read them would have
  // hits. Being kept out of them gives an empty list, not an error.
  EXPECT_TRUE(search({{"base_path", at("f")}, {"query", "needle"}, {"search_type", "content"}}).empty());
  // An unclosed bracket is not a valid expression, so grep itself reports the failure and its text
  // is passed on.
  EXPECT_EQ(failure(at("f"), "a[", "content").rfind("Search failed on the server: grep: ", 0), 0u);
  ::chmod((dir_ / "f/closed").c_str(), 0755);
}

// --- A server with a reduced PATH ------------------------------------------------------------

namespace {

// The pid file belongs to the suite's server and grows from test to test, so a test that waits for
// a new grep has to compare counts and not look for a first entry.
class ReducedTools : public ToolsFixture {
 protected:
  static void SetUpTestSuite() { box_ = std::make_unique<Sandbox>(true); }
  static void TearDownTestSuite() { box_.reset(); }
  Sandbox& sandbox() override { return *box_; }

  // The pids can be used on this side because the bwrap line does not ask for a pid namespace of
  // its own.
  std::vector<int> grep_pids() {
    std::vector<int> out;
    std::istringstream in(read_file(box_->grep_pids));
    for (int pid; in >> pid;) out.push_back(pid);
    return out;
  }
  // True as well when no pid has been recorded, so a test that relies on it should first make sure
  // that a scripted grep ran.
  bool all_greps_gone() {
    for (int pid : grep_pids()) {
      if (process_alive(pid)) return false;
    }
    return true;
  }
  // Looks for leftover greps while the session is still open. Closing it first could end them and
  // hide one that the command under test had left running.
  void TearDown() override {
    EXPECT_TRUE(eventually([&] { return all_greps_gone(); })) << "a scripted grep still runs on the server";
    ToolsFixture::TearDown();
  }

  static inline std::unique_ptr<Sandbox> box_;
};

}  // namespace

TEST_F(ReducedTools, ArchiveAndChecksumFallbacks) {
  const std::string payload = tarnvale::support::random_bytes(40000, 5);
  put("z/in/p.bin", payload);
  // Made with the local zip, since the server has none. The chown that follows gives the archive
  // to the user who will unpack it.
  sh("cd '" + at("z") + "' && zip -q -r '" + at("p.zip") + "' in");
  chown_tree(dir_);
  // No unzip, and GNU tar reads no zip: Python does it; the earlier attempts' errors do not count.
  EXPECT_EQ(value(call("sftp_extract_remote_archive", {{"archivePath", at("p.zip")}, {"targetDir", at("out")}})),
            "Archive extracted successfully");
  EXPECT_EQ(read_file(dir_ / "out/in/p.bin"), payload);

  // No zip: GNU tar would write a tar under the zip name, so the compression fails instead.
  auto zip = call("sftp_compress_remote_archive", {{"parentDir", at("z")}, {"items", {"in"}}, {"archiveName", "n.zip"}});
  EXPECT_EQ(zip.error_text().rfind("Archive compression failed: ", 0), 0u) << zip.error_text();
  EXPECT_NE(zip.error_text().find("cannot write zip archives"), std::string::npos) << zip.error_text();
  // A refused compression must not leave a file behind that carries the zip name.
  EXPECT_FALSE(fs::exists(dir_ / "z/n.zip"));

  // No md5sum or md5: the file is streamed over SFTP and digested here.
  EXPECT_EQ(value(call("sftp_calculate_remote_checksum", {{"path", at("z/in/p.bin")}, {"algorithm", "md5"}})),
            first_word(sh("md5sum '" + at("z/in/p.bin") + "'")));

  // No git: the record of a folder outside any repository.
  EXPECT_EQ(value(call("sftp_get_remote_git_status", {{"path", at("z")}}))["is_repo"], false);
}

TEST_F(ReducedTools, SearchStopsAtTheDeadlineAndEndsTheRemoteSearch) {
  // Copied, changed and written back, so the other limits keep their values; TearDown restores the
  // defaults.
  auto limits = tools::tool_limits();
  limits.search_deadline = 1500ms;
  tools::tool_limits() = limits;
  const auto start = std::chrono::steady_clock::now();
  auto hits = search({{"base_path", at("")}, {"query", "slow"}, {"search_type", "content"}});
  const auto took = std::chrono::steady_clock::now() - start;
  // The slow grep does not stop by itself, so the deadline is what ends this search, and the hits
  // gathered until then come back as a normal answer.
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 4s);
  // At one hit every 100 ms about 15 fit into 1.5 s; asking for 3 leaves room for a slow start.
  EXPECT_GE(hits.size(), 3u);
  for (auto& h : hits) EXPECT_EQ(h["line_content"].get<std::string>().substr(0, 5), "slow ");
  // Shows that the scripted grep ran at all. With no pid recorded the check in TearDown would pass
  // without having looked at anything.
  EXPECT_FALSE(grep_pids().empty());
}

TEST_F(ReducedTools, SearchOutputIsCappedAtOneMebibyte) {
  // max_results is set to 500 so that the number of hits is not what ends the search before the
  // byte cap does.
  auto hits = search({{"base_path", at("")}, {"query", "flood"}, {"search_type", "content"}, {"max_results", 500u}});
  // 4 KB lines: the cap is crossed after about 256 of them, well before the 500 the server passes.
  EXPECT_GT(hits.size(), 200u);
  EXPECT_LT(hits.size(), 400u);
  // The text of a hit arrives in full, all 4000 characters that the script printed after the line
  // number.
  EXPECT_EQ(hits[0]["line_content"].get<std::string>().size(), 4000u);
}

TEST_F(ReducedTools, CancellingASearchReturnsItsHitsAndEndsTheRemoteProcess) {
  for (const char* what : {"silent", "slow"}) {
    SCOPED_TRACE(what);
    const std::string id = std::string("cancel-") + what;
    // The search blocks its caller, so it runs on another thread while this one waits for the grep
    // and then cancels by id.
    auto pending = std::async(std::launch::async, [&] {
      return search({{"base_path", at("")}, {"query", what}, {"search_type", "content"}, {"search_id", id}});
    });
    const size_t before = grep_pids().size();
    ASSERT_TRUE(eventually([&] { return grep_pids().size() > before; }));
    std::this_thread::sleep_for(700ms);
    // Still running after 700 ms, so the end seen below can be put down to the cancel and not to a
    // search that was already over.
    ASSERT_EQ(pending.wait_for(0ms), std::future_status::timeout);
    EXPECT_EQ(call("sftp_cancel_search", {{"searchId", id}}).json_text(), "null");
    const auto cancelled_at = std::chrono::steady_clock::now();
    ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 1s);
    auto hits = pending.get();
    if (std::string(what) == "silent") {
      EXPECT_TRUE(hits.empty());
    } else {
      // About seven hits can have been printed in the 700 ms before the cancel; the ones collected
      // are returned, not thrown away.
      EXPECT_GE(hits.size(), 2u);
    }
    // The mark must not outlive the search, or a later one with the same id would count as
    // cancelled from the start.
    EXPECT_FALSE(state_.is_search_cancelled(id));
    // The silent grep never writes, so only an ended search line can stop it.
    EXPECT_TRUE(eventually([&] { return all_greps_gone(); }, 3s));
  }
}

// --- A login shell that warns on standard error ------------------------------------------------

namespace {

// Has the full set of tools, unlike the reduced server, so the warning on standard error is the
// one thing that differs from RemoteTools.
class NoisyShellTools : public ToolsFixture {
 protected:
  static void SetUpTestSuite() { box_ = std::make_unique<Sandbox>(false, true); }
  static void TearDownTestSuite() { box_.reset(); }
  Sandbox& sandbox() override { return *box_; }
  static inline std::unique_ptr<Sandbox> box_;
};

}  // namespace

TEST_F(NoisyShellTools, AnswersComeFromStandardOutputOnly) {
  // "true" prints nothing, so the text on standard error comes from the shell. This is asserted
  // first because without the warning the checks below would prove nothing.
  auto warned = tarnvale::ssh::run_command(*session_->connection(), "true", 10s);
  ASSERT_TRUE(warned.ok());
  ASSERT_NE(warned->error_output.find("setlocale"), std::string::npos) << "the shell did not warn";

  const fs::path f = put("d/f.bin", tarnvale::support::random_bytes(5000, 9));
  const std::string q = tools::shell_quote(f.string());
  EXPECT_EQ(value(call("sftp_calculate_remote_checksum", {{"path", f.string()}, {"algorithm", "md5"}})),
            first_word(sh("md5sum -- " + q)));
  EXPECT_EQ(value(call("sftp_calculate_remote_checksum", {{"path", f.string()}, {"algorithm", "sha256"}})),
            first_word(sh("sha256sum -- " + q)));
  EXPECT_EQ(value(call("sftp_get_remote_dir_size", {{"path", at("d")}})).get<uint64_t>(),
            std::stoull(first_word(sh("du -sb -- " + tools::shell_quote(at("d"))))));
  auto hits = search({{"base_path", at("d")}, {"query", "f.bin"}, {"search_type", "name"}});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["path"], f.string());
  // The test for a taken path must work beside the warning too: noise on standard error may
  // neither hide the existing file nor get into the message.
  EXPECT_EQ(call("sftp_create_remote_symlink", {{"target", "x"}, {"linkPath", f.string()}}).error_text(),
            fmt::format("Failed to create remote symlink: '{}' already exists", f.string()));
}

// Local deletion and moves given the root in its many spellings, dot segments and relative paths,
// through the command harness. The harness runs inside a bubblewrap sandbox whose root is
// read-only, with only a scratch folder writable: should a guard fail, nothing outside the scratch
// folder can go, and the scratch folder's sentinel shows the fault.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.hpp"
#include "support/sshd_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using tarnvale::support::Harness;
using tarnvale::support::TempDir;
using json = nlohmann::json;

constexpr const char* BWRAP = "/usr/bin/bwrap";

class SandboxedRemoval : public ::testing::Test {
 protected:
  TempDir scratch{"tarnvale-sandbox"};
  fs::path home = scratch.path() / "home";
  fs::path sentinel = scratch.path() / "keep" / "sentinel.txt";
  std::unique_ptr<Harness> h;

  void SetUp() override {
    if (::access(BWRAP, X_OK) != 0) GTEST_SKIP() << "bubblewrap is not installed";
    fs::create_directories(home);
    fs::create_directories(sentinel.parent_path());
    tarnvale::support::write_text_file(sentinel, "still here");
    ASSERT_TRUE(fs::exists(sentinel));
    Harness::Options o;
    o.data_dir = scratch.path() / "data";
    o.env = {{"HOME", home.string()}};
    const std::string s = scratch.path().string();
    o.wrapper = {BWRAP, "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/run",
                 "--bind", s, s, "--chdir", s, "--die-with-parent", "--"};
    h = std::make_unique<Harness>(o);
    // The harness really runs read-only outside the scratch folder, or no test body runs: a file of
    // a fresh name cannot be created at the root.
    const fs::path probe_path = "/tarnvale-sandbox-probe-" + scratch.path().filename().string();
    auto probe = h->call("sftp_create_local_file", {{"path", probe_path.string()}, {"overwrite", false}});
    if (!probe.contains("err")) {
      std::error_code ec;
      fs::remove(probe_path, ec);  // the one file the probe made outside a sandbox
    }
    ASSERT_TRUE(probe.contains("err")) << "not sandboxed: " << probe.dump();
    ASSERT_NE(probe["err"].get<std::string>().find("Read-only file system"), std::string::npos) << probe.dump();
  }
};

TEST_F(SandboxedRemoval, RootDotSegmentsAndRelativePathsAreRefused) {
  const std::string s = scratch.path().string();
  const std::string spellings[] = {"/",        "/.",  "//",           " / ",          "/./",
                                   "/tmp/..",  "\\",  "/..",          s + "/keep/..", s + "/keep/.",
                                   s + "/./keep", "keep", "./keep",   "~/..",         "~\\.."};
  for (const auto& p : spellings) {
    auto r = h->call("sftp_remove_local", {{"path", p}});
    ASSERT_TRUE(r.contains("err")) << "'" << p << "': " << r.dump();
    EXPECT_NE(r["err"].get<std::string>().find("Cannot delete"), std::string::npos) << "'" << p << "': " << r.dump();
    auto m = h->call("sftp_move_local_paths", {{"paths", json::array({p})}, {"targetDir", s + "/moved"}});
    ASSERT_TRUE(m.contains("err")) << "move '" << p << "': " << m.dump();
    EXPECT_NE(m["err"].get<std::string>().find("Cannot move"), std::string::npos) << "move '" << p << "': " << m.dump();
    ASSERT_TRUE(fs::exists(sentinel)) << "'" << p << "' removed the sentinel";
  }
  EXPECT_FALSE(fs::exists(scratch.path() / "moved"));

  // "/\.." is one (missing) entry named "\.." under the root, never the root itself.
  auto r = h->call("sftp_remove_local", {{"path", "/\\.."}});
  ASSERT_TRUE(r.contains("err")) << r.dump();
  EXPECT_NE(r["err"].get<std::string>().find("No such file or directory"), std::string::npos) << r.dump();

  // What is meant still goes.
  fs::create_directories(scratch.path() / "gone");
  tarnvale::support::write_text_file(scratch.path() / "gone" / "f.txt", "x");
  EXPECT_TRUE(h->call("sftp_remove_local", {{"path", s + "//gone/"}}).contains("ok"));
  EXPECT_FALSE(fs::exists(scratch.path() / "gone"));
  EXPECT_TRUE(fs::exists(sentinel));
}

// A backslash is a character of a local name: "x\\y.txt" beside a real "x/y.txt" is listed, read
// and deleted as itself.
TEST_F(SandboxedRemoval, BackslashNameIsNeverTheSlashPath) {
  const fs::path w = scratch.path() / "w";
  fs::create_directories(w / "x");
  tarnvale::support::write_text_file(w / "x" / "y.txt", "real");
  tarnvale::support::write_text_file(w / "x\\y.txt", "other");
  const std::string other = (w / "x\\y.txt").string();

  auto l = h->call("sftp_list_local", {{"dirPath", w.string()}});
  ASSERT_TRUE(l.contains("ok")) << l.dump();
  std::vector<std::string> paths;
  for (const auto& e : l["ok"][1]) paths.push_back(e["path"].get<std::string>());
  EXPECT_NE(std::find(paths.begin(), paths.end(), other), paths.end()) << l.dump();

  EXPECT_EQ(h->call("sftp_read_local_file_text", {{"path", other}})["ok"], "other");
  EXPECT_TRUE(h->call("sftp_remove_local", {{"path", other}}).contains("ok"));
  EXPECT_FALSE(fs::exists(w / "x\\y.txt"));
  EXPECT_EQ(tarnvale::support::read_text_file(w / "x" / "y.txt"), "real");
}

}  // namespace

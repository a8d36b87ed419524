// The updater commands through the test build of the harness (its settings point at the local
// update service): the answers, cancellation by command, and an application image replaced in
// place: the harness runs from a copy named by APPIMAGE and the new image starts.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/harness.hpp"
#include "support/update_service.hpp"
#include "support/sshd_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnvale::support::Harness;
using tarnvale::support::UpdateService;
using json = nlohmann::json;

// Built in the build tree and run when a test names no other program; two tests below start a copy
// or a wrapper script instead.
const fs::path TEST_HARNESS = fs::path(TARNVALE_BINARY_DIR) / "tests/tools/tarnvale-invoke-updates";

using tarnvale::support::read_text_file;
using tarnvale::support::wait_for;
using tarnvale::support::write_text_file;

// Unlike a shared suite service, this fixture starts one update service per test. `tmp` is
// initialised from `tmp_dir.path()`, so `tmp_dir` has to stay declared before it.
class UpdaterCommands : public ::testing::Test {
 protected:
  UpdateService service;
  tarnvale::support::TempDir tmp_dir{"tarnvale-updater-cmd"};
  fs::path tmp = tmp_dir.path();

  void SetUp() override {
    // options() passes this folder as TMPDIR, so the updater's work folders land under it, apart
    // from the markers and images the tests place directly in `tmp`.
    fs::create_directories(tmp / "t");
  }

  // Builds the launch options: the program to run, a settings file freshly written for `endpoint`,
  // and the private TMPDIR. Tests append APPIMAGE to `env` afterwards, before the Harness is
  // constructed.
  Harness::Options options(const std::string& endpoint, const fs::path& binary = TEST_HARNESS) {
    Harness::Options o;
    o.binary = binary;
    o.env = {{"TARNVALE_TEST_UPDATE_SETTINGS", service.write_settings_file(endpoint).string()},
             {"TMPDIR", (tmp / "t").string()}};
    return o;
  }

  // Serves a stand-in application image that records its start in `marker`.
  std::pair<std::string, std::string> serve_image(const std::string& name, const fs::path& marker) {
    // The script writes to a ".tmp" name and renames it, so once the marker exists its content is
    // complete and a waiting test cannot see a half-written file.
    const std::string script = "#!/bin/sh\necho started > '" + marker.string() + ".tmp'\nmv '" + marker.string() +
                               ".tmp' '" + marker.string() + "'\n";
    service.add_file(name, script);
    // The script text is returned with its signature so a test can compare it with the installed
    // image byte for byte.
    return {script, service.sign(script)};
  }
};

TEST_F(UpdaterCommands, CommandsAnswer) {
  Harness h(options("/204/update"));
  auto check = h.call("app_check_for_updates");
  ASSERT_TRUE(check.contains("ok")) << check.dump();
  EXPECT_EQ(check["ok"]["updateAvailable"], false);
  EXPECT_EQ(check["ok"]["currentVersion"], TARNVALE_VERSION);

  // The two refusals differ by rule: the first URL fails on its scheme, while the second uses
  // HTTPS and fails on its host.
  EXPECT_EQ(h.call("app_download_and_install_update", {{"downloadUrl", "http://127.0.0.1/x.deb"}, {"version", "1"}})["err"],
            "Update download URL must use HTTPS");
  EXPECT_EQ(h.call("app_download_and_install_update", {{"downloadUrl", "https://example.com/x"}, {"version", "1"}})["err"],
            "Update download host 'example.com' is not in the trusted allowlist");
  // Leaving out downloadUrl must still produce an error reply; the wording is not pinned here.
  EXPECT_TRUE(h.call("app_download_and_install_update", {{"version", "1"}}).contains("err"));
}

TEST_F(UpdaterCommands, CancelByCommand) {
  const std::string bytes(300000, 'c');
  service.add_file("slow.deb", bytes);
  Harness h(options("/204/update"));
  // send() returns an id without waiting for the answer, which leaves the test free to issue the
  // cancel command while the download is still running; wait_reply(id) collects the answer later.
  auto id = h.send("app_download_and_install_update",
                   {{"downloadUrl", service.url("/files/slow.deb?chunk=3000&delay=20")},
                    {"version", "4.0"},
                    {"signature", service.sign(bytes)}});
  // The file is split into 100 chunks of 3000 bytes with a delay, so there is time to act. Waiting
  // for a non-zero byte count makes sure the cancel meets a transfer under way, not one still
  // connecting.
  ASSERT_TRUE(wait_for([&] {
    for (const auto& e : h.events()) {
      if (e["event"] == "app:update-progress" && e["payload"]["downloadedBytes"] > 0) return true;
    }
    return false;
  }));
  // Two replies are involved: the cancel command answers ok for itself, and the download's own
  // request then ends with the error checked below.
  EXPECT_TRUE(h.call("app_cancel_update_download").contains("ok"));
  auto r = h.wait_reply(id);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["err"], "Update download cancelled");
  EXPECT_FALSE(fs::exists(tmp / "t" / "tarnvale-update-v4.0" / "slow.deb.part"));
}

TEST_F(UpdaterCommands, RunningImageIsReplacedAndTheNewOneStarts) {
  const fs::path image = tmp / "app" / "Tarnvale.AppImage";
  fs::create_directories(image.parent_path());
  // A copy is run because the updater overwrites the file APPIMAGE names; pointing it at
  // TEST_HARNESS would destroy the build's own binary for the other tests. The parent folder is
  // made first, as copy_file does not create it.
  fs::copy_file(TEST_HARNESS, image);
  auto [script, sig] = serve_image("Tarnvale-2.0.0.AppImage", tmp / "started");

  auto o = options("/204/update", image);
  o.env.emplace_back("APPIMAGE", image.string());
  Harness h(o);
  auto r = h.call("app_download_and_install_update", {{"downloadUrl", service.url("/files/Tarnvale-2.0.0.AppImage")},
                                                      {"version", "v2.0.0"},
                                                      {"signature", sig}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  // The answer names the downloaded package in the work folder, not the replaced image. The
  // version "v2.0.0" gives the folder "tarnvale-update-v2.0.0", without a doubled "v".
  EXPECT_EQ(r["ok"], (tmp / "t" / "tarnvale-update-v2.0.0" / "Tarnvale-2.0.0.AppImage").string());
  EXPECT_EQ(h.wait_exit(5s), 0);  // the program ends by itself shortly after answering
  // The new image is a separate process that may still be starting after the harness has exited,
  // hence the polling.
  ASSERT_TRUE(wait_for([&] { return fs::exists(tmp / "started"); }));
  EXPECT_EQ(read_text_file(image), script);
  EXPECT_EQ(fs::status(image).permissions(), fs::perms(0755));
  EXPECT_FALSE(fs::exists(image.parent_path() / ".tarnvale-appimage-update.tmp"));
}

TEST_F(UpdaterCommands, ImageThatCannotBeReplacedStartsFromTheWorkFolder) {
  const fs::path image = tmp / "app" / "Tarnvale.AppImage";
  write_text_file(image, "old image");
  // Something the updater must not remove holds the temporary name: the copy fails.
  write_text_file(image.parent_path() / ".tarnvale-appimage-update.tmp" / "keep", "k");
  auto [script, sig] = serve_image("Tarnvale.AppImage", tmp / "started");

  // The harness runs from its usual place here; APPIMAGE alone tells the updater which file to
  // replace, so a plain text file can stand for the old image.
  auto o = options("/204/update");
  o.env.emplace_back("APPIMAGE", image.string());
  Harness h(o);
  auto r = h.call("app_download_and_install_update",
                  {{"downloadUrl", service.url("/files/Tarnvale.AppImage")}, {"version", "2.0.1"}, {"signature", sig}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(h.wait_exit(5s), 0);
  ASSERT_TRUE(wait_for([&] { return fs::exists(tmp / "started"); }));
  // The marker shows that the new image ran, and the unchanged text shows that it did not run from
  // this path.
  EXPECT_EQ(read_text_file(image), "old image");
  EXPECT_TRUE(fs::exists(image.parent_path() / ".tarnvale-appimage-update.tmp" / "keep"));
}

TEST_F(UpdaterCommands, ImageInAReadOnlyFolderIsLeftAlone) {
  // The harness runs in a sandbox where the running image's folder is read-only.
  const fs::path image = tmp / "ro" / "Tarnvale.AppImage";
  write_text_file(image, "old image");
  const fs::path wrapper = tmp / "sandboxed-harness";
  // bwrap applies its binds in order: the whole file system first, then the image's folder
  // read-only on top of it. Swapping them would hide the read-only mount. `exec` keeps the wrapper
  // from lingering as an extra shell process.
  write_text_file(wrapper, "#!/bin/sh\nexec bwrap --dev-bind / / --ro-bind '" + image.parent_path().string() + "' '" +
                          image.parent_path().string() + "' '" + TEST_HARNESS.string() + "'\n");
  fs::permissions(wrapper, fs::perms(0755));
  auto [script, sig] = serve_image("Tarnvale.AppImage", tmp / "started");

  auto o = options("/204/update", wrapper);
  o.env.emplace_back("APPIMAGE", image.string());
  Harness h(o);
  auto r = h.call("app_download_and_install_update",
                  {{"downloadUrl", service.url("/files/Tarnvale.AppImage")}, {"version", "2.0.2"}, {"signature", sig}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"], (tmp / "t" / "tarnvale-update-v2.0.2" / "Tarnvale.AppImage").string());
  EXPECT_EQ(h.wait_exit(5s), 0);
  ASSERT_TRUE(wait_for([&] { return fs::exists(tmp / "started"); }));
  EXPECT_EQ(read_text_file(image), "old image");
  // One entry means that just the old image is there, with no temporary file left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(image.parent_path()), fs::directory_iterator()), 1);
}

}  // namespace

// The updater against the local HTTPS update service: the check, the download with its
// redirects, signature, progress and cancellation, and the install stage (archives, the opener,
// an application image). Everything lands in temp folders the tests made.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/process/process.hpp"
#include "state/app_state.hpp"
#include "support/recording_app.hpp"
#include "support/update_service.hpp"
#include "updater/check.hpp"
#include "updater/download.hpp"
#include "support/sshd_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tarnvale;
using namespace tarnvale::updater;
using tarnvale::support::RecordingApp;
using tarnvale::support::UpdateService;

constexpr const char* OPENED_MESSAGE = "Update package opened — follow the installer prompts to finish updating.";

using tarnvale::support::read_text_file;
using tarnvale::support::wait_for;
using tarnvale::support::write_text_file;

// Keeps the order of the events and repeats a phase for every event that carries it, so back() is
// the phase the last update ended on.
std::vector<std::string> phases(const RecordingApp& app) {
  std::vector<std::string> out;
  for (const auto& e : app.events_named(PROGRESS_EVENT)) out.push_back(e["phase"].get<std::string>());
  return out;
}

// One service for the whole file; each test gets its own temp folder and a fake desktop opener.
class UpdaterService : public ::testing::Test {
 protected:
  // Files, replies and logs added by one test are still there for the next, so tests look for
  // their own entries instead of expecting an empty log. Adding a file under a known name replaces
  // its content, which several tests rely on.
  static inline UpdateService* service = nullptr;
  static void SetUpTestSuite() { service = new UpdateService(); }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }

  // `tmp` is built from `tmp_dir`, so the declaration order matters. `old_path` is read while the
  // fixture is constructed, before SetUp() changes PATH.
  tarnvale::support::TempDir tmp_dir{"tarnvale-updater-it"};
  fs::path tmp = tmp_dir.path();
  fs::path bin;
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  RecordingApp app;
  DownloadOptions options;

  void SetUp() override {
    // This folder goes in front of PATH, so the updater finds the fake xdg-open before a real one.
    // The script renames its finished record into place, so "opened" is complete as soon as it
    // exists.
    bin = tmp / "bin";
    // The fake opener records its arguments, one a line.
    write_text_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (tmp / "opened.tmp").string() + "'\nmv '" +
                                     (tmp / "opened.tmp").string() + "' '" + (tmp / "opened").string() + "'\n");
    fs::permissions(bin / "xdg-open", fs::perms(0755));
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    ::unsetenv("APPIMAGE");
    // Moves the updater's work folders into this test's own temp folder; work_dir() computes its
    // paths from the same value.
    options.temp_dir = tmp / "t";
    fs::create_directories(*options.temp_dir);
    // The pause between starting a new image and asking the program to exit; kept short because
    // tests wait for that exit.
    options.exit_delay = 200ms;
    // The flag is global to the process, so a value left by an earlier test would otherwise carry
    // over into this one.
    state::UPDATE_CANCEL_FLAG = false;
  }
  // PATH belongs to the whole process. Without this the next fixture would save a PATH that
  // already holds this test's deleted bin folder and add its own in front.
  void TearDown() override {
    ::setenv("PATH", old_path.c_str(), 1);
  }

  UpdateSettings settings(const std::string& endpoint = "/204/update") const { return service->settings(endpoint); }
  // Takes the version without a leading "v": "3.1" gives "tarnvale-update-v3.1" under the temp
  // folder.
  fs::path work_dir(const std::string& v) const { return *options.temp_dir / ("tarnvale-update-v" + v); }

  // Serves `bytes` as `name` and downloads it with its signature.
  Result<std::string> download(const std::string& name, const std::string& bytes, const std::string& query = "",
                               std::optional<std::string> signature = {}, const std::string& version = "2.0.0") {
    service->add_file(name, bytes);
    // Only an absent signature is filled in with a valid one; a signature passed by the test goes
    // to the updater unchanged, even a wrong one.
    if (!signature) signature = service->sign(bytes);
    // The query steers how the service sends the file and is not part of the saved name:
    // "slow.deb?chunk=1000" is stored as "slow.deb".
    return download_and_install_update(app, service->url("/files/" + name + query), version, signature, settings(),
                                       options);
  }
};

TEST_F(UpdaterService, CheckNoUpdateAndRequestShape) {
  auto r = check_for_updates("1.0.5", settings("/204/update"));
  ASSERT_TRUE(r.ok()) << r.error();
  // Comparing the dumped text pins the key order and shows that absent values are written as null
  // instead of being left out. With no update on offer, latestVersion repeats the current version.
  EXPECT_EQ(nlohmann::ordered_json(*r).dump(),
            R"({"updateAvailable":false,"currentVersion":"1.0.5","latestVersion":"1.0.5","downloadUrl":null,)"
            R"("notes":null,"pubDate":null,"signature":null,"platform":"linux","arch":"x86_64"})");
  // The endpoint is extended by platform, architecture and current version, and the log puts the
  // User-Agent after the path.
  EXPECT_NE(service->requests_log().find("/204/update/linux/x86_64/1.0.5 Tarnvale/1.0.5 (linux; x86_64)"),
            std::string::npos)
      << service->requests_log();
}

TEST_F(UpdaterService, CheckOffer) {
  // Covers three tolerances at once: " v1.4.0 " loses its spaces and its "v", a null signature
  // counts as absent, and the unknown key "extra" is ignored.
  service->add_reply("offer", R"({"version":" v1.4.0 ","url":"https://127.0.0.1/x.deb","signature":null,"extra":[1]})");
  auto r = check_for_updates("1.0.5", settings("/json/offer/update"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->update_available);
  EXPECT_EQ(r->latest_version, "1.4.0");
  EXPECT_EQ(r->download_url, "https://127.0.0.1/x.deb");
  EXPECT_FALSE(r->notes || r->pub_date || r->signature);

  service->add_reply("same", R"({"version":"1.0.5","url":"u","notes":"n","pub_date":"2026-01-01","signature":"s"})");
  auto same = check_for_updates("1.0.5", settings("/json/same/update"));
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->update_available);  // the service decides; versions are not compared
  EXPECT_EQ(same->notes, "n");
  EXPECT_EQ(same->pub_date, "2026-01-01");
  EXPECT_EQ(same->signature, "s");
}

TEST_F(UpdaterService, CheckFailures) {
  service->add_reply("notjson", "<html>");
  service->add_reply("nourl", R"({"version":"2"})");
  service->add_reply("wrongtype", R"({"version":2,"url":"u"})");
  // Not JSON, a missing url and a numeric version all end in the same error prefix, so the caller
  // sees one kind of failure for a malformed reply.
  for (const char* name : {"notjson", "nourl", "wrongtype"}) {
    auto r = check_for_updates("1.0.5", settings(std::string("/json/") + name + "/update"));
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().rfind("Invalid update server response: ", 0), 0u) << r.error();
  }
  // A reply beyond the cap is refused, whatever it holds.
  service->add_reply("huge", R"({"version":"2","url":"u","notes":")" + std::string(2u << 20, 'n') + R"("})");
  // The body is a well-formed offer of a little over 2 MiB against a limit of 65536 bytes, so size
  // is the one thing wrong with it.
  auto huge = check_for_updates("1.0.5", settings("/json/huge/update"));
  EXPECT_EQ(huge.error(), "Invalid update server response: the reply exceeds 65536 bytes");
  // 304 is included because it is not an error class of its own in HTTP, yet without an offer in
  // hand it has to be reported like 404 and 503.
  for (int status : {304, 404, 503}) {
    auto r = check_for_updates("1.0.5", settings("/status/" + std::to_string(status) + "/update"));
    EXPECT_EQ(r.error(), "Update server returned HTTP " + std::to_string(status));
  }
  // The one-second limit runs out before the slow endpoint answers. Searching for "imed out"
  // accepts the text with either a capital or a small "t".
  auto slow = check_for_updates("1.0.5", settings("/slow/4/update"), CheckOptions{1s});
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().rfind("Could not reach update server: ", 0), 0u) << slow.error();
  EXPECT_NE(slow.error().find("imed out"), std::string::npos) << slow.error();
  // Without the test CA the server's certificate is not trusted.
  auto s = settings();
  // `s` is a copy, so later settings() calls still carry the CA. The failure happens while
  // connecting and so shares its prefix with the timeout above.
  s.ca_file.reset();
  auto untrusted = check_for_updates("1.0.5", s);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().rfind("Could not reach update server: ", 0), 0u) << untrusted.error();
}

// Behind a proxy named by the environment, the check and the download go through its tunnel and
// the service's own answer counts, not the proxy's "200 Connection established".
TEST_F(UpdaterService, CheckAndDownloadThroughAConnectProxy) {
  const char* names[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    ::unsetenv(n);
  }
  // Restoring in a destructor also covers the ASSERT macros, which return from the test early. A
  // variable that was unset before is unset again instead of being left empty.
  struct Restore {
    decltype(saved)& s;
    ~Restore() {
      for (const auto& [n, v] : s) v ? (void)::setenv(n.c_str(), v->c_str(), 1) : (void)::unsetenv(n.c_str());
    }
  } restore{saved};
  ASSERT_NE(service->proxy_port(), 0);
  ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(service->proxy_port())).c_str(), 1);

  service->add_reply("proxied", R"({"version":"2.0.0","url":"https://127.0.0.1/x.deb"})");
  auto offer = check_for_updates("1.0.5", settings("/json/proxied/update"));
  ASSERT_TRUE(offer.ok()) << offer.error();
  EXPECT_TRUE(offer->update_available);
  EXPECT_EQ(offer->latest_version, "2.0.0");
  // The proxy has already answered 200 for the tunnel at this point; the 503 must come from the
  // service behind it.
  EXPECT_EQ(check_for_updates("1.0.5", settings("/status/503/update")).error(), "Update server returned HTTP 503");
  const std::string bytes(50000, 'p');
  auto pkg = download("tarnvale_2.0.0_amd64.deb", bytes);
  ASSERT_TRUE(pkg.ok()) << pkg.error();
  EXPECT_EQ(read_text_file(*pkg), bytes);

  const std::string tunnels = service->proxy_log();
  const std::string line = "127.0.0.1:" + std::to_string(service->port()) + "\n";
  size_t count = 0;
  for (size_t at = tunnels.find(line); at != std::string::npos; at = tunnels.find(line, at + 1)) ++count;
  // Three tunnels: the check with an offer, the check answered with 503, and the package download.
  EXPECT_EQ(count, 3u) << tunnels;
}

TEST_F(UpdaterService, DebIsVerifiedAndHandedToTheOpener) {
  const std::string bytes(100000, 'd');
  auto r = download("tarnvale_2.0.0_amd64.deb", bytes);
  ASSERT_TRUE(r.ok()) << r.error();
  const fs::path pkg = work_dir("2.0.0") / "tarnvale_2.0.0_amd64.deb";
  EXPECT_EQ(*r, pkg.string());
  EXPECT_EQ(read_text_file(pkg), bytes);
  // The folder is open to its owner alone, so other users of the machine cannot swap the package
  // before it is opened.
  EXPECT_EQ(fs::status(work_dir("2.0.0")).permissions(), fs::perms(0700));
  EXPECT_FALSE(fs::exists(pkg.string() + ".part"));
  // The opener is a separate process, and the updater may return before it has written its record.
  ASSERT_TRUE(wait_for([&] { return fs::exists(tmp / "opened"); }));
  // The record holds one argument per line, so this also shows that the package path was the sole
  // argument.
  EXPECT_EQ(read_text_file(tmp / "opened"), pkg.string() + "\n");

  auto ev = app.events_named(PROGRESS_EVENT);
  // The number of progress events in the middle depends on timing, so the checks index from both
  // ends: the connecting event first, then "installing" and "completed" as the last two.
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev.front().dump(), R"({"downloadedBytes":0,"totalBytes":0,"percent":0,"phase":"downloading",)"
                               R"("message":"Connecting to download Tarnvale v2.0.0..."})");
  EXPECT_EQ(ev[ev.size() - 2]["phase"], "installing");
  EXPECT_EQ(ev[ev.size() - 2]["message"], "Launching installer and restarting Tarnvale...");
  EXPECT_EQ(ev.back()["phase"], "completed");
  EXPECT_EQ(ev.back()["message"], OPENED_MESSAGE);
  EXPECT_EQ(ev.back()["downloadedBytes"], 100000);
  EXPECT_EQ(ev.back()["totalBytes"], 100000);
  // Handing a package to the opener leaves the program running; an exit is requested when an
  // application image is started instead.
  EXPECT_FALSE(app.exit_status());
  EXPECT_FALSE(UPDATE_IN_PROGRESS.load());

  // A second download of the same version replaces the package.
  const std::string newer(5000, 'e');
  // The new content is far shorter than the first, 5000 bytes against 100000, so any remainder of
  // the old package would show in the comparison.
  ASSERT_TRUE(download("tarnvale_2.0.0_amd64.deb", newer).ok());
  EXPECT_EQ(read_text_file(pkg), newer);
}

TEST_F(UpdaterService, UnsignedOrBadlySignedPackageIsRemoved) {
  const std::string bytes(20000, 's');
  // A well-formed signature from the same service over other content, which separates a mismatch
  // from a malformed signature.
  const std::string other_sig = service->sign("something else");
  struct Case {
    std::optional<std::string> sig;
    const char* reason;
  } cases[] = {
      {std::string(), "the package is not signed"},
      {other_sig, "the signature does not match the package"},
      {std::string("bm90IGEgc2lnbmF0dXJl"), "the signature is malformed"},
  };
  // Every case uses the same file name and version, so each one also depends on the previous
  // package having been removed.
  for (const auto& c : cases) {
    auto r = download("bad.deb", bytes, "", c.sig);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::string("Update package signature check failed: ") + c.reason +
                             "; the download was removed");
    EXPECT_FALSE(fs::exists(work_dir("2.0.0") / "bad.deb"));
    EXPECT_FALSE(fs::exists(work_dir("2.0.0") / "bad.deb.part"));
  }
  EXPECT_FALSE(fs::exists(tmp / "opened"));
  EXPECT_EQ(phases(app).back(), "downloading");  // nothing installed
}

TEST_F(UpdaterService, TransferFailuresKeepThePartialFile) {
  const std::string bytes(50000, 't');
  // The signature covers the full 50000 bytes, but the connection ends early and the transfer
  // error is reported before any signature check. The partial file stays, whereas a cancelled
  // download removes it.
  auto truncated = download("cut.deb", bytes, "?truncate=1000");
  ASSERT_FALSE(truncated.ok());
  EXPECT_EQ(truncated.error().rfind("Network error while downloading update: ", 0), 0u) << truncated.error();
  EXPECT_TRUE(fs::exists(work_dir("2.0.0") / "cut.deb.part"));
  EXPECT_FALSE(fs::exists(work_dir("2.0.0") / "cut.deb"));

  // Called directly because the helper builds "/files/" URLs. The HTTP status is reported even
  // though the signature passed here is empty: the transfer is judged first.
  auto missing = download_and_install_update(app, service->url("/status/404/x.deb"), "2.0.0", "", settings(), options);
  EXPECT_EQ(missing.error(), "Download failed with HTTP status 404");

  // The file is sent as 50 delayed chunks, which takes longer than the one second allowed for the
  // whole transfer. `options` belongs to this test's fixture, so the short limit does not reach
  // other tests.
  options.timeout = 1s;
  auto slow = download("slow.deb", bytes, "?chunk=1000&delay=200");
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().rfind("Network error while downloading update: ", 0), 0u) << slow.error();
}

TEST_F(UpdaterService, RedirectsAreCheckedHopByHop) {
  const std::string bytes(3000, 'r');
  service->add_file("hop.deb", bytes);
  const std::string target = service->url("/files/hop.deb");
  const std::string port = std::to_string(service->port());
  struct Case {
    std::string to;
    std::string error;  // empty: followed
  } cases[] = {
      {"http://127.0.0.1:" + port + "/files/hop.deb", "Update download redirect refused: Update download URL must use HTTPS"},
      {"https://localhost:" + port + "/files/hop.deb",
       "Update download redirect refused: Update download host 'localhost' is not in the trusted allowlist"},
      {"https://u:p@127.0.0.1:" + port + "/files/hop.deb",
       "Update download redirect refused: Update download URL must not contain credentials"},
      {"/files/hop.deb", ""},
      {target, ""},
  };
  for (const auto& c : cases) {
    auto r = download_and_install_update(app, service->url("/redirect/x.deb?to=" + c.to), "2.0.0",
                                         service->sign(bytes), settings(), options);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.to << ": " << r.error();
      // The saved name comes from the URL first asked for, "x.deb", not from the redirect target
      // "hop.deb".
      EXPECT_EQ(read_text_file(work_dir("2.0.0") / "x.deb"), bytes);
    } else {
      EXPECT_EQ(r.error(), c.error) << c.to;
    }
  }
  // A loop of redirects ends.
  auto r = download_and_install_update(app, service->url("/loop/x.deb"), "2.0.0", service->sign(bytes), settings(),
                                       options);
  EXPECT_EQ(r.error(), "Update download redirected too many times");
}

TEST_F(UpdaterService, ProgressIsThrottledAndCapped) {
  const std::string bytes(200000, 'p');
  // The server says nothing about the size: totals and percentages stay 0.
  ASSERT_TRUE(download("nolen.deb", bytes, "?nolength=1&chunk=10000&delay=60").ok());
  auto ev = app.events_named(PROGRESS_EVENT);
  int running = 0;
  for (const auto& e : ev) {
    if (e["phase"] == "downloading" && e["downloadedBytes"] > 0) {
      ++running;
      EXPECT_EQ(e["totalBytes"], 0);
      EXPECT_EQ(e["percent"], 0);
    }
  }
  // 200000 bytes in chunks of 10000 make 20 chunks. Asking for just three events leaves room for a
  // slow machine.
  EXPECT_GE(running, 3);
  // The first download's events carry a total of 0 and would fail the totalBytes check in the
  // second loop.
  app.clear_events();

  // Chunks faster than every 45 ms give fewer events than chunks; percent stays at most 99.
  ASSERT_TRUE(download("fast.deb", bytes, "?chunk=1000").ok());
  int fast = 0;
  for (const auto& e : app.events_named(PROGRESS_EVENT)) {
    // The connecting event is skipped because it is sent before the size is known and has a total
    // of 0.
    if (e["phase"] != "downloading" || e["downloadedBytes"] == 0) continue;
    ++fast;
    // With the last chunk in, 200000 of 200000 bytes would compute to 100; the cap holds it at 99
    // while the phase is still "downloading".
    EXPECT_LE(e["percent"].get<int>(), 99);
    EXPECT_EQ(e["totalBytes"], 200000);
  }
  // 200000 bytes in chunks of 1000 are 200 chunks, so an event for every chunk would reach 200.
  EXPECT_LT(fast, 200);
}

TEST_F(UpdaterService, CancelMidDownloadAndOneAtATime) {
  const std::string bytes(400000, 'c');
  service->add_file("big.deb", bytes);
  const std::string sig = service->sign(bytes);
  state::UPDATE_CANCEL_FLAG = true;  // raised while nothing runs: the next download clears it
  // launch::async forces a separate thread; a deferred task would not start until get(), and the
  // wait below would time out. If an ASSERT returns early, the future's destructor waits for the
  // task before the locals it captured by reference are destroyed.
  auto running = std::async(std::launch::async, [&] {
    return download_and_install_update(app, service->url("/files/big.deb?chunk=4000&delay=20"), "3.1", sig,
                                       settings(), options);
  });
  // Bytes having arrived proves that the download is past its start, where it clears the cancel
  // flag. Raising the flag earlier could have it wiped.
  ASSERT_TRUE(wait_for([&] {
    for (const auto& e : app.events_named(PROGRESS_EVENT)) {
      if (e["downloadedBytes"] > 0) return true;
    }
    return false;
  }));
  // The same version and file name are used on purpose: the refused call must leave the running
  // download's partial file in place, as the next check confirms.
  auto second = download_and_install_update(app, service->url("/files/big.deb"), "3.1", sig, settings(), options);
  EXPECT_EQ(second.error(), "An update download is already in progress");
  EXPECT_TRUE(fs::exists(work_dir("3.1") / "big.deb.part"));

  state::UPDATE_CANCEL_FLAG = true;
  auto r = running.get();
  EXPECT_EQ(r.error(), "Update download cancelled");
  // Cancelling removes the partial file but keeps the version's folder, which goes when a
  // different version is downloaded.
  EXPECT_FALSE(fs::exists(work_dir("3.1") / "big.deb.part"));
  EXPECT_TRUE(fs::exists(work_dir("3.1")));
  auto last = app.events_named(PROGRESS_EVENT).back();
  EXPECT_EQ(last["phase"], "cancelled");
  // The percentage falls back to 0 on cancellation, while the byte counts keep the point the
  // transfer had reached.
  EXPECT_EQ(last["percent"], 0);
  EXPECT_EQ(last["message"], "Update download cancelled.");
  EXPECT_GT(last["downloadedBytes"].get<uint64_t>(), 0u);
  EXPECT_EQ(last["totalBytes"], 400000);

  // The next download runs normally, and another version's folder is pruned.
  auto next = download("small.deb", std::string(1000, 'n'), "", std::nullopt, "3.2");
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_FALSE(fs::exists(work_dir("3.1")));
}

// A stand-in application image: a shell script that records that it ran.
std::string image_script(const fs::path& marker, const std::string& tag) {
  // `tag` becomes the marker's content, so a test can tell which image ran. The rename makes the
  // marker appear complete.
  return "#!/bin/sh\necho " + tag + " > '" + marker.string() + ".tmp'\nmv '" + marker.string() + ".tmp' '" +
         marker.string() + "'\n";
}

TEST_F(UpdaterService, ArchiveWithImageIsStartedAndTheProgramExits) {
  const fs::path src = tmp / "src";
  write_text_file(src / "README", "read me");
  write_text_file(src / "bin" / "Tarnvale.AppImage", image_script(tmp / "started", "new"));
  const fs::path archive = tmp / "pkg.tar.gz";
  // -C makes the stored names relative to `src`, so the image unpacks as "bin/Tarnvale.AppImage"
  // below the extraction folder.
  ASSERT_TRUE(platform::process::run({"bsdtar", "-czf", archive.string(), "-C", src.string(), "README", "bin"}).success());
  auto r = download("Tarnvale-2.0.0.tar.gz", read_text_file(archive));
  ASSERT_TRUE(r.ok()) << r.error();
  // The image is found in a subfolder of the extracted tree, and its path is returned in place of
  // the archive's.
  const fs::path installer = work_dir("2.0.0") / "extracted" / "bin" / "Tarnvale.AppImage";
  EXPECT_EQ(*r, installer.string());
  // The mode is checked because the image is executed directly and needs its execute bits whatever
  // the archive recorded.
  EXPECT_EQ(fs::status(installer).permissions(), fs::perms(0755));
  // A started image ends on "installing"; "completed" belongs to the route where the opener takes
  // over.
  EXPECT_EQ(phases(app).back(), "installing");
  EXPECT_NE(std::find(phases(app).begin(), phases(app).end(), "extracting"), phases(app).end());
  ASSERT_TRUE(wait_for([&] { return fs::exists(tmp / "started"); }));
  EXPECT_EQ(read_text_file(tmp / "started"), "new\n");
  // The exit request follows after options.exit_delay, so it may not be there yet when the
  // download call returns.
  ASSERT_TRUE(wait_for([&] { return app.exit_status().has_value(); }));
  EXPECT_EQ(app.exit_status(), 0);
}

TEST_F(UpdaterService, ArchiveWithoutInstallerOrUnreadable) {
  const fs::path src = tmp / "src";
  write_text_file(src / "notes.txt", "n");
  const fs::path archive = tmp / "plain.tar.gz";
  ASSERT_TRUE(platform::process::run({"bsdtar", "-czf", archive.string(), "-C", src.string(), "notes.txt"}).success());
  auto r = download("plain.tar.gz", read_text_file(archive));
  ASSERT_TRUE(r.ok()) << r.error();
  // With no installer inside, the archive itself is returned and handed to the opener, as a .deb
  // would be.
  EXPECT_EQ(*r, (work_dir("2.0.0") / "plain.tar.gz").string());
  ASSERT_TRUE(wait_for([&] { return fs::exists(tmp / "opened"); }));
  EXPECT_EQ(phases(app).back(), "completed");

  // A package tar cannot read fails with the archive service's text; the old tree is gone.
  auto bad = download("broken.zip", "this is no zip");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("Local extraction failed: ", 0), 0u) << bad.error();
  EXPECT_FALSE(fs::exists(work_dir("2.0.0") / "extracted" / "notes.txt"));
}

TEST_F(UpdaterService, ArchiveCannotWriteOutsideItsFolder) {
  // Entries with "..", an absolute name and a link leading out, then a file through that link.
  const fs::path outside = tmp / "outside";
  fs::create_directories(outside);
  const fs::path archive = tmp / "evil.tar.gz";
  const std::string script =
      "import io, sys, tarfile\n"
      "t = tarfile.open(sys.argv[1], 'w:gz')\n"
      "def add(name, data=b'x'):\n"
      "    i = tarfile.TarInfo(name); i.size = len(data); t.addfile(i, io.BytesIO(data))\n"
      "add('../../escape.txt')\n"
      "add(sys.argv[2] + '/abs.txt')\n"
      "l = tarfile.TarInfo('out'); l.type = tarfile.SYMTYPE; l.linkname = sys.argv[2]; t.addfile(l)\n"
      "add('out/through.txt')\n"
      "t.close()\n";
  // Under python3 -c, sys.argv[1] is the archive to write and sys.argv[2] the outside folder that
  // the absolute entry and the link point to.
  ASSERT_TRUE(platform::process::run({"/usr/bin/python3", "-c", script, archive.string(), outside.string()}).success());
  (void)download("evil.tar.gz", read_text_file(archive));
  // The download's result is ignored: refusing the archive and skipping its entries are both
  // acceptable, as long as nothing lands outside.
  EXPECT_TRUE(fs::is_empty(outside));
  // From "tarnvale-update-v2.0.0/extracted", the entry "../../escape.txt" would resolve to this
  // path; the next check covers one level less.
  EXPECT_FALSE(fs::exists(*options.temp_dir / "escape.txt"));
  EXPECT_FALSE(fs::exists(work_dir("2.0.0") / "escape.txt"));
}

TEST_F(UpdaterService, ImageWithoutRunningImageStartsFromTheWorkFolder) {
  // SetUp() has unset APPIMAGE, so there is no installed image to replace and the downloaded one
  // is started where it lies.
  auto r = download("Tarnvale.AppImage", image_script(tmp / "started", "fresh"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (work_dir("2.0.0") / "Tarnvale.AppImage").string());
  ASSERT_TRUE(wait_for([&] { return fs::exists(tmp / "started"); }));
  ASSERT_TRUE(wait_for([&] { return app.exit_status().has_value(); }));

  // APPIMAGE naming a missing file: the same.
  ::setenv("APPIMAGE", (tmp / "gone" / "Old.AppImage").c_str(), 1);
  // The marker of the first run would satisfy the next wait at once, before the second image had
  // started.
  fs::remove(tmp / "started");
  ASSERT_TRUE(download("Tarnvale.AppImage", image_script(tmp / "started", "again")).ok());
  ASSERT_TRUE(wait_for([&] { return fs::exists(tmp / "started"); }));
  // The updater must not create the missing folder in order to put an image there.
  EXPECT_FALSE(fs::exists(tmp / "gone"));
  ::unsetenv("APPIMAGE");
}

}  // namespace

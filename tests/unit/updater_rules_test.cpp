// Updater decisions: names from versions and addresses, trusted hosts, progress figures, which
// folders may be pruned, where an image is replaced, and the installer search.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "updater/check.hpp"
#include "updater/download.hpp"
#include "updater/install.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnvale::updater;

// Listed hosts match whole, while the domain also admits its subdomains. The mixed-case entry lets
// the tests show that case is ignored on both sides.
UpdateSettings trusted() {
  UpdateSettings s;
  s.trusted_hosts = {"tarnvale.com", "Downloads.Example.org"};
  s.trusted_domain = "tarnvale.com";
  return s;
}

struct Scratch {
  fs::path path;
  Scratch() {
    // mkdtemp overwrites the XXXXXX in place, so it needs a mutable string and not a temporary
    // path's text.
    std::string t = (fs::temp_directory_path() / "tarnvale-updater-unit-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~Scratch() {
    // The error_code overload keeps a failed clean-up from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void touch(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Leading v letters and blanks go, characters outside the allowed set are dropped, and runs of
// dots shrink to one, so "1..2/3" becomes "1.23". Outer dots are cut too, which leaves no "..",
// and an empty result becomes "latest".
TEST(UpdaterNames, SanitizedVersion) {
  const std::pair<const char*, const char*> cases[] = {
      {"v1.2.3", "1.2.3"},     {"  vV2.0 ", "2.0"},       {"", "latest"},        {"v", "latest"},
      {"../../etc", "etc"},    {"1..2/3", "1.23"},        {"1.2.3-rc_1+b7", "1.2.3-rc_1b7"},
      {".hidden.", "hidden"},  {"\xc3\xa9\xe2\x80\xa6", "latest"}, {"V1 . 2", "1.2"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(sanitize_version(in), want) << in;
}

// The name comes from the last path segment without its query. Percent escapes are not decoded:
// "my%20app.deb" only loses the sign and becomes "my20app.deb". A name that is empty or lacks an
// accepted extension is replaced by one built from the version. Extensions match in either case,
// and the original spelling is kept.
TEST(UpdaterNames, PackageFileName) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://h/a/Tarnvale-Setup.AppImage?x=1", "Tarnvale-Setup.AppImage"},
      {"https://h/download/", "Tarnvale-Linux-v1.2.AppImage"},
      {"https://h/my%20app.deb", "my20app.deb"},
      {"https://h/..hidden.rpm", "hidden.rpm"},
      {"https://h/pkg.TAR.GZ", "pkg.TAR.GZ"},
      {"https://h/pkg.tgz", "Tarnvale-Linux-v1.2.AppImage"},
      {"https://h/x.zip#frag", "Tarnvale-Linux-v1.2.AppImage"},
      {"https://h/.deb", "Tarnvale-Linux-v1.2.AppImage"},
      {"https://h/../../evil.deb", "evil.deb"},
      {"https://h", "Tarnvale-Linux-v1.2.AppImage"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(sanitize_update_filename(in, "1.2"), want) << in;
}

TEST(UpdaterAddresses, ValidationOrderAndTexts) {
  const auto s = trusted();
  // Each address breaks a single rule, so the text shows which check refused it. The host rows
  // cover near misses: a trusted name as a mere ending without a dot before it, a trusted name as
  // a prefix, and the parent of a listed host.
  const std::pair<const char*, const char*> failures[] = {
      {"   ", "Update download URL is empty"},
      {"https://user@tarnvale.com/x.deb", "Update download URL must not contain credentials"},
      {"https://user:pw@tarnvale.com/x.deb", "Update download URL must not contain credentials"},
      {"http://tarnvale.com/x.deb", "Update download URL must use HTTPS"},
      {"ftp://tarnvale.com/x.deb", "Update download URL must use HTTPS"},
      {"https://evil.com/x.deb", "Update download host 'evil.com' is not in the trusted allowlist"},
      {"https://eviltarnvale.com/x", "Update download host 'eviltarnvale.com' is not in the trusted allowlist"},
      {"https://tarnvale.com.evil.net/x", "Update download host 'tarnvale.com.evil.net' is not in the trusted allowlist"},
      {"https://example.org/x", "Update download host 'example.org' is not in the trusted allowlist"},
  };
  for (auto [in, want] : failures) {
    auto r = validate_download_url(in, s);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error(), want) << in;
  }
  auto unparsable = validate_download_url("not a url", s);
  ASSERT_FALSE(unparsable.ok());
  // rfind with position 0 is a starts-with test; the parser's own wording after the prefix is left
  // open.
  EXPECT_EQ(unparsable.error().rfind("Invalid update download URL: ", 0), 0u) << unparsable.error();

  // Subdomains of the trusted domain pass at more than one level, and host case does not matter.
  for (const char* good : {"https://tarnvale.com/a.deb", "https://cdn.eu.tarnvale.com/a.deb",
                           "https://TARNVALE.com/a.deb", "https://downloads.example.ORG/a"}) {
    EXPECT_TRUE(validate_download_url(good, s).ok()) << good;
  }
  // The trimmed input is returned, not the parser's normalised form.
  EXPECT_EQ(validate_download_url("  https://Tarnvale.com/a/../b.deb \n", s).value(), "https://Tarnvale.com/a/../b.deb");
  EXPECT_FALSE(is_allowed_update_host("", s));
  // With an empty domain, a suffix built as "." plus the domain would be a lone dot, which "x."
  // ends in. Such a host must still be refused.
  UpdateSettings no_domain;
  EXPECT_FALSE(is_allowed_update_host("x.", no_domain));
}

// The figure rounds down and stops at 99, even when all bytes are written; an unknown total of 0
// gives 0. Multiplying by 100 saturates at UINT64_MAX: in the last row the product exceeds it, and
// UINT64_MAX / (UINT64_MAX / 2) gives 2, where a wrapped product would give 1.
TEST(UpdaterProgress, PercentIsCappedAndSaturates) {
  const std::tuple<uint64_t, uint64_t, int> cases[] = {
      {0, 0, 0}, {500, 0, 0}, {0, 1000, 0}, {505, 1000, 50}, {999, 1000, 99}, {1000, 1000, 99},
      {5000, 1000, 99}, {UINT64_MAX, UINT64_MAX, 1}, {UINT64_MAX / 50, UINT64_MAX / 2, 2},
  };
  for (auto [w, a, want] : cases) EXPECT_EQ(download_percent(w, a), want) << w << "/" << a;
}

TEST(UpdaterCheck, ReplyDecodingAndVersion) {
  auto full = parse_server_response(R"({"version":" v1.4.0 ","url":"https://x/y","notes":"n","signature":null,"extra":1})");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->notes, "n");
  // A null signature counts as absent, just like the missing pub_date, and the unknown key is
  // ignored.
  EXPECT_FALSE(full->signature);
  EXPECT_FALSE(full->pub_date);
  // version and url must both be present as strings, so a null url fails although a null signature
  // does not. notes may be left out but not have another type.
  for (const char* bad : {"not json", "[1]", R"({"url":"u"})", R"({"version":"1"})", R"({"version":1,"url":"u"})",
                          R"({"version":"1","url":"u","notes":5})", R"({"version":"1","url":null})"}) {
    EXPECT_FALSE(parse_server_response(bad).ok()) << bad;
  }
  EXPECT_EQ(normalize_offered_version(" v1.4.0 "), "1.4.0");
  EXPECT_EQ(normalize_offered_version("vV2.0"), "2.0");
  // Nothing is left after the prefix, and the result stays empty here, unlike sanitize_version,
  // which falls back to "latest".
  EXPECT_EQ(normalize_offered_version("v"), "");
}

TEST(UpdaterPrune, OnlyOurOtherVersionFolders) {
  // Both user ids are passed in, so foreign ownership is tested without needing root to change a
  // folder's owner.
  const uid_t me = 1000, other = 0;
  struct Case {
    const char* name;
    bool real_dir;
    uid_t owner;
    bool prune;
  } cases[] = {
      {"tarnvale-update-v1.0", true, me, true},        {"tarnvale-update-v2.0", true, me, false},  // kept
      {"tarnvale-update-v1.0", false, me, false},      {"tarnvale-update-v1.0", true, other, false},
      {"tarnvale-update-", true, me, false},            {"tarnvale-updatex", true, me, false},
      {"other", true, me, false},                      {"tarnvale-update-v\xff", true, me, false},
  };
  // A folder is pruned only if it is a real directory, belongs to the user, has the full prefix
  // with a valid version part, and is not the one to keep. The bare prefix and a name with the
  // invalid UTF-8 byte 0xff are left alone.
  for (const auto& c : cases) {
    EXPECT_EQ(is_stale_update_dir(c.name, "tarnvale-update-v2.0", c.real_dir, c.owner, me), c.prune) << c.name;
  }

  Scratch tmp;
  fs::create_directories(tmp.path / "tarnvale-update-v0.9" / "deep");
  fs::create_directories(tmp.path / "tarnvale-update-v1.0");
  fs::create_directories(tmp.path / "tarnvale-update-v2.0");
  touch(tmp.path / "tarnvale-update-v0.8");
  fs::create_directories(tmp.path / "outside");
  touch(tmp.path / "outside" / "keep.txt");
  // The link has a matching name but leads elsewhere. Neither the link nor keep.txt behind it may
  // be removed.
  fs::create_directory_symlink(tmp.path / "outside", tmp.path / "tarnvale-update-v0.7");
  prune_stale_update_dirs(tmp.path, "tarnvale-update-v2.0");
  EXPECT_FALSE(fs::exists(tmp.path / "tarnvale-update-v0.9"));
  EXPECT_FALSE(fs::exists(tmp.path / "tarnvale-update-v1.0"));
  EXPECT_TRUE(fs::exists(tmp.path / "tarnvale-update-v2.0"));
  EXPECT_TRUE(fs::exists(tmp.path / "tarnvale-update-v0.8"));
  EXPECT_TRUE(fs::is_symlink(tmp.path / "tarnvale-update-v0.7"));
  EXPECT_TRUE(fs::exists(tmp.path / "outside" / "keep.txt"));
}

TEST(UpdaterWorkFolder, PrivateAndOwned) {
  Scratch tmp;
  const fs::path dir = tmp.path / "tarnvale-update-v1";
  ASSERT_TRUE(ensure_private_dir(dir).ok());
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms(0700));
  // A folder that already exists is accepted, but its mode must be tightened back to 0700 on the
  // second call.
  fs::permissions(dir, fs::perms(0777));
  ASSERT_TRUE(ensure_private_dir(dir).ok());
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms(0700));
  touch(tmp.path / "plain");
  EXPECT_FALSE(ensure_private_dir(tmp.path / "plain").ok());
  // The link is refused although its target is itself an acceptable private folder.
  fs::create_directory_symlink(dir, tmp.path / "link");
  EXPECT_FALSE(ensure_private_dir(tmp.path / "link").ok());
}

// A plan needs an absolute, valid UTF-8 path with a file name, and the image must exist. An unset
// or empty variable, a relative path or a trailing slash yields no plan.
TEST(UpdaterInstall, ImageReplacementPlan) {
  struct Case {
    std::optional<std::string> env;
    bool exists;
    const char* target;  // nullptr: given up
  } cases[] = {
      {std::nullopt, true, nullptr},          {"", true, nullptr},
      {"/opt/app/T.AppImage", false, nullptr}, {"T.AppImage", true, nullptr},
      {"/opt/app/", true, nullptr},           {"/opt/\xff.AppImage", true, nullptr},
      {"/opt/app/T.AppImage", true, "/opt/app/T.AppImage"},
  };
  for (const auto& c : cases) {
    auto plan = plan_image_replacement(c.env, c.exists);
    if (!c.target) {
      EXPECT_FALSE(plan) << c.env.value_or("<unset>");
      continue;
    }
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->target, c.target);
    // The temporary file sits beside the target, which keeps both on one filesystem, as a rename
    // between them requires.
    EXPECT_EQ(plan->temp, fs::path(c.target).parent_path() / ".tarnvale-appimage-update.tmp");
  }
}

TEST(UpdaterInstall, InstallerSearchOrder) {
  Scratch t;
  // The root lies one level below the scratch folder so that "outside" can be a real sibling
  // beyond the searched tree.
  const fs::path r = t.path / "root";
  // Own entries before subfolders: the top installer wins over a deeper one.
  touch(r / "a" / "deep.deb");
  touch(r / "README");
  touch(r / "Top.AppImage");
  EXPECT_EQ(find_extracted_installer(r), r / "Top.AppImage");
  fs::remove(r / "Top.AppImage");
  EXPECT_EQ(find_extracted_installer(r), r / "a" / "deep.deb");
  // A folder ending in ".app" is an installer itself.
  fs::remove_all(r / "a");
  fs::create_directories(r / "Thing.APP" / "Contents");
  EXPECT_EQ(find_extracted_installer(r), r / "Thing.APP");
  fs::remove_all(r / "Thing.APP");
  EXPECT_EQ(find_extracted_installer(r), std::nullopt);
  // A root that does not exist gives an empty result, not an exception.
  EXPECT_EQ(find_extracted_installer(t.path / "missing"), std::nullopt);

  // Links out of the tree are not followed; a link cycle ends.
  touch(t.path / "outside" / "evil.AppImage");
  fs::create_directories(r / "sub");
  // The link has an installer's extension and a real file behind it, so only its being a link
  // rules it out.
  fs::create_symlink(t.path / "outside" / "evil.AppImage", r / "link.AppImage");
  fs::create_directory_symlink(t.path / "outside", r / "sub" / "out");
  fs::create_directory_symlink(r, r / "sub" / "loop");
  EXPECT_EQ(find_extracted_installer(r), std::nullopt);
  // A real package next to the links is still found, so they are skipped without ending the search
  // of that subfolder.
  touch(r / "sub" / "z" / "ok.rpm");
  EXPECT_EQ(find_extracted_installer(r), r / "sub" / "z" / "ok.rpm");
}

}  // namespace

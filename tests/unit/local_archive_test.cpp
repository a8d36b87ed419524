// Local archives through bsdtar, and checksums.
#include "local/archive.hpp"
#include "local/checksum.hpp"

#include <thread>

#include "local_test_util.hpp"
#include "platform/process/process.hpp"

namespace {

using namespace tarnvale::local;
using namespace local_test;

// The ending decides the option, whatever its case. Zip names get -a, which makes tar pick the
// format from the file name. A name with no known ending falls back to plain -cf, and that
// includes a.gz, because a lone .gz is not a compressed tar.
TEST(LocalArchive, CompressOptionTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"Backup.TAR.GZ", "-czf"}, {"x.tgz", "-czf"},  {"site.TBZ2", "-cjf"}, {"a.tar.bz2", "-cjf"},
      {"logs.txz", "-cJf"},      {"a.tar.xz", "-cJf"}, {"a.zip", "-acf"},   {"A.ZIP", "-acf"},
      {"a.gz", "-cf"},           {"tar", "-cf"},       {"x.tar", "-cf"},    {"", "-cf"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(compress_option_for(name), want) << name;
}

TEST(LocalArchive, RoundTripEveryFormatByContent) {
  for (const char* name : {"out.tar", "out.tar.gz", "out.tgz", "out.tar.bz2", "out.tbz2", "out.tar.xz", "out.txz",
                           "out.zip", "Caps.ZIP"}) {
    // A new folder for each format keeps files extracted in one round from satisfying the checks
    // of the next.
    TempDir d;
    write_file(d / "src/notes.txt", "hello \xc3\xa9");
    // The explicit length is needed because the data begins with a NUL, which would otherwise end
    // the string at once.
    write_file(d / "src/dir/deep.bin", std::string("\x00\x01\xff", 3));
    write_file(d / "src/-rf", "dash");
    // The archive name is relative, so the archive lands inside src next to its members.
    auto c = compress_local_archive((d / "src").string(), {"notes.txt", "dir", "-rf"}, name);
    ASSERT_TRUE(c.ok()) << name << ": " << c.error();
    EXPECT_EQ(c.value(), std::string("Archive '") + name + "' created successfully");
    auto x = extract_local_archive((d / "src" / name).string(), (d / "out").string());
    ASSERT_TRUE(x.ok()) << name << ": " << x.error();
    EXPECT_EQ(x.value(), "Archive extracted successfully");
    EXPECT_EQ(read_file(d / "out/notes.txt"), "hello \xc3\xa9") << name;
    EXPECT_EQ(read_file(d / "out/dir/deep.bin"), std::string("\x00\x01\xff", 3)) << name;
    EXPECT_EQ(read_file(d / "out/-rf"), "dash") << name;
    EXPECT_TRUE(fs::exists(d / "src/notes.txt"));  // "-rf" was a member, not an option
  }
}

TEST(LocalArchive, ZipNameMakesAZip) {
  TempDir d;
  write_file(d / "a.txt", "a");
  ASSERT_TRUE(compress_local_archive(d.str(), {"a.txt"}, "a.zip").ok());
  // The first bytes prove the real format: PK 03 04 opens a zip entry and 1F 8B a gzip stream. The
  // round trip could miss a tar that is merely named .zip, since bsdtar recognises archives by
  // content when reading.
  EXPECT_EQ(read_file(d / "a.zip").substr(0, 4), std::string("PK\x03\x04", 4));
  ASSERT_TRUE(compress_local_archive(d.str(), {"a.txt"}, "a.tgz").ok());
  EXPECT_EQ(read_file(d / "a.tgz").substr(0, 2), std::string("\x1f\x8b", 2));
}

TEST(LocalArchive, ExtractsNextToTheArchiveWithoutTarget) {
  TempDir d;
  write_file(d / "p/pkg.txt", "pkg");
  ASSERT_TRUE(compress_local_archive((d / "p").string(), {"pkg.txt"}, "pkg.tar.gz").ok());
  fs::create_directory(d / "d");
  // Moving the archive into an otherwise empty folder means that pkg.txt can appear there only
  // through extraction.
  fs::rename(d / "p/pkg.tar.gz", d / "d/pkg.tar.gz");
  ASSERT_TRUE(extract_local_archive((d / "d/pkg.tar.gz").string(), "").ok());
  EXPECT_EQ(read_file(d / "d/pkg.txt"), "pkg");
}

TEST(LocalArchive, NamesWithAColonAreLocalFiles) {
  TempDir d;
  write_file(d / "a.txt", "colon");
  // Some tar programs, GNU tar among them, read a name such as host:backup.tar as a file on
  // another machine.
  auto c = compress_local_archive(d.str(), {"a.txt"}, "host:backup.tar");
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_TRUE(fs::is_regular_file(d / "host:backup.tar"));
  auto x = extract_local_archive((d / "host:backup.tar").string(), (d / "o:ut").string());
  ASSERT_TRUE(x.ok()) << x.error();
  EXPECT_EQ(read_file(d / "o:ut/a.txt"), "colon");
}

TEST(LocalArchive, ExtractFailures) {
  TempDir d;
  const std::string none = (d / "none.zip").string();
  // The archive is looked up before the target folder is made, so a wrong path leaves no empty
  // folder behind.
  EXPECT_EQ(extract_local_archive(none, (d / "t").string()).error(), "Archive file not found: " + none);
  EXPECT_FALSE(fs::exists(d / "t"));
  write_file(d / "bad.tar", "this is not an archive at all\n");
  auto bad = extract_local_archive((d / "bad.tar").string(), (d / "t2").string());
  ASSERT_FALSE(bad.ok());
  // The text after the prefix is what bsdtar itself wrote to its error output, with the final line
  // break removed.
  EXPECT_EQ(bad.error().rfind("Local extraction failed: bsdtar: ", 0), 0u) << bad.error();
  EXPECT_EQ(bad.error().back() != '\n', true);
  write_file(d / "file", "x");
  EXPECT_EQ(extract_local_archive((d / "bad.tar").string(), (d / "file/sub").string()).error().rfind(
                "Failed to create target directory: ", 0),
            0u);
  // The third argument names the tar program. Failing to start it gives a different message from a
  // tar that ran and failed.
  EXPECT_EQ(extract_local_archive((d / "bad.tar").string(), (d / "t3").string(), "/nonexistent/tar").error(),
            "Failed to run tar command: No such file or directory");
  EXPECT_EQ(extract_local_archive("", "").error(), "Archive file not found: Invalid path: empty path");
}

TEST(LocalArchive, ExtractionStaysInsideTheTarget) {
  // An archive with a member that climbs out of the target and one with an absolute name.
  TempDir d;
  write_file(d / "w/a/x.txt", "x");
  // The -s rule uses commas as delimiters and replaces the empty match at the start of the name,
  // so x.txt is stored as ../../escaped-x.txt. From t/inner two levels up is d, which is where the
  // file would land.
  auto r = tarnvale::platform::process::run(
      {"bsdtar", "-cf", (d / "evil.tar").string(), "-C", (d / "w/a").string(), "-s", ",^,../../escaped-,", "x.txt"});
  ASSERT_TRUE(r.success()) << r.stderr_data;
  auto x = extract_local_archive((d / "evil.tar").string(), (d / "t/inner").string());
  // Such a member has to make the whole call fail, not just be skipped in silence.
  EXPECT_FALSE(x.ok());
  EXPECT_FALSE(fs::exists(d / "escaped-x.txt"));
}

TEST(LocalArchive, CompressFailures) {
  TempDir d;
  // The folder is missing here too, so the message shows that an empty selection is checked first.
  EXPECT_EQ(compress_local_archive("/no/such/dir", {}, "a.tar").error(), "No items selected for compression");
  EXPECT_EQ(compress_local_archive("/no/such/dir", {"x"}, "a.tar").error(), "Directory not found: /no/such/dir");
  auto r = compress_local_archive(d.str(), {"missing.txt"}, "x.tar");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Local compression failed: ", 0), 0u);
  EXPECT_NE(r.error().find("missing.txt"), std::string::npos) << r.error();
  EXPECT_EQ(compress_local_archive(d.str(), {"x"}, "a.tar", "/nonexistent/tar").error(),
            "Failed to run tar command: No such file or directory");
  // The length of 3 keeps the NUL inside the name. A program argument ends at its first NUL, so
  // tar would be given a instead of the full name.
  EXPECT_FALSE(compress_local_archive(d.str(), {std::string("a\0b", 3)}, "a.tar").ok());
}

TEST(LocalArchive, RunsTarWithTheDocumentedArguments) {
  TempDir bin{"bin"};
  TempDir d;
  const fs::path record = bin / "argv";
  write_file(bin / "faketar", "#!/bin/sh\npwd > '" + record.string() + "'\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                                  record.string() + "'\necho '  oops  ' >&2\nexit 2\n");
  fs::permissions(bin / "faketar", fs::perms(0755));
  const std::string faketar = (bin / "faketar").string();
  write_file(d / "pkg.tar.gz", "x");
  auto x = extract_local_archive((d / "pkg.tar.gz").string(), "", faketar);
  EXPECT_EQ(x.error(), "Local extraction failed: oops");
  // Extraction stays in the current folder of the process and passes full paths; with no target
  // given, -C receives the archive's own folder.
  EXPECT_EQ(read_file(record), fs::current_path().string() + "\n-xf\n" + (d / "pkg.tar.gz").string() + "\n-C\n" + d.str() + "\n");
  auto c = compress_local_archive(d.str(), {"-rf", "notes.txt"}, "x.tar", faketar);
  EXPECT_EQ(c.error(), "Local compression failed: oops");
  // Compression runs inside the source folder, so the archive name stays relative. The -- ends the
  // options, which makes -rf a file name.
  EXPECT_EQ(read_file(record), d.str() + "\n-cf\nx.tar\n--\n-rf\nnotes.txt\n");
}

// The tools print the digest, then a space and the file name, so the text before the first space
// is the digest.
std::string tool_digest(const std::string& tool, const fs::path& file) {
  auto r = tarnvale::platform::process::run({tool, file.string()});
  return r.stdout_data.substr(0, r.stdout_data.find(' '));
}

TEST(LocalChecksum, MatchesMd5sumAndSha256sum) {
  TempDir d;
  std::string big;
  // Since 7919 is odd, the low byte runs through all 256 values before repeating, NUL included.
  // The largest product, 199999 * 7919 = 1583792081, still fits a 32-bit int.
  for (int i = 0; i < 200000; ++i) big.push_back(static_cast<char>((i * 7919) & 0xff));
  write_file(d / "big.bin", big);
  write_file(d / "empty", "");
  for (const char* f : {"big.bin", "empty"}) {
    const fs::path p = d / f;
    for (const char* alg : {"MD5", "md5", "Md5"}) {
      EXPECT_EQ(calculate_local_checksum(p.string(), alg).value(), tool_digest("md5sum", p)) << f << alg;
    }
    // Only md5, in any case but without spaces around it, selects MD5. Other names, even sha1 and
    // crc32, fall back to SHA-256 without an error, and the 64 hex digits confirm it.
    for (const char* alg : {"sha256", "SHA-256", "", " md5", "md5 ", "sha1", "crc32"}) {
      auto r = calculate_local_checksum(p.string(), alg);
      EXPECT_EQ(r.value(), tool_digest("sha256sum", p)) << f << alg;
      EXPECT_EQ(r->size(), 64u);
    }
  }
  // The known MD5 of empty input gives one check that does not depend on the installed tool.
  EXPECT_EQ(calculate_local_checksum((d / "empty").string(), "md5").value(), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(LocalChecksum, Failures) {
  TempDir d;
  const std::string none = (d / "none.iso").string();
  EXPECT_EQ(calculate_local_checksum(none, "md5").error(), "File '" + none + "' does not exist");
  // A folder passes the existence check and fails only when it is read, hence the different
  // message.
  EXPECT_EQ(calculate_local_checksum(d.str(), "md5").error(), "Failed to read file: Is a directory");
  EXPECT_EQ(calculate_local_checksum("", "md5").error(), "Invalid path: empty path");
}

}  // namespace

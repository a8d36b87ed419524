// FTP transfer type: the mode argument, text names, the content sample and the upload decision.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ftp/transfer_type.hpp"
#include "transfer/ftp_file_type.hpp"
#include "support/sshd_fixture.hpp"

using namespace tarnvale;
using ftp::FtpFileType;
using transfer::FtpTransferMode;

TEST(FtpTransferType, ModeFromOption) {
  const std::vector<std::pair<std::optional<std::string>, FtpTransferMode::Value>> cases = {
      {std::nullopt, FtpTransferMode::Auto}, {"", FtpTransferMode::Auto},         {" \t", FtpTransferMode::Auto},
      {"a", FtpTransferMode::Auto},          {"auto", FtpTransferMode::Auto},     {"bin", FtpTransferMode::Auto},
      {" IMAGE ", FtpTransferMode::Binary},  {"Binary", FtpTransferMode::Binary}, {"\u00a0binary\n", FtpTransferMode::Binary},
      {"Text", FtpTransferMode::Ascii},      {"ASCII", FtpTransferMode::Ascii},   {"ascii text", FtpTransferMode::Auto},
  };
  for (const auto& [option, want] : cases) {
    EXPECT_EQ(FtpTransferMode::from_option(option).value, want) << option.value_or("(none)");
  }
  // Compares the returned object itself, without .value, so callers may test a mode directly
  // against an enumerator.
  EXPECT_EQ(FtpTransferMode::from_option("image"), FtpTransferMode::Binary);
}

// Each name is asked twice, and the two answers differ only for the PHP source names (index.php,
// lib.INC, page.phtml, x.php5): text on upload, not on download. A listed whole name must match
// entirely, so "Makefile" is text and "makefile.bak" is not. Folders are not stripped here:
// "src/app.vue" passes by its ending, while "dir/.profile" fails.
TEST(FtpTransferType, TextFileNames) {
  struct Case {
    std::string name;
    bool upload, download;  // exclude_php false and true
  };
  const std::vector<Case> cases = {
      {"README.TXT", true, true},      {"  notes.md\t", true, true},     {"Makefile", true, true},
      {"makefile.bak", false, false},  {"archive.tar.gz", false, false}, {".env", true, true},
      {"site.env", true, true},        {".htaccess", true, true},        {"Dockerfile", true, true},
      {"index.php", true, false},      {"lib.INC", true, false},         {"page.phtml", true, false},
      {"app.phar", false, false},      {"x.php5", true, false},          {"a.c", false, false},
      {"style.scss", true, true},      {"long.shtml", true, true},       {"toolong.config", false, false},
      {".bashrc", true, true},         {"dir/.profile", false, false},   {"dir.d/notes", false, false},
      {"src/app.vue", true, true},     {".txt", false, false},           {"file.", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transfer::is_ascii_text_filename(c.name, false), c.upload) << c.name;
    EXPECT_EQ(transfer::is_ascii_text_filename(c.name, true), c.download) << c.name;
  }
}

// True means the bytes must not be sent as text. Among control characters, NUL, vertical tab and
// ESC count as binary, while tab, line ends, form feed and DEL do not. After a PHP tag, "//"
// directly followed by 4 to 8 hex digits marks encoded source: "1234" and "DEADBEEF" match, while
// "0a1" with three digits, "123456789" with nine and "0046g" with a stray letter do not.
TEST(FtpTransferType, ContentSample) {
  // The sample can end in the middle of a character, so an unfinished sequence at the very end is
  // tolerated. In "bad \xC3 middle" the sequence is broken by a following blank instead, and that
  // does count as binary.
  const std::string cut_euro = std::string(10, 'a') + "\xE2\x82";  // U+20AC cut after two bytes
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"plain text\r\n\tline two\n", false},
      {"page\fbreak", false},
      {std::string("nul\0byte", 8), true},
      {"vertical\vtab", true},
      {"esc\x1b[0m", true},
      {"del\x7f ok", false},
      {"caf\xC3\xA9 \xE2\x82\xAC", false},  // valid UTF-8
      {cut_euro, false},                    // a character cut by the sample's end
      {"bad \xC3 middle", true},
      {"\xE2\x82", false},                  // only the cut character
      {"\xC0\xAF", true},                   // overlong form
      {"<?php //0046a\n", true},
      {"\xEF\xBB\xBF\n\r <?PHP\t//DEADBEEF", true},  // BOM, blanks, tag in upper case, digits to the end
      {"<? //1234 rest", true},
      {"<?php // 0046a\n", false},
      {"<?php //0a1\n", false},
      {"<?php //123456789\n", false},
      {"<?php //0046g\n", false},
      {"<?php //", false},
      {"<?php echo 'hello';\n", false},
      {"// ionCube Loader required", true},
      {"x = 1; __HALT_COMPILER();", true},
      {"Phar::mapPhar('a');", true},
      {"protected with Zend Guard", true},
  };
  for (const auto& [sample, want] : cases) EXPECT_EQ(transfer::is_binary_or_encoded_sample(sample), want) << sample;
}

// In Auto the last part of the path decides, with PHP names excluded: index.php comes down as
// Image although the upload test below sends it as Ascii. Binary and Ascii override the name
// altogether, as the /a.txt and /a.bin rows show.
TEST(FtpTransferType, DownloadTypeByRemoteName) {
  const std::vector<std::tuple<FtpTransferMode::Value, std::string, FtpFileType>> cases = {
      {FtpTransferMode::Auto, "/srv/www/index.php", FtpFileType::Image},
      {FtpTransferMode::Auto, "/srv/www/.htaccess", FtpFileType::Ascii},
      {FtpTransferMode::Auto, "/srv/www/app.phar", FtpFileType::Image},
      {FtpTransferMode::Auto, "/srv/notes.TXT", FtpFileType::Ascii},
      {FtpTransferMode::Auto, "/srv/txt", FtpFileType::Image},
      {FtpTransferMode::Auto, "/", FtpFileType::Image},  // no name: "file"
      {FtpTransferMode::Binary, "/a.txt", FtpFileType::Image},
      {FtpTransferMode::Ascii, "/a.bin", FtpFileType::Ascii},
  };
  for (const auto& [mode, path, want] : cases) EXPECT_EQ(transfer::download_file_type(mode, path), want) << path;
  EXPECT_EQ(ftp::type_command(FtpFileType::Image), "TYPE I");
  EXPECT_EQ(ftp::type_command(FtpFileType::Ascii), "TYPE A N");
}

namespace {

// Gives each test its own folder and keeps every descriptor handed to fds_ open until the test
// ends. The destructor body closes them before the members, and with them tmp_, are destroyed.
class FtpUploadType : public ::testing::Test {
 protected:

  // A file with the contents, opened for reading.
  int open_with(const std::string& name, const std::string& contents) {
    const auto path = dir_ / name;
    // The unnamed stream is destroyed at the end of this statement, which flushes the contents
    // before the file is opened for reading.
    std::ofstream(path, std::ios::binary) << contents;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // ASSERT_GE would not compile here, because it returns without a value and this method returns
    // an int.
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    return fd;
  }
  ~FtpUploadType() override {
    for (int fd : fds_) ::close(fd);
  }

  tarnvale::support::TempDir tmp_{"tarnvale-ftp-type"};
  // Initialised from tmp_, so it has to stay declared after it.
  std::filesystem::path dir_ = tmp_.path();
  std::vector<int> fds_;
};

}  // namespace

// Auto first asks the name, then lets the content overrule it: data.json has a text name, but its
// NUL makes it Image. In late.txt the NUL sits at offset 16384, just past the bytes that are
// looked at, so the file stays Ascii. A forced mode ignores both name and content.
TEST_F(FtpUploadType, AutoReadsTextNamesOnlyAndRewinds) {
  struct Case {
    std::string name, contents;
    FtpTransferMode::Value mode;
    FtpFileType want;
    off_t offset_after;  // where the file is left: 0 when read and rewound or not read at all
  };
  const std::string big_text(40000, 'x');  // longer than the sample
  const std::vector<Case> cases = {
      {"a.txt", "", FtpTransferMode::Auto, FtpFileType::Ascii, 0},
      {"index.php", "<?php echo 1;\n", FtpTransferMode::Auto, FtpFileType::Ascii, 0},
      {"enc.php", "<?php //0046a\n" + big_text, FtpTransferMode::Auto, FtpFileType::Image, 0},
      {"late.txt", std::string(16384, 'a') + std::string("\0", 1), FtpTransferMode::Auto, FtpFileType::Ascii, 0},
      {"data.json", std::string("{\0}", 3), FtpTransferMode::Auto, FtpFileType::Image, 0},
      {"app.phar", "text only", FtpTransferMode::Auto, FtpFileType::Image, 0},
      {"a.bin", "text", FtpTransferMode::Ascii, FtpFileType::Ascii, 0},
      {"a.txt", std::string("\0", 1), FtpTransferMode::Binary, FtpFileType::Image, 0},
      {".htaccess", "Deny from all\n", FtpTransferMode::Auto, FtpFileType::Ascii, 0},
  };
  for (const auto& c : cases) {
    int fd = open_with(c.name, c.contents);
    auto got = transfer::resolve_ftp_upload_file_type(c.mode, c.name, fd);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
    EXPECT_EQ(got.value(), c.want) << c.name;
    // Seeking by 0 from the current position only reports the offset. A missing rewind would show
    // here as a non-zero value, and whoever reads the descriptor next would lose the start of the
    // file.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), c.offset_after) << c.name;
  }
}

TEST_F(FtpUploadType, ReadAndRewindFailures) {
  // A folder opened for reading fails its first read; a pipe cannot seek back.
  int dir_fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  fds_.push_back(dir_fd);
  // The text name matters: with Auto, only such a name leads to a read at all.
  auto read_failure = transfer::resolve_ftp_upload_file_type(FtpTransferMode::Auto, "a.txt", dir_fd);
  ASSERT_FALSE(read_failure.ok());
  EXPECT_EQ(read_failure.error(), "Failed to inspect local file header: Is a directory");

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  fds_.push_back(p[0]);
  // Four bytes fit in the pipe's buffer, so the write does not block. The write end is then closed
  // so that reading the sample meets end of file instead of waiting for more data.
  ASSERT_EQ(::write(p[1], "text", 4), 4);
  ::close(p[1]);
  auto seek_failure = transfer::resolve_ftp_upload_file_type(FtpTransferMode::Auto, "a.txt", p[0]);
  ASSERT_FALSE(seek_failure.ok());
  EXPECT_EQ(seek_failure.error(), "Failed to rewind local source file: Illegal seek");

  // A name that is not text is never read, so the same pipe gives image type without an error.
  auto not_read = transfer::resolve_ftp_upload_file_type(FtpTransferMode::Auto, "a.bin", p[0]);
  // Any attempt to rewind this pipe would fail as it did above, so success shows that the name
  // alone settled the type.
  ASSERT_TRUE(not_read.ok());
  EXPECT_EQ(not_read.value(), FtpFileType::Image);
}

// FTP listing lines: the UNIX and DOS forms of LIST as servers send them, and MLSD facts.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ftp/listing.hpp"

using namespace tarnvale;
using ftp::RemoteEntry;

namespace {

enum class Parser { List, Mlsd };

// The entry a line should give; fields left out keep the parsers' defaults.
RemoteEntry Want(std::string name, std::string path, bool is_dir = false, bool is_symlink = false,
                   std::optional<std::string> target = {}, uint64_t size = 0, uint32_t permissions = 0644,
                   std::optional<std::string> owner = {}, std::optional<std::string> group = {}) {
  RemoteEntry e;
  e.name = std::move(name);
  e.path = std::move(path);
  e.is_dir = is_dir;
  e.is_symlink = is_symlink;
  e.symlink_target = std::move(target);
  e.size = size;
  e.permissions = permissions;
  e.owner = std::move(owner);
  e.group = std::move(group);
  return e;
}

struct Case {
  Parser parser;
  std::string line;
  std::string folder;
  std::optional<RemoteEntry> want;  // nothing: the line gives no entry
};

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto got = c.parser == Parser::List ? ftp::parse_ftp_list_line(c.line, c.folder)
                                        : ftp::parse_ftp_mlsd_line(c.line, c.folder);
    SCOPED_TRACE("line [" + c.line + "] folder [" + c.folder + "]");
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << tarnvale::files::to_json(*got).dump();
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(tarnvale::files::to_json(*got).dump(), tarnvale::files::to_json(*c.want).dump());
  }
}

constexpr auto L = Parser::List;
constexpr auto M = Parser::Mlsd;

}  // namespace

TEST(FtpListing, SliceAfterNthToken) {
  const std::vector<std::tuple<std::string, std::size_t, std::optional<std::string>>> cases = {
      {"a b  c  d", 2, "c  d"},
      {"  a\tb", 1, "b"},
      {"a b", 2, std::nullopt},
      {"a b   ", 2, std::nullopt},
      {"", 0, std::nullopt},
      {"x", 0, "x"},
      {"a\u00a0\u3000b c", 1, "b c"},       // no-break and ideographic spaces separate tokens
      {"a\xff" "b c", 1, "c"},              // an invalid byte stays inside its token
  };
  for (const auto& [text, n, want] : cases) {
    auto got = ftp::slice_after_nth_whitespace_token(text, n);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, want) << text << " / " << n;
  }
}

TEST(FtpListing, EntryPathRule) {
  EXPECT_EQ(ftp::ftp_entry_path("/", "a"), "/a");
  EXPECT_EQ(ftp::ftp_entry_path("", "a"), "/a");
  EXPECT_EQ(ftp::ftp_entry_path("///", "a"), "/a");
  EXPECT_EQ(ftp::ftp_entry_path("/srv//", "a"), "/srv/a");
  EXPECT_EQ(ftp::ftp_entry_path("rel", "a"), "rel/a");
}

// The lines the listing rules were written against.
TEST(FtpListing, ReferenceLines) {
  check({
      {L, "drwxr-xr-x 2 alice staff 512 Jan 01 12:00 my  docs", "/home/alice/",
       Want("my  docs", "/home/alice/my  docs", true, false, {}, 512, 0755, "alice", "staff")},
      {L, "lrwxrwxrwx 1 root root 7 Mar 03 12:00 lib -> usr/lib", "/",
       Want("lib", "/lib", false, true, "usr/lib", 7, 0777, "root", "root")},
      {L, "-rw-r--r-- 1 u g 12 Jan 01 12:00 a -> b", "/", Want("a -> b", "/a -> b", false, false, {}, 12, 0644, "u", "g")},
      {L, "dr-xr-xr-x 2 ftp ftp 512 Jan 01 12:00 pub", "/", Want("pub", "/pub", true, false, {}, 512, 0555, "ftp", "ftp")},
      {L, "-r--r--r-- 1 ftp ftp 90 Jan 01 12:00 README", "/", Want("README", "/README", false, false, {}, 90, 0444, "ftp", "ftp")},
      {L, "10-05-23  03:15PM       <DIR>          Documents", "/data", Want("Documents", "/data/Documents", true, false, {}, 0, 0755)},
      {L, "10-05-23  03:15PM  123 my file.txt", "/data", Want("my file.txt", "/data/my file.txt", false, false, {}, 123, 0644)},
      {L, "10/05/23  03:15PM  1,234 x.bin", "/data", Want("x.bin", "/data/x.bin", false, false, {}, 0, 0644)},
      {L, "total 48", "/", std::nullopt},
      {L, "-rw-r--r-- 1 u g 12 Jan 01 x", "/", std::nullopt},
      {L, "-rwsr-Sr-T 1 u g 0 Jan 01 12:00 x", "/", Want("x", "/x", false, false, {}, 0, 0744, "u", "g")},
      {L, "-rw-r--r-- 1 u g -1 Jan 01 12:00 x", "/", Want("x", "/x", false, false, {}, 0, 0644, "u", "g")},
      {L, "drwxr-xr-x 2 u g 512 Jan 01 12:00 ..", "/", std::nullopt},
      {M, "type=dir;modify=20240101120000;perm=el; src", "/", Want("src", "/src", true, false, {}, 0, 0755)},
      {M, "Type=File;Size=10;UNIX.mode=0640; notes.txt", "/doc", Want("notes.txt", "/doc/notes.txt", false, false, {}, 10, 0640)},
      {M, "type=cdir; /home", "/home", std::nullopt},
      {M, "type=pdir; ..", "/home", std::nullopt},
      {M, "size=5; x", "/", std::nullopt},
      {M, "type=OS.unix=chr-1/3; tty", "/dev", std::nullopt},
      {M, "type=OS.unix=slink:/srv/data;unix.mode=0777; data", "/", Want("data", "/data", false, true, "/srv/data", 0, 0777)},
      {M, "type=file;unix.uid=501;unix.ownername=alice; f", "/", Want("f", "/f", false, false, {}, 0, 0644, "alice")},
      {M, "type=file;unix.ownername=alice;unix.uid=501; f", "/", Want("f", "/f", false, false, {}, 0, 0644, "alice")},
      {M, "type=file;unix.uid=501;unix.owner=bob; f", "/", Want("f", "/f", false, false, {}, 0, 0644, "501")},
      {M, "type=dir;size=4096; d", "/", Want("d", "/d", true, false, {}, 0, 0755)},
      {M, "type=file; /pub/docs/readme", "/pub/docs/", Want("readme", "/pub/docs/readme", false, false, {}, 0, 0644)},
  });
}

// LIST lines in the forms real servers use.
TEST(FtpListing, ListDialects) {
  check({
      // GNU ls with a year instead of a time, numeric ids, a large size.
      {L, "-rw-r--r--    1 1000     1000     5368709120 Dec 31  2023 big.iso", "/srv",
       Want("big.iso", "/srv/big.iso", false, false, {}, 5368709120ull, 0644, "1000", "1000")},
      // Servers that leave out the group column: the size stands in its place.
      {L, "-rw-r--r-- 1 owner 1234 Jan 01 12:00 two words.txt", "/",
       Want("two words.txt", "/two words.txt", false, false, {}, 1234, 0644, "owner")},
      {L, "drwxr-xr-x 1 ftp 0 Jan 01 2020 pub", "/", Want("pub", "/pub", true, false, {}, 0, 0755, "ftp")},
      // A numeric group with a month-like name is still the full form.
      {L, "-rw-r--r-- 1 u 100 7 Jan 01 12:00 Jan", "/", Want("Jan", "/Jan", false, false, {}, 7, 0644, "u", "100")},
      // Padding before the name is column alignment; inner and trailing-inner spaces stay.
      {L, "-rw-r--r-- 1 u g 1 Jan  1 12:00    a  b c", "/", Want("a  b c", "/a  b c", false, false, {}, 1, 0644, "u", "g")},
      // Blanks before the line are cut with the line end; blanks that end the name are the name's.
      {L, "  drwx------ 3 u g 4096 Feb 29 09:30 .ssh\r\n", "/home/u", Want(".ssh", "/home/u/.ssh", true, false, {}, 4096, 0700, "u", "g")},
      {L, "-rw-r--r-- 1 u g 4 Jan 01 12:00 trail \r\n", "/", Want("trail ", "/trail ", false, false, {}, 4, 0644, "u", "g")},
      {L, "-rw-r--r-- 1 u g 4 Jan 01 12:00 trail\t ", "/", Want("trail\t ", "/trail\t ", false, false, {}, 4, 0644, "u", "g")},
      {L, "lrwxrwxrwx 1 u g 9 Jan 01 12:00 ln  -> t ", "/", Want("ln ", "/ln ", false, true, "t ", 9, 0777, "u", "g")},
      {L, "10-05-23  03:15PM  123 dos name ", "/d", Want("dos name ", "/d/dos name ", false, false, {}, 123, 0644)},
      {M, "type=file;size=4; trail  \r\n", "/", Want("trail  ", "/trail  ", false, false, {}, 4, 0644)},
      {M, "type=file;size=4;  lead", "/", Want(" lead", "/ lead", false, false, {}, 4, 0644)},
      {L, "   \r\n", "/", std::nullopt},
      // A link whose target holds the arrow again; a link without an arrow.
      {L, "lrwxrwxrwx 1 u g 9 Jan 01 12:00 a -> b -> c", "/", Want("a", "/a", false, true, "b -> c", 9, 0777, "u", "g")},
      {L, "lrwxrwxrwx 1 u g 9 Jan 01 12:00 dangling", "/", Want("dangling", "/dangling", false, true, {}, 9, 0777, "u", "g")},
      {L, "lrwxrwxrwx 1 u g 9 Jan 01 12:00 .. -> /", "/", std::nullopt},
      // Sticky folder, set-gid folder, a mode text too short for bits, other types.
      {L, "drwxrwxrwt 10 root root 4096 Jan 01 12:00 tmp", "/", Want("tmp", "/tmp", true, false, {}, 4096, 0777, "root", "root")},
      {L, "drwxr-sr-x 2 u g 4096 Jan 01 12:00 shared", "/", Want("shared", "/shared", true, false, {}, 4096, 0755, "u", "g")},
      {L, "d 2 u g 4096 Jan 01 12:00 odd", "/", Want("odd", "/odd", true, false, {}, 4096, 0755, "u", "g")},
      {L, "-rw-r--r--+ 1 u g 3 Jan 01 12:00 acl", "/", Want("acl", "/acl", false, false, {}, 3, 0644, "u", "g")},
      // Sizes: a leading "+", an overflow, a non-number.
      {L, "-rw-r--r-- 1 u g +7 Jan 01 12:00 p", "/", Want("p", "/p", false, false, {}, 7, 0644, "u", "g")},
      {L, "-rw-r--r-- 1 u g 18446744073709551616 Jan 01 12:00 o", "/", Want("o", "/o", false, false, {}, 0, 0644, "u", "g")},
      {L, "-rw-r--r-- 1 u g 18446744073709551615 Jan 01 12:00 m", "/",
       Want("m", "/m", false, false, {}, 18446744073709551615ull, 0644, "u", "g")},
      // A UTF-8 name and a name separated by a no-break space.
      {L, "-rw-r--r-- 1 u g 3 Jan 01 12:00 r\u00e9sum\u00e9.txt", "/", Want("r\u00e9sum\u00e9.txt", "/r\u00e9sum\u00e9.txt", false, false, {}, 3, 0644, "u", "g")},
      {L, "-rw-r--r-- 1 u g 3 Jan 01 12:00\u00a0nb", "/", Want("nb", "/nb", false, false, {}, 3, 0644, "u", "g")},
      // DOS and IIS forms: four-digit years, 24-hour times, a name with spaces, and "." entries.
      {L, "01-15-2024  11:05AM       <DIR>          Program Files", "C:/",
       Want("Program Files", "C:/Program Files", true, false, {}, 0, 0755)},
      {L, "10-05-23  03:15PM       <DIR>          .", "/d", std::nullopt},
      // Lines that are neither form.
      {L, "", "/", std::nullopt},
      {L, " \t\r\n", "/", std::nullopt},
      {L, "total 0", "/", std::nullopt},
      {L, "10-05-23 only three", "/", std::nullopt},  // a DOS date, too few tokens for either form
  });
}

// MLSD facts in any order and case, with the forms servers use for names and links.
TEST(FtpListing, MlsdFacts) {
  check({
      {M, "modify=20240101000000;perm=adfr;size=42;type=file;unique=801U1; a.txt\r\n", "/",
       Want("a.txt", "/a.txt", false, false, {}, 42, 0644)},
      {M, "\tTYPE=DIR\t;Sizd=4096; Src", "/x", Want("Src", "/x/Src", true, false, {}, 0, 0755)},
      {M, "type=file;unix.mode=+0600;unix.uid=0;unix.gid=0;unix.groupname=wheel; secret", "/",
       Want("secret", "/secret", false, false, {}, 0, 0600, "0", "wheel")},
      {M, "type=file;unix.mode=4755; suid", "/", Want("suid", "/suid", false, false, {}, 0, 04755)},
      {M, "type=file;unix.mode=0999;size=x; bad", "/", Want("bad", "/bad", false, false, {}, 0, 0644)},
      {M, "type=file;unix.group=g1;unix.gid=7; grp", "/", Want("grp", "/grp", false, false, {}, 0, 0644, {}, "g1")},
      {M, "type=OS.unix=symlink; l", "/", Want("l", "/l", false, true, {}, 0, 0644)},
      {M, "type=OS.unix=slink:; l", "/", Want("l", "/l", false, true, {}, 0, 0644)},
      {M, "type=OS.unix=slink:a:b\t; l", "/", Want("l", "/l", false, true, "a:b\t", 0, 0644)},
      {M, "type=file;noequals;=v;; odd", "/", Want("odd", "/odd", false, false, {}, 0, 0644)},
      // Names: trailing spaces kept, leading slashes of a full path removed, "." and ".." dropped.
      {M, "type=file; spaced  ", "/", Want("spaced  ", "/spaced  ", false, false, {}, 0, 0644)},
      {M, "type=file;  lead", "/", Want(" lead", "/ lead", false, false, {}, 0, 0644)},
      {M, "type=file; //abs", "/", Want("abs", "/abs", false, false, {}, 0, 0644)},
      {M, "type=dir; /pub/docs/sub", "/pub/docs", Want("sub", "/pub/docs/sub", true, false, {}, 0, 0755)},
      // The folder must end at a "/" of the name: "/pub/docs" is no "s" inside "/pub/doc".
      {M, "type=file; /pub/docs", "/pub/doc", Want("/pub/docs", "/pub/doc//pub/docs", false, false, {}, 0, 0644)},
      {M, "type=dir; /pub/docs/..", "/pub/docs", std::nullopt},
      {M, "type=dir; .", "/", std::nullopt},
      {M, "type=file;", "/", std::nullopt},
      {M, "type=file; ", "/", std::nullopt},
      {M, "\r\n", "/", std::nullopt},
      {M, "type=unknown; u", "/", std::nullopt},
      {M, "type=dir;type=cdir; twice", "/", std::nullopt},
  });
}

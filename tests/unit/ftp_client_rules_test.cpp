// Pure rules of the FTP client: reply assembly, values read from replies, error texts and kinds,
// path helpers and the permission command.
#include <gtest/gtest.h>

#include "files/listing_order.hpp"
#include "ftp/connect.hpp"
#include "ftp/reply.hpp"
#include "ftp/session.hpp"

using namespace tarnvale::ftp;
using tarnvale::Error;
using tarnvale::ErrorKind;

namespace {

// Feeds lines until the assembler answers; the index of the line that completed it is returned too.
ReplyAssembler::Step feed_all(const std::vector<std::string>& lines) {
  ReplyAssembler a;
  // An empty list of lines therefore yields NeedMore.
  ReplyAssembler::Step last = ReplyAssembler::NeedMore{};
  for (const auto& l : lines) {
    last = a.feed(l);
    // Stops at a finished reply or an error, so lines after it never reach the assembler, such as
    // "ignored" in the multi-line case.
    if (!std::holds_alternative<ReplyAssembler::NeedMore>(last)) break;
  }
  return last;
}

TEST(FtpReply, SingleAndMultiLine) {
  // Blanks at the line end are cut, while the code stays part of the text.
  auto one = feed_all({"220 welcome  "});
  ASSERT_TRUE(std::holds_alternative<FtpReply>(one));
  EXPECT_EQ(std::get<FtpReply>(one).code, 220);
  EXPECT_EQ(std::get<FtpReply>(one).text, "220 welcome");

  // Inner lines that start with other digits, or with the code and "-", do not end the reply.
  auto multi = feed_all({"230-Hello", "230-still", " 230 indented", "220 other code", "230 done", "ignored"});
  ASSERT_TRUE(std::holds_alternative<FtpReply>(multi));
  EXPECT_EQ(std::get<FtpReply>(multi).code, 230);
  EXPECT_EQ(std::get<FtpReply>(multi).text, "230-Hello\n230-still\n 230 indented\n220 other code\n230 done");

  // The code alone, with no space or text after it, also ends a multi-line reply.
  auto bare = feed_all({"211-x", "211"});
  ASSERT_TRUE(std::holds_alternative<FtpReply>(bare));
  EXPECT_EQ(std::get<FtpReply>(bare).code, 211);
}

TEST(FtpReply, UnreadableRepliesAreSyntaxErrors) {
  // The cases cover lines too short for a code, a code that is not numeric, codes just below 100
  // and at 600, and a fourth character that is neither a space nor "-".
  for (std::string line : {"", "22", "abc hello", "2200 x", "099 low", "600 high", "220x"}) {
    auto s = feed_all({line});
    ASSERT_TRUE(std::holds_alternative<Error>(s)) << line;
    EXPECT_EQ(std::get<Error>(s).message, "Response contains an invalid syntax");
    // A malformed reply does not count as a lost connection.
    EXPECT_FALSE(std::get<Error>(s).connection_lost());
  }
  EXPECT_TRUE(std::holds_alternative<Error>(feed_all({std::string(MAX_REPLY_LINE + 1, '2')})));
}

TEST(FtpReply, ValuesOfReplies) {
  EXPECT_EQ(parse_pwd_reply("257 \"/home/a b\" is current"), "/home/a b");
  // A doubled quote inside the quoted path stands for one quote, so only a single quote ends the
  // path.
  EXPECT_EQ(parse_pwd_reply("257 \"/say \"\"hi\"\"\" ok"), "/say \"hi\"");
  // An empty quoted path is a value, distinct from the nullopt of a reply without a complete
  // quoted path.
  EXPECT_EQ(parse_pwd_reply("257 \"\""), "");
  EXPECT_EQ(parse_pwd_reply("257 no quotes"), std::nullopt);
  EXPECT_EQ(parse_pwd_reply("257 \"unterminated"), std::nullopt);

  // The last two numbers are the high and low byte of the port: 195 * 256 + 80 = 50000. The
  // address in the first four is not part of the result.
  EXPECT_EQ(parse_pasv_port("227 Entering Passive Mode (127,0,0,1,195,80)."), 195 * 256 + 80);
  // The parentheses are optional; 4 * 256 + 1 gives port 1025.
  EXPECT_EQ(parse_pasv_port("227 =10,0,0,9,4,1"), 4 * 256 + 1);
  // 300 does not fit in a byte, so the reply is refused rather than wrapped into another port.
  EXPECT_EQ(parse_pasv_port("227 Entering Passive Mode (127,0,0,1,300,80)"), std::nullopt);
  EXPECT_EQ(parse_pasv_port("227 Entering Passive Mode"), std::nullopt);

  EXPECT_EQ(parse_size_reply("213 1234"), 1234u);
  // The largest 64-bit value must parse without being taken for an overflow.
  EXPECT_EQ(parse_size_reply("213 18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_size_reply("213 x"), std::nullopt);
}

TEST(FtpReply, ExtendedPassivePortAndFeatures) {
  // The delimiter may be another character than "|", as in the "!" case, but not a digit: "111211"
  // could otherwise be read as port 21. The closing delimiter is required, and ports 0 and 65536
  // lie outside the range.
  const std::pair<const char*, std::optional<uint16_t>> epsv[] = {
      {"229 Entering Extended Passive Mode (|||6446|)", 6446},
      {"229 ok (!!!65535!)", 65535},
      {"229 (|||65536|)", std::nullopt},
      {"229 (|||0|)", std::nullopt},
      {"229 (||||)", std::nullopt},
      {"229 (|1|::1|21|)", std::nullopt},  // no network address is taken from the reply
      {"229 (|||21)", std::nullopt},
      {"229 (111211)", std::nullopt},
      {"229 Entering Extended Passive Mode", std::nullopt},
  };
  for (const auto& [text, port] : epsv) EXPECT_EQ(parse_epsv_port(text), port) << text;

  // Feature names match in either case, as the lower-case "size" line shows.
  auto f = parse_feat_reply("211-Features:\n EPSV\n MLST type*;size*;modify*;\n size\n UTF8\n REST STREAM\n211 End");
  EXPECT_EQ(f, (FtpFeatures{true, true, true, true, true, true}));
  // Near misses set no further flag: EPSVX is not EPSV, REST without STREAM is not enough, and the
  // EPSV line without a leading space is not a feature line. The first flag is true all the same.
  f = parse_feat_reply("211-Features:\n EPSVX\n MDTM\n REST\nEPSV\n211 End");
  EXPECT_EQ(f, (FtpFeatures{true, false, false, false, false, false}));
}

TEST(FtpErrors, FiveFormsAndLostConnection) {
  Error io = io_error("Broken pipe (os error 32)");
  EXPECT_EQ(io.message, "Connection error: Broken pipe (os error 32)");
  EXPECT_TRUE(io.connection_lost());
  EXPECT_TRUE(timeout_error("operation timed out").connection_lost());
  EXPECT_EQ(secure_error("bad").message, "Secure error: bad");
  // 421 is a well-formed reply, but the server sends it when it closes the control connection, so
  // it counts as lost.
  Error closing = unexpected_reply({421, "421 Timeout"});
  EXPECT_EQ(closing.message, "Invalid response: [421] 421 Timeout");
  EXPECT_TRUE(closing.connection_lost());
  // A path that holds a marker word is no lost connection: the kind decides.
  Error missing = unexpected_reply({550, "550 /data/eof-timeout-closed: No such file"});
  EXPECT_FALSE(missing.connection_lost());
  EXPECT_TRUE(is_connection_error(missing.message));  // the text test alone would say otherwise
  EXPECT_EQ(invalid_address("227 x").message, "Invalid address: 227 x");
}

TEST(FtpErrors, ReplyCodesMapToTheSharedKinds) {
  struct Case {
    int code;
    ErrorKind kind;
  };
  // The kind does not follow from the first digit: 421 is Lost while 425 and 450 are Refused, and
  // 504 is Refused while 530 and 550 have kinds of their own. 226 is a success code, so as an
  // unexpected reply it falls to Other.
  for (const auto& c : std::vector<Case>{{421, ErrorKind::Lost},
                                         {550, ErrorKind::NotFound},
                                         {530, ErrorKind::Denied},
                                         {450, ErrorKind::Refused},
                                         {425, ErrorKind::Refused},
                                         {504, ErrorKind::Refused},
                                         {226, ErrorKind::Other}}) {
    Error e = unexpected_reply({c.code, std::to_string(c.code) + " x"});
    EXPECT_EQ(e.kind, c.kind) << c.code;
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.connection_lost(), c.kind == ErrorKind::Lost) << c.code;
  }
  // A timeout keeps its own kind although connection_lost() is true for it too, so a test for Lost
  // alone would miss it.
  EXPECT_EQ(timeout_error("operation timed out").kind, ErrorKind::TimedOut);
  EXPECT_EQ(io_error("connection closed").kind, ErrorKind::Lost);
}

TEST(FtpErrors, ConnectionErrorMarkers) {
  struct Case {
    const char* text;
    bool lost;
  } cases[] = {
      {"Invalid response: [421] Service not available", true},
      {"Invalid response: [550] Permission denied", false},
      {"Connection error: BROKEN PIPE", true},
      {"os error 10054", true},
      {"Read TIMED OUT", true},
      {"Failed to list directory: Invalid response: [530] Not logged in", false},
  };
  // The check sees only text, ignores case and also finds markers behind a prefix. A reply code in
  // brackets counts for 421 but not for 530 or 550.
  for (const auto& c : cases) EXPECT_EQ(is_connection_error(c.text), c.lost) << c.text;
}

TEST(FtpTls, FailureMessages) {
  // With the last argument true the message suggests the plain protocol and leaves out the host.
  EXPECT_EQ(classify_tls_failure("h", "Invalid response: [500] AUTH not understood", true),
            "Failed to establish TLS encryption (FTPS): Invalid response: [500] AUTH not understood. If this server "
            "does not support TLS/FTPS, try connecting with 'FTP (Plain)' protocol.");
  auto cert = classify_tls_failure("Ftp.Example", "Secure error: certificate verify failed: self-signed", false);
  // rfind with position 0 matches only at the start, so this pins the opening of the message and
  // leaves the advice after it free to change. The host keeps the letter case it was given.
  EXPECT_EQ(cert.rfind("TLS certificate verification failed for 'Ftp.Example': Secure error: certificate verify "
                       "failed: self-signed. ",
                       0),
            0u);
  // The same failure text as in the first case; with the flag false the message names the host
  // instead.
  auto other = classify_tls_failure("h", "Invalid response: [500] AUTH not understood", false);
  EXPECT_EQ(other.rfind("Failed to establish TLS encryption (FTPS) with 'h': Invalid response: [500]", 0), 0u);
}

TEST(FtpPaths, NormaliseAndPrefixes) {
  EXPECT_EQ(normalize_ftp_path("/site/d\\e//"), "/site/d\\e");  // every character of a name kept
  EXPECT_EQ(normalize_ftp_path("/site/trail "), "/site/trail ");
  // The root loses its only slashes too and becomes the empty string.
  EXPECT_EQ(normalize_ftp_path("///"), "");
  // The shortest prefix comes first, so a parent precedes its children.
  EXPECT_EQ(ftp_path_prefixes("/a/b/c"), (std::vector<std::string>{"/a", "/a/b", "/a/b/c"}));
  // A relative path stays relative, and the empty part between two slashes adds no prefix.
  EXPECT_EQ(ftp_path_prefixes("a//b"), (std::vector<std::string>{"a", "a/b"}));
}

TEST(FtpPermissions, ChmodCommand) {
  struct Case {
    uint32_t mode;
    const char* path;
    const char* out;
  } cases[] = {
      {0644, "/srv/a.txt", "SITE CHMOD 644 /srv/a.txt"},
      {010644, "/srv/a.txt", "SITE CHMOD 644 /srv/a.txt"},
      {07, "/srv/a", "SITE CHMOD 007 /srv/a"},
      {04755, "/srv/a", "SITE CHMOD 4755 /srv/a"},
      {0644, "/site/f\\g.txt", "SITE CHMOD 644 /site/f\\g.txt"},
  };
  // Only the low twelve bits reach the command: 010644 & 07777 is 0644. Modes are printed in octal
  // with at least three digits, so 07 becomes 007, while the set-uid bit in 04755 makes a fourth.
  for (const auto& c : cases) {
    auto r = format_ftp_chmod_command(c.mode, c.path);
    ASSERT_TRUE(r.ok()) << c.path;
    EXPECT_EQ(r.value(), c.out);
  }
  EXPECT_EQ(format_ftp_chmod_command(0644, "").error(), "Invalid path: empty remote path");
  // A line break ends an FTP command, so without this check the rest of the path would go out as a
  // second command, here DELE.
  EXPECT_EQ(format_ftp_chmod_command(0644, "/a\nDELE /b").error(), "Invalid path: contains control characters");
  // The explicit length keeps the NUL and the "b" after it; a plain literal would end at "/a" and
  // pass as a valid path.
  EXPECT_EQ(format_ftp_chmod_command(0644, std::string("/a\0b", 4)).error(), "Invalid path: contains control characters");
}

TEST(FtpListing, SortFoldersFirstThenLowerCaseName) {
  std::vector<RemoteEntry> e(4);
  e[0].name = "Zed";
  e[1].name = "Beta";
  e[1].is_dir = true;
  e[2].name = "apple";
  e[3].name = "alpha";
  e[3].is_dir = true;
  tarnvale::files::sort_entries(e);
  std::vector<std::string> names;
  for (const auto& x : e) names.push_back(x.name);
  // Plain byte order would give Beta before alpha and Zed before apple, so the result shows that
  // case is ignored within both the folders and the files.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta", "apple", "Zed"}));
}

}  // namespace

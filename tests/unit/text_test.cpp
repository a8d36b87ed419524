/*
 * Tests the text helpers on raw byte strings: UTF-8 repair and validation, white space, letter
 * case, Base64, hex and UUIDs. Many inputs are spelled as byte escapes, since ill-formed sequences
 * cannot be written as ordinary characters. The helpers are called directly, and no test relies on
 * the result of another.
 */
#include <gtest/gtest.h>

#include "platform/text/text.hpp"

namespace text = tarnvale::platform::text;

namespace {
const std::string R = "\xEF\xBF\xBD";  // U+FFFD
}

TEST(TextUtf8, LossyReplacesEachMaximalSubpart) {
  struct Case {
    std::string in, out;
  };
  // One replacement stands for the longest start of a sequence that could still have become valid.
  // E2 82 before b is such a start and gives one, while E0 80 AF gives three because 80 may not
  // follow E0. Some literals are split, as before "A", because a hex escape would otherwise take
  // the next hex digit as its own.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\x80", R},                                   // lone continuation
      {"\x80\x80", R + R},                           // each stray continuation on its own
      {"\xC0\xAF", R + R},                           // C0 is never a lead
      {"\xE0\x80\xAF", R + R + R},                   // E0 needs A0..BF next
      {"\xED\xA0\x80", R + R + R},                   // surrogate
      {"\xF0\x9F\x98", R},                           // truncated 4-byte sequence: one subpart
      {"\xF0\x9F\x98" "A", R + "A"},
      {"\xF4\x90\x80\x80", R + R + R + R},           // above U+10FFFF
      {"\xE2\x82", R},                               // truncated at end
      {"a\xE2\x82" "b\xF0\x9F\x98\x80", "a" + R + "b\xF0\x9F\x98\x80"},
      {"\xFF\xFE", R + R},
      // The example of the Unicode standard (U+FFFD substitution of maximal subparts).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
    // Repair leaves a string unchanged exactly when it is valid, so comparing input and output
    // gives the expected validity.
    EXPECT_EQ(text::is_valid_utf8(c.in), c.in == c.out) << testing::PrintToString(c.in);
  }
}

TEST(TextUtf8, CompletePrefixHoldsBackOnlyAnUnfinishedSequence) {
  EXPECT_EQ(text::utf8_complete_prefix("ab"), 2u);
  // The result is the number of bytes that need no further input. The three bytes after a could
  // still become a character, so the count stops at 1; bytes that nothing can complete any more
  // are counted in.
  EXPECT_EQ(text::utf8_complete_prefix("a\xF0\x9F\x98"), 1u);
  EXPECT_EQ(text::utf8_complete_prefix("a\xF0\x9F\x98\x80"), 5u);
  EXPECT_EQ(text::utf8_complete_prefix("a\xC3"), 1u);
  EXPECT_EQ(text::utf8_complete_prefix("a\x80"), 2u);      // ill-formed: nothing to wait for
  EXPECT_EQ(text::utf8_complete_prefix("a\xE0\x80"), 3u);  // already ill-formed
}

TEST(TextWhiteSpace, AllTwentyFiveCodePointsAndNoOthers) {
  const char32_t ws[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                         0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                         0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  int count = 0;
  // The count over the whole code space rules out extra members, and the loop below shows that the
  // listed 25 are the ones found.
  for (char32_t c = 0; c < 0x110000; ++c) count += text::is_white_space(c) ? 1 : 0;
  EXPECT_EQ(count, 25);
  for (char32_t c : ws) EXPECT_TRUE(text::is_white_space(c)) << static_cast<uint32_t>(c);
  EXPECT_FALSE(text::is_white_space(0x200B));  // zero width space is not White_Space
  EXPECT_FALSE(text::is_white_space(0xFEFF));
}

TEST(TextWhiteSpace, Trim) {
  EXPECT_EQ(text::trim(" \t\n x y \r\n"), "x y");
  EXPECT_EQ(text::trim("\xE3\x80\x80name\xC2\xA0\xE2\x80\xAF"), "name");  // U+3000, U+00A0, U+202F
  EXPECT_EQ(text::trim("\xE2\x80\x8Bname"), "\xE2\x80\x8Bname");          // U+200B stays
  EXPECT_EQ(text::trim("   "), "");
  EXPECT_EQ(text::trim(""), "");
  EXPECT_EQ(text::trim_start("  a "), "a ");
  // U+0085 takes two bytes, C2 85, and both have to go.
  EXPECT_EQ(text::trim_end("  a \xC2\x85"), "  a");
  EXPECT_EQ(text::trim("\xC3\xA9 "), "\xC3\xA9");
}

TEST(TextCase, FullUnicodeLowerCase) {
  EXPECT_EQ(text::to_lower("COURIER NEW"), "courier new");
  // Sigma has two lower-case forms: the one that ends the word becomes CF 82, the first one CF 83.
  EXPECT_EQ(text::to_lower("\xCE\xA3\xCE\x91\xCE\xA3"), "\xCF\x83\xCE\xB1\xCF\x82");  // ΣΑΣ -> σας
  EXPECT_EQ(text::to_lower("\xC3\x84RGER"), "\xC3\xA4rger");                          // Ärger
  // One code point turns into two and two bytes into three, so the result can be longer than the
  // input.
  EXPECT_EQ(text::to_lower("\xC4\xB0"), "i\xCC\x87");                                  // İ -> i + combining dot
  EXPECT_EQ(text::to_lower("A\xFF"), "a" + R);
  EXPECT_EQ(text::ascii_lower("ÄB"), "Äb");
  EXPECT_TRUE(text::ascii_iequals("PuB", "pub"));
  EXPECT_FALSE(text::ascii_iequals("pub", "pu"));
}

TEST(TextBase64, RoundTripsWithAndWithoutPadding) {
  struct Case {
    std::string raw, padded, unpadded;
  };
  // The explicit length 3 keeps the zero byte, at which a plain literal would end.
  const Case cases[] = {{"", "", ""},
                        {"f", "Zg==", "Zg"},
                        {"fo", "Zm8=", "Zm8"},
                        {"foo", "Zm9v", "Zm9v"},
                        {"foob", "Zm9vYg==", "Zm9vYg"},
                        {std::string("\x00\xff\xfe", 3), "AP/+", "AP/+"}};
  for (const auto& c : cases) {
    EXPECT_EQ(text::base64_encode(c.raw), c.padded);
    EXPECT_EQ(text::base64_encode(c.raw, false), c.unpadded);
    EXPECT_EQ(text::base64_decode(c.padded), c.raw);
    EXPECT_EQ(text::base64_decode(c.unpadded), c.raw);
  }
  // Padding may be left out but not be partial, so Zg= is refused while Zg is accepted. A single Z
  // carries 6 bits, too few for a byte, and nothing may follow the padding.
  for (const char* bad : {"Z", "Zg=", "Z===", "Zm9v!", "Zg==Zg==", "=Zg=", "Zm 9v"}) {
    EXPECT_FALSE(text::base64_decode(bad).has_value()) << bad;
  }
}

TEST(TextMisc, HexAndUuid) {
  EXPECT_EQ(text::hex_encode(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  auto a = text::uuid_v4();
  auto b = text::uuid_v4();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  // In a version 4 UUID the digit at index 14 is the version, and the one at index 19 holds the
  // variant bits 10, which leaves 8, 9, a or b.
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(a[i], '-');
}

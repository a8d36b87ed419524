/*
 * Checks, repairs, trims, folds and encodes strings. The UTF-8 functions rest on scan, which
 * measures the sequence at one position: a positive result is a step over good bytes, a negative
 * one a step over bad bytes. The trim functions pass good sequences on to decode_at and
 * is_white_space. The base64 and hex encoders take raw bytes of any value, and their span
 * overloads view the same memory as characters before calling the string_view ones.
 */
#include "platform/text/text.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <uuid/uuid.h>

#include <array>

namespace tarnvale::platform::text {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view BASE64_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view HEX_DIGITS = "0123456789abcdef";

// Length of the sequence a lead byte starts and the range of the second byte (Unicode Table 3-7).
struct Lead {
  int length;  // 0: not a lead byte
  // Both are 0 and unused when length is 0 or 1, as no second byte is then read.
  uint8_t lo, hi;
};

Lead lead_of(uint8_t b) {
  if (b < 0x80) return {1, 0, 0};
  // 0xC0 and 0xC1 are no leads: they could only spell code points below 0x80, which take one byte.
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {3, 0x80, 0xBF};
  // A second byte above 0x9F would give a surrogate: ED A0 80 would be U+D800.
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  // Stopping at 0x8F caps the result at U+10FFFF, the last code point.
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// At position i: the length of the well-formed sequence there (positive), or minus the length of
// the maximal ill-formed subpart there (at least 1 byte).
int scan(std::string_view s, std::size_t i) {
  auto b = static_cast<uint8_t>(s[i]);
  Lead l = lead_of(b);
  if (l.length == 0) return -1;
  if (l.length == 1) return 1;
  for (int k = 1; k < l.length; ++k) {
    // The text ends inside the sequence, with k bytes good so far: a final E2 82 gives -2.
    if (i + k >= s.size()) return -k;
    auto c = static_cast<uint8_t>(s[i + k]);
    uint8_t lo = k == 1 ? l.lo : 0x80;
    uint8_t hi = k == 1 ? l.hi : 0xBF;
    // The offending byte is not counted, so the next scan starts on it: for E2 41 the result is -1
    // and the "A" survives.
    if (c < lo || c > hi) return -k;
  }
  return l.length;
}

// len must be a positive result of scan at i, since nothing is checked here. E2 82 AC gives 0x2000
// | 0x80 | 0x2C = U+20AC.
char32_t decode_at(std::string_view s, std::size_t i, int len) {
  auto b = [&](int k) { return static_cast<char32_t>(static_cast<uint8_t>(s[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

std::array<int8_t, 256> base64_table() {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (std::size_t i = 0; i < BASE64_ALPHABET.size(); ++i) t[static_cast<uint8_t>(BASE64_ALPHABET[i])] = static_cast<int8_t>(i);
  return t;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    int n = scan(s, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  // Only a first estimate: one bad byte grows into the three bytes of U+FFFD.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    int n = scan(s, i);
    if (n > 0) {
      out.append(s.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append(REPLACEMENT);
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

std::string utf8_lossy(std::span<const uint8_t> bytes) {
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::size_t utf8_complete_prefix(std::string_view s) {
  // Look back at most 3 bytes for a lead byte whose sequence runs past the end but is well formed so far.
  std::size_t n = s.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    std::size_t i = n - back;
    auto b = static_cast<uint8_t>(s[i]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: keep looking for its lead
    Lead l = lead_of(b);
    // Only a tail that is good up to the very end is held back. "a" E2 82 returns 1, but E0 80
    // returns 2: scan gives -1 there, as no later byte could complete it.
    if (l.length > static_cast<int>(back) && scan(s, i) == -static_cast<int>(back)) return i;
    return n;
  }
  // Reached on empty input or when the bytes looked at are all continuation bytes, as at the end
  // of a complete 4-byte sequence.
  return n;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // These 11 join the 14 above; U+200B, the zero width space, lies just outside.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    int n = scan(s, i);
    // An ill-formed byte counts as text and stops the trimming.
    if (n <= 0 || !is_white_space(decode_at(s, i, n))) break;
    i += static_cast<std::size_t>(n);
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Steps back over at most three continuation bytes to find the lead: for "a" E3 80 80, start
    // goes from 3 to 1.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    int n = scan(s, start);
    // The sequence must end exactly at end: in a space followed by a stray 0x80, scan covers the
    // space alone, so nothing is trimmed.
    if (n <= 0 || start + static_cast<std::size_t>(n) != end || !is_white_space(decode_at(s, start, n))) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string to_lower(std::string_view s) {
  std::string valid = is_valid_utf8(s) ? std::string(s) : utf8_lossy(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  // The root locale keeps the result independent of the user's language; Turkish rules would turn
  // "I" into a dotless i.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 sequences are all 0x80 or above, so they never fall in this range.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string base64_encode(std::string_view in, bool padding) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The casts stop a signed char from spreading its sign bit over the other bytes. "Man" is 4D
    // 61 6E, which splits into 19, 22, 5, 46: "TWFu".
    uint32_t v = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8) | static_cast<uint8_t>(in[i + 2]);
    out.push_back(BASE64_ALPHABET[(v >> 18) & 63]);
    out.push_back(BASE64_ALPHABET[(v >> 12) & 63]);
    out.push_back(BASE64_ALPHABET[(v >> 6) & 63]);
    out.push_back(BASE64_ALPHABET[v & 63]);
  }
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    // Eight bits fill two digits, the second padded with four zero bits: "M" gives "TQ==".
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    out.push_back(BASE64_ALPHABET[(v >> 18) & 63]);
    out.push_back(BASE64_ALPHABET[(v >> 12) & 63]);
    if (padding) out.append("==");
  } else if (rest == 2) {
    uint32_t v = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8);
    out.push_back(BASE64_ALPHABET[(v >> 18) & 63]);
    out.push_back(BASE64_ALPHABET[(v >> 12) & 63]);
    out.push_back(BASE64_ALPHABET[(v >> 6) & 63]);
    if (padding) out.push_back('=');
  }
  return out;
}

std::string base64_encode(std::span<const uint8_t> bytes, bool padding) {
  return base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), padding);
}

std::optional<std::string> base64_decode(std::string_view text) {
  static const std::array<int8_t, 256> table = base64_table();
  std::size_t len = text.size();
  if (len % 4 == 0 && len >= 4) {
    // Padded form: at most two "=" at the very end.
    if (text[len - 1] == '=') --len;
    // Looks at the same character again if the first test removed nothing; "TQ==" comes down to
    // length 2, the same as unpadded "TQ".
    if (text[len - 1] == '=') --len;
  }
  // One digit left over holds 6 bits, too few for a byte.
  if (len % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(len / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < len; ++i) {
    int8_t v = table[static_cast<uint8_t>(text[i])];
    // Also rejects any "=" not stripped above, as in "TQ=", whose length is no multiple of 4.
    if (v < 0) return std::nullopt;
    // Old bits fall off the top of acc harmlessly, since at most the low 12 are still needed.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::optional<std::vector<uint8_t>> base64_decode_bytes(std::string_view text) {
  auto s = base64_decode(text);
  // Empty text is no failure: it decodes to an empty vector.
  if (!s) return std::nullopt;
  return std::vector<uint8_t>(s->begin(), s->end());
}

std::string hex_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<uint8_t>(c);
    out.push_back(HEX_DIGITS[b >> 4]);
    out.push_back(HEX_DIGITS[b & 15]);
  }
  return out;
}

std::string hex_encode(std::span<const uint8_t> bytes) {
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string uuid_v4() {
  uuid_t u;
  uuid_generate_random(u);
  // 36 characters and the terminating NUL, which the returned string leaves out.
  char buf[37];
  uuid_unparse_lower(u, buf);
  return std::string(buf, 36);
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up do not compare below 0x20; they pass through and UTF-8
  // text stays readable.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace tarnvale::platform::text

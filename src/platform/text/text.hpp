#pragma once
// Text helpers: lossy UTF-8, Unicode White_Space trimming, Unicode lower case, base64, hex, UUIDs.
// Text is UTF-8 in std::string; raw bytes travel as std::string or std::span<const uint8_t>.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvale::platform::text {

// --- UTF-8 ---------------------------------------------------------------------------------

// Whether the bytes are well-formed UTF-8 as a whole.
bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing every maximal ill-formed subpart by one U+FFFD
// (the Unicode recommended practice: "\xF0\x9F\x98" gives one U+FFFD, "\xC0\xAF" two).
std::string utf8_lossy(std::string_view bytes);
std::string utf8_lossy(std::span<const uint8_t> bytes);
inline std::string lossy_utf8(std::string_view bytes) { return utf8_lossy(bytes); }

// Length of the longest prefix of `bytes` that ends on a complete UTF-8 sequence, leaving out at
// most 3 trailing bytes that begin a sequence still incomplete (for decoding a stream in pieces).
std::size_t utf8_complete_prefix(std::string_view bytes);

// --- White_Space ---------------------------------------------------------------------------

// The 25 code points with the Unicode White_Space property.
bool is_white_space(char32_t c);

// Trims White_Space from valid UTF-8 text (both ends, the start, the end).
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
inline std::string_view trim_white_space(std::string_view s) { return trim(s); }

// --- Case ----------------------------------------------------------------------------------

// Full Unicode lower case (ICU, root locale; final sigma handled: "ΣΑΣ" gives "σας").
// Ill-formed input is decoded lossily first.
std::string to_lower(std::string_view s);

// A quoted text literal with escapes, as in debug output ("a\"b\n").
std::string debug_quote(std::string_view s);

// ASCII-only lower case (other bytes unchanged).
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

// --- Base64 (standard alphabet) ------------------------------------------------------------

std::string base64_encode(std::string_view bytes, bool padding = true);
std::string base64_encode(std::span<const uint8_t> bytes, bool padding = true);

// Decodes standard base64, with or without "=" padding. Nothing on any other character,
// a misplaced "=", or a length that cannot be base64.
std::optional<std::string> base64_decode(std::string_view text);
std::optional<std::vector<uint8_t>> base64_decode_bytes(std::string_view text);

// --- Hex, UUID -----------------------------------------------------------------------------

// Lower-case hexadecimal, two digits a byte.
std::string hex_encode(std::string_view bytes);
std::string hex_encode(std::span<const uint8_t> bytes);

// A random version-4 UUID in its 36-character lower-case text form.
std::string uuid_v4();

}  // namespace tarnvale::platform::text

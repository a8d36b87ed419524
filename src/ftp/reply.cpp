/*
 * Turns the lines of the control connection into replies and reads values out of their text.
 * ReplyAssembler::feed takes one line at a time and keeps an unfinished multi-line reply in code_
 * and text_ until its closing line arrives. The text of a reply still starts with its three-digit
 * code, which the parse functions have to get past. Unaccepted replies and connection failures
 * become an Error whose kind tells a loss from a refusal.
 */
#include "ftp/reply.hpp"

#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace tarnvale::ftp {
namespace {

// ActiveFtpSession::try_list_dir searches error text for "invalid syntax", so rewording this drops
// its FTPS hint.
constexpr const char* SYNTAX_TEXT = "Response contains an invalid syntax";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The code of a line that starts with three digits, else 0.
int line_code(std::string_view line) {
  if (line.size() < 3 || !is_digit(line[0]) || !is_digit(line[1]) || !is_digit(line[2])) return 0;
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

std::string_view trim_end_ws(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

Error syntax_error() { return make_error(SYNTAX_TEXT); }

ErrorKind reply_kind(int code) {
  // The named codes are tested before the range, so each keeps its own kind instead of falling
  // into Refused.
  if (code == REPLY_SERVICE_CLOSING) return ErrorKind::Lost;
  if (code == REPLY_FILE_UNAVAILABLE) return ErrorKind::NotFound;
  if (code == REPLY_NOT_LOGGED_IN) return ErrorKind::Denied;
  if (code >= 400 && code < 600) return ErrorKind::Refused;  // REPLY_FILE_BUSY among them
  return ErrorKind::Other;
}

Error io_error(std::string detail) { return make_error("Connection error: " + detail, ErrorKind::Lost); }
Error timeout_error(std::string detail) { return make_error("Connection error: " + detail, ErrorKind::TimedOut); }
Error secure_error(std::string detail) { return make_error("Secure error: " + detail); }
Error invalid_address(std::string reply_text) { return make_error("Invalid address: " + reply_text); }

void ReplyAssembler::reset() {
  code_ = 0;
  text_.clear();
}

ReplyAssembler::Step ReplyAssembler::feed(std::string_view line) {
  if (line.size() > MAX_REPLY_LINE) {
    reset();
    return syntax_error();
  }
  if (code_ == 0) {
    int code = line_code(line);
    if (code < 100 || code > 599) return syntax_error();
    if (line.size() > 3 && line[3] != ' ' && line[3] != '-') return syntax_error();
    if (line.size() > 3 && line[3] == '-') {
      code_ = code;
      text_.assign(line);
      return NeedMore{};
    }
    return FtpReply{code, std::string(trim_end_ws(line))};
  }
  // The extra 1 is the "\n" added below; the limit is checked before the text grows.
  if (text_.size() + line.size() + 1 > MAX_REPLY_BYTES) {
    reset();
    return syntax_error();
  }
  text_ += '\n';
  text_ += line;
  // With 220 under way, "220-more" and "331 text" are kept as text, while "220 done" or a bare
  // "220" closes the reply.
  if (line_code(line) == code_ && (line.size() == 3 || line[3] == ' ')) {
    FtpReply r{code_, std::string(trim_end_ws(text_))};
    reset();
    return r;
  }
  return NeedMore{};
}

Error unexpected_reply(const FtpReply& r) {
  return make_error(fmt::format("Invalid response: [{}] {}", r.code, r.text), reply_kind(r.code), r.code);
}

std::optional<std::string> parse_pwd_reply(std::string_view text) {
  auto open = text.find('"');
  if (open == std::string_view::npos) return std::nullopt;
  std::string out;
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '"') {
      // A doubled quote yields one and both are skipped: "/a""b" gives /a"b.
      if (i + 1 < text.size() && text[i + 1] == '"') {
        out += '"';
        ++i;
        continue;
      }
      return out;
    }
    out += text[i];
  }
  return std::nullopt;
}

std::optional<uint16_t> parse_pasv_port(std::string_view text) {
  // The six numbers are the first run of digits and commas holding five commas.
  for (std::size_t start = 0; start < text.size(); ++start) {
    // Starting only at the first digit of a number keeps 1234 from being read as 234 after it
    // fails the 255 check.
    if (!is_digit(text[start]) || (start > 0 && is_digit(text[start - 1]))) continue;
    unsigned vals[6];
    std::size_t pos = start;
    int n = 0;
    for (; n < 6; ++n) {
      unsigned v = 0;
      auto [p, ec] = std::from_chars(text.data() + pos, text.data() + text.size(), v);
      if (ec != std::errc() || v > 255) break;
      vals[n] = v;
      pos = static_cast<std::size_t>(p - text.data());
      if (n < 5) {
        if (pos >= text.size() || text[pos] != ',') break;
        ++pos;
      }
    }
    // A reply ending in 19,137 gives 19 * 256 + 137 = 5001. The leading 227 never gets this far,
    // as no comma follows it.
    if (n == 6) return static_cast<uint16_t>(vals[4] * 256 + vals[5]);
  }
  return std::nullopt;
}

std::optional<uint64_t> parse_size_reply(std::string_view text) {
  if (text.size() < 4) return std::nullopt;
  // Skips the code and its separator: "213 1024" leaves "1024".
  std::string_view rest = text.substr(4);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (ec != std::errc() || p == rest.data()) return std::nullopt;
  return v;
}

}  // namespace tarnvale::ftp

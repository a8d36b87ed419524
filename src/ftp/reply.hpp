#pragma once
// FTP replies: assembling single- and multi-line replies from control-connection lines, and reading
// the values some replies carry (the folder of 257, the port of 227, the number of 213).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ftp/error.hpp"

namespace tarnvale::ftp {

constexpr std::size_t MAX_REPLY_LINE = 8192;      // one control line, CR LF excluded
constexpr std::size_t MAX_REPLY_BYTES = 1 << 20;  // a whole multi-line reply

struct FtpReply {
  int code = 0;
  std::string text;  // every line of the reply joined by "\n", trailing white space removed
};

// Feeds the lines of one reply in order (each without its line ending). A reply "ddd text" ends at
// its first line; "ddd-text" runs to the first later line that begins "ddd " (or is exactly "ddd").
class ReplyAssembler {
 public:
  struct NeedMore {};
  using Step = std::variant<NeedMore, FtpReply, Error>;
  Step feed(std::string_view line);
  void reset();

 private:
  int code_ = 0;  // of a multi-line reply under way
  std::string text_;
};

// "[code] text" of a reply that an operation did not accept.
Error unexpected_reply(const FtpReply& r);

// The folder named by a 257 reply: the text between its first pair of double quotes, with a doubled
// quote standing for one. Nothing when the reply holds no quoted text.
std::optional<std::string> parse_pwd_reply(std::string_view text);
// The port of a 227 reply "(h1,h2,h3,h4,p1,p2)"; the address part is read but not used.
std::optional<uint16_t> parse_pasv_port(std::string_view text);
// The size in a 213 reply.
std::optional<uint64_t> parse_size_reply(std::string_view text);

}  // namespace tarnvale::ftp

// FTP reply assembly from control-connection lines, and the values read from replies.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ftp/reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tarnvale::ftp::ReplyAssembler assembler;
  std::size_t fed = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    auto eol = text.find('\n', start);
    // Without a further line feed, the rest of the input is the last line.
    std::string_view line = text.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The extra 1 stands for the line break, so `fed` bounds the text of any reply: "220-a" and
    // "220 b" give 6 + 6 = 12. It runs on across replies.
    fed += line.size() + 1;
    auto step = assembler.feed(line);
    if (auto* r = std::get_if<tarnvale::ftp::FtpReply>(&step)) {
      if (r->code < 100 || r->code > 599 || r->text.size() > fed) std::abort();
      (void)tarnvale::ftp::parse_pwd_reply(r->text);
      (void)tarnvale::ftp::parse_pasv_port(r->text);
      (void)tarnvale::ftp::parse_size_reply(r->text);
      assembler.reset();
    } else if (std::holds_alternative<tarnvale::base::Error>(step)) {
      // A rejected line does not end the run: the next line starts a fresh reply.
      assembler.reset();
    }
    if (eol == std::string_view::npos) break;
    start = eol + 1;
  }
  return 0;
}

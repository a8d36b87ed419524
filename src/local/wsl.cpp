/*
 * Collects distribution names by running one program and, if that yields no names, a second one.
 * Each program's raw output goes to its own parser, which decodes it, cuts it into lines and adds
 * the new names in the order found. Failure is not reported: a program that does not start adds
 * nothing, so the caller may simply get an empty list.
 */
#include "local/wsl.hpp"

#include <algorithm>

#include "platform/process/process.hpp"
#include "platform/text/text.hpp"

namespace tarnvale::local {

namespace text = platform::text;
namespace process = platform::process;

namespace {

constexpr const char* REG_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Lxss";

void push_unique(std::vector<std::string>& names, std::string name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
}

// `f` also receives empty lines, including one after a final newline: "a\r\n" gives "a" and then
// "". The views point into `s`, so a callback must copy what it keeps.
template <class F>
void for_each_line(const std::string& s, F f) {
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find('\n', start);
    if (end == std::string::npos) end = s.size();
    std::string_view line(s.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (end == s.size()) break;
    start = end + 1;
  }
}

// Writes the shortest form for the value's range: U+00E9 becomes C3 A9. Surrogates are not checked
// here; `utf16le_lossy` replaces unpaired ones before calling.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// UTF-16LE, bytes in pairs from the start (a final odd byte ignored), unpaired surrogates as U+FFFD.
std::string utf16le_lossy(std::string_view b) {
  std::vector<char16_t> units;
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
    units.push_back(static_cast<char16_t>(static_cast<uint8_t>(b[i]) | (static_cast<uint8_t>(b[i + 1]) << 8)));
  }
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char16_t u = units[i];
    // Two halves make one character: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The
    // extra step of `i` keeps the low half from being read again as unpaired.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace

void parse_reg_distribution_names(std::string_view stdout_bytes, std::vector<std::string>& names) {
  // The decoded text lives until this call ends, so the views given to the lambda stay valid.
  for_each_line(text::utf8_lossy(stdout_bytes), [&](std::string_view raw) {
    std::string_view line = text::trim(raw);
    if (line.substr(0, 16) != "DistributionName") return;
    // The last word of "DistributionName  REG_SZ  Ubuntu".
    std::size_t end = line.size();
    std::size_t start = end;
    while (start > 0) {
      // Walk back over one word, stopping at white space (ASCII or Unicode).
      std::size_t prev = start - 1;
      while (prev > 0 && (static_cast<uint8_t>(line[prev]) & 0xC0) == 0x80) --prev;
      // `prev` now stands on the first byte of a character, so a multi-byte space is tested whole
      // rather than byte by byte.
      std::string_view ch = line.substr(prev, start - prev);
      if (text::trim(ch).empty()) break;
      start = prev;
    }
    std::string word(text::trim(line.substr(start, end - start)));
    if (!word.empty()) push_unique(names, std::move(word));
  });
}

void parse_wsl_list_names(std::string_view stdout_bytes, std::vector<std::string>& names) {
  // An ASCII first letter in UTF-16LE has a zero high byte: "U" arrives as 55 00, while in UTF-8
  // the next letter follows at once.
  std::string decoded = stdout_bytes.size() >= 2 && stdout_bytes[1] == '\0' ? utf16le_lossy(stdout_bytes)
                                                                            : text::utf8_lossy(stdout_bytes);
  for_each_line(decoded, [&](std::string_view raw) {
    std::string line(text::trim(raw));
    if (!line.empty()) push_unique(names, std::move(line));
  });
}

std::vector<std::string> get_wsl_distributions(const WslOptions& options) {
  std::vector<std::string> names;
  process::Options opts;
  opts.capture_stderr = false;
  opts.timeout = options.timeout;
  auto reg = process::run({options.reg_program, "query", REG_KEY, "/s", "/v", "DistributionName"}, opts);
  if (reg.started) parse_reg_distribution_names(reg.stdout_data, names);
  // The second program runs only when the first gave no names, so the two lists are never merged.
  // The timeout is passed to each run separately.
  if (names.empty()) {
    auto wsl = process::run({options.wsl_program, "-l", "-q"}, opts);
    if (wsl.started) parse_wsl_list_names(wsl.stdout_data, names);
  }
  return names;
}

}  // namespace tarnvale::local

/*
 * Builds the list of font families offered to the user, each with a flag guessed from its name.
 * fetch_system_fonts runs fc-list, has parse_family_lines split the output, merges the fixed
 * families in through a set, and asks is_monospace_font about each name that remains.
 */
#include "lib/fonts.hpp"

#include <set>

#include "platform/process/process.hpp"
#include "platform/text/text.hpp"

namespace tarnvale::lib::fonts {
namespace {

constexpr const char* FC_LIST = "fc-list";

// Compared with a lower-cased name, so new entries must be in lower case or they can never match.
constexpr std::string_view MONOSPACE_MARKERS[] = {
    "mono",    "code",   "console",  "terminal",    "courier", "fixed",       "typewriter",
    "cascadia", "jetbrains", "fira",  "hack",        "inconsolata", "menlo", "monaco",
    "iosevka", "source code", "dejavu sans mono", "liberation mono", "terminus", "hasklig", "victor"};

}  // namespace

bool is_monospace_font(std::string_view name) {
  const std::string lower = platform::text::to_lower(name);
  for (std::string_view marker : MONOSPACE_MARKERS) {
    // Matches anywhere in the name: "Ubuntu Mono" is caught by "mono". A short marker therefore
    // reaches far.
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> parse_family_lines(std::string_view output) {
  std::vector<std::string> names;
  std::size_t start = 0;
  // Output that ends in a newline leads to one last pass with an empty line, which adds no name.
  while (start <= output.size()) {
    std::size_t nl = output.find('\n', start);
    std::string_view line = output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t p = 0;
    for (;;) {
      std::size_t comma = line.find(',', p);
      std::string_view piece = platform::text::trim(line.substr(p, comma == std::string_view::npos ? std::string_view::npos : comma - p));
      if (!piece.empty()) names.emplace_back(piece);
      // Leaves before comma + 1 could wrap to 0 and start the line again. "Hack, Hack Nerd" gives
      // "Hack" and "Hack Nerd".
      if (comma == std::string_view::npos) break;
      p = comma + 1;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return names;
}

std::vector<SystemFont> fetch_system_fonts() {
  std::set<std::string> names;  // byte order of the UTF-8 names, exact duplicates dropped
  platform::process::Options opts;
  opts.capture_stderr = false;  // ignored anyway
  auto r = platform::process::run({FC_LIST, ":", "family"}, opts);
  // The exit status is not looked at: whatever fc-list wrote is used when it is valid UTF-8.
  if (r.started && platform::text::is_valid_utf8(r.stdout_data)) {
    for (auto& n : parse_family_lines(r.stdout_data)) names.insert(std::move(n));
  }
  // Added outside the condition above, so these names are present even when fc-list is not
  // installed. The set absorbs those it already reported.
  for (std::string_view f : FIXED_FAMILIES) names.emplace(f);
  std::vector<SystemFont> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back({n, is_monospace_font(n)});
  return out;
}

}  // namespace tarnvale::lib::fonts

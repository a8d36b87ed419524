/*
 * Decides whether an item is ignored by bringing its name, its path and each pattern to one
 * lower-case form and comparing them as plain text. The path is reduced and split once per call,
 * then the patterns are tried in list order until one fits. The segments are views into the
 * reduced path, so that string must stay alive and unchanged during the loop.
 */
#include "transfer/ignore_patterns.hpp"

#include <algorithm>

#include "platform/text/text.hpp"

namespace tarnvale::transfer {
namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  // The length test comes first because the subtraction would wrap around for a suffix longer than
  // `s`.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool is_ascii_lower_letter(char c) { return c >= 'a' && c <= 'z'; }

// Reduces the lower-cased relative path: a drive path keeps its last component only; otherwise
// leading slashes go.
std::string reduce_path(std::string path) {
  // Relies on lower case and forward slashes: "c:/work/a.txt" becomes "a.txt", "/sub/a.txt"
  // becomes "sub/a.txt".
  if (path.size() >= 2 && is_ascii_lower_letter(path[0]) && path[1] == ':') {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }
  auto first = path.find_first_not_of('/');
  return first == std::string::npos ? std::string() : path.substr(first);
}

std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool pattern_matches(std::string_view pattern, std::string_view name, std::string_view path,
                     const std::vector<std::string_view>& segments) {
  if (pattern == name) return true;
  if (std::find(segments.begin(), segments.end(), pattern) != segments.end()) return true;
  if (pattern == path) return true;
  // These tests serve patterns of several segments: "src/gen" fits "src/gen/a.c", "x/src/gen" and
  // "x/src/gen/a.c", while the added slashes keep it from fitting "src/generated".
  const std::string slashed_prefix = std::string(pattern) + "/";
  const std::string slashed_suffix = "/" + std::string(pattern);
  if (starts_with(path, slashed_prefix)) return true;
  if (ends_with(path, slashed_suffix)) return true;
  if (path.find(slashed_suffix + "/") != std::string_view::npos) return true;
  // A bare "*" leaves an empty tail, which fits every item. In "*a*" this branch wins and the
  // second star is compared literally.
  if (starts_with(pattern, "*")) {
    auto tail = pattern.substr(1);
    return ends_with(name, tail) || ends_with(path, tail);
  }
  if (ends_with(pattern, "*")) {
    auto head = pattern.substr(0, pattern.size() - 1);
    return starts_with(name, head) || starts_with(path, head);
  }
  return false;
}

}  // namespace

std::optional<std::string> get_matching_ignore_pattern(std::string_view name, std::string_view relative_path,
                                                       const std::vector<std::string>& patterns) {
  if (patterns.empty()) return std::nullopt;
  std::string rel(relative_path);
  std::replace(rel.begin(), rel.end(), '\\', '/');
  const std::string lname = platform::text::to_lower(name);
  const std::string path = reduce_path(platform::text::to_lower(rel));
  const auto segments = split_segments(path);

  for (const auto& original : patterns) {
    std::string_view p = platform::text::trim_white_space(original);
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    // An empty pattern would otherwise fit a path that ends in a slash.
    if (p.empty()) continue;
    const std::string lower = platform::text::to_lower(p);
    if (pattern_matches(lower, lname, path, segments)) return original;
  }
  return std::nullopt;
}

}  // namespace tarnvale::transfer

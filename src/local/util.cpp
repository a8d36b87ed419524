/*
 * Answers questions about local paths. `canonical_path` and `read_link` ask the file system; the
 * other functions work on text alone, through the list that `components` returns, so they ignore
 * whether a path exists and leave ".." unresolved. No state is kept between calls.
 */
#include "local/util.hpp"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

namespace tarnvale::local::local_detail {

namespace fs = std::filesystem;

std::optional<fs::path> canonical_path(const fs::path& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return std::nullopt;
  // With a null buffer `realpath` allocates its result, so the text is copied before it is freed.
  fs::path out(r);
  ::free(r);
  return out;
}

std::optional<std::string> read_link(const fs::path& p) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // `readlink` cuts a long target without an error, so only a count below the buffer size proves
    // the text whole: a 256-byte target is read again with 512.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::vector<std::string> components(const fs::path& p) {
  const std::string& s = p.native();
  std::vector<std::string> out;
  if (!s.empty() && s[0] == '/') out.emplace_back("/");
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string part = s.substr(i, j - i);
    // A "." survives only at the very start: "./a" gives {".", "a"}, "a/./b" gives {"a", "b"}.
    if (!part.empty() && !(part == "." && !(out.empty() && i == 0))) out.push_back(std::move(part));
    i = j + 1;
  }
  return out;
}

bool same_components(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

bool starts_with_components(const fs::path& p, const fs::path& prefix) {
  auto a = components(p);
  auto b = components(prefix);
  // An empty prefix has no components and matches every path.
  if (b.size() > a.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

std::optional<fs::path> last_component(const fs::path& p) {
  auto c = components(p);
  if (c.empty()) return std::nullopt;
  const std::string& last = c.back();
  if (last == "/" || last == "." || last == "..") return std::nullopt;
  return fs::path(last);
}

std::optional<fs::path> parent_of(const fs::path& p) {
  auto c = components(p);
  if (c.empty() || (c.size() == 1 && c[0] == "/")) return std::nullopt;
  c.pop_back();
  std::string out;
  for (const auto& part : c) {
    if (part == "/") {
      out = "/";
      continue;
    }
    // The root already ends in "/", so "/a/b" gives "/a", not "//a".
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out += part;
  }
  return fs::path(out);
}

}  // namespace tarnvale::local::local_detail

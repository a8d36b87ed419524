/*
 * Works on "/"-separated path text alone and keeps no state. The segment walks share one loop
 * shape: find the next slash, take what lies before it, go on one past it. Resolving a link's
 * target is the only rule that rebuilds a path, and it first strips trailing slashes from the link
 * so that its folder is found correctly.
 */
#include "remote/paths.hpp"

#include <vector>


namespace tarnvale::remote {

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

std::string clean_folder_path(std::string_view path) {
  std::string s(path);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool needs_canonical(std::string_view trimmed) {
  // The "/." test is deliberately broad: "/a/../b" matches, but so does "/home/.cache", which
  // costs one needless question to the server.
  return trimmed.empty() || trimmed.front() != '/' || trimmed.find("/.") != std::string_view::npos;
}

std::string join_remote(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

bool has_dot_segment(std::string_view path) {
  std::size_t start = 0;
  // The bound is <= so that an empty piece after a trailing slash is visited too; substr at
  // exactly size() is valid and gives "".
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto seg = path.substr(start, end - start);
    if (seg == "." || seg == "..") return true;
    start = end + 1;
  }
  return false;
}

std::optional<std::string> last_segment(std::string_view path) {
  std::optional<std::string> last;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) last = std::string(path.substr(start, end - start));
    start = end + 1;
  }
  return last;
}

std::string resolve_posix_symlink_target(std::string_view link_path, std::string_view target) {
  std::string t(target);
  std::string combined;
  if (!t.empty() && t.front() == '/') {
    combined = t;
  } else {
    std::string link = clean_folder_path(link_path);
    auto slash = link.rfind('/');
    // Link "/usr/lib/x" with target "../y" gives "/usr/lib/../y", which the loop below reduces to
    // "/usr/y".
    std::string parent = (slash == std::string::npos || slash == 0) ? "/" : link.substr(0, slash);
    combined = parent == "/" ? "/" + t : parent + "/" + t;
  }
  // These views point into combined, which must stay unchanged until out is built.
  std::vector<std::string_view> kept;
  std::string_view c(combined);
  std::size_t start = 0;
  while (start <= c.size()) {
    std::size_t end = c.find('/', start);
    if (end == std::string_view::npos) end = c.size();
    auto seg = c.substr(start, end - start);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // At the root ".." has nothing to drop, so "/../a" becomes "/a".
      if (!kept.empty()) kept.pop_back();
    } else {
      kept.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (auto s : kept) {
    out.push_back('/');
    out.append(s);
  }
  return out.empty() ? "/" : out;
}

std::string parent_of(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace tarnvale::remote

/*
 * Turns path text as users type it, including "~" and Windows drive forms, into native paths, and
 * judges which paths may be deleted. The lenient normaliser always yields a path and records in
 * `fallback` when it had to substitute or could not map one. The strict form turns those fallbacks
 * into errors, and the removal form adds refusals on top of the strict one. PathEnv supplies the
 * home folder and drive mount root, so callers can pass their own in place of the system's.
 */
#include "local/path.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/text/text.hpp"

namespace tarnvale::local {

namespace fs = std::filesystem;
namespace text = platform::text;

namespace {

// Any failure of stat, a denied permission included, counts as not existing.
bool exists_following_links(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

void replace_backslashes(std::string& s) { std::replace(s.begin(), s.end(), '\\', '/'); }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool is_drive_form(std::string_view s) { return s.size() >= 2 && is_ascii_letter(s[0]) && s[1] == ':'; }

std::string collapse_slashes(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

NativePath make(std::string t, PathFallback fb, bool has_nul) {
  NativePath r;
  // The native path must be built before the text is moved away on the next line.
  r.native = fs::path(t);
  r.text = std::move(t);
  r.fallback = fb;
  r.has_nul = has_nul;
  return r;
}

}  // namespace

// Elsewhere a backslash is a legal character in a file name and must survive: "C:\a" becomes
// "C:/a", but "/tmp/a\b" stays as it is.
void replace_backslashes_in_windows_form(std::string& s) {
  if (is_drive_form(s) || (s.size() >= 2 && s[0] == '~' && s[1] == '\\')) replace_backslashes(s);
}

PathEnv PathEnv::system() { return PathEnv{home_dir(), fs::path(DRIVE_MOUNT_ROOT)}; }

std::string path_text(const fs::path& path) { return text::utf8_lossy(path.native()); }

std::string clean_local_path(const fs::path& path) {
  std::string s = path_text(path);
  replace_backslashes_in_windows_form(s);
  if (s.empty()) return "/";
  if (s.size() == 1) return s;
  // Trailing slashes go, but a path made only of them remains the root: "/a//" gives "/a" and
  // "///" gives "/".
  if (s.back() != '/') return s;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s.empty() ? "/" : s;
}

std::string get_default_local_path(const PathEnv& env) {
  return env.home ? clean_local_path(*env.home) : std::string("/");
}

std::string get_default_local_path() { return get_default_local_path(PathEnv::system()); }

// Steps run in a fixed order: slashes, "~", drive letter, then tidying. With a mount root of
// "/mnt" that has a "d" folder, "D:\docs\a.txt" becomes "D:/docs/a.txt" and then
// "/mnt/d/docs/a.txt". "." and ".." segments are kept as they are.
NativePath normalize_to_native_path(std::string_view input, const PathEnv& env) {
  const bool has_nul = input.find('\0') != std::string_view::npos;
  std::string s(input);
  // The marker lets the strict form tell an empty input from one that really names the default
  // folder.
  if (s.empty()) return make(get_default_local_path(env), PathFallback::EmptyDefault, has_nul);
  replace_backslashes_in_windows_form(s);

  // Without a known home, "~" stays as literal text. A form such as "~name" is not expanded
  // either.
  if (s == "~") {
    if (env.home) {
      s = path_text(*env.home);
      if (s.empty()) return make("/", PathFallback::None, has_nul);
    }
  } else if (s.size() >= 2 && s[0] == '~' && (s[1] == '/' || s[1] == '\\') && env.home) {
    std::string home = path_text(*env.home);
    std::string rest = s.substr(2);
    s = home;
    if (s.empty() || s.back() != '/') s.push_back('/');
    s += rest;
  }

  PathFallback fb = PathFallback::None;
  if (is_drive_form(s)) {
    // Setting this bit lower-cases an ASCII letter ('C' 0x43 becomes 'c' 0x63); is_drive_form has
    // already ensured it is one.
    char letter = static_cast<char>(s[0] | 0x20);
    std::string rest = s.substr(2);
    auto first = rest.find_first_not_of('/');
    rest = first == std::string::npos ? std::string() : rest.substr(first);
    std::string mount = path_text(env.drive_mount_root);
    if (mount.empty() || mount.back() != '/') mount.push_back('/');
    mount.push_back(letter);
    // Only the mount folder has to exist, not the rest of the path, so a file yet to be created on
    // the drive still maps.
    if (exists_following_links(mount)) {
      s = rest.empty() ? mount : fmt::format("{}/{}", mount, rest);
    } else if (exists_following_links(s)) {
      // The text names something relative to the working folder: keep it.
    } else {
      // The marker is set even when no home is known and the text stays unchanged.
      fb = PathFallback::DriveUnmapped;
      if (env.home) s = path_text(*env.home);
    }
  }

  // Collapsing leaves at most one slash at the end, so removing a single one below is enough.
  s = collapse_slashes(s);
  if (s.empty()) {
    s = "/";
  } else if (s.size() > 1 && s.back() == '/') {
    s.pop_back();
  }
  return make(std::move(s), fb, has_nul);
}

NativePath normalize_to_native_path(std::string_view path) {
  return normalize_to_native_path(path, PathEnv::system());
}

// Operations that change files depend on this: the lenient form would turn an unmapped "Q:/x" into
// the home folder, and they would then act on that.
Result<NativePath> normalize_local_path_strict(std::string_view path, const PathEnv& env) {
  if (path.find('\0') != std::string_view::npos) return make_error(INVALID_PATH_CONTROL_CHARS);
  NativePath p = normalize_to_native_path(path, env);
  switch (p.fallback) {
    case PathFallback::EmptyDefault:
      return make_error("Invalid path: empty path");
    case PathFallback::DriveUnmapped:
      return make_error(fmt::format("Invalid path: '{}' names a drive that is not mounted", path));
    case PathFallback::None:
      break;
  }
  return p;
}

Result<NativePath> normalize_local_path_strict(std::string_view path) {
  return normalize_local_path_strict(path, PathEnv::system());
}

// A check of the text alone, without touching the disk; it expects normalised input and returns
// nothing when deletion may go ahead.
std::optional<std::string> local_removal_refusal(std::string_view normalized) {
  if (normalized.empty() || normalized.front() != '/') {
    return fmt::format("Cannot delete '{}': the path is not absolute", normalized);
  }
  if (normalized.find_first_not_of('/') == std::string_view::npos) return std::string(ROOT_REFUSAL);
  std::size_t start = 0;
  while (start <= normalized.size()) {
    std::size_t end = normalized.find('/', start);
    if (end == std::string_view::npos) end = normalized.size();
    auto seg = normalized.substr(start, end - start);
    // A ".." could climb back to a folder the root test did not recognise: "/home/.." is not all
    // slashes, yet names the root.
    if (seg == "." || seg == "..") {
      return fmt::format("Cannot delete '{}': the path contains '.' or '..' segments", normalized);
    }
    start = end + 1;
  }
  return std::nullopt;
}

Result<NativePath> normalize_local_path_for_removal(std::string_view path, const PathEnv& env) {
  auto p = normalize_local_path_strict(path, env);
  if (!p.ok()) return p;
  // Judges the normalised text, so "~" and drive forms are already expanded to what would be
  // deleted.
  if (auto why = local_removal_refusal(p->text)) return make_error(std::move(*why));
  return p;
}

Result<NativePath> normalize_local_path_for_removal(std::string_view path) {
  return normalize_local_path_for_removal(path, PathEnv::system());
}

std::vector<std::string> prune_to_leaf_dirs(std::vector<std::string> paths) {
  std::vector<std::string> forms;
  forms.reserve(paths.size());
  for (auto& p : paths) {
    std::string s = std::move(p);
    replace_backslashes_in_windows_form(s);
    while (!s.empty() && s.back() == '/') s.pop_back();
    if (s.empty()) continue;
    // The closing slash makes the prefix test below stop at whole names: "/a/" is no prefix of
    // "/ab/", while "/a" would be one of "/ab".
    s.push_back('/');
    forms.push_back(std::move(s));
  }
  // Sorting puts a folder's descendants directly after it, so looking at the next entry is enough.
  // From "/a", "/ab" and "/a/b" come "/a/", "/a/b/", "/ab/"; the first is dropped and "/a/b" and
  // "/ab" remain.
  std::sort(forms.begin(), forms.end());
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < forms.size(); ++i) {
    // A folder whose descendant follows it is created together with that descendant.
    if (i + 1 < forms.size() && forms[i + 1].compare(0, forms[i].size(), forms[i]) == 0) continue;
    std::string s = forms[i];
    s.pop_back();
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace tarnvale::local

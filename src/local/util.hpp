#pragma once
// Small helpers shared by the local file operations (not part of any command's contract).
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tarnvale::local::local_detail {

// The platform's description of an errno value.
inline std::string errno_text(int err) { return std::strerror(err); }
inline std::string errno_text() { return errno_text(errno); }
inline std::string ec_text(const std::error_code& ec) { return ec.message(); }

// Status following symbolic links / of the entry itself.
inline std::optional<struct stat> stat_follow(const std::filesystem::path& p, int* err = nullptr) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) return st;
  if (err) *err = errno;
  return std::nullopt;
}
inline std::optional<struct stat> stat_own(const std::filesystem::path& p, int* err = nullptr) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) return st;
  if (err) *err = errno;
  return std::nullopt;
}
inline bool exists_follow(const std::filesystem::path& p) { return stat_follow(p).has_value(); }

// The canonical form (absolute, links and "." / ".." resolved), or nothing.
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& p);

// The text of a symbolic link, or nothing.
std::optional<std::string> read_link(const std::filesystem::path& p);

// The path split into its components, ignoring empty components and "." after the first one,
// with "/" as the first component of an absolute path: "/a//./b/" gives {"/", "a", "b"}.
std::vector<std::string> components(const std::filesystem::path& p);

// Component-wise equality and prefix tests (/a/bc does not start with /a/b).
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);
bool starts_with_components(const std::filesystem::path& p, const std::filesystem::path& prefix);

// The last component of a path: nothing for a root, for "." and for a path ending in "..";
// a trailing "." component is ignored ("/a/." gives "a").
std::optional<std::filesystem::path> last_component(const std::filesystem::path& p);

// The parent folder: nothing for a root; an empty path for a single relative component.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& p);

// Seconds since the epoch of a status's modification time; 0 before the epoch.
inline uint64_t mtime_secs(const struct stat& st) {
  return st.st_mtim.tv_sec > 0 ? static_cast<uint64_t>(st.st_mtim.tv_sec) : 0;
}

}  // namespace tarnvale::local::local_detail

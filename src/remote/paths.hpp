#pragma once
// Pure path rules of the remote file operations (no server involved).
#include <optional>
#include <string>
#include <string_view>

namespace tarnvale::remote {

inline constexpr const char* REMOTE_INVALID_PATH_TEXT = "Invalid path: contains control characters";

// A NUL would cut the path short on the server: such paths are refused.
bool has_nul(std::string_view path);

// Remote paths keep every character ("\" and blanks are parts of names; trimming belongs where a
// person types). A folder path loses only its trailing "/" ("/" and "///" give "").
std::string clean_folder_path(std::string_view path);

// Whether a listing path must be made canonical by the server: relative, or containing "/.".
bool needs_canonical(std::string_view trimmed);

// "{}{}" when the folder ends with "/", else "{}/{}".
std::string join_remote(std::string_view folder, std::string_view name);

// True when any "/"-segment of the path is "." or "..".
bool has_dot_segment(std::string_view path);

// The last non-empty "/"-segment (nothing when there is none).
std::optional<std::string> last_segment(std::string_view path);

// The absolute, normalised path a link's target text leads to (see remote_links).
std::string resolve_posix_symlink_target(std::string_view link_path, std::string_view target);

// Folder part of a path ("/a/b" -> "/a", "/a" -> "/", "a" -> "").
std::string parent_of(std::string_view path);

}  // namespace tarnvale::remote

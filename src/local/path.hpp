#pragma once
// The local path rule: every local path that arrives as text is read through
// `normalize_to_native_path` before the file system sees it.
//
//   auto p = local::normalize_to_native_path("  ~\\docs\\a ");  // p.native == $HOME/docs/a
//   auto q = local::normalize_to_native_path("/srv/x\\y");     // one name "x\y": a backslash is a
//                                                               // name character outside "X:" and "~\"
//   auto s = local::normalize_local_path_strict(text);           // refuses NUL, "" and unmapped drives
//   if (!s.ok()) return error(s.error());
//
// The empty-text and unmapped-drive fallbacks to the home folder are meant for listing only:
// every command that deletes, renames, moves, writes, or reads a path as a source uses the strict
// form, which refuses them (and a NUL anywhere, which the file system would cut the path at).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/home_dir.hpp"
#include "base/result.hpp"
#include "files/time_util.hpp"  // now_epoch_secs

namespace tarnvale::local {

// Text shown when a path holds a NUL character.
inline constexpr const char* INVALID_PATH_CONTROL_CHARS = "Invalid path: contains control characters";
// On Linux a backslash is a character of a name: only a text that can only be a typed Windows form
// (the drive form "X:" or a leading "~\") takes backslashes as separators.
void replace_backslashes_in_windows_form(std::string& s);

// Where drive letters are mounted ("/mnt/" + lower-case letter).
inline constexpr const char* DRIVE_MOUNT_ROOT = "/mnt";

// How a normalised path came about, so strict callers can refuse the listing-only fallbacks.
enum class PathFallback {
  None,
  EmptyDefault,  // the text was empty or blank: the default local path was used
  DriveUnmapped, // a drive-letter form with neither its mount folder nor the text itself present
                 // (the home folder was used, or the text kept when there is no home folder)
};

struct NativePath {
  std::filesystem::path native;  // for the file-system call
  std::string text;              // the same characters, for messages and results
  PathFallback fallback = PathFallback::None;
  bool has_nul = false;          // the input held a NUL character
};

// What the rule consults besides the file system; tests replace it.
struct PathEnv {
  std::optional<std::filesystem::path> home;          // the home folder, or none
  std::filesystem::path drive_mount_root = DRIVE_MOUNT_ROOT;
  static PathEnv system();                            // the process's home folder and "/mnt"
};

using base::home_dir;  // $HOME, else the password database

// The path rule. Never fails; up to two status queries in the drive-letter form.
NativePath normalize_to_native_path(std::string_view path);
NativePath normalize_to_native_path(std::string_view path, const PathEnv& env);

// The same rule for destructive and source uses: refuses a NUL ("Invalid path: contains control
// characters"), an empty or blank text ("Invalid path: empty path") and a drive-letter form that
// maps to nothing ("Invalid path: '{}' names a drive that is not mounted").
Result<NativePath> normalize_local_path_strict(std::string_view path);
Result<NativePath> normalize_local_path_strict(std::string_view path, const PathEnv& env);

// Refused by local deletion and by the removal of a move's source.
inline constexpr const char* ROOT_REFUSAL = "Cannot delete root or special directory";

// Why a normalised path must not be deleted: the root in any spelling, a "." or ".." segment, or
// a relative path; nothing when it may be. Pure: never touches the file system.
std::optional<std::string> local_removal_refusal(std::string_view normalized);

// The strict rule followed by `local_removal_refusal`: the one way a path to delete is read.
Result<NativePath> normalize_local_path_for_removal(std::string_view path);
Result<NativePath> normalize_local_path_for_removal(std::string_view path, const PathEnv& env);

// Tidies a native path into display text: lossy UTF-8, trailing "/" dropped; backslashes become
// "/" only in the drive form.
std::string clean_local_path(const std::filesystem::path& path);

// The folder the local pane opens in: the home folder tidied, or "/".
std::string get_default_local_path();
std::string get_default_local_path(const PathEnv& env);

// Reduces a list of folders to create to the deepest ones, in ascending byte order.
std::vector<std::string> prune_to_leaf_dirs(std::vector<std::string> paths);

// A path's text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace tarnvale::local

#pragma once
// Local folder listing and metadata of given paths.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "files/types.hpp"
#include "local/path.hpp"

namespace tarnvale::local {

// One local folder entry; the fields' order is the key order of its JSON object.
struct LocalFileEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  bool is_symlink = false;
  std::optional<std::string> symlink_target;
  uint64_t size = 0;
  uint64_t modified = 0;
};

nlohmann::ordered_json to_json(const LocalFileEntry& e);

struct LocalListing {
  std::string path;                     // the folder listed, tidied
  std::vector<LocalFileEntry> entries;  // folders first, then by lower-cased name
};

// Lists a local folder; an absent or blank `dir_path` lists the default local path.
// Errors: "Invalid local directory '{}'", "Failed to read local directory '{}': {}".
Result<LocalListing> list_local_dir(const std::optional<std::string>& dir_path);
Result<LocalListing> list_local_dir(const std::optional<std::string>& dir_path, const PathEnv& env);

// [path, entries] as the front end receives it.
nlohmann::ordered_json to_json(const LocalListing& l);

// Sorts entries stably: folders first, then by full Unicode lower case of the name, byte-wise.
void sort_local_entries(std::vector<LocalFileEntry>& entries);

// Describes each given path that exists (following links), in the order given. A symbolic link is
// reported as what it points to, with `is_symlink` set and its stored text in `symlink_target`.
std::vector<LocalFileEntry> get_paths_metadata(const std::vector<std::string>& paths);

// The local side of a conflict check (following links); only "no such file" reads as absent.
// Errors: "Invalid path: contains control characters", "Failed to check local path '{}': {}".
Result<files::FileConflictInfo> check_local_conflict(std::string_view path);

}  // namespace tarnvale::local

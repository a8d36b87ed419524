#pragma once
// Local copy, move and duplicate of files and folders. No progress, no cancellation: each runs to
// its end or to its first failure; items finished before a failure stay where they went.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tarnvale::local {

// Copies each item into the target folder (created when missing). Existing files of the same name
// are replaced, existing folders merged into; a file is never copied onto itself.
Result<void> copy_local_paths(const std::vector<std::string>& items, const std::string& target_dir);

// Moves each item into the target folder: a rename, or else a complete copy followed by removing
// the source.
Result<void> move_local_paths(const std::vector<std::string>& items, const std::string& target_dir);

// Copies an item next to itself ("name - Copy.ext", or `new_name`) and returns the new path. The
// copy never replaces an existing name and never lands inside its own source.
Result<std::string> duplicate_local_path(const std::string& path, const std::optional<std::string>& new_name);

// The default duplicate name: "report - Copy.pdf", "Makefile - Copy".
std::string default_duplicate_name(const std::string& base);

// Copies a folder tree. With `strict_listing` an error while listing a folder fails the copy
// (a move must not remove what it did not copy); without it the listing just ends there.
Result<void> copy_dir_recursive(const std::filesystem::path& src, const std::filesystem::path& dest,
                                bool strict_listing = false);

// Whether copying or moving `src` into `target_dir` as `dest` would put it inside itself.
bool is_local_dest_inside_src_dir(const std::filesystem::path& src, const std::filesystem::path& target_dir,
                                  const std::filesystem::path& dest);

}  // namespace tarnvale::local

#pragma once
// Local symbolic links and folder sizes.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "files/types.hpp"  // ResolvedSymlink

namespace tarnvale::local {

// Makes a symbolic link at `link_path` storing `target` (normalised; a relative target stays
// relative). An existing entry at the link path makes it fail ("Failed to create symlink: {}").
Result<void> create_local_symlink(std::string_view target, std::string_view link_path);

// Where a local path leads (its canonical path, tidied) and whether that is a folder;
// "Target is missing or inaccessible: {}" when it leads nowhere.
Result<files::ResolvedSymlink> resolve_local_symlink(std::string_view path);

// Adds up the sizes of everything that is not a folder below the path, never following links
// inside the tree. Unreadable parts count 0; only a missing start fails ("Path '{}' does not exist").
Result<uint64_t> get_local_dir_size(std::string_view path);

}  // namespace tarnvale::local

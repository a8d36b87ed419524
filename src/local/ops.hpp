#pragma once
// Local create, remove and rename. Error texts quote the path as received, except the batch
// creation, which quotes the tidied path it was working on.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tarnvale::local {

inline constexpr std::chrono::seconds REMOVE_LOCAL_TIME_LIMIT{15};

// Creates the folder and every missing parent (0777 under the umask); existing folders are fine.
Result<void> create_local_dir(std::string_view path);

// Creates an empty file (with its missing parents). Without `overwrite` an existing path fails
// with "File '{}' already exists"; the file is then created exclusively.
Result<void> create_local_file(std::string_view path, bool overwrite);

// Deletes a file, a link (never what it points to) or a whole folder tree. `abandoned`, when set,
// stops the routine before its next step.
Result<void> remove_local_item(std::string_view path, const std::shared_ptr<std::atomic<bool>>& abandoned = nullptr);

// remove_local_item on the blocking pool within `limit`; when the limit passes first the result is
// "Timed out removing local item '{}'" and the running step finishes in the background.
Result<void> remove_local_with_limit(std::string path, std::chrono::milliseconds limit = REMOVE_LOCAL_TIME_LIMIT);

// The system's rename: replaces an existing file at the new path; never copies.
Result<void> rename_local(std::string_view old_path, std::string_view new_path);

// Creates many folders with their parents, deepest folders only; stops at the first failure.
Result<void> batch_create_local_dirs(std::vector<std::string> paths);

}  // namespace tarnvale::local

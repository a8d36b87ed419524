#pragma once
// The local end of a download or an upload, the same for both protocols' engines.
#include <cstdint>
#include <filesystem>
#include <string>

#include "transfer/fd.hpp"
#include "transfer/progress.hpp"

namespace tarnvale::transfer {

// The name the transfer queue shows for a local file: its last component, or "file".
std::string local_display_name(const std::filesystem::path& native);

// Creates (or truncates) a download's local file, making its missing parent folders after a "not
// found" failure; on failure `err` is the errno.
Fd create_local_with_parents(const std::filesystem::path& native, int& err);

// The "skip" rule of a download: a local file already at the path is kept, and the transfer ends
// at once as skipped (one final event with both counts `total`). True when it was skipped.
bool skip_existing_local(ConflictAction action, const std::filesystem::path& native, uint64_t total,
                         ProgressReporter& progress);

}  // namespace tarnvale::transfer

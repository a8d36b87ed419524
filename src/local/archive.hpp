#pragma once
// Local archives through the system's tar (bsdtar, which reads and writes tar.* and zip). The
// program never reads or writes archive contents itself. Names with a colon are local files.
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tarnvale::local {

inline constexpr const char* LOCAL_TAR_PROGRAM = "bsdtar";

// Extracts the archive into `target_dir` (blank: the archive's folder), creating it when missing.
// Success: "Archive extracted successfully"; failures are fit to show unchanged:
// "Archive file not found: {}", "Failed to create target directory: {}",
// "Failed to run tar command: {}", "Local extraction failed: {}".
Result<std::string> extract_local_archive(const std::string& archive_path, const std::string& target_dir,
                                          const std::string& tar_program = LOCAL_TAR_PROGRAM);

// The tar option for an archive name: "-czf", "-cjf", "-cJf", "-acf" (zip) or "-cf".
std::string compress_option_for(const std::string& archive_name);

// Packs `items` (relative to `parent_dir`, passed as received after "--") into `archive_name`.
// Success: "Archive '{}' created successfully".
Result<std::string> compress_local_archive(const std::string& parent_dir, const std::vector<std::string>& items,
                                           const std::string& archive_name,
                                           const std::string& tar_program = LOCAL_TAR_PROGRAM);

}  // namespace tarnvale::local

#pragma once
// Checksums of local files: MD5 or SHA-256 as lower-case hexadecimal.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tarnvale::local {

inline constexpr std::size_t CHECKSUM_BUFFER_SIZE = 64 * 1024;

// "md5" in any ASCII letter case selects MD5; every other name selects SHA-256.
// Errors: "File '{}' does not exist", "Failed to open file: {}", "Failed to read file: {}".
Result<std::string> calculate_local_checksum(std::string_view path, std::string_view algorithm);

}  // namespace tarnvale::local

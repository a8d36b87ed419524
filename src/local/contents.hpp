#pragma once
// Local file contents: text and binary reads, text writes with a safe replace, opening a file
// with the desktop's default application. These messages do not name the path.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tarnvale::local {

inline constexpr uint64_t LOCAL_BINARY_READ_LIMIT = 25ull * 1024 * 1024;  // 25 MiB

// The whole file as UTF-8 text; invalid UTF-8 is an error ("Failed to read local file: {}").
Result<std::string> read_local_file_text(std::string_view path);

// Saves the text. A regular file with one link owned by us is replaced through a sibling
// temporary (same mode) renamed over it, so a failed save leaves the old file intact; a symbolic
// link is followed to its target first; anything else is written in place.
Result<void> write_local_file_text(std::string_view path, std::string_view content);

// The file's bytes, at most `limit` ("File exceeds 25 MB in-memory limit" beyond it, judged by
// the bytes actually read).
Result<std::vector<uint8_t>> read_local_file_binary(std::string_view path, uint64_t limit = LOCAL_BINARY_READ_LIMIT);

// Starts `opener` (xdg-open) with the path as its single argument, without waiting for it.
Result<void> open_in_default_app(std::string_view path, const std::string& opener = "xdg-open");

}  // namespace tarnvale::local

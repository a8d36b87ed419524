#pragma once
// FTP folder listing lines (LIST in its UNIX and DOS forms, MLSD facts) read into remote folder entries.
// Pure functions: a line that cannot be read, and the entries "." and "..", give nothing.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "files/types.hpp"

namespace tarnvale::ftp {

using files::RemoteEntry;

// The rest of `text` from the first character of its (n+1)-th white-space-separated token, inner
// white space kept; nothing when the text has no more than n tokens.
std::optional<std::string_view> slice_after_nth_whitespace_token(std::string_view text, std::size_t n);

// One LIST line of the folder `folder_path`. Dates are not read: `modified` is always 0.
std::optional<RemoteEntry> parse_ftp_list_line(std::string_view line, std::string_view folder_path);

// One MLSD line (facts, one space, name) of the folder `folder_path`. Dates are not read.
std::optional<RemoteEntry> parse_ftp_mlsd_line(std::string_view line, std::string_view folder_path);

// The path of the entry `name` in `folder_path`: "/name" for the root (or a folder path of only
// slashes, or an empty one), else the folder without its trailing slashes, "/" and the name.
std::string ftp_entry_path(std::string_view folder_path, std::string_view name);

}  // namespace tarnvale::ftp

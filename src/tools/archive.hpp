#pragma once
// Packing and unpacking archives on the server with its own programs: one line chosen by the
// archive name's ending, run under a time-out.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tarnvale::remote {
struct Target;
}

namespace tarnvale::tools {

enum class ArchiveKind { Zip, GzipTar, Bzip2Tar, XzTar, SevenZip, Tar };

// By the lower-cased name's ending; ".7z" is SevenZip (compression writes a plain tar for it).
ArchiveKind archive_kind(std::string_view name);

// The folder an archive is extracted into when no target is given ("." for a bare name).
std::string default_extract_target(std::string_view archive_path);

// Lines for trimmed texts (quoted here).
std::string extract_archive_command(std::string_view archive_path, std::string_view target);
std::string compress_archive_command(std::string_view parent_dir, const std::vector<std::string>& items,
                                     std::string_view archive_name);

// Both refuse a session that cannot run commands.
Result<std::string> extract_remote_archive(const remote::Target& target, std::string_view archive_path,
                                           const std::optional<std::string>& target_dir);
Result<std::string> compress_remote_archive(const remote::Target& target, std::string_view parent_dir, const std::vector<std::string>& items,
                                            std::string_view archive_name);

}  // namespace tarnvale::tools

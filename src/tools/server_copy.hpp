#pragma once
// Copies within one server: a selection into a folder, or one entry duplicated beside itself,
// through the server's own cp (SSH) or file by file through a local relay file (FTP). An existing
// destination is never overwritten.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tarnvale::remote {
struct Target;
}

namespace tarnvale::tools {

// The failure of a source that would land inside itself (normalised source, destination), or none.
std::optional<std::string> copy_into_itself_error(const std::vector<std::string>& paths, std::string_view target_dir);

// The copy line for the sources (empty ones dropped, every other character kept) into the target base
// ("" stands for the root); it first refuses when any destination already exists.
std::string copy_paths_command(const std::vector<std::string>& sources, std::string_view target_base);

// The default name of a duplicate: "stem - Copy.ext", or "name - Copy" without a dot.
std::string duplicate_name(std::string_view name);
// The destination of a duplicate of the normalised source.
std::string duplicate_destination(std::string_view source, const std::optional<std::string>& new_name);
std::string duplicate_command(std::string_view source, std::string_view destination);

// The FTP copies of a selection, in order, blank entries included: (normalised source, target base
// + "/" + its name, "file" when it has none).
std::vector<std::pair<std::string, std::string>> ftp_copy_pairs(const std::vector<std::string>& paths,
                                                                std::string_view target_base);
// The first destination a copy would overwrite: one `exists` reports, or one that an earlier pair
// of the same selection writes. A failure of `exists` is returned as the failure.
using ExistsCheck = std::function<Result<bool>(const std::string& path)>;
Result<std::optional<std::string>> first_taken_destination(
    const std::vector<std::pair<std::string, std::string>>& pairs, const ExistsCheck& exists);

// The selection is checked before the session: an empty one is done, one that would land inside itself
// fails, and only then does a missing session (none in `target`) fail as "Session '<id>' not found".
Result<void> copy_remote_paths(const std::optional<remote::Target>& target, const std::string& session_id,
                               const std::vector<std::string>& paths, std::string_view target_dir);
Result<std::string> duplicate_remote_path(const remote::Target& target, std::string_view path,
                                          const std::optional<std::string>& new_name);

}  // namespace tarnvale::tools

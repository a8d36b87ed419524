#pragma once
// Ignore patterns of crawls and folder watchers: a name, a path segment, a path prefix or suffix,
// with at most a leading or a trailing "*"; case is ignored.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvale::transfer {

// The first pattern (as written in the list) that matches the item, or nothing.
std::optional<std::string> get_matching_ignore_pattern(std::string_view name, std::string_view relative_path,
                                                       const std::vector<std::string>& patterns);

}  // namespace tarnvale::transfer

#pragma once
// The JSON text of a folder listing, written straight from its entries: the same bytes as
// serialising to_json of each entry, without building a tree of 100,000 objects first.
#include <string>
#include <string_view>
#include <vector>

#include "files/types.hpp"

namespace tarnvale::files {

// Appends one entry as a JSON object (keys in declaration order).
void append_entry_json(std::string& out, const RemoteEntry& e);

// `[path, [entry, ...]]` as compact JSON; ill-formed UTF-8 in names becomes U+FFFD.
std::string listing_json(std::string_view path, const std::vector<RemoteEntry>& entries);

}  // namespace tarnvale::files

#pragma once
// The order of a remote folder listing, the same for every protocol.
#include <vector>

#include "files/types.hpp"

namespace tarnvale::files {

// Folders first, then names by full Unicode lower case, bytewise; stable.
void sort_entries(std::vector<RemoteEntry>& entries);

}  // namespace tarnvale::files

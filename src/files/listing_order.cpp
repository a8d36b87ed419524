/*
 * Puts entries into listing order by sorting small keys with precomputed lower-case names, then
 * moving each entry into place once.
 */
#include "files/listing_order.hpp"

#include <algorithm>
#include <string>

#include "platform/text/text.hpp"

namespace tarnvale::files {

void sort_entries(std::vector<RemoteEntry>& entries) {
  struct Keyed {
    std::string key;
    std::size_t index;
  };
  std::vector<Keyed> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) keys.push_back({platform::text::to_lower(entries[i].name), i});
  std::stable_sort(keys.begin(), keys.end(), [&](const Keyed& a, const Keyed& b) {
    bool da = entries[a.index].is_dir, db = entries[b.index].is_dir;
    // A folder "zeta" comes before a file "Alpha".
    if (da != db) return da;
    return a.key < b.key;  // std::string compares bytes as unsigned char
  });
  std::vector<RemoteEntry> sorted;
  sorted.reserve(entries.size());
  // Each index occurs once, so no entry is moved from twice.
  for (const auto& k : keys) sorted.push_back(std::move(entries[k.index]));
  entries = std::move(sorted);
}

}  // namespace tarnvale::files

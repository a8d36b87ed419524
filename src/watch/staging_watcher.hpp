#pragma once
// The file-system watch of one edit folder (not recursive): calls back on the watcher's thread for
// every creation or modification (data, metadata, a name moved in), never for reads or removals,
// and when notifications were lost (`overflow`: any file may have changed).
// Discarding the returned handle stops the watch and joins its thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "base/result.hpp"

namespace tarnvale::watch {

struct StagingEvent {
  std::vector<std::filesystem::path> paths;
  bool overflow = false;
};

using StagingHandler = std::function<void(const StagingEvent&)>;

Result<std::shared_ptr<void>> make_staging_watcher(const std::filesystem::path& dir, StagingHandler handler);

}  // namespace tarnvale::watch

/*
 * Turns file-system notifications for one folder into StagingEvents: a filter on the event kind
 * decides which ones reach the handler, and the running watcher goes back to the caller as an
 * untyped owning pointer.
 */
#include "watch/staging_watcher.hpp"

#include <fmt/format.h>

#include "platform/fswatch/fswatch.hpp"

namespace tarnvale::watch {

namespace fswatch = platform::fswatch;

namespace {

// A write, a change of metadata, a creation or a name moved in; and a lost queue (overflow).
bool is_change(fswatch::Kind k) {
  switch (k) {
    case fswatch::Kind::Created:
    case fswatch::Kind::Modified:
    case fswatch::Kind::Attrib:
    case fswatch::Kind::MovedTo:
    case fswatch::Kind::Overflow:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<std::shared_ptr<void>> make_staging_watcher(const std::filesystem::path& dir, StagingHandler handler) {
  auto w = fswatch::Watcher::create([handler = std::move(handler)](const fswatch::Event& e) {
    if (!is_change(e.kind)) return;
    handler(StagingEvent{{e.path}, e.kind == fswatch::Kind::Overflow});
  });
  if (!w) return make_error(fmt::format("Failed to initialize file watcher: {}", w.error()));
  // If this fails, `w` goes out of scope and releases the watcher just created.
  if (auto added = w.value()->add(dir, fswatch::Mode::Single); !added) {
    return make_error(fmt::format("Failed to watch staging directory: {}", added.error()));
  }
  // shared_ptr<void> keeps the concrete type's deleter, so dropping the last owner still destroys
  // the Watcher properly.
  return std::shared_ptr<void>(std::move(w).value());
}

}  // namespace tarnvale::watch

#pragma once
// Records of external edits and folder watchers kept by the application state.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarnvale::sftp {

struct ExternalEditInfo {
  std::string id;
  std::string session_id;
  std::string remote_path;
  std::string local_path;
  std::string status;
  std::optional<std::string> error;
  uint64_t last_synced_at = 0;
};

// The live part of one external edit. Destroying it stops its file-system watcher and closes the
// upload loop's signal channel (both held through `resources`).
struct ActiveWatcherHandle {
  std::string edit_id;
  std::filesystem::path local_path;
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<void> resources;
};

struct DirWatcherPairing {
  std::string id;
  std::string session_id;
  std::string local_dir;
  std::string remote_dir;
  std::string status;
  std::optional<std::string> error;
  uint64_t files_uploaded = 0;
  std::optional<std::string> last_synced_file;
  std::optional<uint64_t> last_sync_time;
};

// The live part of one folder watcher: clearing `active` stops it; destroying the handle alone does not.
struct ActiveDirWatcherHandle {
  std::string watcher_id;
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace tarnvale::sftp

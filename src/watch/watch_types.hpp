#pragma once
// Records of external edits and folder watchers kept by the application state, and their live handles.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnvale::watch {

using ActiveFlag = std::shared_ptr<std::atomic<bool>>;

inline ActiveFlag make_active_flag() { return std::make_shared<std::atomic<bool>>(true); }

// What a file is at one moment, from its descriptor: equal identities mean the same content was
// there (same file, same size, same modification time to the nanosecond).
struct FileIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// One external edit. JSON: these eight keys in this order; `error` null when absent.
struct ExternalEditInfo {
  std::string id;          // "ext-" + 8 hex digits
  std::string session_id;
  std::string remote_path;
  std::string local_path;  // staging copy (lossy UTF-8)
  std::string filename;
  uint64_t last_synced_at = 0;
  std::string status;      // "watching", "synced", "error"
  std::optional<std::string> error;
  // Not serialised: the staged file as last uploaded (or as downloaded at the start).
  std::optional<FileIdentity> synced_identity;
};

inline void to_json(nlohmann::ordered_json& j, const ExternalEditInfo& e) {
  j = nlohmann::ordered_json::object();
  j["id"] = e.id;
  j["session_id"] = e.session_id;
  j["remote_path"] = e.remote_path;
  j["local_path"] = e.local_path;
  j["filename"] = e.filename;
  j["last_synced_at"] = e.last_synced_at;
  j["status"] = e.status;
  j["error"] = e.error ? nlohmann::ordered_json(*e.error) : nlohmann::ordered_json(nullptr);
}

// The live part of one external edit. Discarding it stops its file-system watcher and closes the
// upload loop's change-signal channel: `watcher` and `change_tx` own them (type-erased, released in
// reverse order of declaration, so the watcher goes first).
struct ActiveWatcherHandle {
  std::string edit_id;
  std::string session_id;
  std::string remote_path;
  std::filesystem::path local_path;
  ActiveFlag active = make_active_flag();
  std::shared_ptr<void> change_tx;
  std::shared_ptr<void> watcher;
};

// One folder watcher. JSON: these eleven keys in this order; absent optionals are null.
struct DirWatcherPairing {
  std::string id;  // "watch-" + 8 characters
  std::string session_id;
  std::string local_dir;
  std::string remote_dir;
  bool enabled = true;
  std::vector<std::string> ignore_patterns;
  std::optional<uint64_t> last_sync_time;
  std::optional<std::string> last_synced_file;
  std::string status;  // "watching", "paused", "error"
  std::optional<std::string> error;
  uint64_t files_uploaded = 0;
  // Not serialised: a standing condition of the watch (part of the tree not watched); while set,
  // an upload leaves the status "error" with this text.
  std::optional<std::string> condition;
};

inline void to_json(nlohmann::ordered_json& j, const DirWatcherPairing& p) {
  using OJ = nlohmann::ordered_json;
  j = OJ::object();
  j["id"] = p.id;
  j["session_id"] = p.session_id;
  j["local_dir"] = p.local_dir;
  j["remote_dir"] = p.remote_dir;
  j["enabled"] = p.enabled;
  j["ignore_patterns"] = p.ignore_patterns;
  j["last_sync_time"] = p.last_sync_time ? OJ(*p.last_sync_time) : OJ(nullptr);
  j["last_synced_file"] = p.last_synced_file ? OJ(*p.last_synced_file) : OJ(nullptr);
  j["status"] = p.status;
  j["error"] = p.error ? OJ(*p.error) : OJ(nullptr);
  j["files_uploaded"] = p.files_uploaded;
}

// The live part of one folder watcher: clearing `active` stops it; discarding the handle alone does not.
struct ActiveDirWatcherHandle {
  std::string watcher_id;
  ActiveFlag active = make_active_flag();
  // Set when part of the tree could not be watched: the pairing's error from its start.
  std::optional<std::string> start_error;
};

}  // namespace tarnvale::watch

#pragma once
// Folder watchers: a local folder tree watched with inotify, every created or changed file uploaded
// to the same relative place below the paired remote folder over the pairing's SSH or FTP session.
// Nothing remote is ever deleted or renamed.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_handle.hpp"
#include "base/result.hpp"
#include "watch/watch_types.hpp"

namespace tarnvale::state {
class AppState;
}

namespace tarnvale::watch {

inline constexpr const char* DIR_WATCHER_EVENT = "dir-watcher:event";
inline constexpr std::size_t DIR_WATCHER_CHANNEL_CAPACITY = 256;

// Never uploaded or entered, whatever the user's list holds.
extern const std::vector<std::string> BUILTIN_IGNORE_PATTERNS;
// The user's list when a start request gives none.
extern const std::vector<std::string> DEFAULT_IGNORE_PATTERNS;

// The payload of "dir-watcher:event". JSON: these eight keys in this order.
struct DirWatcherSyncEvent {
  std::string watcher_id;
  std::string session_id;
  std::string filename;
  std::string relative_path;
  std::string remote_path;
  std::string status;  // "syncing", "uploaded", "error"
  std::optional<std::string> error;
  uint64_t timestamp = 0;
};
void to_json(nlohmann::ordered_json& j, const DirWatcherSyncEvent& e);

// True when the file or folder at `relative` (below the watched folder) is never uploaded or entered.
bool should_ignore_file(const std::filesystem::path& relative, const std::vector<std::string>& patterns);

// The remote file for a path relative to the watched folder: `remote_dir` without its trailing
// slashes, "/", the relative components joined by "/". Every character of a local name is kept (a
// backslash is part of a name); nothing when a component could leave the remote folder ("", ".",
// "..", a "/" or NUL inside), so no local name can name a remote path outside `remote_dir`.
std::optional<std::string> remote_target(std::string_view remote_dir, const std::filesystem::path& relative);

// The batch of one upload round: equal paths collapse; a path that went away (removed, renamed
// elsewhere) before the batch closed leaves it, so an editor's temporary is never uploaded. The
// batch closes after `quiet` without a new path, or `window` after its first path. Times are given
// by the caller (tests drive it with their own clock).
class BatchCollector {
 public:
  using Clock = std::chrono::steady_clock;
  BatchCollector(std::chrono::milliseconds quiet, std::chrono::milliseconds window) : quiet_(quiet), window_(window) {}

  void changed(const std::filesystem::path& p, Clock::time_point now);
  void gone(const std::filesystem::path& p, Clock::time_point now);
  bool open() const { return started_; }
  // When collecting must end (a wait for the next path lasts until then at most).
  Clock::time_point closes_at() const;
  bool closed(Clock::time_point now) const { return started_ && now >= closes_at(); }
  // The paths of the closed batch; the collector is empty afterwards.
  std::vector<std::filesystem::path> take();

 private:
  void touch(Clock::time_point now);
  std::chrono::milliseconds quiet_, window_;
  bool started_ = false;
  Clock::time_point first_{}, last_{};
  std::set<std::filesystem::path> paths_;
};

// Every interval of the engine (tests shorten them).
struct DirWatcherTimings {
  std::chrono::milliseconds idle_wait{500};          // one wait for a first path
  std::chrono::milliseconds quiet{100};              // a batch closes after this long without a path
  std::chrono::milliseconds window{400};             // ... or this long after its first path
  std::chrono::milliseconds pause_before_upload{100};
  std::chrono::milliseconds retry_interval{5000};    // failed uploads are tried again this often
  std::size_t watch_limit = 0;                       // folders watched at most (0: the kernel's limit)
};
void set_dir_watcher_timings(const DirWatcherTimings& t);
DirWatcherTimings dir_watcher_timings();

// A local folder as paired: repeated "/" merged, trailing "/" removed ("/" stays).
std::string normalize_local_dir(std::string_view dir);

// Starts the watch and the upload task. Errors: "Failed to create filesystem watcher: {}",
// "Failed to watch directory '{}': {}". Clearing the handle's flag ends the task and its watch.
Result<std::unique_ptr<ActiveDirWatcherHandle>> start_directory_watcher(
    base::AppHandle& app, state::AppState& state, const std::string& watcher_id, const std::string& session_id,
    const std::filesystem::path& local_dir, const std::string& remote_dir, const std::vector<std::string>& patterns);

// Appends every file below `dir` that the ignore rule lets through (symbolic links as entries,
// never entered).
void collect_dir_files_recursive(const std::filesystem::path& dir, const std::filesystem::path& root,
                                 const std::vector<std::string>& patterns, std::vector<std::filesystem::path>& out);

// Upload tasks still running (a stopped watcher's task ends within one wait).
std::size_t running_dir_watcher_tasks();

}  // namespace tarnvale::watch

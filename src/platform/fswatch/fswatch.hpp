#pragma once
// File-system watching on inotify.
//
// Use:
//   auto w = fswatch::Watcher::create([](const fswatch::Event& e) { ... });   // handler on the watcher's thread
//   if (!w) return w.error();              // "inotify_init1: ..." text
//   auto r = w.value()->add(dir, fswatch::Mode::Recursive);   // or Mode::Single (that folder only)
//   ...
//   w.value()->stop();                     // or destroy it: joins the thread, closes every descriptor
//
// Recursive watches follow the tree as it changes: a folder created or moved in is watched before its
// event is delivered, and the files already inside it are reported as Created (so nothing written
// between the folder's creation and its watch is missed). Symbolic links are never followed below the
// root: a link to a folder is reported as an entry, never watched. A move inside a watched tree gives
// MovedFrom (old name) and MovedTo (new name), so an editor's save by rename shows as MovedTo of the
// saved file. When the kernel's queue overflows, every root is walked again (new folders are watched)
// and one Overflow event per root follows, whose path is the root: the caller rescans from there.
// The handler must not block for long; it runs on the watcher's one thread, never after stop().
// A folder the caller's filter refuses gets no watch and is not entered. A folder whose watch the
// kernel refuses (out of watches, permissions) is counted with its reason and reported as Unwatched.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "platform/process/fd.hpp"

namespace tarnvale::platform::fswatch {

enum class Kind {
  Created,      // IN_CREATE, or an entry found in a folder that just got its watch
  Modified,     // IN_MODIFY
  Attrib,       // IN_ATTRIB (permissions, times)
  MovedFrom,    // IN_MOVED_FROM: this name went away (moved elsewhere, or out of the tree)
  MovedTo,      // IN_MOVED_TO: this name arrived (moved in, renamed, saved by rename)
  MovedSelf,    // IN_MOVE_SELF of a watched root
  Deleted,      // IN_DELETE
  DeletedSelf,  // IN_DELETE_SELF of a watched root
  Overflow,     // events were lost; path is a watched root to rescan
  Unwatched,    // a folder below a recursive root could not be watched (see failures())
};

struct Event {
  Kind kind;
  std::filesystem::path path;
  bool is_dir = false;
};

enum class Mode { Single, Recursive };

using Handler = std::function<void(const Event&)>;
// True for a folder below a recursive root that is to be watched and entered.
using FolderFilter = std::function<bool(const std::filesystem::path&)>;

struct Options {
  FolderFilter folder_filter;            // none: every folder
  std::size_t max_watches = 0;           // 0: the kernel's limit alone (tests set a small one)
};

// Folders that could not be watched: how many, and the reason of the latest.
struct WatchFailures {
  std::size_t count = 0;
  std::string reason;
};

class Watcher {
 public:
  static Result<std::unique_ptr<Watcher>> create(Handler handler, Options options = {});
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches `root` (a symbolic link as the root itself is followed). Error text: the system's reason.
  Result<void> add(const std::filesystem::path& root, Mode mode);
  // Stops the thread and closes the inotify and wake descriptors. Safe to call again. Not from the handler.
  void stop();
  // Folders watched now (for tests).
  std::size_t watch_count() const;
  WatchFailures failures() const;

 private:
  struct Root {
    std::filesystem::path path;
    Mode mode;
  };
  Watcher(process::Fd inotify, process::Fd wake, Handler handler, Options options);
  bool wanted(const std::filesystem::path& dir) const;
  void count_failure(const std::filesystem::path& dir, int err);
  void run();
  void handle_buffer(const char* buf, std::size_t len);
  // Adds watches for `dir` and (recursively) its sub-folders; reports entries found as Created when asked.
  void watch_tree(const std::filesystem::path& dir, bool report_entries);
  void emit(const Event& e);
  int add_one(const std::filesystem::path& dir, bool follow_link, bool recursive);
  void forget_below(const std::filesystem::path& dir);
  void rescan();

  process::Fd inotify_;
  process::Fd wake_;
  Handler handler_;
  Options options_;
  mutable std::mutex mutex_;
  std::set<std::filesystem::path> failed_dirs_;  // folders whose watch was refused
  std::string failure_reason_;
  std::unordered_map<int, std::filesystem::path> dirs_;  // watch descriptor -> folder
  std::unordered_map<int, bool> recursive_;              // watch descriptor -> below a recursive root
  std::vector<Root> roots_;
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace tarnvale::platform::fswatch

#pragma once
// The one process-wide record of the back end: session tables, cancellation registry, and the
// registries of external edits and folder watchers.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "ftp/session.hpp"
#include "watch/watch_types.hpp"
#include "ssh/session.hpp"
#include "ssh/types.hpp"

namespace tarnvale::state {

using base::CancelFlag;

// A plain lock around a value. When an operation under the lock throws, the lock stays marked
// failed for the rest of the process: later operations are skipped (they change nothing, and the
// caller reads that as an empty registry). The exception still reaches the failed holder's caller.
//
//   bool done = reg.write([&](Set& s) { s.insert(id); });   // false: the lock is marked failed
//   bool found = false;
//   reg.read([&](const Set& s) { found = s.count(id) > 0; });
template <class T, class Mutex = std::shared_mutex>
class Guarded {
 public:
  static constexpr bool SHARED = std::is_same_v<Mutex, std::shared_mutex>;

  // Runs f(const T&) under the read side (the exclusive lock for a plain mutex). False when failed.
  template <class F>
  bool read(F&& f) const {
    if constexpr (SHARED) {
      std::shared_lock l(m_);
      return run(f, static_cast<const T&>(value_));
    } else {
      std::unique_lock l(m_);
      return run(f, static_cast<const T&>(value_));
    }
  }

  // Runs f(T&) under the exclusive lock. False when failed.
  template <class F>
  bool write(F&& f) {
    std::unique_lock l(m_);
    return run(f, value_);
  }

  bool failed() const { return failed_.load(); }

 private:
  template <class F, class V>
  bool run(F& f, V& v) const {
    if (failed_.load()) return false;
    try {
      f(v);
    } catch (...) {
      failed_.store(true);
      throw;
    }
    return true;
  }

  mutable Mutex m_;
  mutable std::atomic<bool> failed_{false};
  T value_{};
};

template <class T>
using GuardedExclusive = Guarded<T, std::mutex>;

// Background tasks that use the state (watcher uploads, edit uploads): the state's destructor
// waits until every ticket is given back, so no task outlives what it uses.
class TaskCount {
 public:
  class Ticket {
   public:
    explicit Ticket(std::shared_ptr<TaskCount> c) : c_(std::move(c)) { c_->enter(); }
    ~Ticket() { c_->leave(); }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

   private:
    std::shared_ptr<TaskCount> c_;
  };
  void enter();
  void leave();
  void wait_idle();
  std::size_t running() const;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::size_t n_ = 0;
};

// What a folder-watcher start or resume asks of the registry once its watch is running.
enum class DirWatcherCommit { Start, Resume };

class AppState {
 public:
  AppState();
  // Stops every edit and watcher and waits for their tasks to end.
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Session tables.
  void add_session(std::shared_ptr<ssh::ActiveSession> session);
  std::shared_ptr<ssh::ActiveSession> get_session(const std::string& session_id) const;
  void add_ftp_session(std::shared_ptr<ftp::ActiveFtpSession> session);
  std::shared_ptr<ftp::ActiveFtpSession> get_ftp_session(const std::string& session_id) const;
  std::vector<ssh::SessionInfo> list_sessions() const;
  void remove_session(const std::string& session_id);
  std::shared_ptr<ftp::ActiveFtpSession> remove_ftp_session(const std::string& session_id);

  // Cancellation of transfers, crawls and deletions.
  void cancel_transfer(const std::string& id);
  void cancel_transfers(const std::vector<std::string>& ids);
  bool is_transfer_cancelled(const std::string& id) const;
  bool is_deletion_cancelled(const std::string& id) const;
  CancelFlag cancel_token() const;
  void reset_cancel_all();
  void set_cancel_all();

  // Cancellation of searches.
  void cancel_search(const std::string& id);
  bool is_search_cancelled(const std::string& id) const;
  void clear_cancelled_search(const std::string& id);

  // External edits.
  // False (the handle dropped, its watcher stopped) when the edit's session is in neither table.
  bool add_external_edit(watch::ExternalEditInfo info, std::unique_ptr<watch::ActiveWatcherHandle> handle);
  std::optional<watch::ExternalEditInfo> get_external_edit(const std::string& id) const;
  std::vector<watch::ExternalEditInfo> list_external_edits(const std::optional<std::string>& session_filter) const;
  void update_external_edit_status(const std::string& id, const std::string& status,
                                   const std::optional<std::string>& error,
                                   std::optional<uint64_t> last_synced_at);
  // Stops the edit and removes its staged files, except a staged copy whose last upload failed
  // (status "error") or that was saved after the last upload: that one is kept (and logged).
  std::optional<watch::ExternalEditInfo> stop_external_edit(const std::string& id);
  // The identity of the file an upload read (taken from its descriptor), recorded with "synced".
  void record_external_edit_synced(const std::string& id, const watch::FileIdentity& uploaded, uint64_t time);
  // Unsynced: the last upload failed, or the file on disk is not the one last uploaded (or downloaded).
  static bool staged_copy_unsynced(const watch::ExternalEditInfo& info, const std::filesystem::path& local_file);
  void stop_all_external_edits(const std::optional<std::string>& session_filter);

  // Folder watchers. Starting, replacing and stopping happen under one lock (`watcher_life_`): a
  // start or resume takes a ticket before its watch is made and hands the running watch in with
  // commit_dir_watcher. A stop, pause or session stop answered meanwhile voids the ticket, and the
  // commit then stops the new watch instead of storing it; so does a session that is gone.
  uint64_t begin_dir_watcher_start(const std::string& id, const std::string& session_id);
  // The pairing as stored (or the one already running for the same folders or id), or the error.
  Result<watch::DirWatcherPairing> commit_dir_watcher(uint64_t ticket, DirWatcherCommit kind,
                                                      watch::DirWatcherPairing pairing,
                                                      std::unique_ptr<watch::ActiveDirWatcherHandle> handle);
  // A start that failed gives its ticket back.
  void abandon_dir_watcher_start(uint64_t ticket);
  // Pause: the handle stopped and removed, the pairing kept as paused. Nothing when no pairing.
  std::optional<watch::DirWatcherPairing> pause_dir_watcher(const std::string& id);
  // The watcher whose flag is `active` ends by itself: its handle goes, the pairing stays (not
  // enabled) with status "error" and the text. A pairing already running another watch is left alone.
  void end_dir_watcher_with_error(const std::string& id, const watch::ActiveFlag& active, const std::string& error);
  // The pairing under `id` says "error" with the text, or "watching" again when `error` is none
  // and the status was set by set_dir_watcher_condition (a folder could be watched after all).
  void set_dir_watcher_condition(const std::string& id, const std::optional<std::string>& error);
  std::shared_ptr<TaskCount> background_tasks() const { return tasks_; }

  void add_dir_watcher(watch::DirWatcherPairing pairing, std::unique_ptr<watch::ActiveDirWatcherHandle> handle);
  std::optional<watch::DirWatcherPairing> get_dir_watcher(const std::string& id) const;
  std::vector<watch::DirWatcherPairing> list_dir_watchers(const std::optional<std::string>& session_filter) const;
  std::optional<watch::DirWatcherPairing> stop_dir_watcher(const std::string& id);
  void stop_all_dir_watchers(const std::optional<std::string>& session_filter);
  void record_dir_watcher_upload(const std::string& id, const std::string& file);
  void record_dir_watcher_error(const std::string& id, const std::string& error);

  // The staging root of external edits in the system temporary folder.
  static std::filesystem::path external_edit_staging_root();

 private:
  using SessionMap = std::unordered_map<std::string, std::shared_ptr<ssh::ActiveSession>>;
  using FtpSessionMap = std::unordered_map<std::string, std::shared_ptr<ftp::ActiveFtpSession>>;
  using IdSet = std::unordered_set<std::string>;

  bool session_exists(const std::string& id) const;
  struct PendingStart {
    std::string id;
    std::string session_id;
    bool voided = false;
  };
  void void_pending(const std::function<bool(const PendingStart&)>& which);  // under watcher_life_
  // Voids a start of `id` still under way and stops its running watcher, if any (under watcher_life_).
  void halt_dir_watcher_locked(const std::string& id);
  void stop_dir_watcher_locked(const std::string& id, std::optional<watch::DirWatcherPairing>* out);

  std::shared_ptr<TaskCount> tasks_ = std::make_shared<TaskCount>();
  mutable std::mutex watcher_life_;
  uint64_t next_ticket_ = 1;
  std::map<uint64_t, PendingStart> pending_;

  // The session tables' locks may be held across waits (they have no failed state).
  std::shared_ptr<std::shared_mutex> sessions_lock_ = std::make_shared<std::shared_mutex>();
  std::shared_ptr<SessionMap> sessions_ = std::make_shared<SessionMap>();
  std::shared_ptr<std::shared_mutex> ftp_sessions_lock_ = std::make_shared<std::shared_mutex>();
  std::shared_ptr<FtpSessionMap> ftp_sessions_ = std::make_shared<FtpSessionMap>();

 public:
  // Registries (public so tests can mark a lock failed through a throwing operation).
  std::shared_ptr<Guarded<IdSet>> cancelled_transfers = std::make_shared<Guarded<IdSet>>();
  std::shared_ptr<Guarded<CancelFlag>> cancel_all_flag = std::make_shared<Guarded<CancelFlag>>();
  std::shared_ptr<Guarded<IdSet>> cancelled_searches = std::make_shared<Guarded<IdSet>>();
  std::shared_ptr<Guarded<std::unordered_map<std::string, watch::ExternalEditInfo>>> external_edits =
      std::make_shared<Guarded<std::unordered_map<std::string, watch::ExternalEditInfo>>>();
  std::shared_ptr<GuardedExclusive<std::unordered_map<std::string, std::unique_ptr<watch::ActiveWatcherHandle>>>>
      external_edit_watchers =
          std::make_shared<GuardedExclusive<std::unordered_map<std::string, std::unique_ptr<watch::ActiveWatcherHandle>>>>();
  std::shared_ptr<Guarded<std::unordered_map<std::string, watch::DirWatcherPairing>>> dir_watchers =
      std::make_shared<Guarded<std::unordered_map<std::string, watch::DirWatcherPairing>>>();
  std::shared_ptr<GuardedExclusive<std::unordered_map<std::string, std::unique_ptr<watch::ActiveDirWatcherHandle>>>>
      dir_watcher_handles =
          std::make_shared<GuardedExclusive<std::unordered_map<std::string, std::unique_ptr<watch::ActiveDirWatcherHandle>>>>();
};

// The updater's process-wide cancel flag, set by the immediate command app_cancel_update_download.
extern std::atomic<bool> UPDATE_CANCEL_FLAG;

}  // namespace tarnvale::state

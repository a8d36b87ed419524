/*
 * Keeps the application's live state in separately locked tables: SSH and FTP sessions,
 * cancellation requests, external edits and folder watchers. Edits and watchers each have a record
 * that is listed and a handle that keeps the watch running, and watcher_life_ makes a change to
 * both act as one step; it is taken before the table locks. A watcher start draws a ticket first
 * and commits it later, and a stop in between voids the ticket. Removing a session takes it out of
 * its table, then stops its edits and watchers, then closes it.
 */
#include "state/app_state.hpp"

#include <chrono>
#include <system_error>

#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/runtime/task_pool.hpp"
#include "platform/text/text.hpp"

namespace tarnvale::state {

std::atomic<bool> UPDATE_CANCEL_FLAG{false};

namespace {

// Ids with this prefix are not affected by cancel-all; see is_transfer_cancelled.
constexpr std::string_view DELETION_PREFIX = "del-";
// Only a folder whose name starts with this is deleted with its contents. Any other parent of a
// staged file is removed only when empty, so a wrong path cannot take unrelated files with it.
constexpr std::string_view EDIT_FOLDER_PREFIX = "ext-";
constexpr const char* STAGING_ROOT_NAME = "tarnvale_ext_edits";
constexpr const char* STATE_TARGET = "app_lib::state";

CancelFlag fresh_flag() { return std::make_shared<std::atomic<bool>>(false); }

// No filter matches every session.
bool matches(const std::optional<std::string>& filter, const std::string& session_id) {
  return !filter || *filter == session_id;
}

uint64_t now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

// Removes a folder only when it is empty (rmdir refuses anything else); failures are ignored.
void remove_if_empty(const std::filesystem::path& dir) {
  std::error_code ec;
  // symlink_status does not follow links, so a link to a folder is left alone. The check also
  // matters because remove would delete a plain file.
  if (std::filesystem::is_directory(std::filesystem::symlink_status(dir, ec))) std::filesystem::remove(dir, ec);
}

// Removes the staged copy and the folders that held it (see stop_external_edit).
void remove_staged_files(const std::filesystem::path& local_file) {
  std::error_code ec;
  std::filesystem::remove(local_file, ec);
  const std::filesystem::path edit_dir = local_file.parent_path();
  // A bare file name has no parent folder to clean up.
  if (edit_dir.empty()) return;
  const std::string name = edit_dir.filename().string();
  if (platform::text::is_valid_utf8(name) && name.rfind(EDIT_FOLDER_PREFIX, 0) == 0) {
    // An edit's own folder goes with everything in it. remove_all does not follow symbolic links.
    std::filesystem::remove_all(edit_dir, ec);
  } else {
    remove_if_empty(edit_dir);
  }
  const std::filesystem::path session_dir = edit_dir.parent_path();
  // At the filesystem root parent_path returns the same path, which the comparison catches. The
  // session folder goes only when no other edit still has a folder in it.
  if (!session_dir.empty() && session_dir != edit_dir) remove_if_empty(session_dir);
}

}  // namespace

void TaskCount::enter() {
  std::lock_guard l(m_);
  ++n_;
}

// Must pair with one earlier enter, or the count misses zero. Notifying under the mutex keeps a
// waiter from returning, and perhaps destroying this object, between the decrement and the
// notification.
void TaskCount::leave() {
  std::lock_guard l(m_);
  if (--n_ == 0) cv_.notify_all();
}

// Waits for the count to be zero at one moment; it does not stop a later enter.
void TaskCount::wait_idle() {
  std::unique_lock l(m_);
  cv_.wait(l, [&] { return n_ == 0; });
}

std::size_t TaskCount::running() const {
  std::lock_guard l(m_);
  return n_;
}

// The flag exists from the start, so tokens handed out before the first cancel-all share the
// object that set_cancel_all will set.
AppState::AppState() {
  cancel_all_flag->write([](CancelFlag& f) { f = fresh_flag(); });
}

// Watches are told to stop before the wait, so that tasks depending on them can finish. Exceptions
// are swallowed because one leaving a destructor would end the process, and the wait still runs
// after a failed stop.
AppState::~AppState() {
  try {
    stop_all_external_edits(std::nullopt);
    stop_all_dir_watchers(std::nullopt);
  } catch (...) {
  }
  tasks_->wait_idle();
}

// Looks in both tables, one lock after the other. A closed SSH session still counts until it is
// removed, although list_sessions leaves it out.
bool AppState::session_exists(const std::string& id) const { return get_session(id) || get_ftp_session(id); }

std::filesystem::path AppState::external_edit_staging_root() {
  std::error_code ec;
  // The error_code overload does not throw; when no temporary folder is found, /tmp is used.
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / STAGING_ROOT_NAME;
}

// --- Session tables ------------------------------------------------------------------------

void AppState::add_session(std::shared_ptr<ssh::ActiveSession> session) {
  if (!session) return;
  std::unique_lock l(*sessions_lock_);
  (*sessions_)[session->session_id] = std::move(session);
}

// The caller gets shared ownership, so the session object outlives its removal from the table
// while someone still uses it. An unknown id gives null.
std::shared_ptr<ssh::ActiveSession> AppState::get_session(const std::string& session_id) const {
  std::shared_lock l(*sessions_lock_);
  auto it = sessions_->find(session_id);
  return it == sessions_->end() ? nullptr : it->second;
}

void AppState::add_ftp_session(std::shared_ptr<ftp::ActiveFtpSession> session) {
  if (!session) return;
  std::unique_lock l(*ftp_sessions_lock_);
  (*ftp_sessions_)[session->session_id] = std::move(session);
}

std::shared_ptr<ftp::ActiveFtpSession> AppState::get_ftp_session(const std::string& session_id) const {
  std::shared_lock l(*ftp_sessions_lock_);
  auto it = ftp_sessions_->find(session_id);
  return it == ftp_sessions_->end() ? nullptr : it->second;
}

// The two tables are read one after the other, so the list is not one snapshot of both. SSH
// sessions come first, and closed ones are skipped.
std::vector<ssh::SessionInfo> AppState::list_sessions() const {
  std::vector<ssh::SessionInfo> out;
  {
    std::shared_lock l(*sessions_lock_);
    for (const auto& [id, s] : *sessions_) {
      if (s->is_closed()) continue;
      out.push_back({s->session_id, s->host, s->port, s->username, "sftp"});
    }
  }
  {
    std::shared_lock l(*ftp_sessions_lock_);
    for (const auto& [id, s] : *ftp_sessions_) {
      out.push_back({s->session_id, s->host, s->port, s->username, s->secure ? "ftps" : "ftp"});
    }
  }
  return out;
}

void AppState::remove_session(const std::string& session_id) {
  std::shared_ptr<ssh::ActiveSession> removed;
  {
    std::unique_lock l(*sessions_lock_);
    auto it = sessions_->find(session_id);
    if (it != sessions_->end()) {
      removed = std::move(it->second);
      sessions_->erase(it);
    }
  }
  // Out of the table first: a start still running finds no session when it hands its watch in.
  stop_all_external_edits(session_id);
  // Runs even when the id was not in the SSH table, so leftover watches under that id end too.
  stop_all_dir_watchers(session_id);
  // Closed after the table's lock is released: a close waits for the connection to end.
  if (removed) removed->close();
}

// The returned pointer is already closed; null means the id was unknown, and then nothing is
// stopped.
std::shared_ptr<ftp::ActiveFtpSession> AppState::remove_ftp_session(const std::string& session_id) {
  std::shared_ptr<ftp::ActiveFtpSession> removed;
  {
    std::unique_lock l(*ftp_sessions_lock_);
    auto it = ftp_sessions_->find(session_id);
    if (it != ftp_sessions_->end()) {
      removed = std::move(it->second);
      ftp_sessions_->erase(it);
    }
  }
  if (removed) {
    // The table lock is already released here, and must be: a concurrent add_external_edit holds
    // watcher_life_ while it looks up the session, and the stops below take watcher_life_
    // themselves.
    stop_all_external_edits(session_id);
    stop_all_dir_watchers(session_id);
    // Its outcome is ignored: the session is out of the table either way.
    (void)platform::runtime::run_blocking([&] { return removed->close(); });
  }
  return removed;
}

// --- Cancellation of transfers, crawls and deletions ---------------------------------------

void AppState::cancel_transfer(const std::string& id) {
  cancelled_transfers->write([&](IdSet& s) { s.insert(id); });
}

void AppState::cancel_transfers(const std::vector<std::string>& ids) {
  cancelled_transfers->write([&](IdSet& s) { s.insert(ids.begin(), ids.end()); });
}

// A transfer counts as cancelled through cancel-all or through its own id; a deletion only through
// its own id. With cancel-all set, "up-1" is cancelled while "del-1" is not unless it was named.
// An id shorter than the prefix does not match it and is treated as a transfer.
bool AppState::is_transfer_cancelled(const std::string& id) const {
  // Deletions are exempt from cancel-all ("del-" compared exactly, case-sensitive).
  if (id.compare(0, DELETION_PREFIX.size(), DELETION_PREFIX) != 0) {
    bool all = false;
    // The result is copied out so that this lock is released before the id table is locked.
    cancel_all_flag->read([&](const CancelFlag& f) { all = f && f->load(); });
    if (all) return true;
  }
  return is_deletion_cancelled(id);
}

bool AppState::is_deletion_cancelled(const std::string& id) const {
  bool found = false;
  cancelled_transfers->read([&](const IdSet& s) { found = s.count(id) > 0; });
  return found;
}

// Never returns null. The caller keeps the flag object current at this moment, so a later
// reset_cancel_all does not clear a cancellation it has already been given.
CancelFlag AppState::cancel_token() const {
  CancelFlag out;
  cancel_all_flag->read([&](const CancelFlag& f) { out = f; });
  return out ? out : fresh_flag();
}

void AppState::reset_cancel_all() {
  // The old flag object is left as it is: holders of it still see the cancel-all they were given.
  cancel_all_flag->write([](CancelFlag& f) { f = fresh_flag(); });
  // Ids cancelled one by one are forgotten as well, so a reused id starts uncancelled.
  cancelled_transfers->write([](IdSet& s) { s.clear(); });
}

void AppState::set_cancel_all() {
  // A read lock is enough: the pointer stays the same and the flag it points to is atomic.
  cancel_all_flag->read([](const CancelFlag& f) {
    if (f) f->store(true);
  });
}

// --- Cancellation of searches --------------------------------------------------------------

void AppState::cancel_search(const std::string& id) {
  cancelled_searches->write([&](IdSet& s) { s.insert(id); });
}

bool AppState::is_search_cancelled(const std::string& id) const {
  bool found = false;
  cancelled_searches->read([&](const IdSet& s) { found = s.count(id) > 0; });
  return found;
}

// Cancelled search ids stay in the set until this call, since reset_cancel_all does not touch
// them.
void AppState::clear_cancelled_search(const std::string& id) {
  cancelled_searches->write([&](IdSet& s) { s.erase(id); });
}

// --- External edits ------------------------------------------------------------------------

bool AppState::add_external_edit(watch::ExternalEditInfo info, std::unique_ptr<watch::ActiveWatcherHandle> handle) {
  std::unique_ptr<watch::ActiveWatcherHandle> replaced;
  bool stored = false;
  {
    // The session check and both inserts happen under watcher_life_. remove_session drops the
    // session before it stops the edits, so an edit is either refused here or already in the table
    // when that stop looks for it.
    std::lock_guard life(watcher_life_);
    if (session_exists(info.session_id)) {
      stored = true;
      external_edits->write([&](auto& m) { m[info.id] = info; });
      if (handle) {
        external_edit_watchers->write([&](auto& m) {
          auto& slot = m[handle->edit_id];
          replaced = std::move(slot);
          slot = std::move(handle);
        });
      }
    }
  }
  // A handle that was not stored (session gone, failed lock) or was replaced is discarded here,
  // which stops its watcher; done outside the lock.
  if (handle && handle->active) handle->active->store(false);
  if (replaced && replaced->active) replaced->active->store(false);
  handle.reset();
  replaced.reset();
  return stored;
}

// Also stores the identity of the uploaded file, which staged_copy_unsynced later compares with
// the file on disk. An edit stopped in the meantime is not created again.
void AppState::record_external_edit_synced(const std::string& id, const watch::FileIdentity& uploaded, uint64_t time) {
  external_edits->write([&](auto& m) {
    auto it = m.find(id);
    if (it == m.end()) return;
    it->second.status = "synced";
    it->second.error.reset();
    it->second.last_synced_at = time;
    it->second.synced_identity = uploaded;
  });
}

std::optional<watch::ExternalEditInfo> AppState::get_external_edit(const std::string& id) const {
  std::optional<watch::ExternalEditInfo> out;
  external_edits->read([&](const auto& m) {
    auto it = m.find(id);
    if (it != m.end()) out = it->second;
  });
  return out;
}

std::vector<watch::ExternalEditInfo> AppState::list_external_edits(
    const std::optional<std::string>& session_filter) const {
  std::vector<watch::ExternalEditInfo> out;
  external_edits->read([&](const auto& m) {
    for (const auto& [id, e] : m) {
      if (matches(session_filter, e.session_id)) out.push_back(e);
    }
  });
  return out;
}

void AppState::update_external_edit_status(const std::string& id, const std::string& status,
                                           const std::optional<std::string>& error,
                                           std::optional<uint64_t> last_synced_at) {
  external_edits->write([&](auto& m) {
    auto it = m.find(id);
    if (it == m.end()) return;
    it->second.status = status;
    it->second.error = error;
    // An absent time keeps the earlier one, whereas an absent error clears the old message.
    if (last_synced_at) it->second.last_synced_at = *last_synced_at;
  });
}

// True means the copy must be kept. The order matters: a failed edit counts as unsynced even if
// its file is gone, a missing file otherwise has nothing to keep, and a file without a recorded
// identity is assumed to hold changes.
bool AppState::staged_copy_unsynced(const watch::ExternalEditInfo& info, const std::filesystem::path& local_file) {
  if (info.status == "error") return true;
  // lstat looks at the path itself, so a link put in place of the file is compared as the link and
  // not as its target.
  struct stat st {};
  if (::lstat(local_file.c_str(), &st) != 0) return false;
  // Synced only while the file there is the one the last upload read (or the start downloaded).
  if (!info.synced_identity) return true;
  // The modification time is joined into nanoseconds: 2 s and 5 ns become 2,000,000,005. Saving by
  // replacing the file normally changes the inode, so that is noticed even when size and time
  // agree.
  const watch::FileIdentity now{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                                static_cast<int64_t>(st.st_size),
                                static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
  return !(now == *info.synced_identity);
}

// Returns the removed record, or nothing for an unknown id. The staged copy is handled only when a
// watcher handle exists, because the handle holds its path; the record is removed either way.
std::optional<watch::ExternalEditInfo> AppState::stop_external_edit(const std::string& id) {
  std::lock_guard life(watcher_life_);
  // The record is read first, under its own lock, to know whether the staged copy holds work that
  // never reached the server.
  std::optional<watch::ExternalEditInfo> record = get_external_edit(id);
  external_edit_watchers->write([&](auto& m) {
    auto it = m.find(id);
    if (it == m.end()) return;
    std::unique_ptr<watch::ActiveWatcherHandle> handle = std::move(it->second);
    m.erase(it);
    if (!handle) return;
    // The watch is marked inactive before its file is removed, so the removal does not happen
    // under an active watch.
    if (handle->active) handle->active->store(false);
    if (record && staged_copy_unsynced(*record, handle->local_path)) {
      // Keep the user's unsent changes; say where they are.
      log::warn(STATE_TARGET, "External edit '{}' stopped with changes not uploaded; kept the staged copy at {}", id,
                platform::text::utf8_lossy(handle->local_path.native()));
    } else {
      remove_staged_files(handle->local_path);
    }
    handle.reset();  // stops the watcher and closes the change-signal channel
  });
  std::optional<watch::ExternalEditInfo> out;
  external_edits->write([&](auto& m) {
    auto it = m.find(id);
    if (it == m.end()) return;
    out = std::move(it->second);
    m.erase(it);
  });
  return out;
}

void AppState::stop_all_external_edits(const std::optional<std::string>& session_filter) {
  // Ids are collected first because stop_external_edit takes watcher_life_ and erases from the
  // table being read here.
  std::vector<std::string> ids;
  external_edits->read([&](const auto& m) {
    for (const auto& [id, e] : m) {
      if (matches(session_filter, e.session_id)) ids.push_back(id);
    }
  });
  for (const auto& id : ids) (void)stop_external_edit(id);
  // Kept copies leave the root non-empty, and then it stays.
  if (!session_filter) remove_if_empty(external_edit_staging_root());
}

// --- Folder watchers -----------------------------------------------------------------------

void AppState::add_dir_watcher(watch::DirWatcherPairing pairing, std::unique_ptr<watch::ActiveDirWatcherHandle> handle) {
  // Stores directly, without a ticket or a session check; commit_dir_watcher is the path that
  // makes both.
  std::lock_guard life(watcher_life_);
  dir_watchers->write([&](auto& m) { m[pairing.id] = pairing; });
  if (!handle) return;
  std::unique_ptr<watch::ActiveDirWatcherHandle> replaced;
  dir_watcher_handles->write([&](auto& m) {
    auto& slot = m[handle->watcher_id];
    replaced = std::move(slot);
    slot = std::move(handle);
  });
  // What is replaced is stopped: no watch runs without a handle in the registry.
  if (replaced && replaced->active) replaced->active->store(false);
  if (handle && handle->active) handle->active->store(false);  // not stored (failed lock)
}

// Called before the slow part of a start or resume. A stop or pause that comes before the commit
// finds the entry here and marks it, even when no pairing has been stored yet.
uint64_t AppState::begin_dir_watcher_start(const std::string& id, const std::string& session_id) {
  std::lock_guard life(watcher_life_);
  const uint64_t ticket = next_ticket_++;
  pending_[ticket] = PendingStart{id, session_id, false};
  return ticket;
}

// For a start that ends without a commit; otherwise its entry would stay in the table.
void AppState::abandon_dir_watcher_start(uint64_t ticket) {
  std::lock_guard life(watcher_life_);
  pending_.erase(ticket);
}

// Marks entries and leaves them in place, so the commit can still find its ticket and learn that
// it was overtaken. The caller must hold watcher_life_.
void AppState::void_pending(const std::function<bool(const PendingStart&)>& which) {
  for (auto& [t, p] : pending_) {
    if (which(p)) p.voided = true;
  }
}

// Decides, under one hold of watcher_life_, whether a finished start or resume still counts. The
// ticket is used up whatever the outcome, and each path that does not store the new handle stops
// it. Callers must use the returned pairing, which may be an existing one and not the one passed
// in.
Result<watch::DirWatcherPairing> AppState::commit_dir_watcher(uint64_t ticket, DirWatcherCommit kind,
                                                              watch::DirWatcherPairing pairing,
                                                              std::unique_ptr<watch::ActiveDirWatcherHandle> handle) {
  auto stop_new = [&] {
    if (handle && handle->active) handle->active->store(false);
  };
  std::lock_guard life(watcher_life_);
  auto it = pending_.find(ticket);
  // An unknown ticket counts as voided, so a second commit with the same ticket cannot bring a
  // watcher back.
  const bool voided = it == pending_.end() || it->second.voided;
  if (it != pending_.end()) pending_.erase(it);
  if (!session_exists(pairing.session_id)) {
    stop_new();
    return make_error(fmt::format("Session '{}' is not connected", pairing.session_id));
  }
  std::optional<watch::DirWatcherPairing> current;
  if (kind == DirWatcherCommit::Start) {
    // The same folders of the same session already paired (a start that ran beside this one).
    dir_watchers->read([&](const auto& m) {
      for (const auto& [id, p] : m) {
        if (p.session_id == pairing.session_id && p.local_dir == pairing.local_dir && p.remote_dir == pairing.remote_dir)
          current = p;
      }
    });
    if (current) {
      stop_new();
      return *current;
    }
    // The session can exist again under the same id after a disconnect voided this start, so
    // finding it above is not enough.
    if (voided) {
      stop_new();
      return make_error(fmt::format("Session '{}' is not connected", pairing.session_id));
    }
  } else {
    dir_watchers->read([&](const auto& m) {
      auto f = m.find(pairing.id);
      if (f != m.end()) current = f->second;
    });
    if (!current || voided) {
      // Stopped, paused or disconnected while this resume ran: that answer stands.
      stop_new();
      if (current) return *current;
      return make_error(fmt::format("Directory watcher '{}' not found", pairing.id));
    }
    if (current->enabled) {
      stop_new();  // another resume got there first
      return *current;
    }
    // The stored record replaces the caller's copy, so upload counts and errors recorded while the
    // resume ran are kept.
    pairing = *current;
    pairing.enabled = true;
    pairing.status = "watching";
    // A condition of the old watch (a gone folder, folders not watched) ends with it.
    if (pairing.condition) pairing.error.reset();
    pairing.condition.reset();
  }
  // The watch began with a problem. It is kept as a condition, so later successful uploads do not
  // hide it, and the handle is still stored.
  if (handle && handle->start_error) {
    pairing.condition = handle->start_error;
    pairing.status = "error";
    pairing.error = handle->start_error;
  }
  std::unique_ptr<watch::ActiveDirWatcherHandle> replaced;
  dir_watchers->write([&](auto& m) { m[pairing.id] = pairing; });
  if (handle) {
    const bool stored = dir_watcher_handles->write([&](auto& m) {
      auto& slot = m[handle->watcher_id];
      replaced = std::move(slot);
      slot = std::move(handle);
    });
    // The write reports failure without running the lambda, so the handle is still held here and
    // its watch has to be stopped.
    if (!stored) stop_new();
  }
  if (replaced && replaced->active) replaced->active->store(false);
  return pairing;
}

// The handle goes but the record stays, disabled, so a resume can pick it up. A resume already
// running is voided and will return this paused record.
std::optional<watch::DirWatcherPairing> AppState::pause_dir_watcher(const std::string& id) {
  std::lock_guard life(watcher_life_);
  halt_dir_watcher_locked(id);
  std::optional<watch::DirWatcherPairing> out;
  dir_watchers->write([&](auto& m) {
    auto it = m.find(id);
    if (it == m.end()) return;
    it->second.enabled = false;
    it->second.status = "paused";
    out = it->second;
  });
  return out;
}

// Called on behalf of one particular watch, identified by its active flag. If that watch was
// already replaced, its late report must not remove the new handle or mark the pairing as failed.
void AppState::end_dir_watcher_with_error(const std::string& id, const watch::ActiveFlag& active,
                                          const std::string& error) {
  std::lock_guard life(watcher_life_);
  bool ours = false;
  dir_watcher_handles->write([&](auto& m) {
    auto it = m.find(id);
    if (it == m.end() || !it->second || it->second->active != active) return;
    ours = true;
    m.erase(it);
  });
  // The reporting watch is switched off even when it no longer owns the entry.
  if (active) active->store(false);
  if (!ours) return;
  dir_watchers->write([&](auto& m) {
    auto it = m.find(id);
    if (it == m.end()) return;
    it->second.enabled = false;
    it->second.status = "error";
    it->second.error = error;
    it->second.condition = error;
  });
}

void AppState::set_dir_watcher_condition(const std::string& id, const std::optional<std::string>& error) {
  dir_watchers->write([&](auto& m) {
    auto it = m.find(id);
    if (it == m.end()) return;
    // Clearing resets the status only if a condition was set and the watcher is enabled. A paused
    // watcher thus stays paused, and an error from a single upload is not wiped by a clear that
    // had nothing to end.
    const bool had = it->second.condition.has_value();
    it->second.condition = error;
    if (error) {
      it->second.status = "error";
      it->second.error = error;
    } else if (had && it->second.enabled) {
      it->second.status = "watching";
      it->second.error.reset();
    }
  });
}

std::optional<watch::DirWatcherPairing> AppState::get_dir_watcher(const std::string& id) const {
  std::optional<watch::DirWatcherPairing> out;
  dir_watchers->read([&](const auto& m) {
    auto it = m.find(id);
    if (it != m.end()) out = it->second;
  });
  return out;
}

std::vector<watch::DirWatcherPairing> AppState::list_dir_watchers(
    const std::optional<std::string>& session_filter) const {
  std::vector<watch::DirWatcherPairing> out;
  dir_watchers->read([&](const auto& m) {
    for (const auto& [id, p] : m) {
      if (matches(session_filter, p.session_id)) out.push_back(p);
    }
  });
  return out;
}

// The caller must hold watcher_life_. Pending starts are voided along with the handle; otherwise
// one finishing just afterwards would set the watch running again.
void AppState::halt_dir_watcher_locked(const std::string& id) {
  void_pending([&](const PendingStart& p) { return p.id == id; });
  dir_watcher_handles->write([&](auto& m) {
    auto it = m.find(id);
    if (it == m.end()) return;
    if (it->second && it->second->active) it->second->active->store(false);
    m.erase(it);
  });
}

// The caller must hold watcher_life_. Unlike a pause, this removes the record too; a null out
// discards it.
void AppState::stop_dir_watcher_locked(const std::string& id, std::optional<watch::DirWatcherPairing>* out) {
  halt_dir_watcher_locked(id);
  dir_watchers->write([&](auto& m) {
    auto it = m.find(id);
    if (it == m.end()) return;
    if (out) *out = std::move(it->second);
    m.erase(it);
  });
}

std::optional<watch::DirWatcherPairing> AppState::stop_dir_watcher(const std::string& id) {
  std::lock_guard life(watcher_life_);
  std::optional<watch::DirWatcherPairing> out;
  stop_dir_watcher_locked(id, &out);
  return out;
}

void AppState::stop_all_dir_watchers(const std::optional<std::string>& session_filter) {
  std::lock_guard life(watcher_life_);
  // Voided by session and not by the ids below, because a first start has no pairing in the table
  // yet. Holding the lock throughout keeps a commit from slipping in between this and the stops.
  void_pending([&](const PendingStart& p) { return matches(session_filter, p.session_id); });
  std::vector<std::string> ids;
  dir_watchers->read([&](const auto& m) {
    for (const auto& [id, p] : m) {
      if (matches(session_filter, p.session_id)) ids.push_back(id);
    }
  });
  for (const auto& id : ids) stop_dir_watcher_locked(id, nullptr);
}

void AppState::record_dir_watcher_upload(const std::string& id, const std::string& file) {
  const uint64_t now = now_seconds();
  dir_watchers->write([&](auto& m) {
    auto it = m.find(id);
    if (it == m.end()) return;
    auto& p = it->second;
    p.files_uploaded += 1;  // unsigned: wraps at the top of its range
    p.last_synced_file = file;
    p.last_sync_time = now;
    // A standing condition, such as a gone folder, outlasts a successful upload: status and error
    // keep showing it. Without one, an error left by an earlier file is cleared here.
    p.status = p.condition ? "error" : "watching";
    p.error = p.condition;
  });
}

// Leaves condition alone, so the error lasts only until the next successful upload.
void AppState::record_dir_watcher_error(const std::string& id, const std::string& error) {
  dir_watchers->write([&](auto& m) {
    auto it = m.find(id);
    if (it == m.end()) return;
    it->second.error = error;
    it->second.status = "error";
  });
}

}  // namespace tarnvale::state

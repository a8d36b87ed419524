/*
 * Lets a remote file be edited in a local program: it is downloaded into a private staging folder,
 * opened, and uploaded again after each settled change. Starting an edit sets up the folder, the
 * copy, the editor, the folder watch and a pool task in that order, and registers the edit with
 * the state last. The watch callback turns file events into signals on a bounded channel; the task
 * drains them, uploads the copy and reports through the state and an event. The callback, the task
 * and the registered handle share an active flag, while the callback and the handle keep the
 * channel open between them. A manual retry skips the channel but uses the same upload function.
 */
#include "watch/external_edit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "files/time_util.hpp"
#include "platform/log/log.hpp"
#include "platform/process/fd.hpp"
#include "platform/process/process.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/task_pool.hpp"
#include "platform/text/text.hpp"
#include "remote/target.hpp"
#include "state/app_state.hpp"
#include "transfer/download.hpp"
#include "transfer/upload.hpp"
#include "watch/staging_watcher.hpp"

namespace tarnvale::watch {

namespace fs = std::filesystem;

namespace {

constexpr const char* LOG_TARGET = "app_lib::external_edit";
constexpr std::string_view EDIT_ID_PREFIX = "ext-";
// A full channel costs nothing: the signals already waiting lead to an upload that reads the file
// as it is by then.
constexpr std::size_t CHANGE_CHANNEL_CAPACITY = 32;
// One save often raises several events. With signals at 0, 50 and 200 ms, the loop wakes at 0,
// sleeps to 600, drains the other two and uploads once.
constexpr std::chrono::milliseconds SETTLE_DELAY{600};
constexpr mode_t PRIVATE_DIR_MODE = 0700;
constexpr mode_t STAGED_FILE_MODE = 0600;
// How long the desktop's opener is given to report that it could not open the file.
constexpr std::chrono::milliseconds OPENER_EXIT_WAIT{3000};

// Carries no data, since the upload loop reads the file itself and needs to know just that
// something changed.
struct Signal {};
using ChangeChannel = platform::runtime::BoundedChannel<Signal>;

// One sending end of an edit's change-signal channel; the channel closes when the last one goes.
class ChangeSender {
 public:
  explicit ChangeSender(std::shared_ptr<ChangeChannel> ch) : ch_(std::move(ch)) {}
  // The upload loop holds the channel too, so the channel's own reference count could not tell it
  // that no sender is left; this explicit close does.
  ~ChangeSender() { ch_->close(); }
  // A copy would close the channel on its destruction while the original was still in use; holders
  // share one object through a shared_ptr instead.
  ChangeSender(const ChangeSender&) = delete;
  ChangeSender& operator=(const ChangeSender&) = delete;
  void offer() const { (void)ch_->try_send(Signal{}); }

 private:
  std::shared_ptr<ChangeChannel> ch_;
};

std::string sys_error(int err) { return std::strerror(err); }

// Creates `dir` 0700 when missing; an existing entry must be a real folder owned by us.
Result<void> ensure_private_dir(const fs::path& dir) {
  struct stat st {};
  // lstat describes the entry itself, so a symbolic link is seen as a link and refused below
  // instead of being followed.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return make_error(fmt::format("Failed to create staging directory: {}", sys_error(errno)));
    // EEXIST means something created the entry after the first lstat. It is not trusted for that:
    // the second lstat feeds it to the same checks as an entry that was there from the start.
    if (::mkdir(dir.c_str(), PRIVATE_DIR_MODE) != 0 && errno != EEXIST) {
      return make_error(fmt::format("Failed to create staging directory: {}", sys_error(errno)));
    }
    if (::lstat(dir.c_str(), &st) != 0) {
      return make_error(fmt::format("Failed to create staging directory: {}", sys_error(errno)));
    }
  }
  const std::string shown = platform::text::utf8_lossy(dir.native());
  if (S_ISLNK(st.st_mode)) {
    return make_error(fmt::format("Staging directory '{}' is a symbolic link; refusing to use it", shown));
  }
  if (!S_ISDIR(st.st_mode)) return make_error(fmt::format("Staging directory '{}' is not a folder", shown));
  if (st.st_uid != ::geteuid()) {
    return make_error(fmt::format("Staging directory '{}' belongs to another user; refusing to use it", shown));
  }
  // The mask includes the setuid, setgid and sticky bits, so 0755 and 02700 are both reset to
  // 0700. This also repairs a new folder whose mode the umask reduced.
  if ((st.st_mode & 07777) != PRIVATE_DIR_MODE && ::chmod(dir.c_str(), PRIVATE_DIR_MODE) != 0) {
    return make_error(fmt::format("Failed to make staging directory '{}' private: {}", shown, sys_error(errno)));
  }
  return ok();
}

// The program is one argument and the file another, so spaces in either need no quoting. Success
// means that the program started; how it exits later is not examined.
Result<void> start_editor(const std::string& program, const fs::path& file) {
  auto l = platform::process::launch_detached({program, file.string()});
  if (!l.started) return make_error(l.start_error);
  return ok();
}

// The auto-upload loop of one edit; ends when its channel closes or the edit is stopped.
void auto_upload_loop(base::AppHandle& app, state::AppState& state, ExternalEditInfo record, ActiveFlag active,
                      std::shared_ptr<ChangeChannel> ch, std::shared_ptr<state::TaskCount::Ticket> ticket) {
  const fs::path local = record.local_path;
  while (ch->recv()) {
    // Waiting comes before draining, so signals that arrive during the delay are covered by this
    // round's upload.
    std::this_thread::sleep_for(SETTLE_DELAY);
    while (ch->try_recv()) {
    }
    // Checked after the delay, so an edit stopped while its last save was settling is not
    // uploaded.
    if (!active->load()) return;
    emit_edit_status(app, record, "syncing", std::nullopt, files::now_epoch_secs());
    // A missing file shows up as an error code here, not as an exception. The round is then
    // skipped and the loop waits for the next signal, such as the one raised when an editor puts
    // its new file in place.
    std::error_code ec;
    (void)fs::status(local, ec);
    if (ec) {
      log::warn(LOG_TARGET, "[external-edit] Staging file '{}' does not exist", record.local_path);
      continue;
    }
    auto up = upload_staged_copy(state, record.session_id, local, record.remote_path);
    if (up) {
      const uint64_t now = files::now_epoch_secs();
      // The state is updated before the event goes out, so a listener that queries it on the event
      // finds the new identity and time.
      state.record_external_edit_synced(record.id, up.value(), now);
      emit_edit_status(app, record, "synced", std::nullopt, now);
    } else {
      log::error(LOG_TARGET, "[external-edit] Failed to auto-upload '{}': {}", record.remote_path, up.error());
      // The loop goes on after a failure but does not try again by itself; the next change or a
      // manual retry starts another upload.
      state.update_external_edit_status(record.id, "error", up.error(), std::nullopt);
      emit_edit_status(app, record, "error", up.error(), files::now_epoch_secs());
    }
  }
}

}  // namespace

// Turns any text into a single path component. "../a:b" loses "/" and ":" to become "..ab", then
// its leading dots, giving "ab"; ".." ends up empty and yields the fallback. The fallback is
// returned unchecked, so callers must pass a valid name. The dropped characters are all ASCII,
// which leaves UTF-8 sequences whole.
std::string sanitize_path_component(std::string_view input, std::string_view fallback) {
  std::string kept;
  kept.reserve(input.size());
  for (char c : input) {
    switch (c) {
      case '\0': case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        break;
      default:
        kept.push_back(c);
    }
  }
  // Trimming must come before the dots are removed: " .. " would otherwise keep its dots behind
  // the spaces.
  std::string_view s = platform::text::trim(kept);
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s.empty() ? std::string(fallback) : std::string(s);
}

Result<fs::path> ensure_staging_root(const fs::path& root) {
  if (auto r = ensure_private_dir(root); !r) return make_error(r.error());
  return root;
}

// The root is verified before the session folder is touched, so nothing is created below a refused
// root. Ids that differ just in removed characters, such as "a/b" and "ab", share a folder; their
// edits still get separate folders inside it.
Result<fs::path> get_staging_dir(std::string_view session_id) {
  auto root = ensure_staging_root(state::AppState::external_edit_staging_root());
  if (!root) return root;
  fs::path dir = root.value() / sanitize_path_component(session_id, "session");
  if (auto r = ensure_private_dir(dir); !r) return make_error(r.error());
  return dir;
}

// An empty result selects the desktop's opener; it comes from no preference, a blank one or
// "default".
std::optional<std::string> editor_program(const std::optional<std::string>& preferred) {
  if (!preferred) return std::nullopt;
  const std::string name(platform::text::trim(*preferred));
  if (name.empty() || name == "default") return std::nullopt;
  if (name == "vscode" || name == "code") return std::string("code");
  if (name == "sublime" || name == "subl") return std::string("subl");
  // Arguments are not split off: "code --wait" would be looked up as one program name.
  return name;  // "cursor", "zed" and any other program name, used whole
}

// Tries the preferred program first and falls back to the desktop's opener. The first failure is
// kept as a prefix, so if both fail the message names both causes.
Result<void> launch_external_editor(const fs::path& file, const std::optional<std::string>& preferred) {
  std::string editor_error;
  if (auto program = editor_program(preferred)) {
    auto started = start_editor(*program, file);
    if (started) return ok();
    editor_error = fmt::format("'{}' could not be started ({}); ", *program, started.error());
  }
  // The desktop's opener hands the file on and exits; a failing status means nothing opened.
  auto l = platform::process::launch_detached_checked({"xdg-open", file.string()}, OPENER_EXIT_WAIT);
  if (!l.started) return make_error(fmt::format("Failed to open file: {}xdg-open: {}", editor_error, l.start_error));
  // No early exit means the opener was still running after the 3000 ms wait, which counts as
  // success.
  if (l.early_exit && *l.early_exit != 0) {
    return make_error(fmt::format("Failed to open file: {}xdg-open found no program for it (exit status {})",
                                  editor_error, *l.early_exit));
  }
  return ok();
}

// Backslashes count as separators, so "C:\docs\a.txt" gives "a.txt"; a path ending in a slash
// gives "unnamed_file". The result can differ from the remote name (".env" becomes "env"), so
// uploads use the recorded remote path and never rebuild it from this name.
std::string staged_file_name(std::string_view remote_path) {
  std::string path(remote_path);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  const auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) name = "unnamed_file";
  return sanitize_path_component(name, "unnamed_file");
}

// Device and inode tell a replaced file from the old one even at equal size. The time is in
// nanoseconds: 5 s and 20 ns become 5000000020.
FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<int64_t>(st.st_size),
                      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

// The session is looked up anew for each upload, so one closed since the edit began gives an
// error. The descriptor must stay open until the transfer returns, because the path handed to it
// refers to that descriptor by number.
Result<FileIdentity> upload_staged_copy(state::AppState& state, const std::string& session_id,
                                        const fs::path& local_path, const std::string& remote_path) {
  auto target = remote::find_target(state, session_id);
  if (!target) return make_error("Connection dropped or session closed");
  // Opened once (no link followed, no wait on a FIFO); the identity is that of what is read.
  platform::process::Fd fd(::open(local_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  const std::string shown = platform::text::utf8_lossy(local_path.native());
  if (!fd) return make_error(fmt::format("Failed to open local file '{}': {}", shown, sys_error(errno)));
  struct stat st {};
  // The non-blocking open lets a FIFO through without waiting, so the type is checked here, on the
  // descriptor and not on the name.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return make_error(fmt::format("Local path '{}' is not a regular file", shown));
  }
  // /proc/self/fd/N opens this very file, whatever the name leads to by now.
  auto up = transfer::upload_whole_file(*target, fmt::format("/proc/self/fd/{}", fd.get()), remote_path);
  if (!up) return make_error(up.error());
  // Taken before the transfer. An identity read afterwards could describe a later save whose
  // content was not sent.
  return identity_of(st);
}

// The name alone is enough because each edit has its own folder, and it still matches when the
// event spells the folder differently. An editor's temporary such as "a.txt~" does not match
// "a.txt".
bool concerns_staging_copy(const fs::path& event_path, const fs::path& staging_copy) {
  if (event_path == staging_copy) return true;
  return event_path.filename() == staging_copy.filename();
}

void emit_edit_status(base::AppHandle& app, const ExternalEditInfo& record, const std::string& status,
                      const std::optional<std::string>& error, uint64_t time) {
  ExternalEditEvent ev;
  static_cast<ExternalEditInfo&>(ev) = record;
  ev.status = status;
  ev.error = error;
  ev.last_synced_at = time;
  // A failed notification must neither end the upload loop nor turn a finished upload into an
  // error.
  try {
    app.emit(EXTERNAL_EDIT_EVENT, nlohmann::ordered_json(ev));
  } catch (...) {
  }
}

Result<ExternalEditInfo> start_external_edit(base::AppHandle& app, state::AppState& state,
                                             const std::string& session_id, const std::string& remote_path,
                                             const std::optional<std::string>& preferred_editor) {
  // A running edit of the same file is reused while its staging copy exists.
  for (const auto& existing : state.list_external_edits(session_id)) {
    if (existing.remote_path != remote_path) continue;
    std::error_code ec;
    (void)fs::status(existing.local_path, ec);
    if (!ec) {
      (void)launch_external_editor(existing.local_path, preferred_editor);
      return existing;
    }
    (void)state.stop_external_edit(existing.id);
    break;
  }

  // "ext-" and the first 8 characters of a UUID, 12 characters in all. The id also names the
  // edit's folder.
  const std::string edit_id = std::string(EDIT_ID_PREFIX) + platform::text::uuid_v4().substr(0, 8);
  const std::string file_name = staged_file_name(remote_path);
  auto session_dir = get_staging_dir(session_id);
  if (!session_dir) return make_error(session_dir.error());
  fs::path edit_dir = session_dir.value() / edit_id;
  // Unlike the shared folders above, an existing one is an error here, so two edits with the same
  // id can never mix their files.
  if (::mkdir(edit_dir.c_str(), PRIVATE_DIR_MODE) != 0) {
    return make_error(fmt::format("Failed to create staging directory: {}", sys_error(errno)));
  }
  std::error_code ec;
  // If resolving fails, the path as built is kept.
  if (auto canonical = fs::canonical(edit_dir, ec); !ec) edit_dir = canonical;
  const fs::path local = edit_dir / file_name;

  // The staged copy is private from its first byte; the downloads truncate it in place.
  {
    // O_EXCL refuses a name that already exists, even as a link. The descriptor is closed at once
    // because the download opens the file by its path.
    int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, STAGED_FILE_MODE);
    if (fd < 0) {
      return make_error(fmt::format("Failed to create local file '{}': {}",
                                    platform::text::utf8_lossy(local.native()), sys_error(errno)));
    }
    ::close(fd);
  }
  auto target = remote::find_target(state, session_id);
  if (!target) return make_error(base::session_not_found(session_id));
  if (auto d = transfer::download_whole_file(*target, remote_path, local); !d) return make_error(d.error());
  (void)::chmod(local.c_str(), STAGED_FILE_MODE);

  // A failed launch returns before a watch, a task or a state entry exists, so none of them has to
  // be undone.
  if (auto launched = launch_external_editor(local, preferred_editor); !launched) return make_error(launched.error());

  auto channel = std::make_shared<ChangeChannel>(CHANGE_CHANNEL_CAPACITY);
  auto sender = std::make_shared<ChangeSender>(channel);
  ActiveFlag active = make_active_flag();

  // Runs on the watcher's thread: forwards a signal for creations and changes of the staged name.
  auto on_event = [active, sender, local](const StagingEvent& ev) {
    if (!active->load()) return;
    // After an overflow the names of the lost events are unknown, so a change is assumed; at worst
    // an unchanged file is uploaded once more.
    if (ev.overflow) return sender->offer();
    for (const auto& p : ev.paths) {
      if (concerns_staging_copy(p, local)) {
        sender->offer();
        return;
      }
    }
  };
  // The folder is watched, not the file: many editors save by renaming a new file over the old
  // one, and a watch on the file would stay with the old inode. Starting after the download keeps
  // its writes from counting as changes.
  auto watcher = make_staging_watcher(edit_dir, std::move(on_event));
  if (!watcher) return make_error(watcher.error());

  ExternalEditInfo record;
  record.id = edit_id;
  record.session_id = session_id;
  record.remote_path = remote_path;
  record.local_path = platform::text::utf8_lossy(local.native());
  record.filename = file_name;
  record.last_synced_at = files::now_epoch_secs();
  record.status = "watching";
  // The copy as downloaded is the server's file: synced until it changes.
  if (struct stat st {}; ::lstat(local.c_str(), &st) == 0) record.synced_identity = identity_of(st);

  // The state waits for this task before it goes.
  auto ticket = std::make_shared<state::TaskCount::Ticket>(state.background_tasks());
  // The app and the state are captured by reference and must outlive the task, which the ticket
  // makes the state wait for. The rest is copied, as this function returns while the loop runs.
  platform::runtime::global_pool().spawn([&app, &state, record, active, channel, ticket] {
    auto_upload_loop(app, state, record, active, channel, ticket);
  });

  // Owns the watcher and one reference to the sender; the watcher's callback holds another. Once
  // both are released the channel closes and the upload task's receive ends.
  auto handle = std::make_unique<ActiveWatcherHandle>();
  handle->edit_id = edit_id;
  handle->session_id = session_id;
  handle->remote_path = remote_path;
  handle->local_path = local;
  handle->active = active;
  handle->change_tx = sender;
  handle->watcher = std::move(watcher).value();
  // A session disconnected meanwhile gets no edit: the handle is dropped, its watch stops.
  if (!state.add_external_edit(record, std::move(handle))) return make_error(base::session_not_found(session_id));
  return record;
}

// Uploads on the caller's thread without the settle delay. A failure goes back to the caller and
// is neither stored nor emitted here, unlike in the automatic loop.
Result<void> retry_external_edit_upload(base::AppHandle& app, state::AppState& state, const std::string& edit_id) {
  auto record = state.get_external_edit(edit_id);
  if (!record) return make_error(fmt::format("External edit '{}' not found", edit_id));
  std::error_code ec;
  (void)fs::status(record->local_path, ec);
  if (ec) return make_error(fmt::format("Local staging file '{}' not found", record->local_path));
  auto up = upload_staged_copy(state, record->session_id, record->local_path, record->remote_path);
  if (!up) return make_error(up.error());
  const uint64_t now = files::now_epoch_secs();
  state.record_external_edit_synced(edit_id, up.value(), now);
  emit_edit_status(app, *record, "synced", std::nullopt, now);
  return ok();
}

}  // namespace tarnvale::watch

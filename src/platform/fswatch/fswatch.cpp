/*
 * Turns inotify records into `Event` calls on a handler. `create` opens the descriptors and starts
 * a thread that sleeps in `run` until inotify or the wake descriptor is ready; `handle_buffer`
 * then maps each record's watch descriptor back to a folder and adds or drops watches as the tree
 * changes. `add` walks a new root on the caller's thread, so `mutex_` guards the maps both threads
 * use. The handler is called with that mutex released, which lets it query the watcher.
 */
#include "platform/fswatch/fswatch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace tarnvale::platform::fswatch {

namespace fs = std::filesystem;

namespace {
// `IN_ONLYDIR` makes the kernel refuse a path that has stopped being a folder since it was
// checked.
constexpr uint32_t kDirMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE |
                              IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::size_t kReadBuffer = 64 * 1024;

// Compares whole components and counts `dir` as below itself: for "/a/b" it accepts "/a/b" and
// "/a/b/c" but not "/a/bc".
bool is_below(const fs::path& p, const fs::path& dir) {
  auto pi = p.begin();
  for (auto di = dir.begin(); di != dir.end(); ++di, ++pi) {
    if (pi == p.end() || *pi != *di) return false;
  }
  return true;
}
}  // namespace

Result<std::unique_ptr<Watcher>> Watcher::create(Handler handler, Options options) {
  process::Fd in(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!in) return make_error(std::string("inotify_init1: ") + std::strerror(errno));
  process::Fd wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return make_error(std::string("eventfd: ") + std::strerror(errno));
  return std::unique_ptr<Watcher>(new Watcher(std::move(in), std::move(wake), std::move(handler), std::move(options)));
}

Watcher::Watcher(process::Fd inotify, process::Fd wake, Handler handler, Options options)
    : inotify_(std::move(inotify)), wake_(std::move(wake)), handler_(std::move(handler)), options_(std::move(options)) {
  // Started in the body, once every member is initialised, because `run` uses them at once.
  thread_ = std::thread([this] { run(); });
}

Watcher::~Watcher() { stop(); }

void Watcher::stop() {
  {
    // The lock must be released before the join: the watcher's thread takes the same mutex and
    // could otherwise never finish.
    std::lock_guard l(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  // Any non-zero count makes the eventfd readable, which ends the endless `poll` in `run`.
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  // The descriptors are reset only after the join, since `run` polls and reads them without the
  // lock.
  std::lock_guard l(mutex_);
  dirs_.clear();
  recursive_.clear();
  inotify_.reset();  // closing the inotify descriptor drops every watch with it
  wake_.reset();
}

std::size_t Watcher::watch_count() const {
  std::lock_guard l(mutex_);
  return dirs_.size();
}

WatchFailures Watcher::failures() const {
  std::lock_guard l(mutex_);
  return WatchFailures{failed_dirs_.size(), failure_reason_};
}

// Asked for sub-folders only; a root is watched whatever the filter says. Called without the lock,
// on the thread of `add` or the watcher's own.
bool Watcher::wanted(const fs::path& dir) const { return !options_.folder_filter || options_.folder_filter(dir); }

void Watcher::count_failure(const fs::path& dir, int err) {
  {
    // The set counts a folder once however often it is refused. The lock ends before `emit`, so
    // the handler may call `failures()`.
    std::lock_guard l(mutex_);
    failed_dirs_.insert(dir);
    failure_reason_ = std::strerror(err);
  }
  emit(Event{Kind::Unwatched, dir, true});
}

Result<void> Watcher::add(const fs::path& root, Mode mode) {
  {
    std::lock_guard l(mutex_);
    if (stopped_) return make_error("watcher stopped");
  }
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    // A plain file sets no error code, so the text for ENOTDIR is given instead.
    return make_error(ec ? ec.message() : std::strerror(ENOTDIR));
  }
  // The root's own watch decides whether the call succeeds; a sub-folder refused later is only
  // counted and reported as Unwatched.
  int wd = add_one(root, true, mode == Mode::Recursive);
  if (wd < 0) return make_error(std::strerror(-wd));
  {
    std::lock_guard l(mutex_);
    roots_.push_back(Root{root, mode});
  }
  if (mode == Mode::Recursive) watch_tree(root, false);
  return ok();
}

// Returns the watch descriptor, or a negative errno value. -EBADF means the watcher has been
// stopped, which callers do not count as a failure.
int Watcher::add_one(const fs::path& dir, bool follow_link, bool recursive) {
  std::lock_guard l(mutex_);
  if (!inotify_) return -EBADF;
  uint32_t mask = kDirMask | (follow_link ? 0 : IN_DONT_FOLLOW);
  // A folder already watched passes even at the limit, because the kernel hands back its existing
  // descriptor and no new watch is used.
  if (options_.max_watches && dirs_.size() >= options_.max_watches) {
    bool known = false;
    for (const auto& [wd, d] : dirs_) known = known || d == dir;
    // The same answer the kernel gives when its limit is reached.
    if (!known) return -ENOSPC;
  }
  int wd = inotify_add_watch(inotify_.get(), dir.c_str(), mask);
  if (wd < 0) return -errno;
  // A folder that gets its watch at a later try no longer counts as failed.
  failed_dirs_.erase(dir);
  dirs_[wd] = dir;
  recursive_[wd] = recursive;
  return wd;
}

void Watcher::forget_below(const fs::path& dir) {
  std::lock_guard l(mutex_);
  for (auto it = failed_dirs_.begin(); it != failed_dirs_.end();) {
    it = is_below(*it, dir) ? failed_dirs_.erase(it) : std::next(it);
  }
  for (auto it = dirs_.begin(); it != dirs_.end();) {
    if (is_below(it->second, dir)) {
      // The kernel answers a removal with IN_IGNORED; the entry is gone by then, so
      // `handle_buffer` skips that record and any others still queued for the descriptor.
      inotify_rm_watch(inotify_.get(), it->first);
      recursive_.erase(it->first);
      it = dirs_.erase(it);
    } else {
      ++it;
    }
  }
}

void Watcher::emit(const Event& e) {
  if (handler_) handler_(e);
}

void Watcher::watch_tree(const fs::path& dir, bool report_entries) {
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    // The link itself, never its target: a link to a folder is an entry, not a folder to enter.
    bool real_dir = it->symlink_status(sec).type() == fs::file_type::directory;
    if (real_dir && !wanted(it->path())) continue;
    if (real_dir) {
      // The watch comes before the folder's contents are listed, so an entry made in between is
      // not lost. It may be seen both ways and reported as Created twice.
      if (int wd = add_one(it->path(), false, true); wd < 0) {
        real_dir = false;
        if (wd != -EBADF) count_failure(it->path(), -wd);
      }
    }
    if (report_entries) emit(Event{Kind::Created, it->path(), real_dir});
    if (real_dir) watch_tree(it->path(), report_entries);
  }
}

void Watcher::rescan() {
  std::vector<Root> roots;
  {
    std::lock_guard l(mutex_);
    // Works on a copy, as the walk and the handler calls below need the mutex free.
    roots = roots_;
  }
  for (const auto& r : roots) {
    // Walking before the Overflow event means new folders are already watched when the caller
    // starts its own rescan.
    if (r.mode == Mode::Recursive) watch_tree(r.path, false);
    emit(Event{Kind::Overflow, r.path, true});
  }
}

void Watcher::run() {
  std::array<pollfd, 2> fds{pollfd{inotify_.get(), POLLIN, 0}, pollfd{wake_.get(), POLLIN, 0}};
  // Aligned because `handle_buffer` reads records in place through an `inotify_event` pointer;
  // static storage keeps 64 KiB off the stack.
  alignas(inotify_event) static thread_local char buf[kReadBuffer];
  for (;;) {
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before inotify, so a stop wins over waiting events.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    // Reads until the non-blocking descriptor has nothing left. `stopped_` is tested after each
    // buffer, so a steady stream of events cannot hold up `stop`.
    for (;;) {
      ssize_t len = ::read(inotify_.get(), buf, sizeof buf);
      if (len <= 0) break;
      handle_buffer(buf, static_cast<std::size_t>(len));
      std::lock_guard l(mutex_);
      if (stopped_) return;
    }
  }
}

void Watcher::handle_buffer(const char* buf, std::size_t len) {
  for (std::size_t off = 0; off < len;) {
    const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
    // Records vary in size: the fixed header is followed by `len` bytes of padded name, zero when
    // the event concerns the watched folder itself.
    off += sizeof(inotify_event) + ev->len;
    // Tested before the lookup, since an overflow record carries descriptor -1 and would be
    // dropped as unknown.
    if (ev->mask & IN_Q_OVERFLOW) {
      rescan();
      continue;
    }
    fs::path dir;
    bool recursive = false;
    bool is_root = false;
    {
      std::lock_guard l(mutex_);
      auto it = dirs_.find(ev->wd);
      if (it == dirs_.end()) continue;
      if (ev->mask & IN_IGNORED) {
        dirs_.erase(it);
        recursive_.erase(ev->wd);
        continue;
      }
      // Copied under the lock, because the handler calls below run without it and the map may
      // change meanwhile.
      dir = it->second;
      recursive = recursive_[ev->wd];
      for (const auto& r : roots_) is_root = is_root || r.path == dir;
    }
    const bool is_dir = ev->mask & IN_ISDIR;
    fs::path path = ev->len ? dir / ev->name : dir;
    uint32_t m = ev->mask;
    if (m & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      // A sub-folder's own move or removal is reported by its parent; only roots speak for themselves.
      if (is_root) emit(Event{m & IN_MOVE_SELF ? Kind::MovedSelf : Kind::DeletedSelf, path, true});
      continue;
    }
    if (m & (IN_CREATE | IN_MOVED_TO)) {
      // Watch a new folder before reporting it, then report what was written into it meanwhile.
      const Kind kind = m & IN_CREATE ? Kind::Created : Kind::MovedTo;
      if (is_dir && recursive && !wanted(path)) {
        emit(Event{kind, path, is_dir});
        continue;
      }
      bool watched = false;
      if (is_dir && recursive) {
        int wd = add_one(path, false, true);
        watched = wd >= 0;
        if (!watched && wd != -EBADF) count_failure(path, -wd);
      }
      emit(Event{kind, path, is_dir});
      if (watched) watch_tree(path, true);
    } else if (m & IN_MOVED_FROM) {
      // Drops the watches under the old name first; if the folder only moved within the tree, the
      // IN_MOVED_TO record that follows watches it again under its new path.
      if (is_dir) forget_below(path);
      emit(Event{Kind::MovedFrom, path, is_dir});
    } else if (m & IN_DELETE) {
      if (is_dir) forget_below(path);
      emit(Event{Kind::Deleted, path, is_dir});
    } else if (m & IN_MODIFY) {
      emit(Event{Kind::Modified, path, is_dir});
    } else if (m & IN_ATTRIB) {
      emit(Event{Kind::Attrib, path, is_dir});
    }
  }
}

}  // namespace tarnvale::platform::fswatch

#include "watch/dir_watcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/fswatch/fswatch.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/task_pool.hpp"
#include "platform/text/text.hpp"
#include "remote/operations.hpp"
#include "state/app_state.hpp"
#include "transfer/ignore_patterns.hpp"
#include "transfer/upload.hpp"

namespace tarnvale::watch {

namespace fs = std::filesystem;
namespace fswatch = platform::fswatch;

namespace {
constexpr const char* LOG_TARGET = "app_lib::sftp::dir_watcher";
// Files whose change time is this close before the last moment nothing was lost are sent again by a
// rescan after lost events (change times are coarser than the clock).
constexpr auto RESCAN_MARGIN = std::chrono::seconds(2);
// Retries of failed uploads back off to at most this many times the retry interval.
constexpr int RETRY_BACKOFF_LIMIT = 12;

std::mutex timings_mutex;
DirWatcherTimings timings_value;
std::atomic<std::size_t> running_tasks{0};

uint64_t now_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

std::string lossy(const fs::path& p) { return platform::text::utf8_lossy(p.native()); }

// `p` with the leading components of `root` removed; nothing when `p` does not lie below it.
std::optional<fs::path> relative_below(const fs::path& p, const fs::path& root) {
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // a trailing separator of the root
    if (pi == p.end() || *pi != *ri) return std::nullopt;
  }
  fs::path rel;
  for (; pi != p.end(); ++pi) rel /= *pi;
  if (rel.empty()) return std::nullopt;
  return rel;
}

bool is_below(const fs::path& p, const fs::path& root) { return relative_below(p, root).has_value() || p == root; }

// A change of the tree as the handler forwards it.
struct Change {
  fs::path path;
  bool gone = false;
};

struct Shared {
  ActiveFlag active;
  platform::runtime::BoundedChannel<Change> channel{DIR_WATCHER_CHANNEL_CAPACITY};
  std::atomic<bool> lost{false};  // events were dropped (kernel queue or full channel): rescan
};

class UploadTask {
 public:
  UploadTask(base::AppHandle& app, state::AppState& state, std::shared_ptr<Shared> shared,
             std::unique_ptr<fswatch::Watcher> watcher, std::string watcher_id, std::string session_id,
             fs::path local_dir, fs::path canonical_root, std::string remote_dir, std::vector<std::string> patterns)
      : app_(app), state_(state), shared_(std::move(shared)), watcher_(std::move(watcher)),
        watcher_id_(std::move(watcher_id)), session_id_(std::move(session_id)), local_dir_(std::move(local_dir)),
        canonical_root_(std::move(canonical_root)), remote_dir_(std::move(remote_dir)), patterns_(std::move(patterns)),
        timings_(dir_watcher_timings()) {}

  void run();

 private:
  enum class Outcome { Skipped, Uploaded, Failed };
  bool active() const { return shared_->active->load(); }
  void process(const std::vector<fs::path>& batch);
  Outcome upload_file(const fs::path& local);
  Result<void> send(const fs::path& source, const std::string& remote_path, const std::string& parent);
  void emit(const std::string& filename, const std::string& rel, const std::string& remote, const char* status,
            const std::optional<std::string>& error);
  std::vector<fs::path> rescan_since(std::chrono::system_clock::time_point since);

  base::AppHandle& app_;
  state::AppState& state_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<fswatch::Watcher> watcher_;
  std::string watcher_id_, session_id_;
  fs::path local_dir_, canonical_root_;
  std::string remote_dir_;
  std::vector<std::string> patterns_;
  DirWatcherTimings timings_;
  std::set<fs::path> failed_;  // kept for the next retry, shown as "error" until then
  std::set<std::string> known_dirs_;  // remote folders that took an upload
};

void UploadTask::run() {
  using Clock = std::chrono::steady_clock;
  auto last_retry = Clock::now();
  auto retry_wait = timings_.retry_interval;
  auto clean_point = std::chrono::system_clock::now();  // nothing was lost before this moment
  for (;;) {
    // Waiting.
    if (!active()) break;
    if (!shared_->lost.load() && shared_->channel.size() == 0) clean_point = std::chrono::system_clock::now();
    BatchCollector batch(timings_.quiet, timings_.window);
    auto first = shared_->channel.recv_until(Clock::now() + timings_.idle_wait);
    if (!first && shared_->channel.closed()) break;
    if (first) {
      // Collecting.
      auto put = [&](Change& c) { c.gone ? batch.gone(c.path, Clock::now()) : batch.changed(c.path, Clock::now()); };
      put(*first);
      while (!batch.closed(Clock::now())) {
        auto next = shared_->channel.recv_until(batch.closes_at());
        if (!next) {
          if (shared_->channel.closed()) break;
          continue;
        }
        put(*next);
      }
    }
    if (!active()) break;
    std::vector<fs::path> paths = batch.take();
    if (shared_->lost.exchange(false)) {
      log::warn(LOG_TARGET, "[dir-watcher] Events were lost below '{}'; rescanning", lossy(local_dir_));
      for (auto& p : rescan_since(clean_point - RESCAN_MARGIN)) paths.push_back(std::move(p));
    }
    if (failed_.empty()) {
      retry_wait = timings_.retry_interval;
    } else if (Clock::now() - last_retry >= retry_wait) {
      // Each round that brings nothing back waits twice as long before the next, up to a limit.
      paths.insert(paths.end(), failed_.begin(), failed_.end());
      failed_.clear();
      last_retry = Clock::now();
      retry_wait = std::min(retry_wait * 2, timings_.retry_interval * RETRY_BACKOFF_LIMIT);
    }
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    const bool none_failed = failed_.empty();
    if (!paths.empty()) process(paths);
    if (none_failed && !failed_.empty()) last_retry = Clock::now();  // the first retry waits a full interval
  }
  // Ending releases the watch (every descriptor) and closes the channel.
  watcher_->stop();
  shared_->channel.close();
}

std::vector<fs::path> UploadTask::rescan_since(std::chrono::system_clock::time_point since) {
  std::vector<fs::path> all, out;
  collect_dir_files_recursive(local_dir_, local_dir_, patterns_, all);
  auto since_s = std::chrono::duration_cast<std::chrono::nanoseconds>(since.time_since_epoch()).count();
  for (auto& p : all) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    long long ctime_ns = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
    if (ctime_ns >= since_s) out.push_back(p);
  }
  return out;
}

void UploadTask::process(const std::vector<fs::path>& batch) {
  for (const auto& path : batch) {
    if (!active()) return;
    std::error_code ec;
    // The entry itself: a link is a file to check, never a folder to enter.
    auto st = fs::symlink_status(path, ec);
    if (ec) continue;
    std::vector<fs::path> files;
    if (st.type() == fs::file_type::directory) {
      collect_dir_files_recursive(path, local_dir_, patterns_, files);
    } else if (st.type() == fs::file_type::regular || st.type() == fs::file_type::symlink) {
      files.push_back(path);
    }
    for (const auto& f : files) {
      if (!active()) return;
      if (upload_file(f) == Outcome::Failed) failed_.insert(f);
    }
  }
}

UploadTask::Outcome UploadTask::upload_file(const fs::path& local) {
  auto rel = relative_below(local, local_dir_);
  if (!rel) return Outcome::Skipped;
  if (should_ignore_file(*rel, patterns_)) return Outcome::Skipped;
  auto remote = remote_target(remote_dir_, *rel);
  if (!remote) {
    log::warn(LOG_TARGET, "[dir-watcher] Skipped '{}': its name cannot be placed below '{}'", lossy(local), remote_dir_);
    return Outcome::Skipped;
  }
  // What is read: the file itself or, for a link, its target, which must lie inside the watched folder.
  std::error_code ec;
  fs::path source = fs::canonical(local, ec);
  if (!ec && !is_below(source, canonical_root_)) {
    log::warn(LOG_TARGET, "[dir-watcher] Skipped '{}': it leads outside the watched folder", lossy(local));
    return Outcome::Skipped;
  }
  std::string rel_text = lossy(*rel);
  std::string filename = local.has_filename() ? lossy(local.filename()) : std::string();
  auto slash = remote->rfind('/');
  std::string parent = (slash == std::string::npos || slash == 0) ? std::string() : remote->substr(0, slash);

  emit(filename, rel_text, *remote, "syncing", std::nullopt);
  std::this_thread::sleep_for(timings_.pause_before_upload);

  // The file must be readable as a regular file now; a file gone meanwhile is only logged.
  std::string read_error;
  if (ec) {
    read_error = ec.message();
  } else {
    int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0) {
      read_error = std::system_category().message(errno);
    } else {
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) read_error = std::system_category().message(EISDIR);
      ::close(fd);
    }
  }
  if (!read_error.empty()) {
    log::warn(LOG_TARGET, "[dir-watcher] Failed to read local file '{}': {}", lossy(local), read_error);
    return Outcome::Skipped;
  }

  auto r = send(source, *remote, parent);
  if (r.ok()) {
    state_.record_dir_watcher_upload(watcher_id_, filename);
    emit(filename, rel_text, *remote, "uploaded", std::nullopt);
    return Outcome::Uploaded;
  }
  log::error(LOG_TARGET, "[dir-watcher] Upload error for '{}': {}", *remote, r.error());
  state_.record_dir_watcher_error(watcher_id_, r.error());
  emit(filename, rel_text, *remote, "error", r.error());
  return Outcome::Failed;
}

// One file over the session's own whole-file upload (FTP or SFTP), its remote folders made first.
// A folder that took an upload is not made again for the next file (each try costs round trips);
// should it vanish meanwhile, both uploads make the parents of a file they cannot create.
Result<void> UploadTask::send(const fs::path& source, const std::string& remote_path, const std::string& parent) {
  const bool make_parent = !parent.empty() && !known_dirs_.count(parent);
  Result<void> r = ok();
  try {
    if (!remote::find_target(state_, session_id_)) return make_error(fmt::format("Session '{}' disconnected", session_id_));
    auto target = remote::resolve_target(state_, session_id_);
    if (!target) return make_error(fmt::format("SFTP error: {}", target.error()));
    if (make_parent) remote::ensure_dir(target.value(), parent);
    r = transfer::upload_whole_file(target.value(), source, remote_path);
  } catch (const std::exception& e) {
    r = make_error(e.what());
  }
  if (r.ok() && !parent.empty()) {
    known_dirs_.insert(parent);
  } else {
    known_dirs_.erase(parent);
  }
  return r;
}

void UploadTask::emit(const std::string& filename, const std::string& rel, const std::string& remote,
                      const char* status, const std::optional<std::string>& error) {
  DirWatcherSyncEvent e{watcher_id_, session_id_, filename, rel, remote, status, error, now_seconds()};
  try {
    app_.emit(DIR_WATCHER_EVENT, nlohmann::ordered_json(e));
  } catch (...) {
    // An event that cannot be emitted does not stop the file's handling.
  }
}

}  // namespace

const std::vector<std::string> BUILTIN_IGNORE_PATTERNS = {
    ".git",   "node_modules", ".vscode", ".idea",     "dist",      "build",     ".next", ".nuxt",
    "target", ".cache",       ".turbo",  "vendor",    "__pycache__", ".DS_Store", "Thumbs.db", ".tarnvale",
    "*.swp",  "*.tmp",        "*.log",   "*~",        ".#*",       ".goutputstream-*"};

const std::vector<std::string> DEFAULT_IGNORE_PATTERNS = {".git", "node_modules", ".vscode", ".idea",
                                                          "target", "dist", "build", "*.log"};

void to_json(nlohmann::ordered_json& j, const DirWatcherSyncEvent& e) {
  using OJ = nlohmann::ordered_json;
  j = OJ::object();
  j["watcher_id"] = e.watcher_id;
  j["session_id"] = e.session_id;
  j["filename"] = e.filename;
  j["relative_path"] = e.relative_path;
  j["remote_path"] = e.remote_path;
  j["status"] = e.status;
  j["error"] = e.error ? OJ(*e.error) : OJ(nullptr);
  j["timestamp"] = e.timestamp;
}

bool should_ignore_file(const fs::path& relative, const std::vector<std::string>& patterns) {
  std::string text = lossy(relative);
  std::replace(text.begin(), text.end(), '\\', '/');
  std::string name = relative.has_filename() ? lossy(relative.filename()) : std::string("file");
  if (transfer::get_matching_ignore_pattern(name, text, patterns)) return true;
  return transfer::get_matching_ignore_pattern(name, text, BUILTIN_IGNORE_PATTERNS).has_value();
}

std::optional<std::string> remote_target(std::string_view remote_dir, const fs::path& relative) {
  std::string out(remote_dir);
  while (!out.empty() && out.back() == '/') out.pop_back();
  bool any = false;
  for (const auto& part : relative) {
    const std::string& c = part.native();
    if (c.empty() || c == "." || c == ".." || c.find('/') != std::string::npos || c.find('\0') != std::string::npos)
      return std::nullopt;
    out += '/';
    out += c;
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

void BatchCollector::touch(Clock::time_point now) {
  if (!started_) {
    started_ = true;
    first_ = now;
  }
  last_ = now;
}

void BatchCollector::changed(const fs::path& p, Clock::time_point now) {
  touch(now);
  paths_.insert(p);
}

void BatchCollector::gone(const fs::path& p, Clock::time_point now) {
  touch(now);
  paths_.erase(p);
}

BatchCollector::Clock::time_point BatchCollector::closes_at() const {
  return std::min(last_ + quiet_, first_ + window_);
}

std::vector<fs::path> BatchCollector::take() {
  std::vector<fs::path> out(paths_.begin(), paths_.end());
  paths_.clear();
  started_ = false;
  return out;
}

void set_dir_watcher_timings(const DirWatcherTimings& t) {
  std::lock_guard l(timings_mutex);
  timings_value = t;
}

DirWatcherTimings dir_watcher_timings() {
  std::lock_guard l(timings_mutex);
  return timings_value;
}

std::size_t running_dir_watcher_tasks() { return running_tasks.load(); }

void collect_dir_files_recursive(const fs::path& dir, const fs::path& root, const std::vector<std::string>& patterns,
                                 std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    auto rel = relative_below(it->path(), root);
    if (!rel || should_ignore_file(*rel, patterns)) continue;
    std::error_code tec;
    auto type = it->symlink_status(tec).type();
    if (tec) continue;
    if (type == fs::file_type::regular || type == fs::file_type::symlink) {
      out.push_back(it->path());
    } else if (type == fs::file_type::directory) {
      collect_dir_files_recursive(it->path(), root, patterns, out);
    }
  }
}

Result<std::unique_ptr<ActiveDirWatcherHandle>> start_directory_watcher(
    base::AppHandle& app, state::AppState& state, const std::string& watcher_id, const std::string& session_id,
    const fs::path& local_dir, const std::string& remote_dir, const std::vector<std::string>& patterns) {
  auto shared = std::make_shared<Shared>();
  shared->active = make_active_flag();
  std::weak_ptr<Shared> weak = shared;
  auto watcher = fswatch::Watcher::create([weak](const fswatch::Event& e) {
    auto s = weak.lock();
    if (!s || !s->active->load()) return;
    using K = fswatch::Kind;
    if (e.kind == K::Overflow) {
      s->lost.store(true);
      return;
    }
    bool gone = e.kind == K::MovedFrom || e.kind == K::Deleted;
    bool change = e.kind == K::Created || e.kind == K::Modified || e.kind == K::Attrib || e.kind == K::MovedTo;
    if (!gone && !change) return;
    // Never blocks the watcher's thread: a path that does not fit is answered by a rescan.
    if (s->channel.try_send(Change{e.path, gone}) == platform::runtime::BoundedChannel<Change>::TrySend::Full)
      s->lost.store(true);
  });
  if (!watcher) return make_error(fmt::format("Failed to create filesystem watcher: {}", watcher.error()));
  auto added = watcher.value()->add(local_dir, fswatch::Mode::Recursive);
  if (!added) return make_error(fmt::format("Failed to watch directory '{}': {}", lossy(local_dir), added.error()));
  std::error_code ec;
  fs::path canonical_root = fs::canonical(local_dir, ec);
  if (ec) return make_error(fmt::format("Failed to watch directory '{}': {}", lossy(local_dir), ec.message()));

  auto handle = std::make_unique<ActiveDirWatcherHandle>();
  handle->watcher_id = watcher_id;
  handle->active = shared->active;
  auto task = std::make_shared<UploadTask>(app, state, shared, std::move(watcher.value()), watcher_id, session_id,
                                           local_dir, canonical_root, remote_dir, patterns);
  ++running_tasks;
  platform::runtime::global_pool().spawn([task] {
    task->run();
    --running_tasks;
  });
  return handle;
}

}  // namespace tarnvale::watch

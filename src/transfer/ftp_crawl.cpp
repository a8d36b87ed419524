/*
 * Turns the paths selected on an FTP server into the file and folder records of a download, with
 * events on the way. crawl_ftp_paths refuses unusable arguments, then Crawl::run sorts each
 * selected path into a file or a root folder and queues the folders as jobs. A listing turns a job
 * into records and further jobs, until the queue is empty and no listing is under way. Listers
 * with their own connections share this state under one mutex; when no such connection can be had
 * at the start, the calling thread lists alone on the session's primary connection.
 */
#include "transfer/ftp_crawl.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ftp/error.hpp"
#include "ftp/retry.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "transfer/common.hpp"
#include "transfer/ignore_patterns.hpp"

namespace tarnvale::transfer {

using ftp::ActiveFtpSession;
using ftp::CONTROL_CHARS_TEXT;
using ftp::FtpClientStream;
using ftp::FtpConnectParams;
using ftp::FtpFileType;
using ftp::FtpTransferPool;
using ftp::has_control_chars;
using ftp::PooledFtpStream;
using ftp::RemoteEntry;

namespace {

constexpr const char* LOG_TARGET = "app_lib::ftp::crawl";
constexpr const char* SCAN_TYPE = "download";

// What one listing adds, built by a lister on its own before it is merged.
struct Found {
  std::vector<RemoteCrawlTask> files;
  std::vector<RemoteCrawlDirectory> directories;
  std::vector<FtpDirCrawlJob> jobs;
};

// The crawl's working state; during the parallel folder pass only under `Crawl::mutex_`.
struct FtpCrawlShared {
  // The batch interval starts at construction. run() builds this only once it has tried for a
  // connection, so the time spent connecting is not counted.
  FtpCrawlShared(base::AppHandle& app, const CrawlClock& clock)
      : progress(app, SCAN_TYPE, clock), batch{0, clock()} {}
  std::deque<FtpDirCrawlJob> queue;
  std::vector<RemoteCrawlTask> files;
  std::vector<RemoteCrawlDirectory> directories;
  std::vector<std::string> unreadable;  // folders whose listing failed
  // Jobs taken from the queue whose results are not merged yet. An empty queue ends the crawl only
  // when this is 0, since a listing under way may still add subfolders.
  std::size_t active_workers = 0;
  uint64_t directory_count = 0;
  CrawlProgress progress;  // last progress instant and total
  CrawlBatchState batch;   // files already sent and the last batch instant
};

class Crawl {
 public:
  Crawl(ActiveFtpSession& session, base::AppHandle& app, const RemoteCrawlRequest& request,
        const base::CancelFlag& cancel, const FtpCrawlOptions& options)
      : session_(session), app_(app), req_(request), cancel_(cancel), options_(options), params_(session.params()),
        pool_(session.pool()), mlsd_(session.mlsd_state()), target_(request.target_local_dir) {}

  Result<RemoteCrawlResult> run();

 private:
  // A null flag means no outside cancel. An abort counts as a cancel here, so one test stops every
  // lister; run() looks at aborted_ first to tell the two apart.
  bool cancelled() const { return (cancel_ && cancel_->load()) || aborted_.load(); }
  void abort(std::string why);
  void give_back(std::optional<PooledFtpStream>& conn);

  // The failure of a selected path that is neither a folder CWD enters nor a file SIZE answers for.
  static std::string inaccessible(const std::string& p, const std::string& cwd_error, const std::string& size_error);
  // Root pass. A failure ends the crawl (the transfer mode of the crawl's own connection, a
  // selected path that cannot be reached).
  Result<void> classify(const std::string& given, std::optional<PooledFtpStream>& own);
  void add_root_file(const std::string& p, uint64_t size);
  void add_root_folder(const std::string& p, const std::string& server_path);
  void count();  // the progress and batch rules, not forced

  bool handle_entry(const FtpDirCrawlJob& job, const RemoteEntry& e, Found& out) const;
  void list_on_primary();
  void run_ftp_crawl_workers(std::optional<PooledFtpStream> own);
  void run_ftp_crawl_worker(std::optional<PooledFtpStream>& conn);

  ActiveFtpSession& session_;
  base::AppHandle& app_;
  const RemoteCrawlRequest& req_;
  base::CancelFlag cancel_;
  const FtpCrawlOptions& options_;
  const FtpConnectParams params_;
  FtpTransferPool& pool_;
  std::atomic<uint8_t>& mlsd_;
  const CrawlLocalTarget target_;

  bool primary_mode_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<FtpCrawlShared> s_;
  // A lister that failed (or could not be started) stops the others as a cancellation would.
  std::atomic<bool> aborted_{false};
  std::mutex abort_mutex_;
  std::string abort_reason_;
};

// The first reason wins. It is stored before the flag is raised, so whoever sees the flag finds
// the text. mutex_ is not held here, and a wake-up missed for that cause costs a lister one wait
// step at most.
void Crawl::abort(std::string why) {
  {
    std::lock_guard l(abort_mutex_);
    if (abort_reason_.empty()) abort_reason_ = std::move(why);
  }
  aborted_ = true;
  cv_.notify_all();
}

// A cancelled crawl drops its connections; otherwise they go back to the pool.
void Crawl::give_back(std::optional<PooledFtpStream>& conn) {
  if (!conn) return;
  if (cancelled()) {
    pool_.discard_checked_out();
  } else {
    pool_.checkin(std::move(*conn));
  }
  conn.reset();  // a discarded connection closes here, without QUIT
}

void Crawl::count() {
  s_->progress.maybe_send(s_->files.size(), s_->directory_count);
  maybe_emit_remote_crawl_batch(app_, req_.crawl_id, s_->files, s_->directory_count, s_->batch, false,
                                          options_.clock);
}

void Crawl::add_root_file(const std::string& p, uint64_t size) {
  const std::string name = crawl_path_name(p);
  if (get_matching_ignore_pattern(name, name, req_.ignore_patterns)) return;
  s_->files.push_back({p, target_.path_of(name), name, size});
  count();
}

void Crawl::add_root_folder(const std::string& p, const std::string& server_path) {
  const std::string name = crawl_path_name(p);
  const std::string root = trim_crawl_path(server_path);
  // When trimming leaves nothing, the folder is recorded and listed under the selected path, while
  // the job keeps the empty root; crawl_relative_path then goes by the selected path.
  const std::string remote = root.empty() ? p : server_path;
  const std::string local = target_.path_of(name);
  ++s_->directory_count;
  s_->directories.push_back({remote, local, name});
  // The first three fields stay the same for every folder below this root; handle_entry copies
  // them and changes only the last, the folder to list.
  s_->queue.push_back({root, p, local, remote});
}

// CWD decides first: a path it enters is a folder, recorded in the form PWD gives or else as
// selected. Only a refused path is asked for its SIZE, and an answer makes it a file. Both error
// texts are kept because the final message quotes the two.
Result<void> Crawl::classify(const std::string& given, std::optional<PooledFtpStream>& own) {
  const auto selected = crawl_selection(given);
  if (!selected) return ok();
  const std::string& p = selected->path;
  if (own) {
    FtpClientStream& c = *own->stream;
    auto entered = c.cwd(p);
    if (entered) {
      auto pwd = c.pwd();
      add_root_folder(p, pwd ? pwd.value() : p);
      return ok();
    }
    const std::string cwd_error = entered.error();
    // Some servers answer SIZE only in image type.
    if (own->known_type != FtpFileType::Image) {
      if (auto t = c.type_binary(); !t) {
        pool_.discard_checked_out();
        own.reset();
        return make_error(fmt::format("FTP failed to set transfer mode: {}", t.error()));
      }
      own->known_type = FtpFileType::Image;
    }
    auto size = c.size(p);
    if (!size) return make_error(inaccessible(p, cwd_error, size.error()));
    add_root_file(p, size.value());
    return ok();
  }
  if (!session_.connected()) return make_error(inaccessible(p, "not connected", "not connected"));
  // Primary mode: the connection is held for this one path only.
  std::optional<std::string> folder;
  std::optional<uint64_t> size;
  std::string cwd_error;
  std::string size_error;
  session_.with_primary([&](FtpClientStream& c) {
    auto entered = c.cwd(p);
    if (entered) {
      auto pwd = c.pwd();
      folder = pwd ? pwd.value() : p;
      return;
    }
    cwd_error = entered.error();
    (void)c.type_binary();
    auto s = c.size(p);
    if (s) {
      size = s.value();
    } else {
      size_error = s.error();
    }
  });
  if (folder) {
    add_root_folder(p, *folder);
  } else if (size) {
    add_root_file(p, *size);
  } else {
    return make_error(inaccessible(p, cwd_error, size_error));
  }
  return ok();
}

std::string Crawl::inaccessible(const std::string& p, const std::string& cwd_error, const std::string& size_error) {
  return fmt::format("Failed to access remote path '{}' (CWD: {}, SIZE: {})", p, cwd_error, size_error);
}

// Writes only to `out`, so listers call it without the mutex. Returns whether the entry became a
// record.
bool Crawl::handle_entry(const FtpDirCrawlJob& job, const RemoteEntry& e, Found& out) const {
  if (e.name == "." || e.name == "..") return false;
  // A name that could step out of (or across) the local target never becomes a record.
  if (is_unsafe_remote_name(e.name)) {
    log::warn(LOG_TARGET, "[ftp] Skipping remote entry with an unsafe name {} in '{}'",
              platform::text::debug_quote(e.name), job.dir_path);
    return false;
  }
  const std::string rel = crawl_relative_path(e.path, job);
  // An ignored folder gets no job either, so nothing below it is listed.
  if (get_matching_ignore_pattern(e.name, rel, req_.ignore_patterns)) return false;
  const std::string local = crawl_entry_local_path(job.root_local_path, rel);
  if (e.is_dir) {
    out.directories.push_back({e.path, local, e.name});
    out.jobs.push_back({job.root_remote_path, job.root_input_path, job.root_local_path, e.path});
  } else {
    // Symbolic links and other kinds are files: links are not followed.
    out.files.push_back({e.path, local, e.name, e.size});
  }
  return true;
}

// One folder at a time on the primary connection, locked per listing so the session's other
// operations can run in between.
void Crawl::list_on_primary() {
  // No lock is needed, as no other thread touches the crawl's state in primary mode. Folders are
  // taken from the front and added at the back, so upper levels come first.
  while (!s_->queue.empty()) {
    if (cancelled()) return;
    FtpDirCrawlJob job = std::move(s_->queue.front());
    s_->queue.pop_front();
    auto listing = session_.with_primary(
        [&](FtpClientStream& c) { return list_ftp_dir_entries(c, job.dir_path, mlsd_); });
    if (!listing) {
      log::warn(LOG_TARGET, "[ftp] Failed to read remote directory '{}': {}", job.dir_path, listing.error());
      s_->unreadable.push_back(job.dir_path);
      continue;
    }
    for (const auto& e : listing.value()) {
      if (cancelled()) return;
      Found one;
      if (!handle_entry(job, e, one)) continue;
      for (auto& d : one.directories) {
        ++s_->directory_count;
        s_->directories.push_back(std::move(d));
      }
      for (auto& j : one.jobs) s_->queue.push_back(std::move(j));
      for (auto& f : one.files) s_->files.push_back(std::move(f));
      count();
    }
  }
}

void Crawl::run_ftp_crawl_worker(std::optional<PooledFtpStream>& conn) {
  for (;;) {
    if (!conn) {
      {
        std::unique_lock l(mutex_);
        while (s_->queue.empty() && s_->active_workers > 0 && !cancelled()) cv_.wait_for(l, options_.wait_step);
        if (cancelled() || s_->queue.empty()) return;
      }
      conn = acquire_crawl_stream(params_, pool_);  // connects lazily, only once work is waiting
      // Without a connection this lister leaves; it has taken no job yet, so none is lost to the
      // others.
      if (!conn) return;
    }
    FtpDirCrawlJob job;
    {
      std::unique_lock l(mutex_);
      for (;;) {
        if (cancelled()) {
          cv_.notify_all();
          return;
        }
        // Another lister may have emptied the queue while this one connected, so it is tested
        // again. Taking a job and raising active_workers under one lock keeps others from seeing
        // an empty queue with nobody active and leaving early.
        if (!s_->queue.empty()) {
          job = std::move(s_->queue.front());
          s_->queue.pop_front();
          ++s_->active_workers;
          break;
        }
        if (s_->active_workers == 0) {
          cv_.notify_all();
          return;
        }
        // The outside cancel flag does not signal cv_, so the wait is bounded and the tests above
        // run again after each step.
        cv_.wait_for(l, options_.wait_step);
      }
    }
    // A listing leaves the connection in whatever type the server chose for it.
    conn->known_type.reset();
    ftp::FtpAttempt attempt;
    auto listing = list_ftp_dir_entries(*conn->stream, job.dir_path, mlsd_);
    if (attempt.may_retry(listing)) {
      // One second try, on another connection. If none can be had, `listing` still holds the first
      // error: the folder is noted as unreadable below and this lister leaves.
      pool_.discard_checked_out();
      conn.reset();
      conn = acquire_crawl_stream(params_, pool_);
      if (conn) {
        conn->known_type.reset();
        listing = list_ftp_dir_entries(*conn->stream, job.dir_path, mlsd_);
      }
    }
    Found found;
    if (conn && listing) {
      for (const auto& e : listing.value()) {
        if (cancelled()) break;
        handle_entry(job, e, found);
      }
    } else if (!listing) {
      log::warn(LOG_TARGET, "[ftp] Failed to read remote directory '{}': {}", job.dir_path, listing.error());
    }
    {
      std::lock_guard l(mutex_);
      if (!listing && !cancelled()) s_->unreadable.push_back(job.dir_path);
      // Lowered in the same locked block that queues the subfolders. Lowered earlier, it could
      // reach 0 while they are still unqueued, and the waiting listers would end.
      if (s_->active_workers > 0) --s_->active_workers;
      // Each folder found adds one job, so a listing of 3 subfolders and 5 files adds 3.
      s_->directory_count += found.jobs.size();
      for (auto& j : found.jobs) s_->queue.push_back(std::move(j));
      for (auto& d : found.directories) s_->directories.push_back(std::move(d));
      for (auto& f : found.files) s_->files.push_back(std::move(f));
      // Events leave under the lock, so they keep their order and each file is sent once.
      count();
      if (!s_->queue.empty() || s_->active_workers == 0) cv_.notify_all();
    }
    if (!conn || cancelled()) return;
  }
}

void Crawl::run_ftp_crawl_workers(std::optional<PooledFtpStream> own) {
  auto lister = [this](std::optional<PooledFtpStream> conn) {
    // An exception leaving a std::thread ends the program, and one on the calling thread would
    // skip the joins. A throw after a job was taken leaves active_workers raised, but abort()
    // makes cancelled() true, so no lister waits for it to fall.
    try {
      run_ftp_crawl_worker(conn);
    } catch (const std::exception& e) {
      abort(e.what());
    } catch (...) {
      abort("unknown failure");
    }
    give_back(conn);
  };
  std::vector<std::thread> workers;
  workers.reserve(options_.worker_threads);
  // The calling thread lists too, so a worker_threads of 3 makes up to 4 listers, and 0 still
  // leaves one.
  for (std::size_t i = 0; i < options_.worker_threads; ++i) {
    try {
      workers.emplace_back(lister, std::nullopt);
    } catch (const std::exception& e) {
      abort(fmt::format("failed to start a crawl worker: {}", e.what()));
      break;
    }
  }
  lister(std::move(own));
  for (auto& t : workers) t.join();
}

Result<RemoteCrawlResult> Crawl::run() {
  // Sent through a temporary object before any connecting, so a slow server does not delay the
  // first event.
  CrawlProgress(app_, SCAN_TYPE, options_.clock).send(0, 0);

  std::optional<PooledFtpStream> own = acquire_crawl_stream(params_, pool_);
  // The CWD of the root pass moves the primary connection's working folder, so the place where it
  // stood is kept here and restored at the end; "/" stands in when PWD gives no answer.
  std::string primary_dir = "/";
  if (!own) {
    primary_mode_ = true;
    if (session_.connected()) {
      session_.with_primary([&](FtpClientStream& c) {
        if (auto pwd = c.pwd()) primary_dir = pwd.value();
      });
    }
  }
  s_.emplace(app_, options_.clock);

  for (const auto& given : req_.paths) {
    if (cancelled()) break;
    if (auto r = classify(given, own); !r) return make_error(r.error());
  }

  if (!s_->queue.empty() && !cancelled()) {
    if (primary_mode_) {
      list_on_primary();
    } else {
      run_ftp_crawl_workers(std::move(own));
      // A moved-from optional still holds a value; without the reset, the give_back below would
      // hand the pool an emptied connection.
      own.reset();
    }
  }

  if (primary_mode_ && session_.connected()) {
    session_.with_primary([&](FtpClientStream& c) {
      (void)c.cwd(primary_dir);
      (void)c.type_binary();
    });
  }
  give_back(own);
  // Tested before the cancel because cancelled() is true after an abort too, and the failure would
  // be reported as a cancel.
  if (aborted_) {
    std::lock_guard l(abort_mutex_);
    return make_error(fmt::format("Worker thread error: {}", abort_reason_));
  }
  if (!cancelled()) {
    // Forced, so that files too few or too recent for the batch rule still go out before the last
    // progress event.
    maybe_emit_remote_crawl_batch(app_, req_.crawl_id, s_->files, s_->directory_count, s_->batch, true,
                                            options_.clock);
  }
  s_->progress.send(s_->files.size(), s_->directory_count);
  if (cancelled()) return make_error(DOWNLOAD_CRAWL_CANCELLED);
  return RemoteCrawlResult{std::move(s_->files), std::move(s_->directories), std::move(s_->unreadable)};
}

bool has_unsafe_argument(const RemoteCrawlRequest& req) {
  return contains_nul(req.target_local_dir) ||
         std::any_of(req.paths.begin(), req.paths.end(), [](const std::string& p) { return has_control_chars(p); });
}

}  // namespace


// An entry may carry the server's form of the root or the selected one. With a server root of
// /srv/a and a selection of /a, both /srv/a/x/y.txt and /a/x/y.txt give x/y.txt. A path under
// neither loses only its leading slashes.
std::string crawl_relative_path(const std::string& entry_path, const FtpDirCrawlJob& job) {
  std::string_view rel = entry_path;
  // An empty server form would match every path; the selected form then names the root.
  if (!job.root_remote_path.empty() && rel.starts_with(job.root_remote_path)) {
    rel.remove_prefix(job.root_remote_path.size());
  } else if (!job.root_input_path.empty() && rel.starts_with(job.root_input_path)) {
    rel.remove_prefix(job.root_input_path.size());
  }
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  return std::string(rel);
}

std::string crawl_entry_local_path(const std::string& root_local_path, const std::string& relative) {
  return fmt::format("{}/{}", trim_crawl_path(root_local_path), relative);
}

std::optional<PooledFtpStream> acquire_crawl_stream(const FtpConnectParams& params, FtpTransferPool& pool) {
  if (auto idle = pool.take_idle()) {
    // NOOP shows whether the idle connection still answers. Only one idle connection is tried
    // before a new one is made.
    if (idle->stream && idle->stream->noop()) return idle;
    pool.discard_checked_out();  // closed without QUIT as `idle` goes
  }
  auto connected = connect_ftp_stream(params);
  if (!connected) return std::nullopt;
  // This connection did not come from the pool, so the pool is told of it to match the later
  // checkin or discard.
  pool.register_checked_out();
  // The log-in left it in image type; its working folder is not needed.
  return PooledFtpStream{std::move(connected.value().stream), FtpFileType::Image};
}

Result<RemoteCrawlResult> crawl_ftp_paths(ActiveFtpSession& session, base::AppHandle& app,
                                          const RemoteCrawlRequest& request, const base::CancelFlag& cancel,
                                          const FtpCrawlOptions& options) {
  // CR, LF or NUL would split or cut a command line, NUL a local path.
  if (has_unsafe_argument(request)) return make_error(CONTROL_CHARS_TEXT);
  try {
    Crawl crawl(session, app, request, cancel, options);
    return crawl.run();
  } catch (const std::exception& e) {
    return make_error(fmt::format("Worker thread error: {}", e.what()));
  }
}

}  // namespace tarnvale::transfer

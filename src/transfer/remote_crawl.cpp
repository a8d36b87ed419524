#include "transfer/remote_crawl.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "local/path.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/task_pool.hpp"
#include "platform/text/text.hpp"
#include "transfer/ignore_patterns.hpp"
#include "transfer/common.hpp"

namespace tarnvale::transfer {

namespace {
constexpr const char* LOG_TARGET = "app_lib::transfer::crawl";
constexpr const char* SCAN_TYPE = "download";

// One finished listing, handed from its task to the walk.
struct ListingDone {
  CrawlFolderJob job;
  std::optional<Result<std::vector<files::RemoteEntry>>> listing;  // none: the task itself failed
  std::string failure;                                              // what the failed task threw
};

// The listings in flight and their results. Shared with the listing tasks, so a listing that
// finishes after the walk returned only drops its result here.
struct Listings {
  std::mutex m;
  std::condition_variable cv;
  std::deque<ListingDone> done;

  void finish(ListingDone d) {
    std::lock_guard l(m);
    done.push_back(std::move(d));
    cv.notify_all();
  }
  ListingDone wait_any() {
    std::unique_lock l(m);
    cv.wait(l, [&] { return !done.empty(); });
    ListingDone d = std::move(done.front());
    done.pop_front();
    return d;
  }
};

// Breadth first: the queued folders are listed up to the lister's width at once; their entries are
// taken on the walk's own thread, so the records and events keep one order.
struct Walk {
  base::AppHandle& app;
  const base::CancelFlag& cancel;
  std::shared_ptr<remote::WalkLister> lister;
  const RemoteCrawlRequest& req;
  const RemoteCrawlOptions& options;
  CrawlLocalTarget target;
  CrawlProgress progress;
  CrawlBatchState batch;
  RemoteCrawlResult out;
  std::deque<CrawlFolderJob> queue;
  std::shared_ptr<Listings> listings = std::make_shared<Listings>();
  std::size_t running = 0;
  std::optional<std::string> failure;  // a listing task that threw ends the walk

  Walk(base::AppHandle& a, const base::CancelFlag& c, std::shared_ptr<remote::WalkLister> l,
       const RemoteCrawlRequest& r, const RemoteCrawlOptions& o)
      : app(a), cancel(c), lister(std::move(l)), req(r), options(o), target(r.target_local_dir),
        progress(a, SCAN_TYPE, o.clock) {
    batch.last_at = o.clock();
  }

  bool cancelled() const { return cancel && cancel->load(); }
  void count() {
    progress.maybe_send(out.files.size(), out.directories.size());
    maybe_emit_remote_crawl_batch(app, req.crawl_id, out.files, out.directories.size(), batch, false, options.clock);
  }

  void take(const CrawlFolderJob& job, const std::vector<files::RemoteEntry>& entries);
  Result<void> top_level(const std::string& given);
  void start_listing(CrawlFolderJob job);
  Result<RemoteCrawlResult> run();
};

void Walk::take(const CrawlFolderJob& job, const std::vector<files::RemoteEntry>& entries) {
  // One listing at a time counts entry by entry; listings that run side by side count per listing
  // (the page takes a few large batches with shorter holds than many small ones).
  const bool per_entry = lister->width() == 1;
  for (const auto& e : entries) {
    if (cancelled()) return;
    if (e.name == "." || e.name == "..") continue;
    // A name that could step out of (or across) the local target never becomes a record.
    if (is_unsafe_remote_name(e.name)) {
      log::warn(LOG_TARGET, "Skipping remote entry with an unsafe name {} in '{}'", platform::text::debug_quote(e.name),
                job.dir_path);
      continue;
    }
    const std::string rel = crawl_relative_path(e.path, job);
    if (get_matching_ignore_pattern(e.name, rel, req.ignore_patterns)) continue;
    const std::string local = crawl_entry_local_path(job.root_local_path, rel);
    if (e.is_dir) {
      out.directories.push_back({e.path, local, e.name});
      queue.push_back({job.root_remote_path, job.root_input_path, job.root_local_path, e.path});
    } else {
      // Symbolic links and other kinds are files: links are not followed.
      out.files.push_back({e.path, local, e.name, e.size});
    }
    if (per_entry) count();
  }
  if (!per_entry) count();
}

Result<void> Walk::top_level(const std::string& given) {
  const auto selected = crawl_selection(given);
  if (!selected) return ok();
  const std::string& p = selected->path;
  const std::string& name = selected->name;
  auto found = lister->root(p);
  if (!found) return found.failure();
  if (!found->folder) {
    if (get_matching_ignore_pattern(name, name, req.ignore_patterns)) return ok();
    out.files.push_back({p, target.path_of(name), name, found->size});
    count();
    return ok();
  }
  // A root the server names "/" keeps its selected path.
  const std::string root = trim_crawl_path(found->server_path);
  const std::string remote = root.empty() ? p : found->server_path;
  const std::string local = target.path_of(name);
  out.directories.push_back({remote, local, name});
  CrawlFolderJob job{root, p, local, remote};
  if (found->entries) {
    take(job, *found->entries);
  } else {
    queue.push_back(std::move(job));
  }
  return ok();
}

void Walk::start_listing(CrawlFolderJob job) {
  ++running;
  platform::runtime::global_pool().spawn([lister = lister, shared = listings, job = std::move(job)]() mutable {
    ListingDone d{std::move(job), std::nullopt, {}};
    try {
      d.listing.emplace(lister->list(d.job.dir_path));
    } catch (const std::exception& e) {
      d.failure = e.what();
    } catch (...) {
      d.failure = "unknown failure";
    }
    shared->finish(std::move(d));
  });
}

Result<RemoteCrawlResult> Walk::run() {
  for (const auto& given : req.paths) {
    if (cancelled()) break;
    if (auto r = top_level(given); !r) {
      lister->finish(cancelled());
      return r.failure();
    }
  }
  while (!cancelled()) {
    while (running < lister->width() && !queue.empty()) {
      start_listing(std::move(queue.front()));
      queue.pop_front();
    }
    if (running == 0) break;
    ListingDone d = listings->wait_any();
    --running;
    if (!d.listing) {
      failure = std::move(d.failure);
      break;
    }
    if (!d.listing->ok()) {
      if (cancelled()) break;
      log::warn(LOG_TARGET, "Failed to read remote directory '{}': {}", d.job.dir_path, d.listing->error());
      out.unreadable_directories.push_back(d.job.dir_path);
      continue;
    }
    take(d.job, d.listing->value());
  }
  // Listings still running end on their own; their results are dropped.
  lister->finish(cancelled() || failure.has_value());
  if (failure) return make_error(fmt::format("Worker thread error: {}", *failure));
  if (!cancelled()) {
    maybe_emit_remote_crawl_batch(app, req.crawl_id, out.files, out.directories.size(), batch, true, options.clock);
  }
  progress.send(out.files.size(), out.directories.size());
  if (cancelled()) return make_error(DOWNLOAD_CRAWL_CANCELLED);
  return std::move(out);
}

}  // namespace

CrawlLocalTarget::CrawlLocalTarget(const std::string& target_local_dir) {
  std::string t(target_local_dir);
  local::replace_backslashes_in_windows_form(t);
  root_ = t == "/";
  base_ = trim_crawl_path(t);
}

std::string CrawlLocalTarget::path_of(const std::string& name) const {
  if (!base_.empty()) return base_ + "/" + name;
  if (root_) return "/" + name;
  return name;
}

std::string trim_crawl_path(std::string_view given) {
  while (!given.empty() && given.back() == '/') given.remove_suffix(1);
  return std::string(given);
}

std::string crawl_path_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<CrawlSelection> crawl_selection(std::string_view given) {
  CrawlSelection s{trim_crawl_path(given), {}};
  if (s.path.empty()) return std::nullopt;
  s.name = crawl_path_name(s.path);
  if (s.name == ".." || s.name.find('\\') != std::string::npos) {
    log::warn(LOG_TARGET, "Skipping remote path with an unsafe name '{}'", s.path);
    return std::nullopt;
  }
  return s;
}

std::string crawl_relative_path(const std::string& entry_path, const CrawlFolderJob& job) {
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

Result<RemoteCrawlResult> crawl_remote_paths(base::AppHandle& app, const base::CancelFlag& cancel, remote::RemoteFs& fs,
                                             const RemoteCrawlRequest& request, const RemoteCrawlOptions& options) {
  if (contains_nul(request.target_local_dir) ||
      std::any_of(request.paths.begin(), request.paths.end(), [&](const std::string& p) { return !fs.can_name(p); })) {
    return make_error(local::INVALID_PATH_CONTROL_CHARS);
  }
  CrawlProgress(app, SCAN_TYPE, options.clock).send(0, 0);
  auto lister = fs.walk_lister(options.max_listings);
  if (!lister) return lister.failure();
  try {
    Walk walk(app, cancel, std::move(lister.value()), request, options);
    return walk.run();
  } catch (const std::exception& e) {
    return make_error(fmt::format("Worker thread error: {}", e.what()));
  }
}

Result<RemoteCrawlResult> crawl_remote_paths(base::AppHandle& app, const base::CancelFlag& cancel,
                                             const remote::Target& target, const RemoteCrawlRequest& request) {
  return crawl_remote_paths(app, cancel, *target.fs, request);
}

}  // namespace tarnvale::transfer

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
#include "transfer/ftp_crawl.hpp"

namespace tarnvale::transfer {
namespace sc = platform::sftpclient;

namespace {
constexpr const char* LOG_TARGET = "app_lib::commands::sftp";

struct SftpDirScanJob {
  std::string root_remote_path;
  std::string folder_remote_path;
  std::string local_root_path;
};

// One finished listing, handed from its task to the crawl.
struct ListingDone {
  SftpDirScanJob job;
  std::optional<sc::Outcome<std::vector<sc::NameEntry>>> listing;  // none: the task itself failed
};

// The listings in flight and their results. Shared with the listing tasks, so an abandoned
// listing that finishes after the crawl returned only drops its result here.
struct Listings {
  std::mutex m;
  std::condition_variable cv;
  std::deque<ListingDone> done;
  std::size_t running = 0;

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
    --running;
    return d;
  }
};

struct Walk {
  base::AppHandle& app;
  const base::CancelFlag& cancel;
  std::shared_ptr<sc::Client> sftp;
  const RemoteCrawlRequest& req;
  const RemoteCrawlOptions& options;
  CrawlLocalTarget target;
  CrawlProgress progress;
  CrawlBatchState batch;
  RemoteCrawlResult out;
  std::deque<SftpDirScanJob> queue;
  std::shared_ptr<Listings> listings = std::make_shared<Listings>();

  Walk(base::AppHandle& a, const base::CancelFlag& c, std::shared_ptr<sc::Client> s,
       const RemoteCrawlRequest& r, const RemoteCrawlOptions& o)
      : app(a), cancel(c), sftp(std::move(s)), req(r), options(o), target(r.target_local_dir),
        progress(a, "download", o.clock) {
    batch.last_at = o.clock();
  }

  bool cancelled() const { return cancel && cancel->load(); }
  void count() {
    progress.maybe_send(out.files.size(), out.directories.size());
    maybe_emit_remote_crawl_batch(app, req.crawl_id, out.files, out.directories.size(), batch, false, options.clock);
  }

  Result<void> process(const SftpDirScanJob& job, const std::vector<sc::NameEntry>& entries);
  Result<void> top_level(const std::string& given);
  Result<RemoteCrawlResult> run();
  void start_listing(SftpDirScanJob job);
};

Result<void> Walk::process(const SftpDirScanJob& job, const std::vector<sc::NameEntry>& entries) {
  const std::string& root = job.root_remote_path;
  const std::string& folder = job.folder_remote_path;
  const std::string local_root = trim_crawl_path(job.local_root_path);
  for (const auto& e : entries) {
    if (cancelled()) return make_error(DOWNLOAD_CRAWL_CANCELLED);
    const std::string& name = e.filename;
    if (name == "." || name == "..") continue;
    // A name that could step out of (or across) the local target never becomes a record.
    if (is_unsafe_remote_name(name)) {
      log::warn(LOG_TARGET, "Skipping remote entry with an unsafe name {} in '{}'", platform::text::debug_quote(name), folder);
      continue;
    }
    const std::string child = folder == "/" ? "/" + name : trim_crawl_path(folder) + "/" + name;
    std::string rel = child.compare(0, root.size(), root) == 0 ? child.substr(root.size()) : child;
    const size_t first = rel.find_first_not_of('/');
    rel.erase(0, first == std::string::npos ? rel.size() : first);
    if (get_matching_ignore_pattern(name, rel, req.ignore_patterns)) continue;
    const std::string local = local_root + "/" + rel;
    if (e.attrs.is_dir()) {
      out.directories.push_back({child, local, name});
      queue.push_back({root, child, job.local_root_path});
    } else {
      out.files.push_back({child, local, name, e.attrs.size.value_or(0)});
    }
    count();
  }
  return ok();
}

Result<void> Walk::top_level(const std::string& given) {
  const auto selected = crawl_selection(given);
  if (!selected) return ok();
  const std::string& p = selected->path;
  const std::string& name = selected->name;
  auto listing = sftp->read_dir(p);
  if (listing) {
    const std::string local = target.path_of(name);
    out.directories.push_back({p, local, name});
    return process({p, p, local}, listing.value());
  }
  auto attrs = sftp->stat(p);
  if (!attrs) {
    return make_error(fmt::format("Failed to access remote path '{}' (read_dir: {}, stat: {})", p,
                                  listing.error().text, attrs.error().text));
  }
  if (attrs.value().is_dir()) {
    return make_error(fmt::format("Failed to read remote directory '{}': {}", p, listing.error().text));
  }
  if (get_matching_ignore_pattern(name, name, req.ignore_patterns)) return ok();
  out.files.push_back({p, target.path_of(name), name, attrs.value().size.value_or(0)});
  count();
  return ok();
}

void Walk::start_listing(SftpDirScanJob job) {
  {
    std::lock_guard l(listings->m);
    ++listings->running;
  }
  platform::runtime::global_pool().spawn([client = sftp, shared = listings, job = std::move(job)]() mutable {
    ListingDone d{job, std::nullopt};
    try {
      d.listing.emplace(client->read_dir(job.folder_remote_path));
    } catch (...) {
      d.listing.reset();
    }
    shared->finish(std::move(d));
  });
}

Result<RemoteCrawlResult> Walk::run() {
  progress.send(0, 0);
  for (const auto& given : req.paths) {
    if (cancelled()) return make_error(DOWNLOAD_CRAWL_CANCELLED);
    if (auto r = top_level(given); !r) return make_error(r.error());
  }
  // Breadth first; the listings share the one channel, each an outstanding request of its own.
  for (;;) {
    std::size_t running = 0;
    {
      std::lock_guard l(listings->m);
      running = listings->running;
    }
    if (queue.empty() && running == 0) break;
    if (cancelled()) return make_error(DOWNLOAD_CRAWL_CANCELLED);
    while (running < options.max_listings && !queue.empty()) {
      start_listing(std::move(queue.front()));
      queue.pop_front();
      ++running;
    }
    ListingDone d = listings->wait_any();
    if (!d.listing) {
      out.unreadable_directories.push_back(d.job.folder_remote_path);
      continue;
    }
    if (!d.listing->ok()) {
      log::warn(LOG_TARGET, "Failed to read remote directory '{}': {}", d.job.folder_remote_path,
                d.listing->error().text);
      out.unreadable_directories.push_back(d.job.folder_remote_path);
      continue;
    }
    if (auto r = process(d.job, d.listing->value()); !r) return make_error(r.error());
  }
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

Result<RemoteCrawlResult> crawl_remote_paths_sftp(base::AppHandle& app, const base::CancelFlag& cancel,
                                                  const std::shared_ptr<sc::Client>& sftp,
                                                  const RemoteCrawlRequest& request, const RemoteCrawlOptions& options) {
  if (contains_nul(request.target_local_dir) ||
      std::any_of(request.paths.begin(), request.paths.end(), [](const std::string& p) { return contains_nul(p); })) {
    return make_error(local::INVALID_PATH_CONTROL_CHARS);
  }
  Walk walk(app, cancel, sftp, request, options);
  return walk.run();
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

Result<RemoteCrawlResult> crawl_remote_paths(base::AppHandle& app, const base::CancelFlag& cancel,
                                             const remote::Target& target, const RemoteCrawlRequest& request) {
  if (target.ftp) return crawl_ftp_paths(*target.ftp, app, request, cancel);
  auto channel = primary_sftp(target);
  if (!channel) return channel.failure();
  return crawl_remote_paths_sftp(app, cancel, channel.value(), request);
}

}  // namespace tarnvale::transfer

#pragma once
// The remote crawl: walks remote items into the records of a download, breadth first, with up to
// 24 folder listings in flight (as many as the session's walk lister serves: over SFTP each an
// outstanding request on the primary channel, over FTP each on a pooled connection of its own).
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/app_handle.hpp"
#include "remote/fs.hpp"
#include "remote/target.hpp"
#include "transfer/crawl_types.hpp"
#include "base/cancel_flag.hpp"

namespace tarnvale::transfer {

inline constexpr const char* DOWNLOAD_CRAWL_CANCELLED = "Download crawl cancelled by user";
inline constexpr std::size_t REMOTE_CRAWL_MAX_LISTINGS = 24;

struct RemoteCrawlRequest {
  std::vector<std::string> paths;
  std::string target_local_dir;
  std::vector<std::string> ignore_patterns;
  std::optional<std::string> crawl_id;
};

struct RemoteCrawlOptions {
  CrawlClock clock = steady_crawl_clock();
  std::size_t max_listings = REMOTE_CRAWL_MAX_LISTINGS;
};

// Where top-level items land locally: blanks trimmed, "\" -> "/", the root only for exactly "/",
// trailing "/" removed from the base.
class CrawlLocalTarget {
 public:
  explicit CrawlLocalTarget(const std::string& target_local_dir);
  // base + "/" + name, "/" + name for the root, the bare name for an empty base.
  std::string path_of(const std::string& name) const;

 private:
  std::string base_;
  bool root_ = false;
};

// A selected path with every trailing "/" removed (blanks are parts of names).
std::string trim_crawl_path(std::string_view given);
// The part of a path after its last "/" (all of it without one).
std::string crawl_path_name(const std::string& path);

// A selected path of a download crawl, trimmed, and its name, which becomes the local name.
struct CrawlSelection {
  std::string path;
  std::string name;
};
// Nothing for an empty selection, or for one whose name would climb out of the target ("..") or
// holds "\" (skipped with a warning).
std::optional<CrawlSelection> crawl_selection(std::string_view given);

// One queued folder. Jobs made for subfolders copy the first three fields from their parent.
struct CrawlFolderJob {
  std::string root_remote_path;  // the root as the server named it, trailing "/" removed
  std::string root_input_path;   // the root as selected (trimmed, trailing "/" removed)
  std::string root_local_path;   // where the root lands locally
  std::string dir_path;          // the folder to list
};

// The path of a listed entry below its crawl root: the server's form of the root removed from its
// front, else the selected form, else nothing removed; then every leading "/" removed.
std::string crawl_relative_path(const std::string& entry_path, const CrawlFolderJob& job);

// Where a listed entry lands: the job's local root (trailing "/" removed), "/", the relative path.
std::string crawl_entry_local_path(const std::string& root_local_path, const std::string& relative);

// The crawl command's body, watching only `cancel` (the cancel-all flag current at the start).
Result<RemoteCrawlResult> crawl_remote_paths(base::AppHandle& app, const base::CancelFlag& cancel,
                                             const remote::Target& target, const RemoteCrawlRequest& request);

// Walks the request's paths through `fs`, streaming batches and counts as events.
Result<RemoteCrawlResult> crawl_remote_paths(base::AppHandle& app, const base::CancelFlag& cancel, remote::RemoteFs& fs,
                                             const RemoteCrawlRequest& request, const RemoteCrawlOptions& options = {});

}  // namespace tarnvale::transfer

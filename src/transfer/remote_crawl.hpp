#pragma once
// The remote crawl: walks remote items into the records of a download. Over SFTP breadth first,
// with up to 24 folder listings in flight on the session's primary channel; FTP sessions are
// walked by the FTP crawl (ftp_crawl.hpp).
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/sftpclient/client.hpp"
#include "base/app_handle.hpp"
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
// holds "\" (skipped with a warning). Both protocols' crawls start from it.
std::optional<CrawlSelection> crawl_selection(std::string_view given);

// The crawl command's body, for either protocol, watching only `cancel`.
Result<RemoteCrawlResult> crawl_remote_paths(base::AppHandle& app, const base::CancelFlag& cancel,
                                             const remote::Target& target, const RemoteCrawlRequest& request);

// Walks the request's paths over `sftp`, watching only `cancel` (the cancel-all flag current at the start).
Result<RemoteCrawlResult> crawl_remote_paths_sftp(base::AppHandle& app, const base::CancelFlag& cancel,
                                                  const std::shared_ptr<platform::sftpclient::Client>& sftp,
                                                  const RemoteCrawlRequest& request,
                                                  const RemoteCrawlOptions& options = {});

}  // namespace tarnvale::transfer

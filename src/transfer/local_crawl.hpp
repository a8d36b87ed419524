#pragma once
// The local crawl: walks local items into the records of an upload, with progress and batches.
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/app_handle.hpp"
#include "transfer/crawl_types.hpp"
#include "base/cancel_flag.hpp"

namespace tarnvale::transfer {

inline constexpr const char* UPLOAD_CRAWL_CANCELLED = "Upload crawl cancelled by user";

struct LocalCrawlRequest {
  std::vector<std::string> paths;
  std::string target_remote_dir;
  std::vector<std::string> ignore_patterns;
  std::optional<std::string> crawl_id;
};

// Walks the request's paths, watching only `cancel` (the cancel-all flag current at the start).
Result<LocalCrawlResult> crawl_local_paths(base::AppHandle& app, const base::CancelFlag& cancel,
                                           const LocalCrawlRequest& request,
                                           const CrawlClock& clock = steady_crawl_clock());

}  // namespace tarnvale::transfer

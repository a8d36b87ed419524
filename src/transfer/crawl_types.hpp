/*
 * Holds what a crawl of a local or remote tree produces and the means to report it while it is
 * still running. A crawl appends file and folder records to a result and hands its running counts
 * to CrawlProgress, which decides when an event is due. The growing file list goes with one
 * CrawlBatchState to the batch function of its direction, and that state carries over from call to
 * call what was sent.
 */
#pragma once
// Crawl records, the crawl events, and the progress and batch rules shared by every crawl.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_handle.hpp"

namespace tarnvale::transfer {

struct LocalCrawlTask {
  std::string local_path;
  std::string remote_path;
  std::string file_name;
  uint64_t size = 0;
};
struct LocalCrawlDirectory {
  std::string local_path;
  std::string remote_path;
  std::string dir_name;
};
struct LocalCrawlIgnored {
  std::string local_path;
  std::string remote_path;
  std::string item_name;
  bool is_dir = false;
  std::string matched_pattern;
};
struct LocalCrawlResult {
  std::vector<LocalCrawlTask> files;
  std::vector<LocalCrawlDirectory> directories;
  std::vector<LocalCrawlIgnored> ignored;
};
// The two paths stand in the opposite order to LocalCrawlTask. The FTP crawl fills this by
// position and both are strings, so swapping them here would still compile and exchange the paths.
struct RemoteCrawlTask {
  std::string remote_path;
  std::string local_path;
  std::string file_name;
  uint64_t size = 0;
};
struct RemoteCrawlDirectory {
  std::string remote_path;
  std::string local_path;
  std::string dir_name;
};
struct RemoteCrawlResult {
  std::vector<RemoteCrawlTask> files;
  std::vector<RemoteCrawlDirectory> directories;
  // Folders below the selection whose listing failed: their contents are missing from the result.
  std::vector<std::string> unreadable_directories;
};

// The JSON library finds these overloads by argument-dependent lookup, so they must stay in the
// namespace of the records. ordered_json keeps keys in the order they are inserted.
void to_json(nlohmann::ordered_json& j, const LocalCrawlTask& v);
void to_json(nlohmann::ordered_json& j, const LocalCrawlDirectory& v);
void to_json(nlohmann::ordered_json& j, const LocalCrawlIgnored& v);
void to_json(nlohmann::ordered_json& j, const LocalCrawlResult& v);
void to_json(nlohmann::ordered_json& j, const RemoteCrawlTask& v);
void to_json(nlohmann::ordered_json& j, const RemoteCrawlDirectory& v);
void to_json(nlohmann::ordered_json& j, const RemoteCrawlResult& v);

inline constexpr const char* CRAWL_PROGRESS_EVENT = "sftp:crawl:progress";
inline constexpr const char* LOCAL_BATCH_EVENT = "sftp:crawl:local_batch";
inline constexpr const char* REMOTE_BATCH_EVENT = "sftp:crawl:remote_batch";

inline constexpr uint64_t BATCH_MIN_RECORDS = 30;
inline constexpr std::chrono::nanoseconds BATCH_MIN_INTERVAL = std::chrono::milliseconds(40);
inline constexpr uint64_t PROGRESS_MIN_NEW_RECORDS = 20;
inline constexpr std::chrono::nanoseconds PROGRESS_MIN_INTERVAL = std::chrono::milliseconds(35);

using CrawlClock = std::function<std::chrono::steady_clock::time_point()>;
CrawlClock steady_crawl_clock();

// Progress counts of one crawl, sent as "sftp:crawl:progress".
class CrawlProgress {
 public:
  CrawlProgress(base::AppHandle& app, std::string scan_type, CrawlClock clock);
  // Sends an event with these counts at once.
  void send(uint64_t files, uint64_t directories);
  // The progress rule: sends when 20 or more records are new, or 35 ms have passed.
  void maybe_send(uint64_t files, uint64_t directories);

 private:
  base::AppHandle& app_;
  std::string scan_type_;
  CrawlClock clock_;
  // Baseline for the count half of the rule: with 40 here, a total of 60 makes 20 new records and
  // an event is due.
  uint64_t last_count_ = 0;
  std::chrono::steady_clock::time_point last_at_;
};

// The batch state of one crawl.
struct CrawlBatchState {
  // Counts files from the front of the list: 30 sent out of 45 leaves 15 for the next batch. The
  // list may therefore only grow at its end during a crawl.
  uint64_t sent = 0;
  std::chrono::steady_clock::time_point last_at;
};

void maybe_emit_local_crawl_batch(base::AppHandle& app, const std::optional<std::string>& crawl_id,
                                  const std::vector<LocalCrawlTask>& files, uint64_t directories,
                                  CrawlBatchState& state, bool force, const CrawlClock& clock);
void maybe_emit_remote_crawl_batch(base::AppHandle& app, const std::optional<std::string>& crawl_id,
                                   const std::vector<RemoteCrawlTask>& files, uint64_t directories,
                                   CrawlBatchState& state, bool force, const CrawlClock& clock);

}  // namespace tarnvale::transfer

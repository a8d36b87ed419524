/*
 * Turns crawl records into JSON and limits how often a running crawl emits events. CrawlProgress
 * reports plain counts, while the batch functions send the file records added since the last
 * batch. Both emit once enough new records or enough time has accumulated, and both read time
 * through a clock passed in by the caller. Callers pass running totals and the whole growing list,
 * not differences.
 */
#include "transfer/crawl_types.hpp"

namespace tarnvale::transfer {

using OJ = nlohmann::ordered_json;

// The JSON library finds these overloads by argument type, which lets the result types below and
// the batch loop convert whole records. The ordered type keeps the keys in the order written here.
void to_json(OJ& j, const LocalCrawlTask& v) {
  j = OJ{{"local_path", v.local_path}, {"remote_path", v.remote_path}, {"file_name", v.file_name}, {"size", v.size}};
}
void to_json(OJ& j, const LocalCrawlDirectory& v) {
  j = OJ{{"local_path", v.local_path}, {"remote_path", v.remote_path}, {"dir_name", v.dir_name}};
}
void to_json(OJ& j, const LocalCrawlIgnored& v) {
  j = OJ{{"local_path", v.local_path},
         {"remote_path", v.remote_path},
         {"item_name", v.item_name},
         {"is_dir", v.is_dir},
         {"matched_pattern", v.matched_pattern}};
}
void to_json(OJ& j, const LocalCrawlResult& v) {
  j = OJ{{"files", v.files}, {"directories", v.directories}, {"ignored", v.ignored}};
}
void to_json(OJ& j, const RemoteCrawlTask& v) {
  j = OJ{{"remote_path", v.remote_path}, {"local_path", v.local_path}, {"file_name", v.file_name}, {"size", v.size}};
}
void to_json(OJ& j, const RemoteCrawlDirectory& v) {
  j = OJ{{"remote_path", v.remote_path}, {"local_path", v.local_path}, {"dir_name", v.dir_name}};
}
void to_json(OJ& j, const RemoteCrawlResult& v) {
  j = OJ{{"files", v.files}, {"directories", v.directories}, {"unreadable_directories", v.unreadable_directories}};
}

// A steady clock keeps the intervals right when the system time is changed.
CrawlClock steady_crawl_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

// last_at_ is set by calling clock_, so clock_ must be declared before it in the class. The first
// interval therefore runs from construction.
CrawlProgress::CrawlProgress(base::AppHandle& app, std::string scan_type, CrawlClock clock)
    : app_(app), scan_type_(std::move(scan_type)), clock_(std::move(clock)), last_at_(clock_()) {}

// Leaves the counters of maybe_send alone, so a direct call does not delay the next limited
// report.
void CrawlProgress::send(uint64_t files, uint64_t directories) {
  OJ payload{{"scan_type", scan_type_}, {"files", files}, {"directories", directories}};
  app_.emit(CRAWL_PROGRESS_EVENT, payload);
}

void CrawlProgress::maybe_send(uint64_t files, uint64_t directories) {
  const uint64_t count = files + directories;
  // Guards the unsigned subtraction: with 50 reported and 40 passed in, the difference would wrap
  // to a huge number and trigger a report.
  const uint64_t grown = count > last_count_ ? count - last_count_ : 0;
  const auto now = clock_();
  // Either condition is enough, so after the interval a report goes out even if the counts have
  // not changed.
  if (grown >= PROGRESS_MIN_NEW_RECORDS || now - last_at_ >= PROGRESS_MIN_INTERVAL) {
    last_count_ = count;
    last_at_ = now;
    send(files, directories);
  }
}

namespace {
template <class Task>
void maybe_emit_batch(base::AppHandle& app, const char* event, const std::optional<std::string>& crawl_id,
                      const std::vector<Task>& files, uint64_t directories, CrawlBatchState& state, bool force,
                      const CrawlClock& clock) {
  if (!crawl_id) return;
  // Prevents empty batches, even with `force`, and keeps the subtraction below from wrapping.
  if (files.size() <= state.sent) return;
  const uint64_t waiting = files.size() - state.sent;
  const auto now = clock();
  // Returning here leaves the state as it is, so records and time keep adding up until one limit
  // is reached. `force` skips both limits, which lets a caller flush the remainder.
  if (!force && waiting < BATCH_MIN_RECORDS && now - state.last_at < BATCH_MIN_INTERVAL) return;
  OJ batch = OJ::array();
  // `sent` is an index into the list, so callers may only append to it between calls. With 100
  // sent and 250 in the list, records 100 to 249 go out and `sent` becomes 250.
  for (size_t i = state.sent; i < files.size(); ++i) batch.push_back(files[i]);
  state.sent = files.size();
  state.last_at = now;
  // The totals cover the crawl so far, not just this batch.
  OJ payload{{"crawl_id", *crawl_id},
             {"files", std::move(batch)},
             {"total_files", static_cast<uint64_t>(files.size())},
             {"total_directories", directories}};
  app.emit(event, payload);
}
}  // namespace

// This and the remote variant fix the record type and the event name; a caller keeps one state for
// each list.
void maybe_emit_local_crawl_batch(base::AppHandle& app, const std::optional<std::string>& crawl_id,
                                  const std::vector<LocalCrawlTask>& files, uint64_t directories,
                                  CrawlBatchState& state, bool force, const CrawlClock& clock) {
  maybe_emit_batch(app, LOCAL_BATCH_EVENT, crawl_id, files, directories, state, force, clock);
}
void maybe_emit_remote_crawl_batch(base::AppHandle& app, const std::optional<std::string>& crawl_id,
                                   const std::vector<RemoteCrawlTask>& files, uint64_t directories,
                                   CrawlBatchState& state, bool force, const CrawlClock& clock) {
  maybe_emit_batch(app, REMOTE_BATCH_EVENT, crawl_id, files, directories, state, force, clock);
}

}  // namespace tarnvale::transfer

/*
 * Turns the byte counts of a transfer loop into progress events, and holds the shared rules for
 * conflicts, buffer sizes and speed. A reporter's start fixes the offset, total and time base that
 * chunk_written relies on for its throttling and speed. The closing event takes its numbers from
 * the caller, so it can be sent without a start. Nothing here locks, so calls on one reporter must
 * not overlap.
 */
#include "transfer/progress.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace tarnvale::transfer {

void to_json(nlohmann::ordered_json& j, const TransferProgress& p) {
  j = nlohmann::ordered_json{{"transfer_id", p.transfer_id},
                             {"file_name", p.file_name},
                             {"direction", p.direction},
                             {"bytes_transferred", p.bytes_transferred},
                             {"total_bytes", p.total_bytes},
                             {"speed_bytes_per_sec", p.speed_bytes_per_sec},
                             {"is_complete", p.is_complete},
                             {"error", p.error ? nlohmann::ordered_json(*p.error) : nlohmann::ordered_json(nullptr)}};
}

ConflictAction parse_conflict_action(const std::optional<std::string>& text) {
  if (text && *text == "skip") return ConflictAction::Skip;
  if (text && *text == "resume") return ConflictAction::Resume;
  return ConflictAction::Overwrite;
}

uint64_t chunk_buffer_size(uint64_t total, uint64_t engine_chunk) {
  // A zero total gets the full engine chunk, not the minimum. With a chunk of 65,536, a total of
  // 1,000 gives 4,096 and 10,000 gives 10,000.
  if (total == 0 || total >= engine_chunk) return engine_chunk;
  return std::max(total, MIN_CHUNK);
}

uint64_t transfer_speed(uint64_t bytes_transferred, uint64_t start_offset, std::chrono::nanoseconds elapsed) {
  if (elapsed.count() <= 0) return 0;
  // Clamped because the unsigned subtraction would wrap for a count below the offset. Going from
  // 1,000 to 3,000 in half a second yields 4,000.
  const uint64_t moved = bytes_transferred > start_offset ? bytes_transferred - start_offset : 0;
  const double secs = std::chrono::duration<double>(elapsed).count();
  const double rate = static_cast<double>(moved) / secs;
  if (!(rate > 0)) return 0;
  // The 64-bit maximum rounds up to 2^64 as a double, and converting a value that large back is
  // undefined, hence >= here.
  if (rate >= static_cast<double>(std::numeric_limits<uint64_t>::max())) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(rate);
}

TransferClock steady_transfer_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

// Fields initialise in declaration order, so event_ must stay declared before transfer_id_: it
// reads the id before the move empties it.
ProgressReporter::ProgressReporter(base::AppHandle& app, std::string transfer_id, std::string file_name,
                                   std::string direction, TransferClock clock)
    : app_(app),
      event_(fmt::format("sftp:progress:{}", transfer_id)),
      transfer_id_(std::move(transfer_id)),
      file_name_(std::move(file_name)),
      direction_(std::move(direction)),
      clock_(std::move(clock)) {}

void ProgressReporter::send(uint64_t bytes, uint64_t total, uint64_t speed, bool complete,
                            std::optional<std::string> error) {
  TransferProgress p{transfer_id_, file_name_, direction_, bytes, total, speed, complete, std::move(error)};
  app_.emit(event_, nlohmann::ordered_json(p));
}

void ProgressReporter::start(uint64_t start_offset, uint64_t total, FirstEvent first) {
  start_offset_ = start_offset;
  total_ = total;
  started_ = last_event_ = clock_();
  if (first == FirstEvent::AboveThreshold && total > FIRST_EVENT_MIN_TOTAL) send(start_offset, total, 0, false, std::nullopt);
}

uint64_t ProgressReporter::speed_now(uint64_t bytes_transferred) const {
  return transfer_speed(bytes_transferred, start_offset_, clock_() - started_);
}

void ProgressReporter::chunk_written(uint64_t bytes_transferred, uint64_t shown_total) {
  const auto now = clock_();
  // The cast truncates, so 99.9 ms still counts as 99 and sends nothing. The next event carries
  // the running count, so skipped chunks are not lost.
  if (std::chrono::duration_cast<std::chrono::milliseconds>(now - last_event_) < PROGRESS_INTERVAL) return;
  last_event_ = now;
  send(bytes_transferred, shown_total, transfer_speed(bytes_transferred, start_offset_, now - started_), false,
       std::nullopt);
}

void ProgressReporter::finish(uint64_t bytes_transferred, uint64_t total, uint64_t speed,
                              std::optional<std::string> error) {
  send(bytes_transferred, total, speed, true, std::move(error));
}

}  // namespace tarnvale::transfer

#pragma once
// What every single-file transfer shares: the progress record and its event, the progress and
// speed rules, the conflict actions and the fixed texts.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/app_handle.hpp"
#include "base/cancelled.hpp"

namespace tarnvale::transfer {

inline constexpr const char* SKIPPED_FILE_EXISTS = "Skipped (file exists)";
using base::TRANSFER_CANCELLED;
inline constexpr uint64_t FIRST_EVENT_MIN_TOTAL = 131'072;  // a first event only above 128 KiB
inline constexpr std::chrono::milliseconds PROGRESS_INTERVAL{100};
inline constexpr uint64_t MIN_CHUNK = 4'096;
inline constexpr uint64_t DOWNLOAD_CHUNK = 262'144;
inline constexpr uint64_t UPLOAD_CHUNK = 65'536;
inline constexpr uint64_t REMOTE_TO_REMOTE_CHUNK = 131'072;

struct TransferProgress {
  std::string transfer_id;
  std::string file_name;
  std::string direction;  // "download" or "upload"
  uint64_t bytes_transferred = 0;
  uint64_t total_bytes = 0;
  uint64_t speed_bytes_per_sec = 0;
  bool is_complete = false;
  std::optional<std::string> error;
};
void to_json(nlohmann::ordered_json& j, const TransferProgress& p);

enum class ConflictAction { Overwrite, Skip, Resume };
// Exact, byte-for-byte: only "skip" and "resume" mean something; anything else overwrites.
ConflictAction parse_conflict_action(const std::optional<std::string>& text);

// The chunk buffer of an engine: the total (at least 4 KiB) below the engine's chunk size, else that size.
uint64_t chunk_buffer_size(uint64_t total, uint64_t engine_chunk);

// Bytes per second of this run: bytes moved since the start offset over the elapsed seconds.
uint64_t transfer_speed(uint64_t bytes_transferred, uint64_t start_offset, std::chrono::nanoseconds elapsed);

using TransferClock = std::function<std::chrono::steady_clock::time_point()>;
TransferClock steady_transfer_clock();

// Sends the progress events of one transfer on "sftp:progress:" + id.
class ProgressReporter {
 public:
  ProgressReporter(base::AppHandle& app, std::string transfer_id, std::string file_name,
                   std::string direction, TransferClock clock = steady_transfer_clock());

  enum class FirstEvent { AboveThreshold, Never };
  // Records the start of the byte loop: start offset and total; sends the first event when the
  // total exceeds 128 KiB (engines that sent their own start event pass Never).
  void start(uint64_t start_offset, uint64_t total, FirstEvent first = FirstEvent::AboveThreshold);
  // After each written chunk: an event when 100 ms (whole milliseconds) have passed since the last.
  void chunk_written(uint64_t bytes_transferred) { chunk_written(bytes_transferred, total_); }
  // The same, reporting `shown_total` as the total (the remote-to-remote copy shows the bytes when
  // the total is unknown).
  void chunk_written(uint64_t bytes_transferred, uint64_t shown_total);
  // The one final event.
  void finish(uint64_t bytes_transferred, uint64_t total, uint64_t speed, std::optional<std::string> error);
  // The final event of a success: total equals bytes, speed 0 unless given.
  void finish_success(uint64_t bytes_transferred, uint64_t speed = 0) {
    finish(bytes_transferred, bytes_transferred, speed, std::nullopt);
  }
  uint64_t speed_now(uint64_t bytes_transferred) const;
  uint64_t total() const { return total_; }
  void send(uint64_t bytes, uint64_t total, uint64_t speed, bool complete, std::optional<std::string> error);

 private:
  base::AppHandle& app_;
  std::string event_;
  std::string transfer_id_, file_name_, direction_;
  TransferClock clock_;
  uint64_t start_offset_ = 0;
  uint64_t total_ = 0;
  std::chrono::steady_clock::time_point started_{}, last_event_{};
};

}  // namespace tarnvale::transfer

#pragma once
// Terminal output rules of a live session: the DEC private mode 2026 (synchronised output) scanner,
// the output coalescer that decides when pending shell output is delivered, and the bounded history.
// Pure logic with the time passed in, so the rules are tested with an injected clock.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace tarnvale::ssh::terminal {

using TimePoint = std::chrono::steady_clock::time_point;

inline constexpr size_t PENDING_INITIAL_CAPACITY = 65'536;
inline constexpr size_t PENDING_FLUSH_ABOVE = 131'071;  // 128 KiB or more pending: deliver at once
inline constexpr size_t SMALL_ECHO_MAX = 128;
inline constexpr std::chrono::microseconds BURST_DELAY{750};
inline constexpr std::chrono::milliseconds SYNC_DELAY{4};
inline constexpr size_t HISTORY_INITIAL_CAPACITY = 262'144;
inline constexpr size_t HISTORY_LIMIT = 327'680;  // 320 KiB
inline constexpr size_t HISTORY_CUT = 65'536;
inline constexpr size_t MARKER_LEN = 8;
inline constexpr size_t CARRY_MAX = MARKER_LEN - 1;

// ESC [ ? 2 0 2 6 h / l
inline constexpr std::array<uint8_t, MARKER_LEN> SYNC_BEGIN = {0x1B, 0x5B, 0x3F, 0x32, 0x30, 0x32, 0x36, 0x68};
inline constexpr std::array<uint8_t, MARKER_LEN> SYNC_END = {0x1B, 0x5B, 0x3F, 0x32, 0x30, 0x32, 0x36, 0x6C};

// Scans one chunk for begin/end markers (also across chunk borders through the carry of at most
// 7 bytes). Updates carry, carry_len and the synchronised-output flag; returns whether an end marker
// was seen.
bool scan_dec_sync_mode(std::array<uint8_t, CARRY_MAX>& carry, size_t& carry_len, std::span<const uint8_t> chunk,
                        bool& sync);

// Appends a delivered chunk to the history; above HISTORY_LIMIT the first HISTORY_CUT bytes, or more
// when needed to get back to the limit, are removed together with the UTF-8 continuation bytes after
// the cut, so the history starts at a character boundary and never exceeds HISTORY_LIMIT.
void append_history(std::deque<uint8_t>& history, std::span<const uint8_t> chunk);

// Pending output and the flush deadline of one session's I/O task.
class OutputCoalescer {
 public:
  OutputCoalescer() { pending_.reserve(PENDING_INITIAL_CAPACITY); }

  // Adds one output chunk; returns true when the pending output must be delivered now.
  bool on_chunk(std::span<const uint8_t> chunk, TimePoint now);
  // The flush deadline was reached: the deadline and the synchronised-output flag are cleared; the
  // caller then delivers the pending output.
  void on_deadline();
  std::optional<TimePoint> deadline() const { return deadline_; }
  bool sync_mode() const { return sync_; }
  bool has_pending() const { return !pending_.empty(); }
  size_t pending_size() const { return pending_.size(); }
  // Takes the pending bytes; the buffer starts again empty with its initial capacity.
  std::vector<uint8_t> take_pending();

 private:
  std::vector<uint8_t> pending_;
  std::array<uint8_t, CARRY_MAX> carry_{};
  size_t carry_len_ = 0;
  bool sync_ = false;
  std::optional<TimePoint> deadline_;
};

}  // namespace tarnvale::ssh::terminal

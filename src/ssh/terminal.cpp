/*
 * Decides when a session's shell output is handed on, holding it back while a program draws a
 * synchronised frame, and keeps a size-limited history. on_chunk scans the new bytes together with
 * the carry of the previous chunk, adds them to the pending buffer, then asks for delivery or
 * leaves a deadline. Chunks must come in stream order, because the carry and the sync flag depend
 * on it.
 */
#include "ssh/terminal.hpp"

#include <algorithm>
#include <cstring>

namespace tarnvale::ssh::terminal {

namespace {

// 0 none, 1 begin, 2 end.
int marker_at(const uint8_t* p) {
  // Needs MARKER_LEN readable bytes at p. The two markers share their first 7 bytes, so the last
  // one, 0x68 or 0x6C, tells begin from end.
  if (std::memcmp(p, SYNC_BEGIN.data(), MARKER_LEN - 1) != 0) return 0;
  if (p[MARKER_LEN - 1] == SYNC_BEGIN[MARKER_LEN - 1]) return 1;
  if (p[MARKER_LEN - 1] == SYNC_END[MARKER_LEN - 1]) return 2;
  return 0;
}

}  // namespace

bool scan_dec_sync_mode(std::array<uint8_t, CARRY_MAX>& carry, size_t& carry_len, std::span<const uint8_t> chunk,
                        bool& sync) {
  const size_t n = chunk.size();
  if (n == 0) return false;
  bool end_seen = false;
  const size_t c = carry_len;
  if (c > 0) {
    // Markers that start in the carry and end in the chunk.
    std::array<uint8_t, CARRY_MAX * 2> window{};
    // With at most 7 bytes from each side, a match in the window must cross the border, so the
    // chunk scan below cannot find it again. These come first because the last marker in the
    // stream decides sync.
    size_t head = std::min(n, CARRY_MAX);
    std::memcpy(window.data(), carry.data(), c);
    std::memcpy(window.data() + c, chunk.data(), head);
    size_t len = c + head;
    for (size_t off = 0; off + MARKER_LEN <= len; ++off) {
      int m = marker_at(window.data() + off);
      if (m == 1) {
        sync = true;
      } else if (m == 2) {
        sync = false;
        end_seen = true;
      }
    }
  }
  const uint8_t* p = chunk.data();
  size_t i = 0;
  while (n >= MARKER_LEN && i <= n - MARKER_LEN) {
    const void* esc = std::memchr(p + i, 0x1B, n - MARKER_LEN + 1 - i);
    if (!esc) break;
    i = static_cast<size_t>(static_cast<const uint8_t*>(esc) - p);
    int m = marker_at(p + i);
    if (m == 1) {
      sync = true;
      i += MARKER_LEN;
    } else if (m == 2) {
      sync = false;
      end_seen = true;
      i += MARKER_LEN;
    } else {
      i += 1;
    }
  }
  // New carry: the last 7 bytes of (old carry + chunk).
  if (n >= CARRY_MAX) {
    std::memcpy(carry.data(), p + n - CARRY_MAX, CARRY_MAX);
    carry_len = CARRY_MAX;
  } else {
    // A short chunk keeps part of the old carry: 5 carried bytes and 4 new ones make 9, and the
    // last 7 stay.
    std::array<uint8_t, CARRY_MAX * 2> joined{};
    std::memcpy(joined.data(), carry.data(), c);
    std::memcpy(joined.data() + c, p, n);
    size_t total = c + n;
    size_t keep = std::min(CARRY_MAX, total);
    std::memcpy(carry.data(), joined.data() + total - keep, keep);
    carry_len = keep;
  }
  return end_seen;
}

// A history of 330,000 bytes is 2,320 over the limit, so 65,536 go; one of 400,000 is 72,320 over,
// so that many go.
void append_history(std::deque<uint8_t>& history, std::span<const uint8_t> chunk) {
  history.insert(history.end(), chunk.begin(), chunk.end());
  if (history.size() > HISTORY_LIMIT) {
    // At least 64 KiB go, and always enough to get back under the limit: a flush larger than 64 KiB
    // must not let the history grow without bound.
    size_t cut = std::max(HISTORY_CUT, history.size() - HISTORY_LIMIT);
    while (cut < history.size() && history[cut] >= 0x80 && history[cut] <= 0xBF) ++cut;
    if (cut >= history.size()) {
      history.clear();
    } else {
      history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(cut));
    }
  }
}

bool OutputCoalescer::on_chunk(std::span<const uint8_t> chunk, TimePoint now) {
  const size_t before = pending_.size();
  bool end_seen = scan_dec_sync_mode(carry_, carry_len_, chunk, sync_);
  pending_.insert(pending_.end(), chunk.begin(), chunk.end());
  if (pending_.size() > PENDING_FLUSH_ABOVE) {
    deadline_.reset();
    return true;
  }
  if (sync_) {
    TimePoint d = now + SYNC_DELAY;
    // While bytes are pending the deadline stays put, so steady output inside a frame cannot keep
    // pushing delivery back.
    if (!deadline_) {
      deadline_ = d;
    } else if (before == 0 && d > *deadline_) {
      deadline_ = d;
    }
    return false;
  }
  // A finished frame goes out at once, as does a chunk of up to 128 bytes on an empty buffer; the
  // rest waits up to 750 µs for more.
  if (end_seen || (before == 0 && chunk.size() <= SMALL_ECHO_MAX)) {
    deadline_.reset();
    return true;
  }
  if (!deadline_) deadline_ = now + BURST_DELAY;
  return false;
}

// Clearing sync_ lets output flow again when the end marker never comes. The carry stays, so a
// marker split at this moment is still recognised.
void OutputCoalescer::on_deadline() {
  deadline_.reset();
  sync_ = false;
}

std::vector<uint8_t> OutputCoalescer::take_pending() {
  std::vector<uint8_t> out;
  out.swap(pending_);
  pending_.reserve(PENDING_INITIAL_CAPACITY);
  return out;
}

}  // namespace tarnvale::ssh::terminal

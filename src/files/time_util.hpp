#pragma once
// The clock in whole seconds, as exchanged with the front end.
#include <chrono>
#include <cstdint>

namespace tarnvale::files {

// Whole seconds since 1970-01-01 00:00:00 UTC of a system-clock time; 0 before the epoch.
inline uint64_t epoch_secs_of(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

// The current time in whole seconds since the epoch; 0 when the clock reads earlier.
inline uint64_t now_epoch_secs() { return epoch_secs_of(std::chrono::system_clock::now()); }

}  // namespace tarnvale::files

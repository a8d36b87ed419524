/*
 * Runs a remote-to-remote copy through a local temporary file and maps its outcome to a result
 * and, where due, a final event.
 */
#include "transfer/relay.hpp"

#include <system_error>

#include <fmt/format.h>

#include "transfer/whole_file.hpp"

namespace tarnvale::transfer {
Result<void> relay_remote_to_remote(const CancelTest& is_cancelled, ProgressReporter& progress,
                                    const remote::Target& source, const remote::Target& dest, const RelayRequest& req) {
  // Latched: once the test has said yes it is not asked again, and a copy that then fails is
  // reported as cancelled, not with its own error.
  bool cancelled = false;
  const std::function<bool()> stop = [&] {
    if (!cancelled) cancelled = is_cancelled();
    return cancelled;
  };
  auto cancelled_out = [&]() -> Result<void> {
    progress.finish(0, req.total, 0, TRANSFER_CANCELLED);
    return make_error(TRANSFER_CANCELLED);
  };
  if (stop()) return cancelled_out();

  auto copied = copy_through_local_file(source, dest, {req.src_path, req.dest_path, req.temp_dir, RELAY_TEMP_PREFIX}, stop);
  if (!copied) return cancelled ? cancelled_out() : copied.failure();
  progress.finish(copied.value(), copied.value(), 0, std::nullopt);
  return ok();
}

}  // namespace tarnvale::transfer

#include "transfer/relay.hpp"

#include <system_error>

#include <fmt/format.h>

#include "ftp/whole_file.hpp"
#include "transfer/download.hpp"
#include "transfer/upload.hpp"

namespace tarnvale::transfer {
namespace fs = std::filesystem;

Result<void> relay_remote_to_remote(const CancelTest& is_cancelled, ProgressReporter& progress,
                                    const remote::Target& source, const remote::Target& dest, const RelayRequest& req) {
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

  auto temp = ftp::PrivateTempFile::create(ftp::temp_folder_or(req.temp_dir), RELAY_TEMP_PREFIX);
  if (!temp) return make_error(temp.error());
  const fs::path& relay = temp.value().path();

  // The temporary file goes with `temp` on every return from here on.
  Result<void> down = download_whole_file(source, req.src_path, relay, stop);
  if (!down) return cancelled ? cancelled_out() : down;
  if (stop()) return cancelled_out();

  std::error_code ec;
  const uintmax_t length = fs::file_size(relay, ec);
  const uint64_t relay_size = ec ? req.total : static_cast<uint64_t>(length);

  Result<void> up = upload_whole_file(dest, relay, req.dest_path, stop);
  temp.value().remove();
  if (!up) return cancelled ? cancelled_out() : up;
  progress.finish(relay_size, relay_size, 0, std::nullopt);
  return ok();
}

}  // namespace tarnvale::transfer

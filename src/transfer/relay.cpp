#include "transfer/relay.hpp"

#include <system_error>

#include <fmt/format.h>

#include "ftp/whole_file.hpp"
#include "ssh/sftp_channels.hpp"
#include "transfer/download.hpp"
#include "transfer/upload.hpp"

namespace tarnvale::transfer {
namespace fs = std::filesystem;

Result<void> relay_remote_to_remote(state::AppState& state, ProgressReporter& progress, const RelayRequest& req) {
  bool cancelled = false;
  const std::function<bool()> stop = [&] {
    if (!cancelled) cancelled = state.is_transfer_cancelled(req.transfer_id);
    return cancelled;
  };
  auto cancelled_out = [&]() -> Result<void> {
    progress.finish(0, req.total, 0, TRANSFER_CANCELLED);
    return make_error(TRANSFER_CANCELLED);
  };
  if (stop()) return cancelled_out();

  auto src_ftp = state.get_ftp_session(req.src_session_id);
  ssh::SftpSession src_sftp;
  if (!src_ftp) {
    auto s = state.get_session(req.src_session_id);
    if (!s) return make_error(fmt::format("Source session '{}' not found", req.src_session_id));
    auto channel = ssh::get_sftp(*s);
    if (!channel) return make_error(channel.error());
    src_sftp = channel.value();
  }

  auto temp = ftp::PrivateTempFile::create(ftp::temp_folder_or(req.temp_dir), RELAY_TEMP_PREFIX);
  if (!temp) return make_error(temp.error());
  const fs::path& relay = temp.value().path();

  // Download leg. The temporary file goes with `temp` on every return from here on.
  Result<void> down = src_ftp ? src_ftp->download_to_local_file(req.src_path, relay.string(), stop)
                              : download_remote_to_local_file(*src_sftp, req.src_path, relay, stop);
  if (!down) return cancelled ? cancelled_out() : down;
  if (stop()) return cancelled_out();

  std::error_code ec;
  const uintmax_t length = fs::file_size(relay, ec);
  const uint64_t relay_size = ec ? req.total : static_cast<uint64_t>(length);

  // Upload leg.
  Result<void> up = ok();
  if (auto dest_ftp = state.get_ftp_session(req.dest_session_id)) {
    up = dest_ftp->upload_from_local_file(relay.string(), req.dest_path, stop);
  } else if (auto d = state.get_session(req.dest_session_id)) {
    auto channel = ssh::get_sftp(*d);
    up = channel ? upload_local_to_remote_file(*channel.value(), relay, req.dest_path, stop)
                 : Result<void>(make_error(channel.error()));
  } else {
    up = make_error(fmt::format("Destination session '{}' not found", req.dest_session_id));
  }
  temp.value().remove();
  if (!up) return cancelled ? cancelled_out() : up;
  progress.finish(relay_size, relay_size, 0, std::nullopt);
  return ok();
}

}  // namespace tarnvale::transfer

#pragma once
// Downloads over SFTP: the transfer engine with progress, conflict actions, resume and
// cancellation, and a plain whole-file copy for the relay and external edits.
//
//   DownloadRequest req{"/srv/a.bin", "~/dl/a.bin", "dl-1", "resume", std::nullopt};
//   auto r = download_file(app, state, *sftp, req);   // events on "sftp:progress:dl-1"
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/sftpclient/client.hpp"
#include "base/app_handle.hpp"
#include "transfer/common.hpp"
#include "state/app_state.hpp"

namespace tarnvale::transfer {

struct DownloadRequest {
  std::string remote_path;
  std::string local_path;  // as the front end sent it; normalised by the engine
  std::string transfer_id;
  std::optional<std::string> conflict_action;
  std::optional<uint64_t> file_size;
};

// The name shown in the transfer queue: the remote path's last component, or "file".
std::string download_display_name(std::string_view remote_path);

// Copies one remote file to the local path in place, under its final name.
Result<void> download_file(base::AppHandle& app, state::AppState& state,
                           platform::sftpclient::Client& sftp, const DownloadRequest& request,
                           const TransferOptions& options = {});

// Whole-file copy without progress; the local parents are created, the file is created or
// truncated. No modification time is set. `stop`, when given, is asked before every chunk: a yes
// ends the copy with "Transfer cancelled by user".
Result<void> download_remote_to_local_file(platform::sftpclient::Client& sftp, std::string_view remote_path,
                                           const std::filesystem::path& local_path,
                                           const std::function<bool()>& stop = {});

}  // namespace tarnvale::transfer

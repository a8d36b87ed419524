#pragma once
// Downloads of one remote file: the body both protocols go through, the SFTP engine with
// progress, conflict actions, resume and cancellation, and whole-file copies for the relay.
//
//   DownloadRequest req{"/srv/a.bin", "~/dl/a.bin", "dl-1", "resume", std::nullopt};
//   auto r = download(app, cancelled, target, req);   // events on "sftp:progress:dl-1"
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/sftpclient/client.hpp"
#include "base/app_handle.hpp"
#include "remote/target.hpp"
#include "transfer/common.hpp"
#include "transfer/ftp_file_type.hpp"

namespace tarnvale::transfer {

class TransferEngine;

struct DownloadRequest {
  std::string remote_path;
  std::string local_path;  // as the front end sent it; normalised by the engine
  std::string transfer_id;
  std::optional<std::string> conflict_action;
  std::optional<uint64_t> file_size;
  FtpTransferMode ftp_mode = FtpTransferMode::Auto;  // FTP sessions only
};

// The name shown in the transfer queue: the remote path's last component, or "file".
std::string download_display_name(std::string_view remote_path);

// The download command's body, on the target's engine: an SSH session over its transfer SFTP
// channel, an FTP session over a pooled connection (a failure on its primary connection renews
// that connection once).
Result<void> download(base::AppHandle& app, const CancelTest& cancelled, const remote::Target& target,
                      const DownloadRequest& request, const TransferOptions& options = {});

// Copies one remote file to the local path in place, under its final name.
Result<void> download_file(base::AppHandle& app, const CancelTest& cancelled,
                           platform::sftpclient::Client& sftp, const DownloadRequest& request,
                           const TransferOptions& options = {});

// One file of a run of downloads: its request and its cancellation test.
struct RunFile {
  DownloadRequest request;
  CancelTest cancelled;
};
// The files of a run on the target's engine; the outcomes in the order of `files`.
std::vector<Result<void>> download_files(base::AppHandle& app, const remote::Target& target,
                                         const std::vector<RunFile>& files, const TransferOptions& options = {});

// The SFTP channel a run sends on; asked again when the one it has is closed.
using ChannelSource = std::function<Result<std::shared_ptr<platform::sftpclient::Client>>()>;

// The files of a run on one SFTP channel, each as download_file does it (checks, conflict action,
// events, partial files), with up to 16 files' requests on the way while the front one is written.
// The outcomes in the order of `files`; a file's own failure or cancel costs only that file, and
// no file is opened once its transfer is cancelled. Completion events may come out of order
// (a skip or a failed open settles at once).
std::vector<Result<void>> download_run(base::AppHandle& app, const ChannelSource& channel,
                                       const std::vector<RunFile>& files, const TransferOptions& options = {});

// Whole-file copy without progress (transfer/whole_file.cpp): the local file is created (its
// parents made) or truncated once the remote file is open; no modification time is set. `stop`,
// when given, is asked before every chunk: a yes ends the copy with "Transfer cancelled by user".
// Over the target's engine, on its primary connection.
Result<void> download_whole_file(TransferEngine& source, const std::string& remote_path,
                                 const std::filesystem::path& local_path, const std::function<bool()>& stop = {});
Result<void> download_whole_file(const remote::Target& source, const std::string& remote_path,
                                 const std::filesystem::path& local_path, const std::function<bool()>& stop = {});

}  // namespace tarnvale::transfer

#pragma once
// Uploads of one local file: the body both protocols go through, the SFTP engine with progress,
// conflict actions, resume, cancellation and the remote modification time, and plain whole-file
// uploads for the relay.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/sftpclient/client.hpp"
#include "base/app_handle.hpp"
#include "remote/target.hpp"
#include "transfer/common.hpp"
#include "transfer/ftp_file_type.hpp"

namespace tarnvale::transfer {

class TransferEngine;

struct UploadRequest {
  std::string local_path;  // as the front end sent it; normalised by the engine
  std::string remote_path;
  std::string transfer_id;
  std::optional<std::string> conflict_action;
  std::optional<uint64_t> file_size;
  FtpTransferMode ftp_mode = FtpTransferMode::Auto;  // FTP sessions only
};

// Open flags of the remote file.
inline constexpr uint32_t UPLOAD_CREATE_FLAGS = 0x1A;  // WRITE | CREAT | TRUNC
inline constexpr uint32_t UPLOAD_APPEND_FLAGS = 0x06;  // WRITE | APPEND

// The folder to create after a first failed create of `remote_path`: its parent at "/" separators
// with every "\" turned into "/"; nothing when the parent is missing, empty, "." or "/".
std::optional<std::string> upload_parent_to_create(std::string_view remote_path);

// The upload command's body: an SSH session over its transfer SFTP channel, an FTP session over a
// pooled connection (a failure on its primary connection renews that connection once).
Result<void> upload(base::AppHandle& app, const CancelTest& cancelled, const remote::Target& target,
                    const UploadRequest& request, const TransferOptions& options = {});

// Copies one local file to the remote path in place.
Result<void> upload_file(base::AppHandle& app, const CancelTest& cancelled, platform::sftpclient::Client& sftp,
                         const UploadRequest& request, const TransferOptions& options = {});

// Opens the remote file with UPLOAD_CREATE_FLAGS; after a failure (kept in `initial`) creates the
// missing parent folders and tries once more.
platform::sftpclient::Outcome<std::unique_ptr<platform::sftpclient::File>> create_with_parents(
    platform::sftpclient::Client& sftp, std::string_view remote_path,
    std::optional<platform::sftpclient::SftpError>& initial);

// Whole-file upload without progress, conflict action or time stamp (transfer/whole_file.cpp): the
// local path is used as given and must be a regular file; the remote file is created or truncated,
// its missing parents made. `stop`, when given, is asked before every chunk: a yes ends the upload
// with "Transfer cancelled by user". Over the target's engine, on its primary connection.
Result<void> upload_whole_file(TransferEngine& dest, const std::filesystem::path& local_path,
                               const std::string& remote_path, const std::function<bool()>& stop = {});
Result<void> upload_whole_file(const remote::Target& dest, const std::filesystem::path& local_path,
                               const std::string& remote_path, const std::function<bool()>& stop = {});

}  // namespace tarnvale::transfer

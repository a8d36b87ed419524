#pragma once
// Copy of one file from a path of one remote session to a path of another (or the same) one, on
// the road the sessions' engines offer: the server-side copy within one session where its server
// runs commands, the streamed copy where the source streams into the destination (two SFTP
// sessions), else the relay through a local temporary file.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/app_handle.hpp"
#include "remote/target.hpp"
#include "transfer/common.hpp"

namespace tarnvale::transfer {

struct RemoteToRemoteRequest {
  std::string src_session_id;
  std::string dest_session_id;
  std::string transfer_id;
  std::string src_path;   // every character kept
  std::string dest_path;
  std::optional<uint64_t> file_size;
  std::optional<std::string> conflict_action;
};

// The events' file name: the last non-empty "/" segment, or "file".
std::string remote_transfer_file_name(const std::string& normalized_path);

// An FTP path in a form two sessions of one server can compare: a relative path taken from the
// working folder, empty and "." segments dropped, ".." taking one back (never above "/").
std::string ftp_comparable_path(std::string_view path, std::string_view working_dir);

// The command body: start event, the "skip" test, the refusal of a copy onto itself, then the road.
// `source` and `dest` are the sessions of the request's two ids (nothing for an id no session has).
Result<void> transfer_remote_to_remote(base::AppHandle& app, const CancelTest& cancelled,
                                       const std::optional<remote::Target>& source,
                                       const std::optional<remote::Target>& dest, const RemoteToRemoteRequest& request,
                                       const TransferOptions& options = {});

}  // namespace tarnvale::transfer

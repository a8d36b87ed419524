#pragma once
// The road of a remote-to-remote copy when either side is an FTP session: the source copied into
// a private local temporary file (0600 in a 0700 folder), then that file copied to a hidden sibling
// of the destination and renamed over it (transfer/whole_file.hpp). Each leg uses its side's
// primary connection: the FTP session's control connection (one reconnect-and-retry) or the SSH
// session's primary SFTP channel.
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "remote/target.hpp"
#include "transfer/common.hpp"
#include "transfer/progress.hpp"

namespace tarnvale::transfer {

// Name prefix of the relay's temporary folder in the temporary folder.
inline constexpr const char* RELAY_TEMP_PREFIX = "tarnvale_r2r_";

struct RelayRequest {
  std::string src_path;  // normalised (trimmed, "\" turned into "/")
  std::string dest_path;
  uint64_t total = 0;           // fileSize, or 0
  std::filesystem::path temp_dir;  // where the relay file goes; empty: the system temporary folder
};

// Success sends one final event (both counts the relay file's size). A failure sends none; a
// cancellation (asked between chunks of either leg and between the legs) sends the cancelled
// final event. The temporary file is removed on every path.
Result<void> relay_remote_to_remote(const CancelTest& cancelled, ProgressReporter& progress,
                                    const remote::Target& source, const remote::Target& dest,
                                    const RelayRequest& request);

}  // namespace tarnvale::transfer

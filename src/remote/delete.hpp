#pragma once
// Remote deletion: the SFTP removal of one file or a folder tree (optionally first by one shell
// command), and the watcher both protocols' deletions run under, which stops the work between its
// commands once the deletion is cancelled or its time is up.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "remote/fs.hpp"
#include "platform/sftpclient/client.hpp"

namespace tarnvale::remote {

struct DeleteLimits {
  std::chrono::milliseconds first_rmdir{5000};
  std::chrono::milliseconds read_dir{10000};
  std::chrono::milliseconds remove_entry{10000};
  std::chrono::milliseconds remove_dir{10000};
  std::chrono::milliseconds single_file{15000};
  std::chrono::milliseconds fast_rm{20000};
  std::chrono::milliseconds fast_rm_check{5000};
  std::chrono::milliseconds watch_interval{50};
};
DeleteLimits& delete_limits();

inline constexpr const char* DELETION_CANCELLED = "Deletion cancelled by user";

// True once the deletion has been cancelled. An empty function never cancels.
using CancelCheck = std::function<bool()>;
// True once a running deletion is to stop before its next command.
using StopTest = std::function<bool()>;


// The folder path of a deletion: trimmed, "\" as "/", trailing "/" removed. Refuses the root, an
// empty path and any path with a "." or ".." segment.
Result<std::string> deletion_folder_path(std::string_view path);
// The file path of a deletion: trimmed, "\" as "/". Refuses the same paths.
Result<std::string> deletion_file_path(std::string_view path);

// The fast delete command line for a folder: rm -rf -- '<path>' with the path quoted.
std::string fast_rm_command(std::string_view clean_path);

// Removes a folder tree entry by entry, depth first in the server's order, over either protocol's
// primitives. An explicit stack of folders keeps the depth of the tree limited only by memory.
// Entry names that could reach outside the folder ("/", "\", NUL, empty) are skipped.
Result<void> remove_tree(RemoteFs& fs, std::string_view path, const CancelCheck& cancelled,
                         RemovalCount* count = nullptr);
// The folder removal command's body: the fast delete first when `run_shell` is given, then (or
// else) remove_tree.
Result<void> remove_tree_fast_first(RemoteFs& fs, const std::string& clean_path, const RunShell* run_shell,
                                    const CancelCheck& cancelled, RemovalCount* count = nullptr);

// The same over an SFTP client.
Result<void> remove_remote_dir_recursive_with_cancel(platform::sftpclient::Client& sftp, std::string_view path,
                                                     const CancelCheck& cancelled, RemovalCount* count = nullptr);

// The folder removal of an SSH session: the fast delete first when `run_shell` is given, then
// (or else) the recursive removal.
Result<void> remove_remote_dir_sftp(platform::sftpclient::Client& sftp, const std::string& clean_path,
                                    const RunShell* run_shell, const CancelCheck& cancelled,
                                    RemovalCount* count = nullptr);

// One file or link, within the single-file limit.
Result<void> remove_remote_file_sftp(platform::sftpclient::Client& sftp, std::string_view path);

// A deletion's work: removes while `stop` says no, counting in `count` (and setting `count.stopped`
// when `stop` ended it).
using RemovalWork = std::function<Result<void>(const StopTest& stop, RemovalCount& count)>;

// Runs `work` on the task pool, telling it to stop once `cancelled` says yes or `limit` has passed,
// and answers once it has stopped: the work's own result, or, when the stop ended it,
// "<DELETION_CANCELLED or timeout_text> (<removed> of <total> items removed)".
Result<void> watch_deletion(RemovalWork work, const CancelCheck& cancelled,
                            std::optional<std::chrono::milliseconds> limit = std::nullopt,
                            std::string timeout_text = {});

// `work` watched for `cancelled` (which it consults itself): nothing when it stopped because of the
// cancellation, or failed once the cancellation was set; else its result.
std::optional<Result<void>> race_with_cancel(std::function<Result<void>()> work, const CancelCheck& cancelled);

}  // namespace tarnvale::remote

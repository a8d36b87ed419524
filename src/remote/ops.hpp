#pragma once
// Remote file operations over SFTP: listing, contents, canonical paths, ping, permissions,
// creating, renaming, conflict checks and symbolic links. Deletion lives in remote/delete.hpp; the
// bodies that serve both protocols are in remote/operations.hpp.
//
// Every function takes the session's SFTP client (ssh::get_sftp) and answers a value or the
// display text of its failure.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "platform/sftpclient/client.hpp"
#include "remote/fs.hpp"
#include "remote/paths.hpp"
#include "files/types.hpp"

namespace tarnvale::remote {

using SftpClient = platform::sftpclient::Client;

// Time limits of the remote operations (tests shorten them).
struct RemoteOpLimits {
  std::chrono::milliseconds canonical{5000};        // REALPATH of a listing or canonicalize
  std::chrono::milliseconds list{15000};            // reading a whole folder for the listing
  std::chrono::milliseconds ping{4000};             // REALPATH "." of sftp_ping
  std::chrono::milliseconds symlink_step{5000};     // each step of resolve_remote_symlink
};
RemoteOpLimits& remote_op_limits();

constexpr uint64_t TEXT_EDITOR_LIMIT = 10485760;   // 10 MiB
constexpr uint64_t IN_MEMORY_LIMIT = 26214400;     // 25 MiB
constexpr const char* TEXT_EDITOR_TOO_BIG = "File exceeds 10 MB text editor limit";
constexpr const char* IN_MEMORY_TOO_BIG = "File exceeds 25 MB in-memory limit";

// --- Listing -----------------------------------------------------------------------------------
nlohmann::ordered_json to_json(const RemoteListing& l);

files::RemoteEntry entry_from_attrs(const std::string& folder, const platform::sftpclient::NameEntry& e);

Result<RemoteListing> list_remote_dir(SftpClient& sftp, std::string_view path);

// --- Canonical paths, ping -----------------------------------------------------------------------
std::string canonicalize_remote_path(SftpClient& sftp, std::string_view path);
bool ping_sftp(SftpClient& sftp);

// --- Contents ----------------------------------------------------------------------------------
// Reads the whole file, transferring at most limit + 1 bytes; a larger file fails with `too_big`.
Result<std::string> read_remote_file(SftpClient& sftp, std::string_view path, uint64_t limit,
                                     std::string_view too_big);
Result<std::string> read_remote_file_text(SftpClient& sftp, std::string_view path);
Result<std::string> read_remote_file_binary(SftpClient& sftp, std::string_view path);
// Creates or truncates the file and writes the buffer (in place).
Result<void> write_remote_file_binary(SftpClient& sftp, std::string_view path, std::string_view bytes);
// A whole-file save: through a sibling temporary renamed over the target when that cannot change
// what the file is (a regular file with one link, owned like a new file in its folder, and a server
// that renames over); a symbolic link is followed first; otherwise the in-place write.
Result<void> save_remote_file(SftpClient& sftp, std::string_view path, std::string_view bytes);

// --- Permissions -------------------------------------------------------------------------------
Result<void> set_remote_permissions(SftpClient& sftp, std::string_view path, uint32_t mode, bool recursive,
                                    const std::optional<std::string>& target_type);

// --- Creating, renaming --------------------------------------------------------------------------
// Creates the folder and its missing ancestors; every MKDIR answer is ignored (the transfers'
// helper: they learn of a failure when they create their file).
Result<void> ensure_remote_dir_recursive(SftpClient& sftp, std::string_view path);
// The same steps for the create-folder command, which answers success only when the folder exists
// afterwards (made now, or already a folder); otherwise the server's answer to the last MKDIR of
// the whole path: "Failed to create remote directory '{}': {}". A path too long for one request
// of the server's packet limit is refused before anything is sent.
Result<void> create_remote_dir(SftpClient& sftp, std::string_view path);
Result<void> batch_create_remote_dirs(SftpClient& sftp, const std::vector<std::string>& paths);
Result<void> create_remote_file(SftpClient& sftp, std::string_view path, bool overwrite);
Result<void> rename_remote(SftpClient& sftp, std::string_view old_path, std::string_view new_path);

// One step of a move: where an element goes, or that it is skipped.
struct MoveStep {
  bool skip = false;
  std::string source;
  std::string destination;
};
// The guard of a move: the step for one element, or "Cannot move '{}' into its own subdirectory '{}'".
Result<MoveStep> plan_move(std::string_view element, std::string_view clean_target);

// --- Conflicts and links -------------------------------------------------------------------------
Result<files::FileConflictInfo> check_remote_conflict(SftpClient& sftp, std::string_view path);
Result<files::ResolvedSymlink> resolve_remote_symlink(SftpClient& sftp, std::string_view path,
                                               const std::optional<std::string>& target);

}  // namespace tarnvale::remote

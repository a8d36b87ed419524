#pragma once
// The remote file operations of both protocols: one body each, serving an SSH session over SFTP
// and an FTP session over its control connection. Each answers a value or the display text of its
// failure.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "files/types.hpp"
#include "remote/ops.hpp"
#include "remote/target.hpp"

namespace tarnvale::state {
class AppState;
}

namespace tarnvale::remote {

Result<RemoteListing> list_dir(const Target& t, const std::string& path);
// The server's canonical form of a path (the path itself when it needs none or the server cannot tell).
Result<std::string> canonicalize(const Target& t, const std::string& path);
// Whether the session still answers; a dead FTP control connection is restored here.
bool ping(const Target& t);

// A whole file of at most the text editor's limit, invalid UTF-8 replaced.
Result<std::string> read_text(const Target& t, const std::string& path);
// A whole file of at most the in-memory limit.
Result<std::string> read_binary(const Target& t, const std::string& path);
Result<void> write_text(const Target& t, const std::string& path, const std::string& content);

Result<void> set_permissions(const Target& t, const std::string& path, uint32_t mode, bool recursive,
                             const std::optional<std::string>& target_type);

// Deletion of a folder tree or one file, stopped between commands once `deletion_id` is cancelled.
// A deletion cancelled before its end answers "Deletion cancelled by user", with how far it got when
// it was stopped on its way.
Result<void> remove_dir(state::AppState& st, const std::string& session_id, const std::string& path, bool fast,
                        const std::optional<std::string>& deletion_id);
Result<void> remove_file(state::AppState& st, const std::string& session_id, const std::string& path,
                         const std::optional<std::string>& deletion_id);

Result<void> rename(const Target& t, const std::string& old_path, const std::string& new_path);
// Each path into the folder, in order; the session is looked up again for every element, so one
// closed meanwhile ends the move there. Elements moved before a failure stay moved.
Result<void> move_paths(state::AppState& st, const std::string& session_id, const std::vector<std::string>& paths,
                        const std::string& target_dir);

Result<void> create_dir(const Target& t, const std::string& path);
// Every folder with its missing parents; fails when any of them does not exist afterwards
// ("Failed to create <n> of <m> remote folders: <first failure>").
Result<void> batch_create_dirs(const Target& t, const std::vector<std::string>& paths);
// Makes a folder and its missing parents, best effort: what cannot be made shows in the next step.
void ensure_dir(const Target& t, const std::string& path);
Result<void> create_file(const Target& t, const std::string& path, bool overwrite);

// The bodies above over a session's primitives, for callers that hold them.
Result<void> create_dir(RemoteFs& fs, const std::string& path);
Result<void> batch_create_dirs(RemoteFs& fs, const std::vector<std::string>& paths);
void ensure_dir(FolderRequests& fs, const std::string& path);
Result<std::string> read_text(RemoteFs& fs, const std::string& path);
Result<files::FileConflictInfo> check_conflict(RemoteFs& fs, const std::string& path);
Result<void> create_file(RemoteFs& fs, const std::string& path, bool overwrite);
Result<void> set_permissions(RemoteFs& fs, const std::string& path, uint32_t mode, bool recursive,
                             const std::optional<std::string>& target_type);

// What is at a path; a failure to tell is an error, never "absent".
Result<files::FileConflictInfo> check_conflict(const Target& t, const std::string& path);
Result<files::ResolvedSymlink> resolve_symlink(const Target& t, const std::string& path,
                                               const std::optional<std::string>& target);

}  // namespace tarnvale::remote

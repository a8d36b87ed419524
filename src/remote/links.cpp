// Conflict checks and symbolic-link resolution over SFTP.
#include <fmt/format.h>

#include "ftp/session.hpp"
#include "platform/text/text.hpp"
#include "remote/operations.hpp"

namespace tarnvale::remote {
namespace sc = platform::sftpclient;

// Answers two questions about a remote path: whether something already stands there, and where a
// symbolic link leads. The conflict check turns a stat into an answer, with NotFound meaning a
// free path and other failures passed up. The SFTP client overload wraps its client in a RemoteFs
// without a session to reach that same check. Link resolution settles on one candidate path first
// and then stats it to learn whether it is a folder.
Result<files::FileConflictInfo> check_remote_conflict(SftpClient& sftp, std::string_view path) {
  // shared_from_this() needs a client already owned by a shared_ptr; otherwise it throws
  // std::bad_weak_ptr.
  return check_conflict(*sftp_fs(nullptr, sftp.shared_from_this()), std::string(path));
}

// The first source with a non-empty answer wins: the server's realpath, the target the caller
// knows from a listing, the server's readlink, then the path itself.
Result<files::ResolvedSymlink> resolve_remote_symlink(SftpClient& sftp, std::string_view path_view,
                                               const std::optional<std::string>& target) {
  std::string path(path_view);
  if (path.empty()) return make_error("Empty symlink path");
  if (has_nul(path)) return make_error(REMOTE_INVALID_PATH_TEXT);
  // Makes a fresh deadline for each request, so a full run of four requests can take four times
  // symlink_step.
  auto step = [] { return sc::deadline_in(remote_op_limits().symlink_step); };

  std::string resolved;
  auto rp = sftp.realpath(path, step());
  if (rp && !rp.value().empty()) {
    resolved = rp.value();
  } else if (target && !target->empty()) {
    resolved = resolve_posix_symlink_target(path, *target);
  } else {
    auto rl = sftp.readlink(path, step());
    if (rl && !rl.value().empty()) {
      resolved = resolve_posix_symlink_target(path, rl.value());
    } else {
      resolved = path;
    }
  }

  auto st = sftp.stat(resolved, step());
  if (st) return files::ResolvedSymlink{resolved, st.value().is_dir()};
  if (st.error().timed_out()) return make_error(fmt::format("Timed out resolving symbolic link '{}'", path));
  // With no other path found, a second stat would only repeat the one that just failed.
  if (resolved == path) {
    return make_error(fmt::format("Target '{}' is missing or inaccessible: {}", resolved, st.error().text), st.error());
  }
  // Lets the server follow the link itself, in case the path worked out above is wrong. The answer
  // still carries `resolved`, and if this fails too, the first stat's error is the one reported.
  auto via_link = sftp.stat(path, step());
  if (via_link) return files::ResolvedSymlink{resolved, via_link.value().is_dir()};
  return make_error(fmt::format("Target '{}' is missing or inaccessible: {}", resolved, st.error().text), st.error());
}

// --- Both protocols ------------------------------------------------------------------------------

Result<files::FileConflictInfo> check_conflict(RemoteFs& fs, const std::string& path) {
  if (has_nul(path)) return make_error(REMOTE_INVALID_PATH_TEXT);
  auto st = fs.stat(path);
  if (st) return files::FileConflictInfo{true, st.value().size, st.value().modified};
  // Only "no such file" is absence; anything else would let an overwrite through unasked.
  if (st.failure().kind == ErrorKind::NotFound) return files::FileConflictInfo{};
  return st.failure();
}

Result<files::FileConflictInfo> check_conflict(const Target& t, const std::string& path) {
  return check_conflict(*t.fs, path);
}

Result<files::ResolvedSymlink> resolve_symlink(const Target& t, const std::string& path,
                                               const std::optional<std::string>& target) {
  if (path.empty()) return make_error("Empty symlink path");
  if (has_nul(path) || (target && has_nul(*target))) return make_error(REMOTE_INVALID_PATH_TEXT);
  return t.fs->resolve_symlink(path, target);
}

}  // namespace tarnvale::remote

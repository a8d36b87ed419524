// The remote primitives over an SSH session's SFTP client.
#include <fmt/format.h>

#include "remote/delete.hpp"
#include "remote/fs.hpp"
#include "remote/ops.hpp"
#include "remote/shell.hpp"
#include "ssh/session.hpp"
#include "ssh/sftp_channels.hpp"

namespace tarnvale::remote {
namespace sc = platform::sftpclient;
namespace {

// Length, type, request id, the path's length and its attribute flags around the path of a MKDIR.
constexpr std::size_t MKDIR_PACKET_OVERHEAD = 4 + 1 + 4 + 4 + 4;

// Answers each primitive by fetching a client through client() and passing the work to the SFTP
// functions. Failing to get one becomes the method's own failure, or false where the answer is a
// bool. Server errors are handed to make_error together with their text, since callers such as
// set_permissions ask the result for connection_lost() to decide whether to go on.
class SftpFs final : public RemoteFs {
 public:
  SftpFs(std::shared_ptr<ssh::ActiveSession> session, ssh::SftpSession client)
      : session_(std::move(session)), client_(std::move(client)) {}

  bool can_run_commands() const override { return true; }
  // Built over a bare client, as set_remote_permissions does, there is no session to run commands
  // on, and the runner is empty; test it before calling.
  RunShell shell() const override { return session_ ? shell_runner(session_) : RunShell{}; }

  Result<RemoteListing> list(const std::string& folder) override {
    auto c = client();
    if (!c) return c.failure();
    return list_remote_dir(*c.value(), folder);
  }

  Result<PathInfo> stat(const std::string& path) override {
    auto c = client();
    if (!c) return c.failure();
    auto st = c.value()->stat(path);
    if (!st) return make_error(fmt::format("Failed to check remote path '{}': {}", path, st.error().text), st.error());
    // A size or time the server left out becomes 0, so 0 does not prove an empty file.
    return PathInfo{st.value().size.value_or(0), st.value().mtime.value_or(0)};
  }

  Result<std::string> read(const std::string& path, uint64_t limit, std::string_view too_big) override {
    auto c = client();
    if (!c) return c.failure();
    return read_remote_file(*c.value(), path, limit, too_big);
  }

  Result<void> write(const std::string& path, std::string_view bytes) override {
    auto c = client();
    if (!c) return c.failure();
    return save_remote_file(*c.value(), path, bytes);
  }

  Result<void> create(const std::string& path, bool exclusive) override {
    auto c = client();
    if (!c) return c.failure();
    // Exclusive create: an item that appears meanwhile (or a dangling link) is never overwritten.
    const uint32_t flags = exclusive ? (sc::FXF_WRITE | sc::FXF_CREAT | sc::FXF_EXCL)
                                     : (sc::FXF_WRITE | sc::FXF_CREAT | sc::FXF_TRUNC);
    auto f = c.value()->open(path, flags);
    if (!f) return make_error(fmt::format("Failed to create remote file '{}': {}", path, f.error().text), f.error());
    // The handle is released at once; its CLOSE answer is not awaited (File's destructor).
    return ok();
  }

  Result<void> rename(const std::string& old_path, const std::string& new_path) override {
    auto c = client();
    if (!c) return c.failure();
    return rename_remote(*c.value(), old_path, new_path);
  }

  Result<void> remove(const std::string& path) override {
    auto c = client();
    if (!c) return c.failure();
    return remove_remote_file_sftp(*c.value(), path);
  }

  // Unlike list, this reads the folder under the deletion's time limit and leaves the error text
  // bare; set_permissions puts its own "Failed to list" in front of it.
  Result<RemoteListing> list_for_walk(const std::string& folder) override {
    auto c = client();
    if (!c) return c.failure();
    // The deadline is computed anew for each folder, so it bounds one listing and not the walk of
    // a whole tree.
    auto names = c.value()->read_dir(folder, sc::deadline_in(delete_limits().read_dir));
    if (!names) return make_error(names.error().text, names.error());
    RemoteListing out{folder, {}};
    out.entries.reserve(names.value().size());
    for (const auto& n : names.value()) {
      // Both names must go: descending into "." or ".." would loop or climb out of the tree.
      if (n.filename == "." || n.filename == "..") continue;
      out.entries.push_back(entry_from_attrs(folder, n));
    }
    return out;
  }

  Result<void> rmdir(const std::string& path) override {
    auto c = client();
    if (!c) return c.failure();
    auto r = c.value()->rmdir(path, sc::deadline_in(delete_limits().remove_dir));
    if (!r) return make_error(r.error().text, r.error());
    return ok();
  }

  Result<void> unlink(const std::string& path) override {
    auto c = client();
    if (!c) return c.failure();
    auto r = c.value()->remove(path, sc::deadline_in(delete_limits().remove_entry));
    if (!r) return make_error(r.error().text, r.error());
    return ok();
  }

  Result<void> chmod(const std::string& path, uint32_t mode) override {
    auto c = client();
    if (!c) return c.failure();
    sc::Attrs attrs;
    // Only the mode is filled in, so the request carries no size, owner or times to change.
    attrs.permissions = mode;
    auto r = c.value()->setstat(path, attrs);
    if (!r) return make_error(fmt::format("Failed to set permissions on '{}': {}", path, r.error().text), r.error());
    return ok();
  }

  bool is_folder(const std::string& path) override {
    auto c = client();
    if (!c) return false;
    auto st = c.value()->stat(path);  // follows a link
    // A failed STAT also answers false, so set_permissions treats such a path as a lone item and
    // does not walk it.
    return st && st.value().is_dir();
  }

  // With false for every error, a refused chmod is counted by set_permissions and its walk goes on
  // to the next item, rather than ending at the first refusal.
  bool is_unsupported(const Error&) const override { return false; }

  Result<std::string> canonical(const std::string& path) override {
    auto c = client();
    if (!c) return c.failure();
    return canonicalize_remote_path(*c.value(), path);
  }

  // Asks the session for its client and passes over client_, so a session is required here. A
  // closed one answers false before any channel is requested.
  bool ping() override {
    if (session_->is_closed()) return false;
    auto sftp = ssh::get_sftp(*session_);
    if (!sftp) return false;
    return ping_sftp(*sftp.value());
  }

  Result<void> mkdir(const std::string& path) override {
    auto c = client();
    if (!c) return c.failure();
    auto r = c.value()->mkdir(path);
    if (!r) return make_error(r.error().text, r.error());
    return ok();
  }

  std::optional<std::string> path_refusal(const std::string& path) override {
    auto c = client();
    // Without a client there is no limit to compare with; the mkdir that follows asks for one
    // again and reports that failure itself.
    if (!c) return std::nullopt;
    const uint32_t limit = c.value()->max_packet();
    // The overhead adds up to 17 bytes, so under a limit of 1000 a path of 983 bytes still fits
    // and one of 984 is refused.
    if (path.size() + MKDIR_PACKET_OVERHEAD <= limit) return std::nullopt;
    return fmt::format("the path is {} bytes, more than the server's packet limit of {} bytes", path.size(), limit);
  }

  Result<void> run_folder_batch(const FolderBatch& batch) override {
    // The client is fetched only to fail before the batch starts; the steps inside come back
    // through this object and each fetch their own.
    auto c = client();
    if (!c) return c.failure();
    return batch(*this);
  }

  Result<files::ResolvedSymlink> resolve_symlink(const std::string& path,
                                                 const std::optional<std::string>& target) override {
    auto c = client();
    if (!c) return c.failure();
    return resolve_remote_symlink(*c.value(), path, target);
  }

  // Each SFTP request has its own limit (delete_limits()).
  std::optional<DeletionLimit> tree_removal_limit(const std::string&) const override { return std::nullopt; }
  std::optional<DeletionLimit> file_removal_limit(const std::string&) const override { return std::nullopt; }

  // --- Tree walks --------------------------------------------------------------------------------
  bool can_name(const std::string& path) const override { return path.find('\0') == std::string::npos; }

  // The lister shares ownership of the client, so it may outlive this object. A most of 0 is
  // raised to 1 there.
  Result<std::shared_ptr<WalkLister>> walk_lister(std::size_t most) override {
    auto c = client();
    if (!c) return c.failure();
    return sftp_walk_lister(c.value(), most);
  }

 private:
  // The client given at resolution, else the session's primary one.
  Result<ssh::SftpSession> client() {
    // A client given at construction is used for good. One fetched from the session is not stored,
    // so the next call asks the session again. When client_ is null, session_ must be set, as it
    // is dereferenced unchecked.
    if (client_) return client_;
    return ssh::get_sftp(*session_);
  }

  // Null when the object was built over a client alone.
  std::shared_ptr<ssh::ActiveSession> session_;
  // Null when the target was found without opening a channel, as find_target does for an SSH
  // session.
  ssh::SftpSession client_;
};

}  // namespace

std::shared_ptr<RemoteFs> sftp_fs(std::shared_ptr<ssh::ActiveSession> session, ssh::SftpSession client) {
  return std::make_shared<SftpFs>(std::move(session), std::move(client));
}

}  // namespace tarnvale::remote

// The remote primitives over an FTP session: each one a command (or a few) on its primary control
// connection, made by the session's own methods (ftp/operations.cpp, ftp/whole_file.cpp).
#include <fmt/format.h>

#include "ftp/error.hpp"
#include "ftp/session.hpp"
#include "platform/text/text.hpp"
#include "remote/fs.hpp"
#include "remote/paths.hpp"
#include "remote/target.hpp"

namespace tarnvale::remote {
namespace {

// Adapts one shared FTP session to the RemoteFs interface, so code written against that interface
// needs no FTP knowledge. Calls go to a session method, mostly inside guarded, and the answer is
// reshaped where the two sides use different types. Folder batches work on a spare connection
// wrapped in a StreamFolders, whose folder changes leave the primary connection alone. Tree walks
// are handed to ftp_walk_lister, which shares the same session.
constexpr int REPLY_UNKNOWN_COMMAND = 500;
constexpr int REPLY_NOT_IMPLEMENTED = 502;
constexpr int REPLY_PARAMETER_NOT_IMPLEMENTED = 504;

// Folder requests on one connection of the session (a batch's own): MKD, and CWD for "is a
// folder", the working folder asked before the first CWD and restored at the end.
class StreamFolders final : public FolderRequests {
 public:
  explicit StreamFolders(ftp::FtpClientStream& c) : c_(c) {}

  Result<void> mkdir(const std::string& path) override { return c_.mkd(path); }

  // A folder is whatever CWD can enter, so asking moves the connection. Starting in "/home", a yes
  // for "/a" and then for "/b" leaves it in "/b", while start_ still holds "/home" for restore().
  bool is_folder(const std::string& path) override {
    // PWD is asked once, before the first CWD; asking again later would record a folder that an
    // earlier test had entered. If PWD fails, "/" stands in.
    if (!start_) {
      auto d = c_.pwd();
      start_ = d ? d.value() : std::string("/");
    }
    return c_.cwd(path).ok();
  }

  // Does nothing when is_folder() was not called. The CWD result is dropped, so a failure here
  // does not replace the batch's own answer.
  void restore() {
    if (start_) (void)c_.cwd(*start_);
  }

 private:
  // Borrowed, not owned: the stream must outlive this object, which therefore lives inside the
  // callback that was lent the connection.
  ftp::FtpClientStream& c_;
  // Empty until the first is_folder(); its presence also tells restore() that the connection may
  // have moved.
  std::optional<std::string> start_;
};

class FtpFs final : public RemoteFs {
 public:
  explicit FtpFs(std::shared_ptr<ftp::ActiveFtpSession> session) : f_(std::move(session)) {}

  bool can_run_commands() const override { return false; }
  // An empty std::function, which throws std::bad_function_call when called, so callers ask
  // can_run_commands() or test it first.
  RunShell shell() const override { return {}; }

  Result<RemoteListing> list(const std::string& folder) override {
    auto l = guarded([&]() -> Result<ftp::FtpListing> { return f_->list_dir(folder); });
    if (!l) return l.failure();
    return RemoteListing{std::move(l->path), std::move(l->entries)};
  }

  // Built on the session's existence check, which reports absence as a successful answer with
  // `exists` false. That becomes a NotFound failure here, while a check that itself failed keeps
  // its own error. A 120-byte file of unknown time gives {120, 0}.
  Result<PathInfo> stat(const std::string& path) override {
    auto at = guarded([&]() -> Result<files::FileConflictInfo> { return f_->check_file_exists(path); });
    if (!at) return at.failure();
    if (!at.value().exists) {
      // check_conflict() tests the kind, not the text, to decide that a path is free.
      return make_error(fmt::format("Failed to check remote path '{}': No such file or directory", path),
                        ErrorKind::NotFound);
    }
    return PathInfo{at.value().size, at.value().modified};
  }

  Result<std::string> read(const std::string& path, uint64_t limit, std::string_view too_big) override {
    return guarded([&]() -> Result<std::string> { return f_->read_file_binary(path, limit, too_big); });
  }

  Result<void> write(const std::string& path, std::string_view bytes) override {
    return guarded([&]() -> Result<void> { return f_->write_file_binary(path, bytes); });
  }

  // FTP has no exclusive create: the caller's check before it is the guard.
  Result<void> create(const std::string& path, bool) override {
    return guarded([&]() -> Result<void> { return f_->create_file(path); });
  }

  Result<void> rename(const std::string& old_path, const std::string& new_path) override {
    return guarded([&]() -> Result<void> { return f_->rename(old_path, new_path); });
  }

  Result<void> remove(const std::string& path) override {
    return guarded([&]() -> Result<void> { return f_->remove_file(path); });
  }

  Result<RemoteListing> list_for_walk(const std::string& folder) override {
    // The false is the one difference from list(): it keeps the walk from changing the folder the
    // session remembers for the user.
    auto l = guarded([&]() -> Result<ftp::FtpListing> { return f_->list_dir(folder, false); });
    if (!l) return l.failure();
    return RemoteListing{std::move(l->path), std::move(l->entries)};
  }

  Result<void> rmdir(const std::string& path) override {
    return guarded([&]() -> Result<void> { return f_->remove_empty_dir(path); });
  }

  Result<void> unlink(const std::string& path) override {
    return guarded([&]() -> Result<void> { return f_->remove_one(path); });
  }

  Result<void> chmod(const std::string& path, uint32_t mode) override {
    return guarded([&]() -> Result<void> { return f_->set_permissions(path, mode); });
  }

  // The interface leaves no room for an error here, so an exception also reads as "not a folder".
  // Callers cannot tell the two apart.
  bool is_folder(const std::string& path) override {
    try {
      return f_->is_folder(path);
    } catch (const std::exception&) {
      return false;
    }
  }

  // Goes by the reply code, not the text. A refusal such as 550 concerns one path and answers
  // false, so a caller may still try the next item.
  bool is_unsupported(const Error& e) const override {
    return e.code == REPLY_UNKNOWN_COMMAND || e.code == REPLY_NOT_IMPLEMENTED ||
           e.code == REPLY_PARAMETER_NOT_IMPLEMENTED;
  }

  Result<std::string> canonical(const std::string& path) override {
    return guarded([&]() -> Result<std::string> { return f_->canonicalize_path(path); });
  }

  bool ping() override {
    // A dead control connection is restored here; the reconnect's error is dropped.
    bool alive = false;
    // An exception from the ping counts as a dead connection and leads to the reconnect below
    // instead of reaching the caller.
    try {
      alive = f_->ping();
    } catch (const std::exception&) {
    }
    if (alive) return true;
    return guarded([&]() -> Result<void> { return std::move(f_->reconnect()); }).ok();
  }

  Result<void> mkdir(const std::string& path) override {
    return guarded([&]() -> Result<void> { return f_->make_dir(path); });
  }

  Result<void> run_folder_batch(const FolderBatch& batch) override {
    return guarded([&]() -> Result<void> {
      return f_->on_spare_connection("Failed to create remote folders", [&](ftp::FtpClientStream& c) {
        StreamFolders folders(c);
        auto r = batch(folders);
        // Runs whether the batch reported success or failure, before the connection leaves this
        // callback, so that its next user does not start in a folder tested here.
        folders.restore();
        return r;
      });
    });
  }

  Result<files::ResolvedSymlink> resolve_symlink(const std::string& path,
                                                 const std::optional<std::string>& target) override {
    // FTP cannot read a link: where the listing's target leads is tried after the path itself.
    std::optional<std::string> candidate;
    // A missing or blank target leaves the candidate empty, and the session then has just the path
    // itself to go by.
    if (target && !platform::text::trim(*target).empty()) candidate = resolve_posix_symlink_target(path, *target);
    return guarded([&]() -> Result<files::ResolvedSymlink> { return f_->resolve_symlink(path, candidate); });
  }

  // The limit is read at the time of the call, and the text is made up front because the caller,
  // not this class, runs the clock.
  std::optional<DeletionLimit> tree_removal_limit(const std::string& clean_path) const override {
    return DeletionLimit{ftp::ftp_limits().remove_dir, fmt::format("FTP remove_dir timed out for '{}'", clean_path)};
  }
  std::optional<DeletionLimit> file_removal_limit(const std::string& path) const override {
    return DeletionLimit{ftp::ftp_limits().remove_file, fmt::format("FTP remove_file timed out after 15s for '{}'", path)};
  }

  // --- Tree walks --------------------------------------------------------------------------------
  // CR, LF or NUL would split or cut a command line.
  bool can_name(const std::string& path) const override { return !ftp::has_control_chars(path); }

  // The lister's constructor already tries to get a connection, so this call can wait on the
  // network. With one in hand, a `most` of 8 is cut to 5 and 0 is raised to 1; without one the
  // width stays 1.
  Result<std::shared_ptr<WalkLister>> walk_lister(std::size_t most) override {
    return guarded([&]() -> Result<std::shared_ptr<WalkLister>> { return ftp_walk_lister(f_, most); });
  }

 private:
  // Shared ownership keeps the session alive as long as this object; walk listers get their own
  // share.
  std::shared_ptr<ftp::ActiveFtpSession> f_;
};

}  // namespace

std::shared_ptr<RemoteFs> ftp_fs(std::shared_ptr<ftp::ActiveFtpSession> session) {
  return std::make_shared<FtpFs>(std::move(session));
}

}  // namespace tarnvale::remote

#pragma once
// The remote primitives both protocols implement: one implementation over SFTP (remote/sftp_fs.cpp),
// one over an FTP session (remote/ftp_fs.cpp). Each is picked once per session, where a session id
// is resolved (remote/target.cpp); the operations are written against this interface and never ask
// which protocol serves them. Every primitive answers a value or the display text of its failure.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "files/types.hpp"

namespace tarnvale::remote {

struct RemoteListing {
  std::string path;
  std::vector<files::RemoteEntry> entries;
};

// What stands at a path (a link is followed where the protocol can tell).
struct PathInfo {
  uint64_t size = 0;
  uint64_t modified = 0;  // seconds since the epoch, 0 when unknown
};

// How far a tree removal got: items (files and folders) removed of those found.
struct RemovalCount {
  std::size_t removed = 0;
  std::size_t total = 0;
  bool stopped = false;  // the stop test said yes
};

// What the fast delete learned from the shell: whether the command exited with status 0, and the
// debug form of the run's result for the log.
struct ShellOutcome {
  bool exited_zero = false;
  std::string debug;
};
using RunShell = std::function<ShellOutcome(const std::string& command_line, std::chrono::milliseconds timeout)>;

// The requests folder creation makes, on one connection.
class FolderRequests {
 public:
  virtual ~FolderRequests() = default;
  // One folder, no parents; the client's error unchanged.
  virtual Result<void> mkdir(const std::string& path) = 0;
  // Whether the path is a folder (a link to one counts); false when that cannot be told.
  virtual bool is_folder(const std::string& path) = 0;
  // Why no request for this path can be sent at all (longer than the server's packet limit
  // allows: such a request would end the server's side unanswered); none when it can.
  virtual std::optional<std::string> path_refusal(const std::string&) { return std::nullopt; }
};

// --- Tree walks ----------------------------------------------------------------------------------

// What a walk finds at a path it was given.
struct WalkRoot {
  bool folder = false;
  std::string server_path;  // a folder: the server's own form of it
  uint64_t size = 0;        // a file
  // A folder's entries when telling folder from file already listed them.
  std::optional<std::vector<files::RemoteEntry>> entries;
};

// The listings of one tree walk, up to width() at once. Links are listed, never followed.
class WalkLister {
 public:
  virtual ~WalkLister() = default;
  // How many listings may run at once (list() may be called from that many threads together).
  virtual std::size_t width() const = 0;
  // A folder or a file; the failure names why the path is neither. From the walk's thread only,
  // while no listing runs.
  virtual Result<WalkRoot> root(const std::string& path) = 0;
  // One folder's entries without "." and "..", each with its path below the folder.
  virtual Result<std::vector<files::RemoteEntry>> list(const std::string& folder) = 0;
  // The walk is over (`dropped`: cancelled or failed, its connections are not kept); listings
  // still running may end later, their results unused. Called once.
  virtual void finish(bool dropped) = 0;
};

class RemoteFs : public FolderRequests {
 public:
  // --- Capability questions --------------------------------------------------------------------
  // A shell on the server (exec channels): the tools, the fast delete, server-side copies.
  virtual bool can_run_commands() const = 0;
  // Runs one command line on the server; empty where commands cannot run.
  virtual RunShell shell() const = 0;

  // --- Primitives ------------------------------------------------------------------------------
  // A folder's entries without "." and "..", in listing order, under the folder's resolved path.
  virtual Result<RemoteListing> list(const std::string& folder) = 0;
  // What is at a path; a failure of kind NotFound only when nothing is there.
  virtual Result<PathInfo> stat(const std::string& path) = 0;
  // A whole file of at most `limit` bytes (larger fails with `too_big`).
  virtual Result<std::string> read(const std::string& path, uint64_t limit, std::string_view too_big) = 0;
  // A whole-file save of `bytes` (a safe replace where the protocol can).
  virtual Result<void> write(const std::string& path, std::string_view bytes) = 0;
  // An empty file; with `exclusive` an item already there is never overwritten where the protocol
  // can refuse it (the caller has checked for one before).
  virtual Result<void> create(const std::string& path, bool exclusive) = 0;
  virtual Result<void> rename(const std::string& old_path, const std::string& new_path) = 0;
  virtual Result<void> remove(const std::string& path) = 0;
  // A folder's entries for a walk: as list(), but the FTP session's remembered folder stays where
  // the user's own listing put it.
  virtual Result<RemoteListing> list_for_walk(const std::string& folder) = 0;
  // One empty folder; one file, link or other non-folder. The client's error text unchanged (a
  // wait that ran out has kind TimedOut).
  virtual Result<void> rmdir(const std::string& path) = 0;
  virtual Result<void> unlink(const std::string& path) = 0;
  // One item's mode bits (a link's target where the protocol follows it).
  virtual Result<void> chmod(const std::string& path, uint32_t mode) = 0;
  // Whether a failure says the server has no such command at all (nothing more is worth trying).
  virtual bool is_unsupported(const Error& e) const = 0;
  // The server's canonical form of a path (the path itself when it needs none or cannot be told).
  virtual Result<std::string> canonical(const std::string& path) = 0;
  // Whether the session still answers (a lost FTP control connection is restored here).
  virtual bool ping() = 0;

  // Runs a batch of folder requests where the protocol serves a run of them best: FTP on a
  // connection of its own from the session's pool (so the primary one stays free for the user's
  // listings), SFTP on its client. A failure to get a connection at all is the answer.
  using FolderBatch = std::function<Result<void>(FolderRequests&)>;
  virtual Result<void> run_folder_batch(const FolderBatch& batch) = 0;

  // --- Operations each protocol still runs its own way ------------------------------------------
  virtual Result<files::ResolvedSymlink> resolve_symlink(const std::string& path,
                                                         const std::optional<std::string>& target) = 0;

  // The time limit of a whole deletion with its text, where the protocol puts one on it (SFTP limits
  // each request instead).
  struct DeletionLimit {
    std::chrono::milliseconds limit;
    std::string text;
  };
  virtual std::optional<DeletionLimit> tree_removal_limit(const std::string& clean_path) const = 0;
  virtual std::optional<DeletionLimit> file_removal_limit(const std::string& path) const = 0;

  // --- Tree walks --------------------------------------------------------------------------------
  // Whether a path can be named in a request at all (no character that would cut or split it).
  virtual bool can_name(const std::string& path) const = 0;
  // The listings of one walk, at most `most` at once (fewer where the protocol serves fewer).
  virtual Result<std::shared_ptr<WalkLister>> walk_lister(std::size_t most) = 0;
};

}  // namespace tarnvale::remote

namespace tarnvale::ssh {
class ActiveSession;
}
namespace tarnvale::platform::sftpclient {
class Client;
}
namespace tarnvale::ftp {
class ActiveFtpSession;
}

namespace tarnvale::remote {

// The implementation for an SSH session over its SFTP client (`client`, else the session's primary
// one, opened at the first primitive that needs it).
std::shared_ptr<RemoteFs> sftp_fs(std::shared_ptr<ssh::ActiveSession> session,
                                  std::shared_ptr<platform::sftpclient::Client> client);
// The implementation for an FTP session over its primary control connection.
std::shared_ptr<RemoteFs> ftp_fs(std::shared_ptr<ftp::ActiveFtpSession> session);

// The walk listers of the two implementations (remote/sftp_walk.cpp, remote/ftp_walk.cpp).
std::shared_ptr<WalkLister> sftp_walk_lister(std::shared_ptr<platform::sftpclient::Client> client, std::size_t most);
std::shared_ptr<WalkLister> ftp_walk_lister(std::shared_ptr<ftp::ActiveFtpSession> session, std::size_t most);

}  // namespace tarnvale::remote

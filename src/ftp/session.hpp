#pragma once
// One live FTP session: its connection parameters, the primary control connection (one operation at
// a time under its lock), the remembered working folder, the transfer pool and the MLSD support
// state. Operations are blocking and run on pool threads; lock order is primary connection, then
// working folder.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "files/types.hpp"
#include "ftp/connect.hpp"
#include "ftp/pool.hpp"
#include "ftp/retry.hpp"
#include "platform/log/log.hpp"
#include "ftp/error.hpp"

namespace tarnvale::ftp {

using files::FileConflictInfo;
using files::ResolvedSymlink;
using files::RemoteEntry;

// MLSD support state of a session.
enum : uint8_t { MLSD_UNKNOWN = 0, MLSD_SUPPORTED = 1, MLSD_UNSUPPORTED = 2 };

struct FtpListing {
  std::string path;
  std::vector<RemoteEntry> entries;
};

constexpr uint64_t FTP_IN_MEMORY_LIMIT = 26214400;  // 25 MiB
constexpr std::string_view FTP_IN_MEMORY_TOO_BIG = "File exceeds 25 MB in-memory limit";

class ActiveFtpSession {
 public:
  // A session record without a connection (the table's view; tests).
  ActiveFtpSession(std::string session_id, std::string host, uint16_t port, std::string username, bool secure);
  // A live session on the connection `connect` returned.
  ActiveFtpSession(std::string session_id, FtpConnectParams params, ConnectedStream connected);
  virtual ~ActiveFtpSession() = default;
  ActiveFtpSession(const ActiveFtpSession&) = delete;
  ActiveFtpSession& operator=(const ActiveFtpSession&) = delete;

  const std::string session_id;  // "ftp-" + UUID, also its key in the table
  const std::string host;
  const uint16_t port;
  const std::string username;
  const bool secure;  // explicit TLS ("ftps" in session listings)
  const bool allow_invalid_certs;

  static Result<ConnectedStream> connect(const FtpConnectParams& params) { return connect_ftp_stream(params); }

  // --- Life cycle ------------------------------------------------------------------------------
  // QUIT, best effort, on every idle pooled connection and the primary one at once, each within
  // `FtpLimits::quit`. A primary connection a running operation holds gets no QUIT: it is cut, so
  // that operation ends now. Reconnects are refused from then on.
  virtual Result<void> close();
  // A new primary connection in place of the old one, back in the remembered folder.
  Result<void> reconnect();
  // Logs in one pooled connection on a background task and returns at once, so that the first
  // transfer finds it idle (or waits for it rather than logging in on its own). A failure is
  // silent; close() interrupts it.
  void open_transfer_connection_in_background();
  // NOOP on the primary connection; true at once while another operation holds it.
  bool ping();

  // --- Listing ---------------------------------------------------------------------------------
  // The folder listed becomes the remembered working folder unless `remember` is false (walks,
  // searches and lookups leave it where the user's own listing put it).
  Result<FtpListing> try_list_dir(const std::string& path, bool remember = true);
  Result<FtpListing> list_dir(const std::string& path, bool remember = true);

  // --- Contents --------------------------------------------------------------------------------
  // A file larger than `limit` fails with `too_big`: by its SIZE before any data, else as soon as
  // the data passes the limit.
  Result<std::string> try_read_file_binary(const std::string& path, uint64_t limit = FTP_IN_MEMORY_LIMIT,
                                              std::string_view too_big = FTP_IN_MEMORY_TOO_BIG);
  Result<void> try_write_file_binary(const std::string& path, std::string_view bytes);
  Result<std::string> read_file_binary(const std::string& path, uint64_t limit = FTP_IN_MEMORY_LIMIT,
                                       std::string_view too_big = FTP_IN_MEMORY_TOO_BIG);
  Result<void> write_file_binary(const std::string& path, std::string_view bytes);

  // --- Path queries ----------------------------------------------------------------------------
  ResolvedSymlink resolve_symlink(const std::string& path, const std::optional<std::string>& candidate);
  Result<std::string> canonicalize_path(const std::string& path);
  // What is at a path (see probe_ftp_path); a failure to tell is an error, never "absent".
  Result<FileConflictInfo> check_file_exists(const std::string& path);
  Result<uint64_t> file_size(const std::string& path);

  // --- Changes ---------------------------------------------------------------------------------
  // One RMD, one DELE: the client's error unchanged (the primitives of a tree removal).
  Result<void> remove_empty_dir(const std::string& path);
  Result<void> remove_one(const std::string& path);
  Result<void> remove_file(const std::string& path);
  Result<void> rename(const std::string& old_path, const std::string& new_path);
  // An empty file by STOR (replacing one that is there: the caller checks first).
  Result<void> create_file(const std::string& path);
  Result<void> try_create_file(const std::string& path);
  // One MKD on the primary connection: the client's error unchanged.
  Result<void> make_dir(const std::string& path);
  // Runs `work` on an idle pooled connection that still answers, else a newly logged-in one (both
  // back to the pool afterwards unless the work lost it), else on the primary one, held meanwhile;
  // "<context>: <not connected>" when there is none at all.
  Result<void> on_spare_connection(const std::string& context,
                                   const std::function<Result<void>(FtpClientStream&)>& work);
  // One SITE CHMOD; set_permissions runs it once more after a reconnect when the first attempt
  // lost the connection.
  Result<void> try_set_permissions(const std::string& path, uint32_t mode);
  Result<void> set_permissions(const std::string& path, uint32_t mode);
  // Whether CWD can enter the path (the working folder is restored).
  bool is_folder(const std::string& path);

  // --- Shared with transfers and crawls --------------------------------------------------------
  FtpConnectParams params() const;
  FtpTransferPool& pool() { return *pool_; }
  std::atomic<uint8_t>& mlsd_state() { return *mlsd_state_; }
  // What the server named in FEAT at the session's log-in.
  const FtpFeatures& features() const { return features_; }
  std::string working_dir() const;
  // Runs f with the primary connection under its lock (a null connection is "not connected").
  template <class F>
  auto with_primary(F&& f) {
    std::lock_guard l(*primary_mutex_);
    return f(*primary_);
  }
  // The same when no other operation holds the primary connection; nothing otherwise.
  template <class F>
  auto try_with_primary(F&& f) -> std::optional<decltype(f(std::declval<FtpClientStream&>()))> {
    std::unique_lock l(*primary_mutex_, std::try_to_lock);
    if (!l.owns_lock() || !primary_ || closed_) return std::nullopt;
    return f(*primary_);
  }
  // The same with the connection's pointer, null when there is none (whole-file streams).
  template <class F>
  auto with_primary_ptr(F&& f) {
    std::lock_guard l(*primary_mutex_);
    return f(primary_.get());
  }
  bool connected() const {
    std::lock_guard l(primary_swap_mutex_);
    return primary_ != nullptr;
  }

  // The session's operations under the FTP retry rule (ftp/retry.hpp): an attempt that lost the
  // connection before any transfer of it began is made once more after a reconnect, and that
  // outcome stands; a failed reconnect returns the first failure. With `Renew::AfterAnyFailure`
  // any other failure (and a failed reconnect) renews the connection once more before it is
  // returned: the attempt may have left a transfer half done.
  enum class Renew { OnLoss, AfterAnyFailure };
  template <class T, class F>
  Result<T> retry_once(const char* name, F&& attempt, Renew renew = Renew::OnLoss) {
    FtpAttempt mark;
    Result<T> first = attempt();
    if (first) return first;
    if (mark.may_retry(first.failure())) {
      log::info("app_lib::ftp", "[ftp] Connection dropped during {}, reconnecting...", name);
      if (reconnect() && !closed_) return attempt();
    }
    if (renew == Renew::AfterAnyFailure) (void)reconnect();
    return first;
  }

 private:

  const std::optional<std::string> password_;
  const std::shared_ptr<std::atomic<bool>> plain_ascii_type_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::mutex> primary_mutex_ = std::make_shared<std::mutex>();
  // Held (after primary_mutex_) whenever primary_ is replaced, and for reads of the pointer that do
  // not take the connection itself (connected(), close() cutting a busy connection).
  mutable std::mutex primary_swap_mutex_;
  std::unique_ptr<FtpClientStream> primary_;
  FtpClientStream* reconnecting_ = nullptr;  // the connection a reconnect is logging in (under the swap lock)
  std::atomic<bool> closed_{false};
  FtpFeatures features_;
  bool await_ticket_ = true;
  mutable std::shared_mutex wd_mutex_;
  std::string working_dir_;
  std::shared_ptr<FtpTransferPool> pool_ = std::make_shared<FtpTransferPool>();
  std::shared_ptr<std::atomic<uint8_t>> mlsd_state_ = std::make_shared<std::atomic<uint8_t>>(MLSD_UNKNOWN);
};

// A remote path without its trailing "/" (every other character kept).
std::string normalize_ftp_path(std::string_view path);
// The cumulative prefixes of a path's non-empty segments ("/a/b" gives "/a", "/a/b").
std::vector<std::string> ftp_path_prefixes(std::string_view path);
// The command of a permission change, or "Invalid path: ..." for an empty or unsafe path.
Result<std::string> format_ftp_chmod_command(uint32_t mode, std::string_view path);
// What is at a path: a file SIZE answers for, else the entry of its folder's listing (a folder, a
// link). Absent only for a 550 to SIZE on a name the listing does not hold (or whose folder is
// absent); a refused SIZE, a listing that fails and a lost connection are errors. `known` is the
// connection's type, updated.
Result<FileConflictInfo> probe_ftp_path(FtpClientStream& c, FtpKnownType& known, std::string_view path,
                                           std::atomic<uint8_t>& mlsd_state);

// The entries of one folder for a crawl: MLSD while the server supports it, else CWD and LIST.
Result<std::vector<RemoteEntry>> list_ftp_dir_entries(FtpClientStream& conn, const std::string& folder,
                                                            std::atomic<uint8_t>& mlsd_state);

}  // namespace tarnvale::ftp

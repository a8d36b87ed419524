#pragma once
// The folder crawl of an FTP download: the selected paths are classified on the server, then their
// folders are listed by up to five listers (the calling thread and four workers), each on a
// connection of its own from the session's transfer pool, sharing one lock and condition variable.
// Without any extra connection the folders are listed one at a time on the primary connection.
// The records and events are those of the SFTP crawl.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "base/app_handle.hpp"
#include "base/result.hpp"
#include "ftp/pool.hpp"
#include "ftp/session.hpp"
#include "base/cancel_flag.hpp"
#include "transfer/crawl_types.hpp"
#include "transfer/remote_crawl.hpp"

namespace tarnvale::transfer {

inline constexpr std::size_t CRAWL_WORKER_THREADS = 4;
inline constexpr std::chrono::milliseconds CRAWL_WAIT_STEP{100};

struct FtpCrawlOptions {
  CrawlClock clock = steady_crawl_clock();
  std::size_t worker_threads = CRAWL_WORKER_THREADS;
  std::chrono::milliseconds wait_step = CRAWL_WAIT_STEP;
};

// One queued folder. Jobs made for subfolders copy the first three fields from their parent.
struct FtpDirCrawlJob {
  std::string root_remote_path;  // the root as the server named it after CWD, trailing "/" removed
  std::string root_input_path;   // the root as selected (trimmed, trailing "/" removed)
  std::string root_local_path;   // where the root lands locally
  std::string dir_path;          // the folder to list
};

// The path of a listed entry below its crawl root: the server's form of the root removed from its
// front, else the selected form, else nothing removed; then every leading "/" removed.
std::string crawl_relative_path(const std::string& entry_path, const FtpDirCrawlJob& job);

// Where a listed entry lands: the job's local root (trailing "/" removed), "/", the relative path.
std::string crawl_entry_local_path(const std::string& root_local_path, const std::string& relative);

// A connection for one lister: the newest idle pooled connection that answers NOOP, else a new
// one counted as checked out; nothing when neither can be had.
std::optional<ftp::PooledFtpStream> acquire_crawl_stream(const ftp::FtpConnectParams& params,
                                                         ftp::FtpTransferPool& pool);

// Expands the selected paths into every file and folder below them for a download, streaming
// batches and counts as events; stops on `cancel`.
Result<RemoteCrawlResult> crawl_ftp_paths(ftp::ActiveFtpSession& session, base::AppHandle& app,
                                          const RemoteCrawlRequest& request, const base::CancelFlag& cancel,
                                          const FtpCrawlOptions& options = {});

}  // namespace tarnvale::transfer

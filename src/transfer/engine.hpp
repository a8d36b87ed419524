#pragma once
// The transfer engine of one session, implemented once per protocol (transfer/ftp_engine.cpp,
// transfer/sftp_engine.cpp) and picked once where the session id is resolved (remote/target.cpp,
// next to the remote primitives). It carries what each protocol streams its own way: the queue's
// transfers, whole-file streams over the session's primary connection, and the answers a copy
// between sessions needs. The rules over it are written once: whole files to and from local paths,
// a checksum by reading, the copy through a local file (transfer/whole_file.cpp).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_handle.hpp"
#include "base/result.hpp"
#include "transfer/common.hpp"
#include "transfer/download.hpp"
#include "transfer/progress.hpp"
#include "transfer/server_copy.hpp"
#include "transfer/upload.hpp"

namespace tarnvale::ssh {
class ActiveSession;
}
namespace tarnvale::platform::sftpclient {
class Client;
}
namespace tarnvale::ftp {
class ActiveFtpSession;
}

namespace tarnvale::transfer {

// Asked between chunks of a whole-file stream: a yes ends it with "Transfer cancelled by user".
using StopTest = std::function<bool()>;
// Takes a file's bytes in order; a failure ends the read with that failure.
using ChunkSink = std::function<Result<void>(std::string_view)>;
// Puts the next bytes into the buffer: how many, 0 at the end, or a failure that ends the write.
using ChunkSource = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;

class TransferEngine {
 public:
  virtual ~TransferEngine() = default;

  // --- The transfer queue ------------------------------------------------------------------------
  // One file with progress, conflict action and cancellation: SFTP over a transfer channel of the
  // session, FTP over a pooled connection (a failure on its primary connection renews it once).
  virtual Result<void> download(base::AppHandle& app, const CancelTest& cancelled, const DownloadRequest& request,
                                const TransferOptions& options) = 0;
  // The files of a run, each as download() does it; the outcomes in the order of `files`. One after
  // another unless the protocol keeps several files on the way (download_run).
  virtual std::vector<Result<void>> download_files(base::AppHandle& app, const std::vector<RunFile>& files,
                                                   const TransferOptions& options) {
    std::vector<Result<void>> out;
    out.reserve(files.size());
    for (const RunFile& f : files) out.push_back(download(app, f.cancelled, f.request, options));
    return out;
  }
  virtual Result<void> upload(base::AppHandle& app, const CancelTest& cancelled, const UploadRequest& request,
                              const TransferOptions& options) = 0;
  // A whole file from an open descriptor, from its start, without progress or conflict action, so
  // that several run at once on one session (the folder watcher). `parent`, when given, is made
  // first on the connection that carries the file. `cancelled` is asked before the first byte.
  virtual Result<void> upload_descriptor(int fd, const std::string& remote_path,
                                         const std::optional<std::string>& parent, const CancelTest& cancelled) = 0;

  // --- Whole-file streams on the session's primary connection --------------------------------------
  // The remote file's bytes into `sink`, in order. Success only when the server has confirmed the
  // end of the data (a cut transfer is a failure).
  virtual Result<void> read_stream(const std::string& path, const ChunkSink& sink, const StopTest& stop) = 0;
  // The remote file created or truncated (missing parents made) and filled from `source` until it
  // ends. Success only once the server has acknowledged every byte.
  virtual Result<void> write_stream(const std::string& path, const ChunkSource& source, const StopTest& stop) = 0;
  // `from` renamed over `to`, replacing a file there in one step (taking its mode bits where the
  // protocol can tell them); an error where that cannot be done.
  virtual Result<void> replace(const std::string& from, const std::string& to) = 0;

  // --- What a copy between sessions asks -----------------------------------------------------------
  // Whether both engines reach one server (one host key; else host, port and user).
  virtual bool same_server_as(const TransferEngine& other) const = 0;
  // The form two paths of one server are compared in; nothing when the server cannot tell.
  virtual std::optional<std::string> comparable_path(const std::string& path) = 0;
  // Whether equal or different comparable paths settle sameness alone (no file identity to ask).
  virtual bool paths_decide_sameness() const = 0;
  // "device:inode" of the file a path names (links followed); nothing when that cannot be told.
  virtual std::optional<std::string> file_identity(const std::string& path) = 0;
  // The size at a path (0 when the server does not say): nothing when nothing is there; a failure
  // when that cannot be told.
  virtual Result<std::optional<uint64_t>> size_at(const std::string& path) = 0;
  // The copy of one file within this session on the server itself; FallBack where there is none.
  virtual ServerCopyResult server_side_copy(ProgressReporter& progress, const std::string& src_path,
                                            const std::string& dest_path, uint64_t total,
                                            std::chrono::milliseconds timeout) = 0;
  // Whether this engine streams a copy straight into `dest` (chunk by chunk, with resume).
  virtual bool streams_to(const TransferEngine& dest) const = 0;
  // That copy; only when streams_to(dest). `may_be_source`: the destination may be the source
  // itself, so it is never truncated.
  virtual Result<void> streamed_copy(const CancelTest& cancelled, ProgressReporter& progress, TransferEngine& dest,
                                     const std::string& src_path, const std::string& dest_path,
                                     ConflictAction action, uint64_t total, bool may_be_source) = 0;
};

// The engine of an FTP session.
std::shared_ptr<TransferEngine> ftp_engine(std::shared_ptr<ftp::ActiveFtpSession> session);
// The engine of an SSH session: whole-file streams on `client`, else the session's primary SFTP
// client (opened at the first stream).
std::shared_ptr<TransferEngine> sftp_engine(std::shared_ptr<ssh::ActiveSession> session,
                                            std::shared_ptr<platform::sftpclient::Client> client);

}  // namespace tarnvale::transfer

#pragma once
// Queued FTP transfers: one file over one lent control connection (the per-stream routines), and
// the choice of that connection (an idle pooled one, a new one, one checked in within a wait, else
// the session's primary connection).
//
//   FtpStreamRequest req{"dl-1", "~/a.txt", "/srv/a.txt", std::nullopt, FtpTransferMode::Auto, 42};
//   TransferOutcome o = ftp_download_file(session, app, [&] { return state.is_transfer_cancelled("dl-1"); }, req);
//   if (!o.result && o.used_primary) session.reconnect();
//
// The routines never close, return or reconnect the connection they are lent; `known_type` is
// left as the type the server is known to be in. In ASCII type line ends travel as CR LF and are LF on disk.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_handle.hpp"
#include "ftp/client.hpp"
#include "ftp/error.hpp"
#include "ftp/session.hpp"
#include "ftp/transfer_type.hpp"
#include "transfer/ftp_file_type.hpp"
#include "transfer/common.hpp"
#include "transfer/progress.hpp"

namespace tarnvale::transfer {

inline constexpr std::size_t FTP_STREAM_CHUNK = 65536;
// How long a transfer waits for another one to check a connection in before it takes the primary.
inline constexpr std::chrono::milliseconds CHECKED_IN_WAIT{20000};

struct FtpStreamRequest {
  std::string transfer_id;
  std::string local_path;  // as the front end sent it
  std::string remote_path;
  std::optional<std::string> conflict_action;
  FtpTransferMode mode = FtpTransferMode::Auto;
  std::optional<uint64_t> expected_size;  // downloads: the size the front end knows
};

struct FtpStreamOptions {
  std::chrono::milliseconds checked_in_wait = CHECKED_IN_WAIT;
  TransferClock clock = steady_transfer_clock();
};

// What a transfer body gives back: its result, and whether the primary connection carried it (the
// command then reconnects the session after a failure).
struct TransferOutcome {
  Result<void> result;
  bool used_primary = false;
};

// Sends the local file to the remote path (STOR; missing remote parents made once on a refusal).
Result<void> upload_over_ftp_stream(ftp::FtpClientStream& stream, ftp::FtpKnownType& known_type,
                                    base::AppHandle& app, const CancelTest& cancelled, const FtpStreamRequest& req,
                                    const FtpStreamOptions& options = {});

// Fetches the remote file into the local path (RETR); the local file is removed on every way out
// but success.
Result<void> download_over_ftp_stream(ftp::FtpClientStream& stream, ftp::FtpKnownType& known_type,
                                      base::AppHandle& app, const CancelTest& cancelled, const FtpStreamRequest& req,
                                      const FtpStreamOptions& options = {});

// One file over an idle pooled, a new, a checked-in (within options.checked_in_wait) or else the
// primary connection of `session`; the connection goes back to the pool after a success and is
// dropped after a failure. A lost idle connection is replaced once, silently; a new connection lost
// before the transfer's data began is replaced by another, a few times at most.
TransferOutcome ftp_upload_file(ftp::ActiveFtpSession& session, base::AppHandle& app, const CancelTest& cancelled,
                                const FtpStreamRequest& req, const FtpStreamOptions& options = {});
TransferOutcome ftp_download_file(ftp::ActiveFtpSession& session, base::AppHandle& app, const CancelTest& cancelled,
                                  const FtpStreamRequest& req, const FtpStreamOptions& options = {});

// The same as a whole command: on the blocking pool, a failure logged (a cancellation was logged by
// the routine) and, when the primary connection carried it, that connection renewed once; the
// transfer is not repeated and its failure is returned.
Result<void> ftp_upload(ftp::ActiveFtpSession& session, base::AppHandle& app, const CancelTest& cancelled,
                        const FtpStreamRequest& req, const FtpStreamOptions& options = {});
Result<void> ftp_download(ftp::ActiveFtpSession& session, base::AppHandle& app, const CancelTest& cancelled,
                          const FtpStreamRequest& req, const FtpStreamOptions& options = {});

// A whole file from an open descriptor, read from its start in image type, without progress or
// conflict action, over a connection chosen as for ftp_upload_file (a pooled one first), so that
// several run at once on one session. Missing remote parents are made once on a refusal. A failure
// on the primary connection renews it once. `cancelled` ends a wait for a connection and is asked
// before the file's first byte; once the data flows the file is sent whole.
Result<void> ftp_upload_descriptor(ftp::ActiveFtpSession& session, int fd, const std::string& remote_path,
                                   const CancelTest& cancelled);

// Line-end conversion of ASCII-type data, carried across chunks: local LF to CR LF on the wire
// (an LF already after a CR is kept), and CR LF from the wire to LF.
class AsciiToWire {
 public:
  void convert(std::string_view in, std::string& out);

 private:
  bool last_cr_ = false;
};
class AsciiFromWire {
 public:
  void convert(std::string_view in, std::string& out);
  // A CR held back at the end of the data, written as it is.
  void finish(std::string& out);

 private:
  bool pending_cr_ = false;
};

}  // namespace tarnvale::transfer

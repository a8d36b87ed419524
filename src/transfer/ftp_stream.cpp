// Queued FTP transfers: the per-stream upload and download routines, and the connection each
// transfer runs on.
#include "transfer/ftp_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "ftp/connect.hpp"
#include "ftp/retry.hpp"
#include "ftp/session.hpp"
#include "ftp/whole_file.hpp"
#include "local/path.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/task_pool.hpp"
#include "platform/text/text.hpp"
#include "transfer/common.hpp"
#include "transfer/download.hpp"
#include "transfer/fd.hpp"
#include "transfer/local_file.hpp"

namespace tarnvale::transfer {
namespace fs = std::filesystem;
using ftp::ActiveFtpSession;
using ftp::fail;
using ftp::FtpClientStream;
using ftp::FtpKnownType;
using ftp::FtpTransferPool;
using ftp::io_error;
using ftp::MLSD_UNKNOWN;
using ftp::PooledFtpStream;

namespace {

constexpr const char* LOG_TARGET = "app_lib::ftp";

Error set_type_failure(const Error& e) {
  return fail(fmt::format("FTP failed to set transfer mode: {}", e.message), e);
}

// The first step of both routines: nothing more once cancelled, and the local file's path, which
// must map to a file (an empty or unmapped one is refused, never the home folder).
Result<fs::path> local_end(const CancelTest& cancelled, const std::string& given) {
  if (cancelled()) return make_error(TRANSFER_CANCELLED);
  auto strict = local::normalize_local_path_strict(given);
  if (!strict) return make_error(strict.error());
  return std::move(strict.value().native);
}

// Puts the connection in the wanted type unless it is known to be in it already.
Result<void> settle_type(FtpClientStream& c, FtpKnownType& known, FtpFileType want) {
  if (known == want) return {};
  known.reset();
  auto r = want == FtpFileType::Image ? c.type_binary() : c.type_ascii();
  if (!r) return set_type_failure(r.failure());
  known = want;
  return {};
}

// STOR of `remote_path`; after a refusal (not a lost connection) its missing parent folders are
// made once and STOR is sent again, every further refusal ignored.
auto open_upload(FtpClientStream& c, const std::string& remote_path) -> decltype(c.stor(remote_path)) {
  auto data = c.stor(remote_path);
  if (data) return data;
  const Error first = data.failure();
  if (first.connection_lost()) return fail(fmt::format("FTP upload open error: {}", first.message), first);
  if (auto parent = ftp::upload_parent_folder(remote_path)) ftp::make_dirs_on(c, *parent);
  data = c.stor(remote_path);
  if (data) return data;
  return fail(fmt::format("Failed to initiate FTP upload for '{}' (initial error: {}): {}", remote_path,
                          first.message, data.error()),
              data.failure());
}

// The end of an upload's data: TLS data flushed (its close-notify), then the server's closing reply.
template <class Data>
Result<void> finish_upload(FtpClientStream& c, Data data) {
  if (data->is_tls()) {
    if (auto f = data->flush(); !f) {
      c.abandon(std::move(data));
      return fail(fmt::format("Failed to flush FTP upload stream: {}", f.error()), f.failure());
    }
  }
  if (auto f = c.finish(std::move(data)); !f) {
    return fail(fmt::format("Failed to finalize FTP upload: {}", f.error()), f.failure());
  }
  return {};
}

}  // namespace

void AsciiToWire::convert(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size() + in.size() / 16);
  for (char ch : in) {
    if (ch == '\n' && !last_cr_) out += '\r';
    out += ch;
    last_cr_ = ch == '\r';
  }
}

void AsciiFromWire::convert(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (char ch : in) {
    if (pending_cr_) {
      pending_cr_ = false;
      if (ch == '\n') {
        out += '\n';
        continue;
      }
      out += '\r';
    }
    if (ch == '\r') {
      pending_cr_ = true;
    } else {
      out += ch;
    }
  }
}

void AsciiFromWire::finish(std::string& out) {
  out.clear();
  if (pending_cr_) out += '\r';
  pending_cr_ = false;
}

Result<void> upload_over_ftp_stream(FtpClientStream& c, FtpKnownType& known_type, base::AppHandle& app,
                                    const CancelTest& cancelled, const FtpStreamRequest& req,
                                    const FtpStreamOptions& options) {
  auto local = local_end(cancelled, req.local_path);
  if (!local) return fail(local.error());
  const fs::path native = std::move(local.value());
  const std::string file_name = local_display_name(native);

  Fd src(::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!src) return fail(fmt::format("Failed to open local source file: {}", std::strerror(errno)));
  struct stat st {};
  const bool have_stat = ::fstat(src.get(), &st) == 0;
  // A folder, device or pipe never reaches STOR, which would truncate the remote file.
  if (have_stat && !S_ISREG(st.st_mode)) {
    return fail(fmt::format("Local path '{}' is not a regular file", req.local_path));
  }
  ::fcntl(src.get(), F_SETFL, ::fcntl(src.get(), F_GETFL) & ~O_NONBLOCK);
  const uint64_t size = have_stat ? static_cast<uint64_t>(st.st_size) : 0;

  ProgressReporter progress(app, req.transfer_id, file_name, "upload", options.clock);
  // FTP has no resume here: only "skip" differs from a whole-file overwrite.
  if (parse_conflict_action(req.conflict_action) == ConflictAction::Skip) {
    std::atomic<uint8_t> mlsd_state{MLSD_UNKNOWN};
    auto at = probe_ftp_path(c, known_type, req.remote_path, mlsd_state);
    if (!at) return at.failure();
    if (at.value().exists) {
      progress.finish(size, size, 0, SKIPPED_FILE_EXISTS);
      return {};
    }
  }
  if (cancelled()) return fail(TRANSFER_CANCELLED);

  auto type = resolve_ftp_upload_file_type(req.mode, file_name, src.get());
  if (!type) return fail(type.error());
  if (auto t = settle_type(c, known_type, type.value()); !t) return t;

  auto data = open_upload(c, req.remote_path);
  if (!data) return data.failure();

  const bool ascii = known_type == FtpFileType::Ascii;
  AsciiToWire to_wire;
  std::string wire;
  std::vector<char> buffer(FTP_STREAM_CHUNK, 0);
  uint64_t sent = 0;  // bytes of the local file sent so far
  progress.start(0, size);
  for (;;) {
    if (cancelled()) {
      log::info(LOG_TARGET, "[ftp_upload] Cancelled by user: transfer_id='{}'", req.transfer_id);
      progress.finish(sent, size, 0, TRANSFER_CANCELLED);
      // The partial remote file stays as the server left it.
      c.abandon(std::move(data.value()));
      return fail(TRANSFER_CANCELLED);
    }
    const ssize_t n = read_some(src.get(), buffer.data(), buffer.size());
    if (n < 0) {
      c.abandon(std::move(data.value()));
      return fail(fmt::format("Failed to read from local file: {}", std::strerror(static_cast<int>(-n))));
    }
    if (n == 0) {
      if (auto f = finish_upload(c, std::move(data.value())); !f) return f;
      progress.finish(sent, size, 0, std::nullopt);
      return {};
    }
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    if (ascii) {
      to_wire.convert(chunk, wire);
      chunk = wire;
    }
    if (auto w = data.value()->write(chunk); !w) {
      c.abandon(std::move(data.value()));
      return fail(fmt::format("Failed to write to FTP stream: {}", w.error()), w.failure());
    }
    sent += static_cast<uint64_t>(n);
    progress.chunk_written(sent);
  }
}

Result<void> download_over_ftp_stream(FtpClientStream& c, FtpKnownType& known_type, base::AppHandle& app,
                                      const CancelTest& cancelled, const FtpStreamRequest& req,
                                      const FtpStreamOptions& options) {
  auto local = local_end(cancelled, req.local_path);
  if (!local) return fail(local.error());
  const fs::path native = std::move(local.value());
  const std::string file_name = download_display_name(req.remote_path);

  uint64_t total = 0;
  bool total_from_server = false;
  if (req.expected_size) {
    total = *req.expected_size;
  } else {
    if (auto t = settle_type(c, known_type, FtpFileType::Image); !t) return t;
    if (auto s = c.size(req.remote_path)) {
      total = s.value();
      total_from_server = true;
    }
  }

  ProgressReporter progress(app, req.transfer_id, file_name, "download", options.clock);
  // FTP has no resume here: only "skip" differs from a whole-file overwrite.
  if (skip_existing_local(parse_conflict_action(req.conflict_action), native, total, progress)) return {};
  if (cancelled()) return fail(TRANSFER_CANCELLED);

  if (auto t = settle_type(c, known_type, download_file_type(req.mode, req.remote_path)); !t) {
    return t;
  }
  auto data = c.retr(req.remote_path);
  if (!data) return fail(fmt::format("Failed to retrieve file: {}", data.error()), data.failure());

  int create_err = 0;
  Fd dest = create_local_with_parents(native, create_err);
  if (!dest) {
    c.abandon(std::move(data.value()));
    return fail(fmt::format("Failed to create local destination file: {}", std::strerror(create_err)));
  }
  // From here on every way out but success removes the partial file.
  auto discard_partial = [&] {
    dest.reset();
    (void)::unlink(native.c_str());
  };

  const bool ascii = known_type == FtpFileType::Ascii;
  AsciiFromWire from_wire;
  std::string local_bytes;
  std::vector<char> buffer(FTP_STREAM_CHUNK, 0);
  uint64_t received = 0;  // bytes written to the local file
  auto shown_total = [&] { return total != 0 ? total : received; };
  auto write_local = [&](std::string_view bytes) -> int {
    if (bytes.empty()) return 0;
    const int err = write_all(dest.get(), bytes.data(), bytes.size());
    if (err == 0) received += bytes.size();
    return err;
  };
  progress.start(0, total);
  for (;;) {
    if (cancelled()) {
      log::info(LOG_TARGET, "[ftp_download] Cancelled by user: transfer_id='{}'", req.transfer_id);
      discard_partial();
      progress.finish(received, shown_total(), 0, TRANSFER_CANCELLED);
      c.abandon(std::move(data.value()));
      return fail(TRANSFER_CANCELLED);
    }
    auto n = data.value()->read(buffer.data(), buffer.size());
    if (!n) {
      discard_partial();
      c.abandon(std::move(data.value()));
      return fail(fmt::format("Failed to read from FTP stream: {}", n.error()), n.failure());
    }
    if (n.value() == 0) {
      int err = 0;
      if (ascii) {
        from_wire.finish(local_bytes);
        err = write_local(local_bytes);
      }
      // Closing is where a delayed write failure shows (a full network file system).
      if (err == 0) err = dest.close_checked();
      if (err != 0) {
        discard_partial();
        c.abandon(std::move(data.value()));
        return fail(fmt::format("Failed to write to local file: {}", std::strerror(err)));
      }
      // Only the server's closing reply tells a complete file from a cut data connection.
      if (auto f = c.finish(std::move(data.value())); !f) {
        (void)::unlink(native.c_str());
        return fail(fmt::format("Failed to finalize FTP download: {}", f.error()), f.failure());
      }
      // In image type the bytes on the wire are the file's: fewer than its size is a cut file.
      if (!ascii && received < total) {
        // The size the front end sent may be older than the file: the server's word decides.
        std::optional<uint64_t> size = total_from_server ? std::optional<uint64_t>(total) : std::nullopt;
        if (!size) {
          if (auto s = c.size(req.remote_path)) size = s.value();
        }
        if (!size || received < *size) {
          (void)::unlink(native.c_str());
          return fail(fmt::format("FTP download ended after {} of {} bytes", received, total));
        }
      }
      progress.finish_success(received);
      return {};
    }
    std::string_view chunk(buffer.data(), n.value());
    if (ascii) {
      from_wire.convert(chunk, local_bytes);
      chunk = local_bytes;
    }
    if (int err = write_local(chunk); err != 0) {
      discard_partial();
      c.abandon(std::move(data.value()));
      return fail(fmt::format("Failed to write to local file: {}", std::strerror(err)));
    }
    progress.chunk_written(received, shown_total());
  }
}

namespace {

// Fresh connections tried for one transfer whose connection is lost before any transfer of it
// began (a server may end a session whose passive port is taken by another of its sessions).
constexpr int FRESH_CONNECTION_ATTEMPTS = 4;

// Runs one transfer on an idle pooled (or the one being opened in the background), a new, a
// checked-in or the primary connection, in that order, and returns or drops a lent connection by
// the outcome. Another connection is tried only under the FTP retry rule (ftp/retry.hpp): once the
// server began a transfer of it, a loss is the transfer's answer.
template <class Routine>
TransferOutcome run_on_transfer_connection(ActiveFtpSession& session, const CancelTest& cancelled,
                                           const FtpStreamOptions& options, Routine&& routine) {
  FtpTransferPool& pool = session.pool();
  // `may_retry` tells whether the failure may be tried again on another connection.
  auto run_lent = [&](PooledFtpStream s, bool* may_retry = nullptr) {
    ftp::FtpAttempt attempt;
    Result<void> r = routine(*s.stream, s.known_type);
    if (may_retry) *may_retry = attempt.may_retry(r);
    if (r) {
      pool.checkin(std::move(s));
    } else {
      pool.discard_checked_out();  // `s` is closed without QUIT
    }
    return r;
  };

  // The primary connection, held for the whole transfer, in an unknown type.
  auto on_primary = [&](FtpClientStream& c) {
    FtpKnownType known;
    Result<void> r = routine(c, known);
    // The primary connection is kept in image type between operations.
    if (known != FtpFileType::Image) (void)c.type_binary();
    return TransferOutcome{std::move(r), true};
  };
  // A fresh session's first transfer does not wait for the pool's first log-in: an idle primary
  // connection carries it, and the pool's connection serves the next one.
  if (pool.idle_count() == 0 && pool.opening() && pool.checked_out() == 0) {
    ftp::FtpAttempt attempt;
    if (auto o = session.try_with_primary(on_primary)) {
      if (!attempt.may_retry(o->result)) return std::move(*o);
      log::debug(LOG_TARGET, "[ftp] Primary connection lost before the transfer ({}), using the pool", o->result.error());
    }
  }
  if (auto idle = pool.take_idle_or_opening(cancelled)) {
    if (idle->stream) {
      bool again = false;
      Result<void> r = run_lent(std::move(*idle), &again);
      // An idle connection the server closed meanwhile is replaced silently; other failures stand.
      if (r || !again) return {std::move(r), false};
      log::debug(LOG_TARGET, "[ftp] Idle transfer connection lost ({}), opening a new one", r.error());
    } else {
      pool.discard_checked_out();
    }
  } else if (cancelled()) {
    return {fail(transfer::TRANSFER_CANCELLED), false};  // no log-in for a cancelled transfer
  }
  for (int attempt = 1;; ++attempt) {
    auto fresh = connect_ftp_stream(session.params());
    if (!fresh) {
      log::debug(LOG_TARGET, "[ftp] No new transfer connection ({}), waiting for a pooled one", fresh.error());
      break;
    }
    pool.register_checked_out();
    bool again = false;
    Result<void> r = run_lent(PooledFtpStream{std::move(fresh.value().stream), FtpFileType::Image}, &again);
    if (r || !again || attempt == FRESH_CONNECTION_ATTEMPTS || cancelled()) return {std::move(r), false};
    log::debug(LOG_TARGET, "[ftp] Transfer connection lost before its data ({}), opening another", r.error());
  }
  if (auto back = pool.wait_for_checked_in_stream(options.checked_in_wait, cancelled)) {
    if (back->stream) return {run_lent(std::move(*back)), false};
    pool.discard_checked_out();
  }
  // Last resort: the primary connection.
  if (!session.connected()) {
    return {fail(fmt::format("FTP session is not connected: {}", io_error("not connected").message),
                 io_error("not connected")),
            true};
  }
  return session.with_primary(on_primary);
}

}  // namespace

TransferOutcome ftp_upload_file(ActiveFtpSession& session, base::AppHandle& app, const CancelTest& cancelled,
                                const FtpStreamRequest& req, const FtpStreamOptions& options) {
  return run_on_transfer_connection(session, cancelled, options, [&](FtpClientStream& c, FtpKnownType& known) {
    return upload_over_ftp_stream(c, known, app, cancelled, req, options);
  });
}

TransferOutcome ftp_download_file(ActiveFtpSession& session, base::AppHandle& app, const CancelTest& cancelled,
                                  const FtpStreamRequest& req, const FtpStreamOptions& options) {
  return run_on_transfer_connection(session, cancelled, options, [&](FtpClientStream& c, FtpKnownType& known) {
    return download_over_ftp_stream(c, known, app, cancelled, req, options);
  });
}

namespace {

// The whole file behind `fd`, by offset (a retried attempt starts again at its first byte).
Result<void> upload_descriptor_over_ftp_stream(FtpClientStream& c, FtpKnownType& known_type, int fd,
                                               const std::string& remote_path, const CancelTest& cancelled) {
  if (cancelled()) return fail(TRANSFER_CANCELLED);
  if (auto t = settle_type(c, known_type, FtpFileType::Image); !t) return t;
  auto data = open_upload(c, remote_path);
  if (!data) return data.failure();
  std::vector<char> buffer(FTP_STREAM_CHUNK, 0);
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      c.abandon(std::move(data.value()));
      return fail(fmt::format("Failed to read from local file: {}", std::strerror(err)));
    }
    if (n == 0) break;
    if (auto w = data.value()->write(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !w) {
      c.abandon(std::move(data.value()));
      return fail(fmt::format("Failed to write to FTP stream: {}", w.error()), w.failure());
    }
    offset += n;
  }
  return finish_upload(c, std::move(data.value()));
}

}  // namespace

Result<void> ftp_upload_descriptor(ActiveFtpSession& session, int fd, const std::string& remote_path,
                                   const CancelTest& cancelled) {
  TransferOutcome outcome = run_on_transfer_connection(
      session, cancelled, FtpStreamOptions{}, [&](FtpClientStream& c, FtpKnownType& known) {
        return upload_descriptor_over_ftp_stream(c, known, fd, remote_path, cancelled);
      });
  if (!outcome.result && outcome.used_primary) (void)session.reconnect();
  return std::move(outcome.result);
}

namespace {

template <class Run>
Result<void> settle_ftp_transfer(ActiveFtpSession& session, const char* name, Run&& run) {
  auto done = platform::runtime::run_blocking(std::forward<Run>(run));
  if (!done) return make_error(fmt::format("Worker thread error: {}", done.error()));
  TransferOutcome& outcome = done.value();
  if (outcome.result) return ok();
  // A cancellation was logged by the routine itself.
  if (outcome.result.error() != TRANSFER_CANCELLED) {
    log::error(TRANSFER_LOG_TARGET, "[{}] {}", name, outcome.result.error());
  }
  if (outcome.used_primary) (void)platform::runtime::run_blocking([&] { return session.reconnect(); });
  return std::move(outcome.result);
}

}  // namespace

Result<void> ftp_upload(ActiveFtpSession& session, base::AppHandle& app, const CancelTest& cancelled,
                        const FtpStreamRequest& req, const FtpStreamOptions& options) {
  return settle_ftp_transfer(session, "ftp_upload",
                             [&] { return ftp_upload_file(session, app, cancelled, req, options); });
}

Result<void> ftp_download(ActiveFtpSession& session, base::AppHandle& app, const CancelTest& cancelled,
                          const FtpStreamRequest& req, const FtpStreamOptions& options) {
  return settle_ftp_transfer(session, "ftp_download",
                             [&] { return ftp_download_file(session, app, cancelled, req, options); });
}

}  // namespace tarnvale::transfer

#include "transfer/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "local/path.hpp"
#include "remote/ops.hpp"
#include "transfer/fd.hpp"
#include "transfer/engine.hpp"
#include "transfer/local_file.hpp"

namespace tarnvale::transfer {
namespace fs = std::filesystem;
namespace sc = platform::sftpclient;

namespace {
constexpr const char* LOG_TARGET = "app_lib::sftp";

Error fail(std::string text) { return engine_failure(LOG_TARGET, "upload_file", std::move(text)); }

// The local file opened for reading, refused unless it is a regular file (so nothing remote is
// opened or truncated for a folder, a device or a pipe).
Result<Fd> open_regular_file(const fs::path& native, const std::string& shown) {
  Fd fd(::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return make_error(fmt::format("Failed to open local file '{}': {}", shown, std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return make_error(fmt::format("Local path '{}' is not a regular file", shown));
  }
  // Back to blocking reads (O_NONBLOCK only kept a FIFO from stalling the open).
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Acknowledged prefixes of failed uploads whose remote file could not be cut back to them, by
// (remote path, local path): a resume of the pair never trusts the remote size past the mark.
std::mutex g_marks_mutex;
std::map<std::pair<std::string, std::string>, uint64_t> g_unvouched_marks;

std::optional<uint64_t> recorded_mark(const UploadRequest& req) {
  std::lock_guard l(g_marks_mutex);
  auto it = g_unvouched_marks.find({req.remote_path, req.local_path});
  if (it == g_unvouched_marks.end()) return std::nullopt;
  return it->second;
}

void set_mark(const UploadRequest& req, std::optional<uint64_t> mark) {
  std::lock_guard l(g_marks_mutex);
  if (mark) {
    g_unvouched_marks[{req.remote_path, req.local_path}] = *mark;
  } else {
    g_unvouched_marks.erase({req.remote_path, req.local_path});
  }
}

// A pipelined upload that stops early may have later writes on the server past a refused or lost
// one. Waits for the writes in flight, then cuts the remote file back to the end of the contiguous
// acknowledged bytes; when that cannot be done, records the mark for a later resume.
bool server_gone(const sc::SftpError& e) {
  return e.kind == sc::SftpError::Kind::TimedOut || e.kind == sc::SftpError::Kind::ConnectionLost;
}

void settle_partial(sc::Client& sftp, sc::File& dest, const UploadRequest& req) {
  (void)dest.flush();
  const uint64_t mark = dest.acknowledged_end();
  if (dest.write_position() <= mark) return;  // every byte sent was acknowledged in order
  sc::Attrs cut;
  cut.size = mark;
  if (dest.fsetstat(cut) || sftp.setstat(req.remote_path, cut)) {
    log::info(LOG_TARGET, "[upload_file] Cut '{}' back to its {} acknowledged bytes", req.remote_path, mark);
    set_mark(req, std::nullopt);
    return;
  }
  log::warn(LOG_TARGET, "[upload_file] Could not cut '{}' back to {} bytes; a resume starts there at most",
            req.remote_path, mark);
  set_mark(req, mark);
}

}  // namespace

sc::Outcome<std::unique_ptr<sc::File>> create_with_parents(sc::Client& sftp, std::string_view remote_path,
                                                           std::optional<sc::SftpError>& initial) {
  auto first = sftp.open(remote_path, UPLOAD_CREATE_FLAGS);
  if (first) return first;
  initial = first.error();
  if (auto parent = upload_parent_to_create(remote_path)) (void)remote::ensure_remote_dir_recursive(sftp, *parent);
  return sftp.open(remote_path, UPLOAD_CREATE_FLAGS);
}

std::optional<std::string> upload_parent_to_create(std::string_view remote_path) {
  auto slash = remote_path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string parent = platform::text::utf8_lossy(remote_path.substr(0, slash));
  if (parent.empty() || parent == "." || parent == "/") return std::nullopt;
  return parent;
}

Result<void> upload(base::AppHandle& app, const CancelTest& cancelled, const remote::Target& target,
                    const UploadRequest& req, const TransferOptions& options) {
  return target.engine->upload(app, cancelled, req, options);
}

Result<void> upload_file(base::AppHandle& app, const CancelTest& cancelled, sc::Client& sftp,
                         const UploadRequest& req, const TransferOptions& options) {
  log::info(LOG_TARGET, "[upload_file] Started: local='{}' -> remote='{}' (transfer_id='{}', conflict='{}', size='{}')",
            req.local_path, req.remote_path, req.transfer_id, optional_form(req.conflict_action),
            optional_form(req.file_size));
  if (cancelled()) return make_error(TRANSFER_CANCELLED);

  if (contains_nul(req.remote_path)) return fail(local::INVALID_PATH_CONTROL_CHARS);
  // The local path is a source: an empty or unmapped one is refused, never the home folder.
  auto strict = local::normalize_local_path_strict(req.local_path);
  if (!strict) return fail(strict.error());
  const local::NativePath local = std::move(strict.value());
  const std::string file_name = local_display_name(local.native);

  struct stat st {};
  if (::stat(local.native.c_str(), &st) != 0) {
    return fail(fmt::format("Failed to read local file metadata for '{}': {}", req.local_path, std::strerror(errno)));
  }
  // Checked before anything remote is touched: uploading a folder or device must not truncate the target.
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("Local path '{}' is not a regular file", req.local_path));
  const uint64_t total = (req.file_size && *req.file_size != 0) ? *req.file_size : static_cast<uint64_t>(st.st_size);

  ProgressReporter progress(app, req.transfer_id, file_name, "upload", options.clock);
  const ConflictAction action = parse_conflict_action(req.conflict_action);
  // Skip and resume read the destination: only "no such file" means absent; any other failure
  // fails the transfer instead of creating or truncating what may be there.
  std::optional<sc::Attrs> existing;
  if (action == ConflictAction::Skip || action == ConflictAction::Resume) {
    auto attrs = sftp.stat(req.remote_path);
    if (attrs) {
      existing = attrs.value();
    } else if (!attrs.error().no_such_file()) {
      return fail(fmt::format("Failed to check remote file '{}': {}", req.remote_path, attrs.error().text));
    }
  }
  if (action == ConflictAction::Skip && existing) {
    log::info(LOG_TARGET, "[upload_file] Skipping existing remote file: '{}'", req.remote_path);
    progress.finish(total, total, 0, SKIPPED_FILE_EXISTS);
    return ok();
  }
  if (cancelled()) return make_error(TRANSFER_CANCELLED);

  uint64_t offset = 0;
  if (action == ConflictAction::Resume) {
    if (existing && existing->size) offset = *existing->size;
    // Integrity: past a mark recorded by a failed upload the remote bytes may hold a hole. Cut the
    // file back to the mark and go on from there; if that fails, start over.
    if (auto mark = recorded_mark(req); mark && offset > *mark) {
      sc::Attrs cut;
      cut.size = *mark;
      offset = sftp.setstat(req.remote_path, cut) ? *mark : 0;
      set_mark(req, std::nullopt);
    }
    if (offset != 0 && total != 0 && offset >= total) {
      progress.finish(total, total, 0, std::nullopt);
      return ok();
    }
  }

  auto opened = open_regular_file(local.native, req.local_path);
  if (!opened) return fail(opened.error());
  Fd src = std::move(opened.value());

  std::unique_ptr<sc::File> dest;
  if (offset == 0) {
    std::optional<sc::SftpError> initial;
    auto f = create_with_parents(sftp, req.remote_path, initial);
    if (!f) {
      return fail(fmt::format("Failed to create remote file '{}' (initial error: {}): {}", req.remote_path,
                              initial ? initial->text : std::string(), f.error().text));
    }
    dest = std::move(f.value());
  } else if (::lseek(src.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    // The local file cannot be positioned: send it whole.
    offset = 0;
    auto f = sftp.open(req.remote_path, UPLOAD_CREATE_FLAGS);
    if (!f) return fail(fmt::format("Failed to create remote file '{}': {}", req.remote_path, f.error().text));
    dest = std::move(f.value());
  } else if (auto f = sftp.open(req.remote_path, UPLOAD_APPEND_FLAGS); f) {
    // Resume: the writes continue at the remote file's length.
    dest = std::move(f.value());
    dest->seek(offset);
  } else {
    offset = 0;
    (void)::lseek(src.get(), 0, SEEK_SET);
    auto g = sftp.open(req.remote_path, UPLOAD_CREATE_FLAGS);
    if (!g) return fail(fmt::format("Failed to create remote file '{}': {}", req.remote_path, g.error().text));
    dest = std::move(g.value());
  }

  if (offset == 0) set_mark(req, std::nullopt);  // opened truncated: no old bytes left to distrust

  std::vector<char> buffer(chunk_buffer_size(total, UPLOAD_CHUNK), 0);
  uint64_t transferred = offset;
  progress.start(offset, total);

  // `gone`: the server stopped answering (or the connection is lost); asking it to cut the file
  // would only wait out the request limit again, so the acknowledged length is kept as the mark.
  auto failed = [&](std::string text, bool gone = false) {
    if (gone) {
      set_mark(req, dest->acknowledged_end());
    } else {
      settle_partial(sftp, *dest, req);
    }
    log::error(LOG_TARGET, "[upload_file] {}", text);
    progress.finish(transferred, total, 0, text);
    return make_error(std::move(text));
  };

  for (;;) {
    if (cancelled()) {
      // The partial remote file stays: a later "resume" continues from its size.
      log::info(LOG_TARGET, "[upload_file] Cancelled by user: transfer_id='{}'", req.transfer_id);
      settle_partial(sftp, *dest, req);
      progress.finish(transferred, total, 0, TRANSFER_CANCELLED);
      return make_error(TRANSFER_CANCELLED);
    }
    ssize_t n = read_some(src.get(), buffer.data(), buffer.size());
    if (n < 0) return failed(fmt::format("Read error during upload: {}", std::strerror(static_cast<int>(-n))));
    if (n == 0) break;
    // Queued behind up to 32 writes in flight; a failed one is reported by a later write or the flush.
    if (auto w = dest->write(std::string_view(buffer.data(), static_cast<size_t>(n))); !w) {
      return failed(fmt::format("Write error during upload: {}", w.error().text), server_gone(w.error()));
    }
    transferred += static_cast<uint64_t>(n);
    progress.chunk_written(transferred);
  }

  if (auto f = dest->flush(); !f) {
    return failed(fmt::format("Failed to flush remote file '{}': {}", req.remote_path, f.error().text),
                  server_gone(f.error()));
  }
  if (auto c = dest->close(); !c) {
    return failed(fmt::format("Failed to finalize remote file '{}': {}", req.remote_path, c.error().text));
  }

  struct stat after {};
  if (::stat(local.native.c_str(), &after) == 0 && after.st_mtim.tv_sec >= 0) {
    sc::Attrs times;
    times.atime = static_cast<uint32_t>(std::max<time_t>(after.st_atim.tv_sec, 0));
    times.mtime = static_cast<uint32_t>(after.st_mtim.tv_sec);
    (void)sftp.setstat(req.remote_path, times);
  }

  log::info(LOG_TARGET, "[upload_file] Finished successfully: '{}' ({} bytes)", req.remote_path, transferred);
  progress.finish_success(transferred);
  return ok();
}

}  // namespace tarnvale::transfer

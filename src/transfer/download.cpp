#include "transfer/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "local/path.hpp"
#include "transfer/fd.hpp"
#include "transfer/engine.hpp"
#include "transfer/local_file.hpp"

namespace tarnvale::transfer {
namespace fs = std::filesystem;
namespace sc = platform::sftpclient;

namespace {
constexpr const char* LOG_TARGET = "app_lib::sftp";

Error fail(std::string text) { return engine_failure(LOG_TARGET, "download_file", std::move(text)); }

// Sets the local modification time from the remote file's; the access time stays. Failures ignored.
void copy_remote_mtime(sc::File& remote, const fs::path& local) {
  auto attrs = remote.fstat();
  if (!attrs || !attrs.value().mtime) return;
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(*attrs.value().mtime);
  times[1].tv_nsec = 0;
  (void)::utimensat(AT_FDCWD, local.c_str(), times, 0);
}

}  // namespace

std::string download_display_name(std::string_view remote_path) {
  auto last = platform::text::last_path_component(remote_path);
  return last ? platform::text::utf8_lossy(*last) : std::string("file");
}

Result<void> download(base::AppHandle& app, const CancelTest& cancelled, const remote::Target& target,
                      const DownloadRequest& req, const TransferOptions& options) {
  return target.engine->download(app, cancelled, req, options);
}

Result<void> download_file(base::AppHandle& app, const CancelTest& cancelled, sc::Client& sftp,
                           const DownloadRequest& req, const TransferOptions& options) {
  log::info(LOG_TARGET, "[download_file] Started: remote='{}' -> local='{}' (transfer_id='{}', conflict='{}', size='{}')",
            req.remote_path, req.local_path, req.transfer_id, optional_form(req.conflict_action),
            optional_form(req.file_size));
  if (cancelled()) return make_error(TRANSFER_CANCELLED);

  if (contains_nul(req.remote_path)) return fail(local::INVALID_PATH_CONTROL_CHARS);
  // The local path is a destination: an empty or unmapped one is refused, never the home folder.
  auto strict = local::normalize_local_path_strict(req.local_path);
  if (!strict) return fail(strict.error());
  const local::NativePath local = std::move(strict.value());

  const std::string file_name = download_display_name(req.remote_path);
  uint64_t total = 0;
  if (req.file_size) {
    total = *req.file_size;
  } else if (auto attrs = sftp.stat(req.remote_path); attrs && attrs.value().size) {
    total = *attrs.value().size;
  }

  ProgressReporter progress(app, req.transfer_id, file_name, "download", options.clock);
  const ConflictAction action = parse_conflict_action(req.conflict_action);
  if (skip_existing_local(action, local.native, total, progress)) return ok();
  if (cancelled()) return make_error(TRANSFER_CANCELLED);

  auto remote = sftp.open(req.remote_path, sc::FXF_READ);
  if (!remote) return fail(fmt::format("Failed to open remote file '{}': {}", req.remote_path, remote.error().text));
  sc::File& src = *remote.value();
  // The time stamp is asked for now, so its answer comes with the first data, not a round trip later.
  src.request_attrs();
  if (total != 0) src.set_expected_size(total);

  uint64_t offset = 0;
  if (action == ConflictAction::Resume) {
    struct stat st {};
    if (::stat(local.native.c_str(), &st) == 0 && st.st_size > 0) offset = static_cast<uint64_t>(st.st_size);
  }

  Fd dest;
  if (offset != 0) {
    if (total != 0 && offset >= total) {
      // Already complete: the local file is left exactly as it is, time stamps included.
      progress.finish(total, total, 0, std::nullopt);
      return ok();
    }
    // Resume: the remote read continues where the local file ends; the local file is appended to.
    src.seek(offset);
    dest = Fd(::open(local.native.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!dest) {
      return fail(fmt::format("Failed to open local file for resume '{}': {}", req.local_path, std::strerror(errno)));
    }
  } else {
    int err = 0;
    dest = create_local_with_parents(local.native, err);
    if (!dest) {
      return fail(fmt::format("Failed to create local file '{}': {}", local::path_text(local.native), std::strerror(err)));
    }
  }

  std::vector<char> buffer(chunk_buffer_size(total, DOWNLOAD_CHUNK), 0);
  uint64_t transferred = offset;
  progress.start(offset, total);

  for (;;) {
    if (cancelled()) {
      log::info(LOG_TARGET, "[download_file] Cancelled by user: transfer_id='{}'", req.transfer_id);
      dest.reset();
      // A fresh download removes its partial file; a resumed one keeps what it had plus this run.
      if (offset == 0) ::unlink(local.native.c_str());
      progress.finish(transferred, total, 0, TRANSFER_CANCELLED);
      return make_error(TRANSFER_CANCELLED);
    }
    auto n = src.read(buffer.data(), buffer.size());
    if (!n) {
      auto text = fmt::format("Read error during download: {}", n.error().text);
      log::error(LOG_TARGET, "[download_file] {}", text);
      progress.finish(transferred, total, 0, text);
      return make_error(std::move(text));
    }
    if (n.value() == 0) break;
    // Unbuffered writes: a failure shows here, never later at a flush.
    if (auto w = write_all(dest.get(), buffer.data(), n.value()); w != 0) {
      auto text = fmt::format("Write error during download: {}", std::strerror(w));
      log::error(LOG_TARGET, "[download_file] {}", text);
      progress.finish(transferred, total, 0, text);
      return make_error(std::move(text));
    }
    transferred += n.value();
    progress.chunk_written(transferred);
  }
  // Closing is where a delayed write failure shows (a full network file system): the file then is
  // a failed partial, like one whose write failed.
  if (int err = dest.close_checked()) {
    auto text = fmt::format("Write error during download: {}", std::strerror(err));
    log::error(LOG_TARGET, "[download_file] {}", text);
    progress.finish(transferred, total, 0, text);
    return make_error(std::move(text));
  }

  copy_remote_mtime(src, local.native);
  log::info(LOG_TARGET, "[download_file] Finished successfully: '{}' ({} bytes)", req.remote_path, transferred);
  progress.finish_success(transferred);
  return ok();
}

}  // namespace tarnvale::transfer

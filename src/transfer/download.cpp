#include "transfer/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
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

// A download's checks before anything is asked of the server: the cancel, a remote path without
// NUL, and a local destination that is never empty or unmapped (never the home folder).
Result<local::NativePath> checked_destination(const DownloadRequest& r, const CancelTest& cancelled) {
  log::info(LOG_TARGET, "[download_file] Started: remote='{}' -> local='{}' (transfer_id='{}', conflict='{}', size='{}')",
            r.remote_path, r.local_path, r.transfer_id, optional_form(r.conflict_action), optional_form(r.file_size));
  if (cancelled()) return make_error(TRANSFER_CANCELLED);
  if (contains_nul(r.remote_path)) return fail(local::INVALID_PATH_CONTROL_CHARS);
  auto strict = local::normalize_local_path_strict(r.local_path);
  if (!strict) return fail(strict.error());
  return std::move(strict.value());
}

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

// From the open remote file into the local file: resume, the local file made, the byte loop, the
// close, the time stamp and the final event. Single downloads and runs share it.
Result<void> receive_to_local(const CancelTest& cancelled, sc::File& src, const DownloadRequest& req,
                              const local::NativePath& local, ConflictAction action, uint64_t total,
                              ProgressReporter& progress) {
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

}  // namespace

std::string download_display_name(std::string_view remote_path) {
  auto last = platform::text::last_path_component(remote_path);
  return last ? platform::text::utf8_lossy(*last) : std::string("file");
}

Result<void> download(base::AppHandle& app, const CancelTest& cancelled, const remote::Target& target,
                      const DownloadRequest& req, const TransferOptions& options) {
  return target.engine->download(app, cancelled, req, options);
}

std::vector<Result<void>> download_files(base::AppHandle& app, const remote::Target& target,
                                         const std::vector<RunFile>& files, const TransferOptions& options) {
  return target.engine->download_files(app, files, options);
}

Result<void> download_file(base::AppHandle& app, const CancelTest& cancelled, sc::Client& sftp,
                           const DownloadRequest& req, const TransferOptions& options) {
  auto checked = checked_destination(req, cancelled);
  if (!checked) return checked.failure();
  const local::NativePath local = std::move(checked.value());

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

  return receive_to_local(cancelled, src, req, local, action, total, progress);
}

namespace {

// Files of a run with requests on the way at once, and the bytes asked for ahead of the file
// being written (per file and in all).
constexpr std::size_t RUN_FILES_AHEAD = 16;
constexpr uint64_t RUN_FILE_PREFETCH = 1u << 20;
constexpr uint64_t RUN_BYTES_AHEAD = 8u << 20;

// One file of a run on its way: its checks passed, then its STAT (when the size was not given)
// and OPEN on the wire, then its first reads.
struct RunSlot {
  std::size_t index = 0;
  std::shared_ptr<sc::Client> client;
  std::optional<local::NativePath> local;
  ConflictAction action = ConflictAction::Overwrite;
  uint64_t total = 0;
  std::optional<sc::Pending> stat, open;
  std::unique_ptr<sc::File> file;
  std::unique_ptr<ProgressReporter> progress;
  uint64_t prefetched = 0;  // bytes asked for ahead, counted against RUN_BYTES_AHEAD
  bool renewed = false;     // sent again once on a fresh channel
  std::optional<Result<void>> outcome;
};

class Run {
 public:
  Run(base::AppHandle& app, const ChannelSource& channel, const std::vector<RunFile>& files,
      const TransferOptions& options)
      : app_(app), channel_(channel), files_(files), options_(options), outcomes_(files.size()) {}

  std::vector<Result<void>> go() {
    std::size_t next = 0;
    for (;;) {
      // Keep the window full: later files' requests go out while the front one is written.
      while (next < files_.size() && slots_.size() < RUN_FILES_AHEAD) plan(next++);
      for (auto& s : slots_) advance(*s, false);
      if (slots_.empty()) break;
      std::unique_ptr<RunSlot> front = std::move(slots_.front());
      slots_.pop_front();
      ahead_bytes_ -= front->prefetched;
      front->prefetched = 0;
      finish(*front);
      outcomes_[front->index] = std::move(*front->outcome);
    }
    std::vector<Result<void>> out;
    out.reserve(outcomes_.size());
    for (auto& o : outcomes_) out.push_back(o ? std::move(*o) : Result<void>(make_error(TRANSFER_CANCELLED)));
    return out;
  }

 private:
  const DownloadRequest& req(const RunSlot& s) const { return files_[s.index].request; }
  bool cancelled(const RunSlot& s) const { return files_[s.index].cancelled(); }

  // The channel of newly sent requests: the run's, or a fresh one once it is closed.
  Result<std::shared_ptr<sc::Client>> client() {
    if (!client_ || client_->is_closed()) {
      auto c = channel_();
      if (!c) return c.failure();
      client_ = c.value();
    }
    return client_;
  }

  // A file's checks, then its first request. A file settled here (a refused path, a skip, a
  // cancel) takes its outcome at once and sends nothing.
  void plan(std::size_t index) {
    auto slot = std::make_unique<RunSlot>();
    slot->index = index;
    RunSlot& s = *slot;
    slots_.push_back(std::move(slot));
    const DownloadRequest& r = req(s);
    auto checked = checked_destination(r, files_[s.index].cancelled);
    if (!checked) return settle(s, checked.failure());
    s.local = std::move(checked.value());
    s.action = parse_conflict_action(r.conflict_action);
    send_first(s);
  }

  // STAT when the size is not known, else what follows it.
  void send_first(RunSlot& s) {
    auto c = client();
    if (!c) return settle(s, c.failure());
    s.client = c.value();
    if (req(s).file_size) {
      s.total = *req(s).file_size;
      return send_open(s);
    }
    s.stat = s.client->send_stat(req(s).remote_path);
  }

  void send_open(RunSlot& s) {
    s.progress = std::make_unique<ProgressReporter>(app_, req(s).transfer_id, download_display_name(req(s).remote_path),
                                                    "download", options_.clock);
    if (skip_existing_local(s.action, s.local->native, s.total, *s.progress)) return settle(s, ok());
    // No file is opened once its transfer is cancelled.
    if (cancelled(s)) return settle(s, make_error(TRANSFER_CANCELLED));
    s.open = s.client->send_open(req(s).remote_path, sc::FXF_READ);
  }

  // Takes the answers that are there (all of them, waiting, when `wait`): the size, then the
  // handle, after which the time stamp and the first bytes are asked for.
  void advance(RunSlot& s, bool wait) {
    if (s.outcome) return;
    if (s.stat) {
      if (!wait && !s.client->is_ready(*s.stat)) return;
      auto attrs = s.client->stat_reply(*s.stat);
      s.stat.reset();
      if (attrs && attrs.value().size) s.total = *attrs.value().size;
      if (!attrs && renew(s)) return advance(s, wait);
      send_open(s);
      if (s.outcome) return;
    }
    if (s.open) {
      if (!wait && !s.client->is_ready(*s.open)) return;
      auto remote = s.client->open_reply(*s.open);
      s.open.reset();
      if (!remote) {
        if (renew(s)) return advance(s, wait);
        return settle(s, fail(fmt::format("Failed to open remote file '{}': {}", req(s).remote_path,
                                          remote.error().text)));
      }
      s.file = std::move(remote.value());
      s.file->request_attrs();
      if (s.total != 0) s.file->set_expected_size(s.total);
      // A resumed file starts where the local file ends, known only when it is written.
      if (s.action != ConflictAction::Resume && ahead_bytes_ < RUN_BYTES_AHEAD) {
        s.prefetched = s.file->prefetch(std::min(RUN_FILE_PREFETCH, RUN_BYTES_AHEAD - ahead_bytes_));
        ahead_bytes_ += s.prefetched;
      }
    }
  }

  // A file whose channel closed before any of its bytes were written goes again, once, on a fresh
  // channel, as a file of a single download would.
  bool renew(RunSlot& s) {
    if (s.renewed || !s.client || !s.client->is_closed()) return false;
    s.renewed = true;
    ahead_bytes_ -= s.prefetched;
    s.prefetched = 0;
    s.stat.reset();
    s.open.reset();
    s.file.reset();
    s.progress.reset();
    if (cancelled(s)) {
      settle(s, make_error(TRANSFER_CANCELLED));
      return true;
    }
    send_first(s);
    return true;
  }

  // The front file: its answers awaited, then its bytes written locally.
  void finish(RunSlot& s) {
    advance(s, true);
    if (s.outcome) return;
    if (s.client->is_closed() && renew(s)) {
      advance(s, true);
      if (s.outcome) return;
    }
    // Not started: a cancel now leaves no local file and sends no event.
    if (cancelled(s)) return settle(s, make_error(TRANSFER_CANCELLED));
    settle(s, receive_to_local(files_[s.index].cancelled, *s.file, req(s), *s.local, s.action, s.total, *s.progress));
    s.file.reset();  // the handle is closed without waiting
  }

  void settle(RunSlot& s, Result<void> r) { s.outcome = std::move(r); }

  base::AppHandle& app_;
  const ChannelSource& channel_;
  const std::vector<RunFile>& files_;
  const TransferOptions& options_;
  std::vector<std::optional<Result<void>>> outcomes_;
  std::deque<std::unique_ptr<RunSlot>> slots_;
  std::shared_ptr<sc::Client> client_;
  uint64_t ahead_bytes_ = 0;
};

}  // namespace

std::vector<Result<void>> download_run(base::AppHandle& app, const ChannelSource& channel,
                                       const std::vector<RunFile>& files, const TransferOptions& options) {
  return Run(app, channel, files, options).go();
}

}  // namespace tarnvale::transfer

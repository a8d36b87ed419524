/*
 * Opens the destination file of a download and settles whether a file already there ends the
 * transfer before any bytes move.
 */
#include "transfer/local_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "local/path.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace tarnvale::transfer {
namespace fs = std::filesystem;

namespace {
constexpr const char* LOG_TARGET = "app_lib::transfer";
constexpr mode_t LOCAL_FILE_MODE = 0666;  // under the umask
}  // namespace

std::string local_display_name(const fs::path& native) {
  auto last = platform::text::last_path_component(native.native());
  return last ? platform::text::utf8_lossy(*last) : std::string("file");
}

Fd create_local_with_parents(const fs::path& native, int& err) {
  Fd fd(::open(native.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, LOCAL_FILE_MODE));
  err = fd ? 0 : errno;
  // Only a missing path leads to folder creation, so the usual case costs one open. A failed
  // creation is just logged, since the second open decides the outcome and supplies the errno the
  // caller sees.
  if (!fd && err == ENOENT && native.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(native.parent_path(), ec);
    if (ec) {
      log::warn(LOG_TARGET, "[download] Warning creating parent dir '{}': {}",
                platform::text::debug_quote(native.parent_path().string()), ec.message());
    }
    fd = Fd(::open(native.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, LOCAL_FILE_MODE));
    err = fd ? 0 : errno;
  }
  return fd;
}

bool skip_existing_local(ConflictAction action, const fs::path& native, uint64_t total, ProgressReporter& progress) {
  if (action != ConflictAction::Skip) return false;
  struct stat st {};
  // Any stat failure, not only a missing file, lets the download go on. Because stat follows
  // links, a dangling link counts as absent, while a folder at the path counts as existing.
  if (::stat(native.c_str(), &st) != 0) return false;
  log::info(LOG_TARGET, "[download] Skipping existing local file: '{}'", local::path_text(native));
  progress.finish(total, total, 0, SKIPPED_FILE_EXISTS);
  return true;
}

}  // namespace tarnvale::transfer

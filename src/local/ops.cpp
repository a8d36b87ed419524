/*
 * Creates, removes and renames local files and folders. Paths are normalised strictly first, and
 * removal adds its own refusals, so an unusable path fails before anything is changed. Removal
 * with a time limit runs remove_local_item on the shared pool and waits for it; the two sides
 * share one atomic flag through which the waiting side tells the job that nobody awaits it any
 * more. System errors come back as error results that name the path.
 */
#include "local/ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/runtime/task_pool.hpp"
#include "local/path.hpp"
#include "local/util.hpp"

namespace tarnvale::local {

namespace fs = std::filesystem;
using namespace local_detail;

namespace {

constexpr mode_t NEW_FILE_MODE = 0666;  // reduced by the umask

// No flag means the caller cannot abandon the work.
bool is_abandoned(const std::shared_ptr<std::atomic<bool>>& flag) { return flag && flag->load(); }

}  // namespace

Result<void> create_local_dir(std::string_view path) {
  auto np = normalize_local_path_strict(path);
  if (!np.ok()) return make_error(fmt::format("Failed to create local directory '{}': {}", path, np.error()));
  std::error_code ec;
  fs::create_directories(np->native, ec);
  if (ec) return make_error(fmt::format("Failed to create local directory '{}': {}", path, ec_text(ec)));
  return ok();
}

Result<void> create_local_file(std::string_view path, bool overwrite) {
  auto np = normalize_local_path_strict(path);
  if (!np.ok()) return make_error(fmt::format("Failed to create local file '{}': {}", path, np.error()));
  // Testing first gives the clear message before any parent folder is made. The test follows
  // links, so a dangling link passes it and is caught by the exclusive open below.
  if (!overwrite && exists_follow(np->native)) return make_error(fmt::format("File '{}' already exists", path));
  if (auto parent = np->native.parent_path(); !parent.empty()) {
    std::error_code ignored;
    fs::create_directories(parent, ignored);  // a failure shows in the open below
  }
  // Without overwrite the file is created exclusively, so a file that appeared since the check
  // above (or a dangling link) is never truncated or written through.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL);
  int fd = ::open(np->native.c_str(), flags, NEW_FILE_MODE);
  if (fd < 0) {
    int err = errno;
    // Something took the name after the check above, or a dangling link holds it; both read the
    // same to the caller.
    if (!overwrite && err == EEXIST) return make_error(fmt::format("File '{}' already exists", path));
    return make_error(fmt::format("Failed to create local file '{}': {}", path, errno_text(err)));
  }
  ::close(fd);
  return ok();
}

Result<void> remove_local_item(std::string_view path, const std::shared_ptr<std::atomic<bool>>& abandoned) {
  // The root in any spelling, "." / ".." segments and relative paths are refused before anything
  // is touched.
  auto np = normalize_local_path_for_removal(path);
  if (!np.ok()) return make_error(fmt::format("Failed to stat local item '{}': {}", path, np.error()));
  int err = 0;
  // The entry itself is examined, not a link's target, so a link to a folder goes to unlink below
  // and not to remove_all.
  auto st = stat_own(np->native, &err);
  if (!st) return make_error(fmt::format("Failed to stat local item '{}': {}", path, errno_text(err)));
  // The last point at which an abandoned job stops: once deletion has begun it runs to its end.
  if (is_abandoned(abandoned)) return make_error(fmt::format("Timed out removing local item '{}'", path));
  if (S_ISDIR(st->st_mode)) {
    // remove_all deletes links inside the tree as links; what they point to is never touched.
    std::error_code ec;
    fs::remove_all(np->native, ec);
    // A failure partway leaves the tree partly deleted, as nothing is restored.
    if (ec) return make_error(fmt::format("Failed to remove local directory '{}': {}", path, ec_text(ec)));
    return ok();
  }
  if (::unlink(np->native.c_str()) != 0) {
    return make_error(fmt::format("Failed to remove local file '{}': {}", path, errno_text()));
  }
  return ok();
}

// The job holds its own copy of the path and a share of the flag, because it may outlive this
// call. The path must be copied, not moved, into it, since the messages below still use it.
Result<void> remove_local_with_limit(std::string path, std::chrono::milliseconds limit) {
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  auto rx = platform::runtime::spawn_with_result(platform::runtime::global_pool(),
                                                 [path, abandoned] { return remove_local_item(path, abandoned); });
  if (rx.wait_for(limit) == platform::runtime::WaitStatus::TimedOut) {
    // A job still waiting in the pool will see the flag and delete nothing, but one already
    // deleting carries on. After a timeout the item may therefore exist, be partly gone or be
    // gone.
    abandoned->store(true);
    return make_error(fmt::format("Timed out removing local item '{}'", path));
  }
  auto r = rx.get();
  // This outer error means the job delivered no result. The value inside is remove_local_item's
  // own result, which is passed on unchanged.
  if (!r.ok()) return make_error(fmt::format("Failed to remove local item '{}': {}", path, r.error()));
  return std::move(r).value();
}

Result<void> rename_local(std::string_view old_path, std::string_view new_path) {
  auto from = normalize_local_path_strict(old_path);
  auto to = normalize_local_path_strict(new_path);
  // When both paths are bad, the old path's problem is the one reported.
  const std::string& why = !from.ok() ? from.error() : (!to.ok() ? to.error() : std::string());
  if (!from.ok() || !to.ok()) {
    return make_error(fmt::format("Failed to rename local file from '{}' to '{}': {}", old_path, new_path, why));
  }
  // A move to a different file system fails here with the system's error.
  if (::rename(from->native.c_str(), to->native.c_str()) != 0) {
    return make_error(
        fmt::format("Failed to rename local file from '{}' to '{}': {}", old_path, new_path, errno_text()));
  }
  return ok();
}

// Folders made before a failure stay in place. Entries that are empty or only slashes are dropped
// by the pruning and cause no error.
Result<void> batch_create_local_dirs(std::vector<std::string> paths) {
  // The whole job runs as one piece of blocking work: the handler already runs on the pool.
  for (const auto& p : prune_to_leaf_dirs(std::move(paths))) {
    auto np = normalize_local_path_strict(p);
    if (!np.ok()) return make_error(fmt::format("Failed to create local directory '{}': {}", p, np.error()));
    std::error_code ec;
    fs::create_directories(np->native, ec);
    if (ec) return make_error(fmt::format("Failed to create local directory '{}': {}", p, ec_text(ec)));
  }
  return ok();
}

}  // namespace tarnvale::local

#include "remote/delete.hpp"

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/shell_quote.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/task_pool.hpp"
#include "remote/paths.hpp"

namespace tarnvale::remote {
namespace sc = platform::sftpclient;
namespace {
constexpr const char* LOG_SFTP = "app_lib::sftp";
constexpr const char* LOG_COMMANDS = "app_lib::commands::sftp";
constexpr const char* ROOT_OR_EMPTY = "Cannot delete root or empty directory";

bool is_cancelled(const CancelCheck& c) { return c && c(); }
}  // namespace

DeleteLimits& delete_limits() {
  static DeleteLimits limits;
  return limits;
}

Result<std::string> deletion_folder_path(std::string_view path) {
  std::string clean = clean_folder_path(path);
  if (clean.empty() || clean == "." || clean == "..") return make_error(ROOT_OR_EMPTY);
  if (has_nul(clean)) return make_error(REMOTE_INVALID_PATH_TEXT);
  if (has_dot_segment(clean)) {
    return make_error(fmt::format("Cannot delete '{}': the path contains '.' or '..' segments", clean));
  }
  return clean;
}

Result<std::string> deletion_file_path(std::string_view path) {
  std::string p = std::string(path);
  if (p.find_first_not_of('/') == std::string::npos) return make_error(ROOT_OR_EMPTY);
  if (has_nul(p)) return make_error(REMOTE_INVALID_PATH_TEXT);
  if (has_dot_segment(p)) {
    return make_error(fmt::format("Cannot delete '{}': the path contains '.' or '..' segments", p));
  }
  return p;
}

std::string fast_rm_command(std::string_view clean_path) { return "rm -rf -- " + base::shell_quote(clean_path); }

Result<void> remove_remote_dir_recursive_with_cancel(sc::Client& sftp, std::string_view path_view,
                                                     const CancelCheck& cancelled) {
  const std::string root = clean_folder_path(path_view);
  if (root.empty() || root == "." || root == "/" || root == "..") {
    return make_error("Cannot delete root or special directory");
  }
  if (has_dot_segment(root)) {
    return make_error(fmt::format("Cannot delete '{}': the path contains '.' or '..' segments", root));
  }
  const auto& lim = delete_limits();

  struct Frame {
    std::string path;
    std::vector<sc::NameEntry> entries;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;

  // Starts on one folder: removed at once when empty, else its listing becomes a frame.
  auto enter = [&](const std::string& p) -> std::optional<Result<void>> {
    if (is_cancelled(cancelled)) return Result<void>(make_error(DELETION_CANCELLED));
    if (sftp.rmdir(p, sc::deadline_in(lim.first_rmdir))) return ok();
    if (is_cancelled(cancelled)) return Result<void>(make_error(DELETION_CANCELLED));
    auto listing = sftp.read_dir(p, sc::deadline_in(lim.read_dir));
    if (!listing) {
      if (listing.error().timed_out()) {
        return Result<void>(make_error(fmt::format("Timed out reading remote directory '{}'", p)));
      }
      const std::string e1 = listing.error().text;
      log::warn(LOG_SFTP, "Failed to read remote directory '{}': {}", p, e1);
      auto again = sftp.rmdir(p, sc::deadline_in(lim.remove_dir));
      if (again) return ok();
      if (again.error().timed_out()) {
        return Result<void>(make_error(fmt::format("Timed out removing remote directory '{}'", p)));
      }
      return Result<void>(make_error(
          fmt::format("Failed to remove remote directory '{}': {} (read error: {})", p, again.error().text, e1)));
    }
    stack.push_back(Frame{p, std::move(listing.value()), 0});
    return std::nullopt;
  };

  if (auto r = enter(root)) return std::move(*r);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next < f.entries.size()) {
      const sc::NameEntry& e = f.entries[f.next++];
      if (is_cancelled(cancelled)) return make_error(DELETION_CANCELLED);
      if (e.filename == "." || e.filename == "..") continue;
      if (e.filename.find('/') != std::string::npos || e.filename.empty() || has_nul(e.filename)) {
        // Not a name a folder can hold: following it could reach outside the tree.
        log::warn(LOG_SFTP, "Skipping entry '{}' of '{}': not a valid name", e.filename, f.path);
        continue;
      }
      const std::string child = f.path + "/" + e.filename;
      if (e.attrs.is_dir()) {
        if (auto r = enter(child); r && !r->ok()) return std::move(*r);
        continue;  // `f` may be gone after enter(): the loop takes the new top
      }
      // Links (to folders too), plain files, other types and entries without a mode.
      auto rm = sftp.remove(child, sc::deadline_in(lim.remove_entry));
      if (!rm) {
        if (rm.error().timed_out()) return make_error(fmt::format("Timed out removing remote file '{}'", child));
        return make_error(fmt::format("Failed to remove remote file '{}': {}", child, rm.error().text));
      }
      continue;
    }
    if (is_cancelled(cancelled)) return make_error(DELETION_CANCELLED);
    auto rd = sftp.rmdir(f.path, sc::deadline_in(lim.remove_dir));
    if (!rd) {
      if (rd.error().timed_out()) return make_error(fmt::format("Timed out removing remote directory '{}'", f.path));
      return make_error(fmt::format("Failed to remove remote directory '{}': {}", f.path, rd.error().text));
    }
    stack.pop_back();
  }
  return ok();
}

Result<void> remove_remote_dir_sftp(sc::Client& sftp, const std::string& clean_path, const RunShell* run_shell,
                                    const CancelCheck& cancelled) {
  const auto& lim = delete_limits();
  if (run_shell && *run_shell) {
    log::info(LOG_COMMANDS, "Attempting fast rm -rf for remote directory '{}'", clean_path);
    auto outcome = (*run_shell)(fast_rm_command(clean_path), lim.fast_rm);
    if (!outcome.exited_zero) {
      log::warn(LOG_COMMANDS, "Fast rm -rf failed ({}); falling back to recursive SFTP deletion", outcome.debug);
    } else {
      auto st = sftp.stat(clean_path, sc::deadline_in(lim.fast_rm_check));
      if (st) {
        log::warn(LOG_COMMANDS, "rm -rf executed but directory '{}' still exists; falling back to recursive SFTP deletion",
                  clean_path);
      } else {
        log::info(LOG_COMMANDS, "Fast rm -rf succeeded for '{}'", clean_path);
        return ok();
      }
    }
  }
  return remove_remote_dir_recursive_with_cancel(sftp, clean_path, cancelled);
}

Result<void> remove_remote_file_sftp(sc::Client& sftp, std::string_view path_view) {
  std::string path = std::string(path_view);
  auto r = sftp.remove(path, sc::deadline_in(delete_limits().single_file));
  if (r) return ok();
  if (r.error().timed_out()) return make_error(fmt::format("Timed out after 15s removing remote file '{}'", path));
  return make_error(fmt::format("Failed to remove remote file '{}': {}", path, r.error().text));
}

std::optional<Result<void>> race_with_cancel(std::function<Result<void>()> work, const CancelCheck& cancelled) {
  if (!cancelled) return work();
  // The work keeps its own state alive: when the watcher wins, it runs on until its next check.
  auto rx = platform::runtime::spawn_with_result(platform::runtime::global_pool(),
                                                 [work = std::move(work)]() -> Result<void> { return work(); });
  for (;;) {
    if (cancelled()) return std::nullopt;
    if (rx.wait_for(delete_limits().watch_interval) == platform::runtime::WaitStatus::Ready) {
      auto r = rx.get();
      if (!r.ok()) return Result<void>(make_error(r.error()));
      // A deletion that stopped because of the cancellation (or failed meanwhile) counts as
      // cancelled, whichever side saw the flag first; a finished deletion stays a success.
      if (!r.value().ok() && cancelled()) return std::nullopt;
      return std::move(r.value());
    }
  }
}

DeletionRun run_cancellable_deletion(std::function<Result<void>()> work, const CancelCheck& cancelled) {
  DeletionRun run{race_with_cancel(std::move(work), cancelled), make_error(DELETION_CANCELLED)};
  // A deletion cancelled before its end answers so even when it finished.
  if (run.work_result && !is_cancelled(cancelled)) run.answer = *run.work_result;
  return run;
}

}  // namespace tarnvale::remote

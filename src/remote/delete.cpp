/*
 * Removes remote files and folder trees, and runs each deletion command so that it can be
 * cancelled or timed out. remove_dir and remove_file check the path, then hand run_deletion a plan
 * holding the work and an optional time limit. run_deletion resolves the session and passes the
 * work to watch_deletion, which runs it on the task pool while the calling thread polls for a
 * reason to stop. The two threads share a stop flag, which remove_tree tests between requests, and
 * a RemovalCount, which it fills in. For folders a shell command may be tried first, with
 * remove_tree as the fallback.
 */
#include "remote/delete.hpp"

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/shell_quote.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/task_pool.hpp"
#include "remote/operations.hpp"
#include "remote/ops.hpp"
#include "remote/paths.hpp"
#include "state/app_state.hpp"

namespace tarnvale::remote {
namespace sc = platform::sftpclient;
namespace {
constexpr const char* LOG_SFTP = "app_lib::sftp";
constexpr const char* LOG_COMMANDS = "app_lib::commands::sftp";
constexpr const char* ROOT_OR_EMPTY = "Cannot delete root or empty directory";

bool is_cancelled(const CancelCheck& c) { return c && c(); }
}  // namespace

// One object for the whole process, handed out by mutable reference, so a change reaches every
// later read. Access is not synchronised, and watch_deletion reads it on each round of its wait.
DeleteLimits& delete_limits() {
  static DeleteLimits limits;
  return limits;
}

Result<std::string> deletion_folder_path(std::string_view path) {
  std::string clean = clean_folder_path(path);
  // Checked after cleaning, so spellings that clean down to nothing are refused along with the
  // plain ones.
  if (clean.empty() || clean == "." || clean == "..") return make_error(ROOT_OR_EMPTY);
  if (has_nul(clean)) return make_error(REMOTE_INVALID_PATH_TEXT);
  if (has_dot_segment(clean)) {
    return make_error(fmt::format("Cannot delete '{}': the path contains '.' or '..' segments", clean));
  }
  return clean;
}

Result<std::string> deletion_file_path(std::string_view path) {
  std::string p = std::string(path);
  // Catches the empty string as well as "/" and "///", since none of them holds a character other
  // than a slash.
  if (p.find_first_not_of('/') == std::string::npos) return make_error(ROOT_OR_EMPTY);
  if (has_nul(p)) return make_error(REMOTE_INVALID_PATH_TEXT);
  if (has_dot_segment(p)) {
    return make_error(fmt::format("Cannot delete '{}': the path contains '.' or '..' segments", p));
  }
  return p;
}

// The "--" ends option parsing, so a path that begins with "-" is still read as a path.
std::string fast_rm_command(std::string_view clean_path) { return "rm -rf -- " + base::shell_quote(clean_path); }

// Each folder is first tried with rmdir and listed only if that fails. For "/d" holding a file and
// an empty folder, the listing raises `total` from 1 to 3. The file is unlinked, the inner folder
// goes with its first rmdir, and "/d" goes last, which makes `removed` 3. Pass a fresh
// RemovalCount: `removed` is added to, and a `stopped` already set ends the run at once.
Result<void> remove_tree(RemoteFs& fs, std::string_view path_view, const CancelCheck& cancel_check,
                         RemovalCount* count) {
  const std::string root = clean_folder_path(path_view);
  // Repeated here because this function can be called without deletion_folder_path having checked
  // the path.
  if (root.empty() || root == "." || root == "/" || root == "..") {
    return make_error("Cannot delete root or special directory");
  }
  if (has_dot_segment(root)) {
    return make_error(fmt::format("Cannot delete '{}': the path contains '.' or '..' segments", root));
  }
  RemovalCount local_count;
  RemovalCount& n = count ? *count : local_count;
  auto cancelled = [&] {
    // Once set, `stopped` stays set. It tells watch_deletion that the stop request, and not an
    // ordinary error, ended the work.
    if (is_cancelled(cancel_check)) n.stopped = true;
    return n.stopped;
  };
  auto timed_out = [](const Error& e) { return e.kind == ErrorKind::TimedOut; };
  n.total = 1;  // the folder itself; its entries count once listed

  struct Frame {
    std::string path;
    std::vector<files::RemoteEntry> entries;
    // Index of the entry to handle next, so a parent resumes where it left off once a subfolder's
    // frame is popped.
    std::size_t next = 0;
  };
  std::vector<Frame> stack;

  // Starts on one folder: removed at once when empty, else its listing becomes a frame.
  auto enter = [&](const std::string& p) -> std::optional<Result<void>> {
    // The answer has three forms: no value means a frame was pushed and the main loop goes on with
    // it, ok means the folder is already gone, and an error ends the whole removal.
    if (cancelled()) return Result<void>(make_error(DELETION_CANCELLED, ErrorKind::Cancelled));
    // A failure here is not reported, as it is the normal answer for a folder that still has
    // entries.
    if (fs.rmdir(p)) {
      ++n.removed;
      return ok();
    }
    if (cancelled()) return Result<void>(make_error(DELETION_CANCELLED, ErrorKind::Cancelled));
    auto listing = fs.list_for_walk(p);
    if (!listing) {
      // A timeout ends the removal at once instead of spending another wait on the second rmdir.
      if (timed_out(listing.failure())) {
        return Result<void>(make_error(fmt::format("Timed out reading remote directory '{}'", p)));
      }
      const std::string e1 = listing.error();
      log::warn(LOG_SFTP, "Failed to read remote directory '{}': {}", p, e1);
      // A folder that cannot be read may still be removable, for instance when it is empty. If
      // this fails too, the message carries both errors.
      auto again = fs.rmdir(p);
      if (again) {
        ++n.removed;
        return ok();
      }
      if (timed_out(again.failure())) {
        return Result<void>(make_error(fmt::format("Timed out removing remote directory '{}'", p)));
      }
      return Result<void>(make_error(
          fmt::format("Failed to remove remote directory '{}': {} (read error: {})", p, again.error(), e1)));
    }
    // The total grows as folders are opened, so a deletion stopped early reports only the entries
    // seen up to then.
    n.total += listing.value().entries.size();
    stack.push_back(Frame{p, std::move(listing.value().entries), 0});
    return std::nullopt;
  };

  // Any value is the final answer: the root was empty and is gone, or it failed. Without one, its
  // frame is on the stack.
  if (auto r = enter(root)) return std::move(*r);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next < f.entries.size()) {
      const files::RemoteEntry& e = f.entries[f.next++];
      if (cancelled()) return make_error(DELETION_CANCELLED, ErrorKind::Cancelled);
      if (e.name == "." || e.name == "..") {
        // The listing's size was added to `total` as a whole, so entries that are not removed are
        // taken out again.
        --n.total;
        continue;
      }
      if (e.name.empty() || e.name.find_first_of("/\\") != std::string::npos || has_nul(e.name)) {
        // Not a name a folder can hold (or one a server may read as a path): following it could
        // reach outside the tree.
        log::warn(LOG_SFTP, "Skipping entry '{}' of '{}': not a valid name", e.name, f.path);
        --n.total;
        continue;
      }
      const std::string child = f.path + "/" + e.name;
      if (e.is_dir) {
        // Only an error leaves the loop. An empty child is already gone, and any other child now
        // has its own frame on top.
        if (auto r = enter(child); r && !r->ok()) return std::move(*r);
        continue;  // `f` may be gone after enter(): the loop takes the new top
      }
      // Links (to folders too), plain files, other types and entries without a mode.
      auto rm = fs.unlink(child);
      if (!rm) {
        if (timed_out(rm.failure())) return make_error(fmt::format("Timed out removing remote file '{}'", child));
        return make_error(fmt::format("Failed to remove remote file '{}': {}", child, rm.error()), rm.failure());
      }
      ++n.removed;
      continue;
    }
    if (cancelled()) return make_error(DELETION_CANCELLED, ErrorKind::Cancelled);
    // Every entry has been handled by now, so unlike the first attempt in enter(), a failure here
    // is a real error. A skipped entry that is still in the folder can cause one.
    auto rd = fs.rmdir(f.path);
    if (!rd) {
      if (timed_out(rd.failure())) return make_error(fmt::format("Timed out removing remote directory '{}'", f.path));
      return make_error(fmt::format("Failed to remove remote directory '{}': {}", f.path, rd.error()), rd.failure());
    }
    ++n.removed;
    stack.pop_back();
  }
  return ok();
}

// The cancel test is not consulted around the shell command; it takes effect in remove_tree. When
// the fast delete succeeds, `count` stays untouched.
Result<void> remove_tree_fast_first(RemoteFs& fs, const std::string& clean_path, const RunShell* run_shell,
                                    const CancelCheck& cancelled, RemovalCount* count) {
  const auto& lim = delete_limits();
  if (run_shell && *run_shell) {
    log::info(LOG_COMMANDS, "Attempting fast rm -rf for remote directory '{}'", clean_path);
    auto outcome = (*run_shell)(fast_rm_command(clean_path), lim.fast_rm);
    if (!outcome.exited_zero) {
      log::warn(LOG_COMMANDS, "Fast rm -rf failed ({}); falling back to recursive deletion", outcome.debug);
    } else if (fs.stat(clean_path)) {
      log::warn(LOG_COMMANDS, "rm -rf executed but directory '{}' still exists; falling back to recursive deletion",
                clean_path);
    } else {
      log::info(LOG_COMMANDS, "Fast rm -rf succeeded for '{}'", clean_path);
      return ok();
    }
  }
  // Starts over from the top folder, so it copes with a tree that the shell command has removed
  // only in part.
  return remove_tree(fs, clean_path, cancelled, count);
}

Result<void> remove_remote_dir_recursive_with_cancel(sc::Client& sftp, std::string_view path,
                                                     const CancelCheck& cancelled, RemovalCount* count) {
  return remove_tree(*sftp_fs(nullptr, sftp.shared_from_this()), path, cancelled, count);
}

Result<void> remove_remote_dir_sftp(sc::Client& sftp, const std::string& clean_path, const RunShell* run_shell,
                                    const CancelCheck& cancelled, RemovalCount* count) {
  return remove_tree_fast_first(*sftp_fs(nullptr, sftp.shared_from_this()), clean_path, run_shell, cancelled, count);
}

Result<void> remove_remote_file_sftp(sc::Client& sftp, std::string_view path_view) {
  std::string path = std::string(path_view);
  auto r = sftp.remove(path, sc::deadline_in(delete_limits().single_file));
  if (r) return ok();
  if (r.error().timed_out()) return make_error(fmt::format("Timed out after 15s removing remote file '{}'", path));
  return make_error(fmt::format("Failed to remove remote file '{}': {}", path, r.error().text), r.error());
}

Result<void> watch_deletion(RemovalWork work, const CancelCheck& cancelled, std::optional<std::chrono::milliseconds> limit,
                            std::string timeout_text) {
  // With nothing to watch for, the work runs directly on the calling thread and its stop test
  // always says no.
  if (!cancelled && !limit) {
    RemovalCount count;
    return work([] { return false; }, count);
  }
  // `stop` carries the request to the worker and `count` carries the progress back. The count is
  // read here only after the result is ready, when the worker has finished with it.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto count = std::make_shared<RemovalCount>();
  // The work keeps its own state alive.
  auto rx = platform::runtime::spawn_with_result(platform::runtime::global_pool(),
                                                 [work = std::move(work), stop, count] {
                                                   return work([stop] { return stop->load(); }, *count);
                                                 });
  const auto deadline = limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
  std::optional<std::string> stopped_because;
  for (;;) {
    // The first reason found is kept, so a cancellation that arrives after the time limit does not
    // change the message.
    if (!stopped_because) {
      if (is_cancelled(cancelled)) {
        stopped_because = DELETION_CANCELLED;
      } else if (std::chrono::steady_clock::now() >= deadline) {
        stopped_because = std::move(timeout_text);
      }
      if (stopped_because) stop->store(true);
    }
    // The loop keeps waiting after a stop request and does not abandon the worker. The answer can
    // therefore come later than the limit, by as long as the request in progress takes.
    if (rx.wait_for(delete_limits().watch_interval) != platform::runtime::WaitStatus::Ready) continue;
    auto r = rx.get();
    // There are two layers of result: this one says whether the task itself ran, and the value
    // inside it is the work's own answer.
    if (!r.ok()) return make_error(fmt::format("Worker thread error: {}", r.error()));
    // A stop request that came too late, or that the work does not look at, leaves
    // `count->stopped` false, and the work's own result stands.
    if (!stopped_because || !count->stopped) return std::move(r.value());
    const ErrorKind kind = *stopped_because == DELETION_CANCELLED ? ErrorKind::Cancelled : ErrorKind::TimedOut;
    // Gives, for example, "Deletion cancelled by user (3 of 7 items removed)".
    return make_error(fmt::format("{} ({} of {} items removed)", *stopped_because, count->removed, count->total), kind);
  }
}

std::optional<Result<void>> race_with_cancel(std::function<Result<void>()> work, const CancelCheck& cancelled) {
  // The wrapped work ignores the stop test and the count, so watch_deletion returns its own result
  // even after a cancellation.
  auto r = watch_deletion([work = std::move(work)](const StopTest&, RemovalCount&) { return work(); }, cancelled);
  // A deletion that stopped because of the cancellation (or failed meanwhile) counts as cancelled.
  if (!r.ok() && is_cancelled(cancelled)) return std::nullopt;
  return r;
}

// --- The deletion commands of both protocols ---------------------------------------------------

namespace {

std::string debug_opt(const std::optional<std::string>& s) {
  return s ? fmt::format("Some(\"{}\")", *s) : std::string("None");
}
std::string debug_result(const Result<void>& r) {
  return r ? std::string("Ok(())") : fmt::format("Err(\"{}\")", r.error());
}

CancelCheck cancel_check(state::AppState& st, const std::optional<std::string>& deletion_id) {
  // Without an id the check is an empty function, which lets watch_deletion skip the task pool
  // when there is no limit either.
  if (!deletion_id) return {};
  // The id is copied but `st` is held by reference, so the check must not outlive the application
  // state.
  return [&st, id = *deletion_id] { return st.is_deletion_cancelled(id); };
}

// What both deletions share once their path is checked: the cancellation before the start, the
// session, the watched run, and the answer of a deletion cancelled before its end (so even when it
// finished).
struct DeletionPlan {
  RemovalWork work;
  std::optional<RemoteFs::DeletionLimit> limit;
};
Result<void> run_deletion(state::AppState& st, const std::string& id, const std::optional<std::string>& deletion_id,
                          std::string_view what, const std::function<DeletionPlan(const Target&)>& plan) {
  // Tested before the session is looked up, so a deletion cancelled early sends nothing to the
  // server.
  if (deletion_id && st.is_deletion_cancelled(*deletion_id)) {
    log::debug(LOG_COMMANDS, "[TARNVALE_BACKEND] {} was cancelled by user: {}", what, *deletion_id);
    return make_error(DELETION_CANCELLED, ErrorKind::Cancelled);
  }
  auto t = resolve_target(st, id);
  if (!t) {
    log::debug(LOG_COMMANDS, "[TARNVALE_BACKEND] Error: {}", t.error());
    return make_error(t.error());
  }
  // The plan is built only now because both the work and its limit come from the resolved target.
  auto p = plan(t.value());
  auto cancelled = cancel_check(st, deletion_id);
  std::optional<std::chrono::milliseconds> limit;
  std::string timeout_text;
  if (p.limit) {
    limit = p.limit->limit;
    timeout_text = std::move(p.limit->text);
  }
  auto outcome = watch_deletion(std::move(p.work), cancelled, limit, std::move(timeout_text));
  log::debug(LOG_COMMANDS, "[TARNVALE_BACKEND] {} result: {}", what, debug_result(outcome));
  // Only a success is replaced. A failed outcome keeps its own text, including the count of
  // removed items.
  if (outcome && is_cancelled(cancelled)) return make_error(DELETION_CANCELLED, ErrorKind::Cancelled);
  return outcome;
}

}  // namespace

Result<void> remove_dir(state::AppState& st, const std::string& id, const std::string& path, bool fast,
                        const std::optional<std::string>& deletion_id) {
  const std::string clean = clean_folder_path(path);
  log::debug(LOG_COMMANDS,
             "[TARNVALE_BACKEND] sftp_remove_remote_dir: session={}, path='{}', clean_path='{}', use_fast_rm={}, "
             "deletion_id={}",
             id, path, clean, fast, debug_opt(deletion_id));
  if (auto g = deletion_folder_path(path); !g) {
    log::debug(LOG_COMMANDS, "[TARNVALE_BACKEND] Error: {}", g.error());
    return make_error(g.error());
  }
  return run_deletion(st, id, deletion_id, "Folder deletion", [&](const Target& t) -> DeletionPlan {
    // The work runs on another thread, so it captures the file system handle and the path by value
    // and does not refer to `t`.
    return {[fs = t.fs, clean, fast](const StopTest& stop, RemovalCount& count) {
              RunShell shell;
              if (fast) shell = fs->shell();
              // The shell is asked for only when `fast` is set. An empty one becomes a null
              // pointer, which sends remove_tree_fast_first straight to remove_tree.
              return remove_tree_fast_first(*fs, clean, shell ? &shell : nullptr, stop, &count);
            },
            t.fs->tree_removal_limit(clean)};
  });
}

Result<void> remove_file(state::AppState& st, const std::string& id, const std::string& path,
                         const std::optional<std::string>& deletion_id) {
  log::debug(LOG_COMMANDS, "[TARNVALE_BACKEND] sftp_remove_remote_file: session={}, path='{}', deletion_id={}", id,
             path, debug_opt(deletion_id));
  if (auto g = deletion_file_path(path); !g) {
    log::debug(LOG_COMMANDS, "[TARNVALE_BACKEND] Error: {}", g.error());
    return make_error(g.error());
  }
  return run_deletion(st, id, deletion_id, "File deletion", [&](const Target& t) -> DeletionPlan {
    // A single call has no point in between at which to stop, so both arguments go unused. A
    // cancellation during the call shows up afterwards, when run_deletion turns a success into the
    // cancelled answer.
    return {[fs = t.fs, path](const StopTest&, RemovalCount&) { return fs->remove(path); },
            t.fs->file_removal_limit(path)};
  });
}

}  // namespace tarnvale::remote

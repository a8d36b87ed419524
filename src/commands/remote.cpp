// Remote file commands: listing, contents, canonical paths, ping, permissions, deletion, rename and
// move, creating, conflict checks and links. SSH sessions are served over their SFTP channel; FTP
// sessions take their own branch at the top of each handler (see `find_remote`).
#include <functional>

#include <fmt/format.h>

#include "commands/families.hpp"
#include "ftp/session.hpp"
#include "platform/text/text.hpp"
#include "platform/log/log.hpp"
#include "files/listing_json.hpp"
#include "local/listing.hpp"
#include "platform/runtime/task_pool.hpp"
#include "remote/delete.hpp"
#include "remote/ops.hpp"
#include "remote/shell.hpp"
#include "ssh/sftp_channels.hpp"
#include "state/app_state.hpp"

namespace tarnvale::commands {
namespace {

using lib::Context;
using lib::OrderedJson;
using lib::Reply;
constexpr const char* LOG_TARGET = "app_lib::commands::sftp";



// The SSH session of an id and its primary SFTP session. FTP sessions (which ids never collide
// with) are looked up first by each handler once the FTP side exists; until then every id that
// names no SSH session is "not found".
struct RemoteSession {
  std::shared_ptr<ssh::ActiveSession> session;
  ssh::SftpSession sftp;
};

// Runs the blocking work of an FTP operation; a failure that escapes it is "Worker thread error: {}".
template <class F>
auto ftp_work(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    return make_error(fmt::format("Worker thread error: {}", e.what()));
  }
}

// An FTP removal on the pool, watched for the deletion's cancellation and a time limit: either
// makes the removal stop before its next command, and the answer comes once it has stopped
// ("Deletion cancelled by user (<removed> of <total> items removed)", or the time-out text with
// the same count).
using FtpRemovalWork = std::function<Result<void>(const ftp::ActiveFtpSession::StopTest&, ftp::FtpRemovalCount&)>;
Result<void> watch_ftp_removal(FtpRemovalWork work, const remote::CancelCheck& cancelled,
                               std::chrono::milliseconds limit, std::string timeout_text) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto count = std::make_shared<ftp::FtpRemovalCount>();
  auto rx = platform::runtime::spawn_with_result(platform::runtime::global_pool(), [work = std::move(work), stop, count] {
    return work([stop] { return stop->load(); }, *count);
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<std::string> stopped_because;
  for (;;) {
    if (!stopped_because) {
      if (cancelled && cancelled()) {
        stopped_because = remote::DELETION_CANCELLED;
      } else if (std::chrono::steady_clock::now() >= deadline) {
        stopped_because = std::move(timeout_text);
      }
      if (stopped_because) stop->store(true);
    }
    if (rx.wait_for(remote::delete_limits().watch_interval) != platform::runtime::WaitStatus::Ready) continue;
    auto r = rx.get();
    if (!r.ok()) return make_error(fmt::format("Worker thread error: {}", r.error()));
    if (!stopped_because) return std::move(r.value());
    if (!count->stopped) return std::move(r.value());
    return make_error(fmt::format("{} ({} of {} items removed)", *stopped_because, count->removed, count->total));
  }
}

Result<RemoteSession> find_remote(state::AppState& st, const std::string& id) {
  auto s = st.get_session(id);
  if (!s) return make_error(base::session_not_found(id));
  auto sftp = ssh::get_sftp(*s);
  if (!sftp) return make_error(sftp.error());
  return RemoteSession{s, sftp.value()};
}

std::string debug_opt(const std::optional<std::string>& s) {
  return s ? fmt::format("Some(\"{}\")", *s) : std::string("None");
}
std::string debug_opt(const std::optional<bool>& b) {
  return b ? fmt::format("Some({})", *b) : std::string("None");
}
std::string debug_result(const Result<void>& r) {
  return r ? std::string("Ok(())") : fmt::format("Err(\"{}\")", r.error());
}

remote::CancelCheck cancel_check(state::AppState& st, const std::optional<std::string>& deletion_id) {
  if (!deletion_id) return {};
  return [&st, id = *deletion_id] { return st.is_deletion_cancelled(id); };
}

Reply list_remote(Context& c) {
  auto id = c.args.get<std::string>("sessionId");
  auto path = c.args.get<std::string>("path");
  if (auto f = c.state.get_ftp_session(id)) {
    auto l = ftp_work([&]() -> Result<ftp::FtpListing> { return f->list_dir(path); });
    if (!l) return Reply::error(l.error());
    return Reply::raw_json(files::listing_json(l->path, l->entries));
  }
  auto rs = find_remote(c.state, id);
  if (!rs) return Reply::error(rs.error());
  auto l = remote::list_remote_dir(*rs->sftp, path);
  if (!l) return Reply::error(l.error());
  return Reply::raw_json(files::listing_json(l->path, l->entries));
}

Reply read_text(Context& c) {
  auto id = c.args.get<std::string>("sessionId");
  auto path = c.args.get<std::string>("path");
  if (auto f = c.state.get_ftp_session(id)) {
    auto b = ftp_work([&]() -> Result<std::string> {
      return f->read_file_binary(path, remote::TEXT_EDITOR_LIMIT, remote::TEXT_EDITOR_TOO_BIG);
    });
    if (!b) return Reply::error(b.error());
    if (platform::text::is_valid_utf8(b.value())) return Reply::value(OrderedJson(std::move(b.value())));
    return Reply::value(OrderedJson(platform::text::utf8_lossy(b.value())));
  }
  auto rs = find_remote(c.state, id);
  if (!rs) return Reply::error(rs.error());
  auto t = remote::read_remote_file_text(*rs->sftp, path);
  if (!t) return Reply::error(t.error());
  return Reply::value(OrderedJson(std::move(t.value())));
}

Reply read_binary(Context& c) {
  auto id = c.args.get<std::string>("sessionId");
  auto path = c.args.get<std::string>("path");
  Result<std::string> b = std::string();
  if (auto f = c.state.get_ftp_session(id)) {
    b = ftp_work([&]() -> Result<std::string> { return f->read_file_binary(path); });
  } else {
    auto rs = find_remote(c.state, id);
    if (!rs) return Reply::error(rs.error());
    b = remote::read_remote_file_binary(*rs->sftp, path);
  }
  if (!b) return Reply::error(b.error());
  const auto& data = b.value();
  return Reply::bytes(std::vector<uint8_t>(data.begin(), data.end()));
}

Reply write_text(Context& c) {
  auto id = c.args.get<std::string>("sessionId");
  auto path = c.args.get<std::string>("path");
  auto content = c.args.get<std::string>("content");
  if (auto f = c.state.get_ftp_session(id)) {
    return Reply::from(ftp_work([&]() -> Result<void> { return f->write_file_binary(path, content); }));
  }
  auto rs = find_remote(c.state, id);
  if (!rs) return Reply::error(rs.error());
  return Reply::from(remote::save_remote_file(*rs->sftp, path, content));
}

Reply canonicalize(Context& c) {
  auto id = c.args.get<std::string>("sessionId");
  auto path = c.args.get<std::string>("path");
  if (remote::has_nul(path)) return Reply::error(remote::REMOTE_INVALID_PATH_TEXT);
  if (auto f = c.state.get_ftp_session(id)) {
    auto r = ftp_work([&]() -> Result<std::string> { return f->canonicalize_path(path); });
    if (!r) return Reply::error(r.error());
    return Reply::value(OrderedJson(r.value()));
  }
  auto rs = find_remote(c.state, id);
  if (!rs) return Reply::error(rs.error());
  return Reply::value(OrderedJson(remote::canonicalize_remote_path(*rs->sftp, path)));
}

Reply ping(Context& c) {
  auto id = c.args.get<std::string>("sessionId");
  if (auto f = c.state.get_ftp_session(id)) {
    // A dead control connection is restored here; the reconnect's error is dropped.
    bool alive = false;
    try {
      alive = f->ping();
    } catch (const std::exception&) {
    }
    if (alive) return Reply::value(OrderedJson(true));
    auto r = ftp_work([&]() -> Result<void> { return std::move(f->reconnect()).into_result(); });
    return Reply::value(OrderedJson(r.ok()));
  }
  auto s = c.state.get_session(id);
  if (!s) return Reply::value(OrderedJson(false));
  if (s->is_closed()) return Reply::value(OrderedJson(false));
  auto sftp = ssh::get_sftp(*s);
  if (!sftp) return Reply::value(OrderedJson(false));
  return Reply::value(OrderedJson(remote::ping_sftp(*sftp.value())));
}

Reply set_permissions(Context& c) {
  auto id = c.args.get<std::string>("sessionId");
  auto path = c.args.get<std::string>("path");
  auto mode = c.args.get<uint32_t>("permissions");
  auto recursive = c.args.get<bool>("recursive");
  auto target_type = c.args.opt<std::string>("targetType");
  if (auto f = c.state.get_ftp_session(id)) {
    return Reply::from(ftp_work([&]() -> Result<void> { return f->set_permissions(path, mode, recursive, target_type); }));
  }
  auto rs = find_remote(c.state, id);
  if (!rs) return Reply::error(rs.error());
  return Reply::from(remote::set_remote_permissions(*rs->sftp, path, mode, recursive, target_type));
}

// What the two deletion commands share once their path is checked: the cancellation before the
// start, the session, the race against the cancellation, and the log lines of each outcome.
struct DeletionLogs {
  const char* cancelled_before;  // "{}": the deletion id
  const char* cancelled_during;  // "{}": the deletion id as Debug text
  std::string result_prefix;     // followed by the result as Debug text
};

Reply run_deletion(Context& c, const std::string& id, const std::optional<std::string>& deletion_id,
                   const DeletionLogs& logs,
                   const std::function<std::function<Result<void>()>(std::shared_ptr<ssh::ActiveSession>,
                                                                      ssh::SftpSession)>& make_work) {
  if (deletion_id && c.state.is_deletion_cancelled(*deletion_id)) {
    log::debug(LOG_TARGET, fmt::runtime(logs.cancelled_before), *deletion_id);
    return Reply::error(remote::DELETION_CANCELLED);
  }
  auto s = c.state.get_session(id);
  if (!s) {
    log::debug(LOG_TARGET, "[TARNVALE_BACKEND] Error: {}", base::session_not_found(id));
    return Reply::error(base::session_not_found(id));
  }
  auto sftp_session = ssh::get_sftp(*s);
  if (!sftp_session) return Reply::error(sftp_session.error());
  auto run = remote::run_cancellable_deletion(make_work(s, sftp_session.value()), cancel_check(c.state, deletion_id));
  if (!run.work_result) {
    log::debug(LOG_TARGET, fmt::runtime(logs.cancelled_during), debug_opt(deletion_id));
  } else {
    log::debug(LOG_TARGET, "{}{}", logs.result_prefix, debug_result(*run.work_result));
  }
  return Reply::from(run.answer);
}

// An FTP deletion: refused at once when cancelled before, else raced against its cancellation and
// time limit (see race_ftp_removal).
Reply run_ftp_deletion(Context& c, const std::optional<std::string>& deletion_id, const char* cancelled_before,
                       const char* what, FtpRemovalWork work, std::chrono::milliseconds limit,
                       std::string timeout_text, const std::string& start_log) {
  if (deletion_id && c.state.is_deletion_cancelled(*deletion_id)) {
    log::debug(LOG_TARGET, fmt::runtime(cancelled_before), *deletion_id);
    return Reply::error(remote::DELETION_CANCELLED);
  }
  if (!start_log.empty()) log::debug(LOG_TARGET, "{}", start_log);
  auto outcome = watch_ftp_removal(std::move(work), cancel_check(c.state, deletion_id), limit, std::move(timeout_text));
  log::debug(LOG_TARGET, "[TARNVALE_BACKEND] FTP {} result: {}", what, debug_result(outcome));
  // A deletion cancelled before its end answers so even when it finished.
  if (outcome && deletion_id && c.state.is_deletion_cancelled(*deletion_id)) {
    return Reply::error(remote::DELETION_CANCELLED);
  }
  return Reply::from(outcome);
}

Reply remove_dir(Context& c) {
  auto id = c.args.get<std::string>("sessionId");
  auto path = c.args.get<std::string>("path");
  auto deletion_id = c.args.opt<std::string>("deletionId");
  auto use_fast_rm = c.args.opt<bool>("useFastRm");
  const std::string clean = remote::clean_folder_path(path);
  log::debug(LOG_TARGET,
             "[TARNVALE_BACKEND] sftp_remove_remote_dir: session={}, path='{}', clean_path='{}', use_fast_rm={}, "
             "deletion_id={}",
             id, path, clean, debug_opt(use_fast_rm), debug_opt(deletion_id));
  auto guarded = remote::deletion_folder_path(path);
  if (!guarded) {
    log::debug(LOG_TARGET, "[TARNVALE_BACKEND] Error: {}", guarded.error());
    return Reply::error(guarded.error());
  }
  if (auto f = c.state.get_ftp_session(id)) {
    return run_ftp_deletion(c, deletion_id, "[TARNVALE_BACKEND] Deletion was cancelled by user: {}", "remove_dir",
                            [f, clean](const auto& stop, ftp::FtpRemovalCount& count) -> Result<void> {
                              return f->remove_dir(clean, stop, &count).into_result();
                            },
                            ftp::ftp_limits().remove_dir, fmt::format("FTP remove_dir timed out for '{}'", clean),
                            fmt::format("[TARNVALE_BACKEND] Removing directory via FTP session: '{}'", clean));
  }
  const bool fast = use_fast_rm.value_or(false);
  auto cancelled = cancel_check(c.state, deletion_id);
  return run_deletion(
      c, id, deletion_id,
      {"[TARNVALE_BACKEND] Deletion was cancelled by user: {}",
       "[TARNVALE_BACKEND] remove_remote_dir cancelled by user: {}",
       fmt::format("[TARNVALE_BACKEND] remove_remote_dir result for '{}': ", clean)},
      [clean, fast, cancelled](std::shared_ptr<ssh::ActiveSession> s, ssh::SftpSession client) {
        return [client, s, clean, fast, cancelled]() -> Result<void> {
          remote::RunShell shell;
          if (fast) shell = remote::shell_runner(s);
          return remote::remove_remote_dir_sftp(*client, clean, fast ? &shell : nullptr, cancelled);
        };
      });
}

Reply remove_file(Context& c) {
  auto id = c.args.get<std::string>("sessionId");
  auto path = c.args.get<std::string>("path");
  auto deletion_id = c.args.opt<std::string>("deletionId");
  const std::string normalised(path);
  log::debug(LOG_TARGET, "[TARNVALE_BACKEND] sftp_remove_remote_file: session={}, path='{}', deletion_id={}", id,
             normalised, debug_opt(deletion_id));
  auto guarded = remote::deletion_file_path(path);
  if (!guarded) {
    log::debug(LOG_TARGET, "[TARNVALE_BACKEND] Error: {}", guarded.error());
    return Reply::error(guarded.error());
  }
  if (auto f = c.state.get_ftp_session(id)) {
    return run_ftp_deletion(c, deletion_id, "[TARNVALE_BACKEND] File deletion cancelled by user: {}", "remove_file",
                            [f, normalised](const auto&, ftp::FtpRemovalCount&) -> Result<void> {
                              return f->remove_file(normalised).into_result();
                            },
                            ftp::ftp_limits().remove_file,
                            fmt::format("FTP remove_file timed out after 15s for '{}'", normalised), "");
  }
  return run_deletion(c, id, deletion_id,
                      {"[TARNVALE_BACKEND] File deletion cancelled by user: {}",
                       "[TARNVALE_BACKEND] SFTP remove_file cancelled by user: {}",
                       "[TARNVALE_BACKEND] SFTP remove_file result: "},
                      [normalised](std::shared_ptr<ssh::ActiveSession>, ssh::SftpSession client) {
                        return [client, normalised]() -> Result<void> {
                          return remote::remove_remote_file_sftp(*client, normalised);
                        };
                      });
}

Reply rename(Context& c) {
  auto id = c.args.get<std::string>("sessionId");
  auto old_path = c.args.get<std::string>("oldPath");
  auto new_path = c.args.get<std::string>("newPath");
  if (auto f = c.state.get_ftp_session(id)) {
    return Reply::from(ftp_work([&]() -> Result<void> { return f->rename(old_path, new_path).into_result(); }));
  }
  auto rs = find_remote(c.state, id);
  if (!rs) return Reply::error(rs.error());
  return Reply::from(remote::rename_remote(*rs->sftp, old_path, new_path));
}

Reply move_paths(Context& c) {
  auto id = c.args.get<std::string>("sessionId");
  auto paths = c.args.get<std::vector<std::string>>("paths");
  auto target_dir = c.args.get<std::string>("targetDir");
  const std::string target = remote::clean_folder_path(target_dir);
  for (const auto& element : paths) {
    auto step = remote::plan_move(element, target);
    if (!step) return Reply::error(step.error());
    if (step->skip) continue;
    // The session is looked up again for every element: one closed meanwhile ends the move here.
    if (auto f = c.state.get_ftp_session(id)) {
      auto r = ftp_work([&]() -> Result<void> { return f->rename(step->source, step->destination).into_result(); });
      if (!r) return Reply::error(r.error());
      continue;
    }
    auto rs = find_remote(c.state, id);
    if (!rs) return Reply::error(rs.error());
    if (auto r = remote::rename_remote(*rs->sftp, step->source, step->destination); !r) return Reply::error(r.error());
  }
  return Reply::null();
}

Reply create_dir(Context& c) {
  auto id = c.args.get<std::string>("sessionId");
  auto path = c.args.get<std::string>("path");
  if (remote::has_nul(path)) return Reply::error(remote::REMOTE_INVALID_PATH_TEXT);
  if (auto f = c.state.get_ftp_session(id)) {
    return Reply::from(ftp_work([&]() -> Result<void> { return f->create_dir(path).into_result(); }));
  }
  auto rs = find_remote(c.state, id);
  if (!rs) return Reply::error(rs.error());
  return Reply::from(remote::create_remote_dir(*rs->sftp, path));
}

Reply batch_create_dirs(Context& c) {
  auto id = c.args.get<std::string>("sessionId");
  auto paths = c.args.get<std::vector<std::string>>("paths");
  if (paths.empty()) return Reply::null();
  for (const auto& p : paths) {
    if (remote::has_nul(p)) return Reply::error(remote::REMOTE_INVALID_PATH_TEXT);
  }
  if (auto f = c.state.get_ftp_session(id)) {
    return Reply::from(ftp_work([&]() -> Result<void> {
      return f->batch_create_dirs(paths).into_result();
    }));
  }
  auto rs = find_remote(c.state, id);
  if (!rs) return Reply::error(rs.error());
  return Reply::from(remote::batch_create_remote_dirs(*rs->sftp, paths));
}

Reply create_file(Context& c) {
  auto id = c.args.get<std::string>("sessionId");
  auto path = c.args.get<std::string>("path");
  auto overwrite = c.args.opt<bool>("overwrite").value_or(false);
  if (auto f = c.state.get_ftp_session(id)) {
    return Reply::from(ftp_work([&]() -> Result<void> { return f->create_file(path, overwrite).into_result(); }));
  }
  auto rs = find_remote(c.state, id);
  if (!rs) return Reply::error(rs.error());
  return Reply::from(remote::create_remote_file(*rs->sftp, path, overwrite));
}

Reply check_conflict(Context& c) {
  auto id = c.args.opt<std::string>("sessionId");
  auto path = c.args.get<std::string>("path");
  auto is_remote = c.args.get<bool>("isRemote");
  Result<files::FileConflictInfo> info = files::FileConflictInfo{};
  if (!is_remote) {
    info = local::check_local_conflict(path);
  } else {
    if (!id) return Reply::error("No session ID provided for remote check");
    if (auto f = c.state.get_ftp_session(*id)) {
      info = ftp_work([&]() -> Result<files::FileConflictInfo> { return f->check_file_exists(path).into_result(); });
    } else {
      auto rs = find_remote(c.state, *id);
      if (!rs) return Reply::error(rs.error());
      info = remote::check_remote_conflict(*rs->sftp, path);
    }
  }
  if (!info) return Reply::error(info.error());
  return Reply::value(to_json(info.value()));
}

Reply resolve_symlink(Context& c) {
  auto id = c.args.get<std::string>("sessionId");
  auto path = c.args.get<std::string>("path");
  auto target = c.args.opt<std::string>("symlinkTarget");
  if (auto f = c.state.get_ftp_session(id)) {
    const std::string link(path);
    if (link.empty()) return Reply::error("Empty symlink path");
    if (remote::has_nul(link) || (target && remote::has_nul(*target))) {
      return Reply::error(remote::REMOTE_INVALID_PATH_TEXT);
    }
    std::optional<std::string> candidate;
    if (target && !platform::text::trim(*target).empty()) candidate = remote::resolve_posix_symlink_target(link, *target);
    auto r = ftp_work([&]() -> Result<files::ResolvedSymlink> { return f->resolve_symlink(link, candidate); });
    if (!r) return Reply::error(r.error());
    return Reply::value(to_json(r.value()));
  }
  auto rs = find_remote(c.state, id);
  if (!rs) return Reply::error(rs.error());
  auto r = remote::resolve_remote_symlink(*rs->sftp, path, target);
  if (!r) return Reply::error(r.error());
  return Reply::value(to_json(r.value()));
}

}  // namespace

void register_remote_commands(lib::Registry& r) {
  r.add("sftp_list_remote", list_remote);
  r.add("sftp_read_file_text", read_text);
  r.add("sftp_read_file_binary", read_binary);
  r.add("sftp_write_file_text", write_text);
  r.add("sftp_canonicalize_remote", canonicalize);
  r.add("sftp_ping", ping);
  r.add("sftp_set_permissions", set_permissions);
  r.add("sftp_remove_remote_dir", remove_dir);
  r.add("sftp_remove_remote_file", remove_file);
  r.add("sftp_rename_remote", rename);
  r.add("sftp_move_remote_paths", move_paths);
  r.add("sftp_create_remote_dir", create_dir);
  r.add("sftp_batch_create_remote_dirs", batch_create_dirs);
  r.add("sftp_create_remote_file", create_file);
  r.add("sftp_check_conflict", check_conflict);
  r.add("sftp_resolve_remote_symlink", resolve_symlink);
}

}  // namespace tarnvale::commands

// Folder watchers and external edits.
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "commands/families.hpp"
#include "platform/text/text.hpp"
#include "remote/target.hpp"
#include "state/app_state.hpp"
#include "watch/dir_watcher.hpp"

namespace tarnvale::commands {
namespace {

using lib::Context;
using lib::OrderedJson;
using lib::Reply;

// --- Folder watchers ---------------------------------------------------------------------------

// Remote folders compare without their trailing slashes ("/" stays).
std::string remote_key(std::string r) {
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  // "/srv/www//" becomes "/srv/www" and "///" becomes "/"; an empty string stays empty.
  return r;
}

// Checks the folder and the session, reuses a matching pairing if there is one, and otherwise
// starts a watcher between a begin and a commit on the state. The reply is the pairing's record
// either way.
Reply start_dir_watcher(Context& c) {
  auto session_id = c.args.get<std::string>("sessionId");
  auto given_dir = c.args.get<std::string>("localDir");
  auto remote_dir = c.args.get<std::string>("remoteDir");
  auto patterns = c.args.opt<std::vector<std::string>>("ignorePatterns");

  // The folder as sent: no tilde expansion; links followed; "a/b/" and "a/b" are one folder.
  std::error_code ec;
  auto st = std::filesystem::status(given_dir, ec);
  // A status error of another kind, such as a parent folder that may not be entered, is also
  // reported as not existing.
  if (ec || !std::filesystem::exists(st)) return Reply::error(fmt::format("Local directory '{}' does not exist", given_dir));
  if (!std::filesystem::is_directory(st)) return Reply::error(fmt::format("'{}' is not a directory", given_dir));
  const std::string local_dir = watch::normalize_local_dir(given_dir);
  if (!remote::find_target(c.state, session_id))
    return Reply::error(fmt::format("Session '{}' is not connected", session_id));

  // A repeated start for the same session and folder pair returns the existing record and starts
  // nothing. Ignore patterns sent with the repeated call are not applied.
  for (const auto& p : c.state.list_dir_watchers(session_id)) {
    if (p.local_dir == local_dir && remote_key(p.remote_dir) == remote_key(remote_dir)) return Reply::value(OrderedJson(p));
  }

  // The first eight characters of a UUID are the hex digits before its first dash, so an id looks
  // like "watch-3f2a91c4".
  std::string id = "watch-" + platform::text::uuid_v4().substr(0, 8);
  // Only an absent list falls back to the defaults; an empty list that was sent stays empty.
  std::vector<std::string> ignore = patterns ? *patterns : watch::DEFAULT_IGNORE_PATTERNS;
  // Taken before the watcher starts. Each path from here must end the ticket, by abandoning it
  // when the start fails or by committing it with the handle.
  const uint64_t ticket = c.state.begin_dir_watcher_start(id, session_id);
  auto handle = watch::start_directory_watcher(c.app, c.state, id, session_id, local_dir, remote_dir, ignore);
  if (!handle) {
    c.state.abandon_dir_watcher_start(ticket);
    return Reply::error(handle.error());
  }

  watch::DirWatcherPairing pairing;
  pairing.id = id;
  pairing.session_id = session_id;
  pairing.local_dir = local_dir;
  pairing.remote_dir = remote_dir;
  pairing.enabled = true;
  pairing.ignore_patterns = ignore;
  pairing.status = "watching";
  // The commit takes over the handle and may still refuse. The reply uses the record it returns,
  // not the local copy.
  auto stored = c.state.commit_dir_watcher(ticket, state::DirWatcherCommit::Start, pairing, std::move(handle.value()));
  if (!stored) return Reply::error(stored.error());
  return Reply::value(OrderedJson(stored.value()));
}

Reply stop_dir_watcher(Context& c) {
  (void)c.state.stop_dir_watcher(c.args.get<std::string>("watcherId"));
  // The result of the stop is dropped, so an unknown id is also answered with null.
  return Reply::null();
}

Reply list_dir_watchers(Context& c) {
  OrderedJson out = OrderedJson::array();
  for (const auto& p : c.state.list_dir_watchers(c.args.opt<std::string>("sessionId"))) out.push_back(OrderedJson(p));
  return Reply::value(std::move(out));
}

Reply toggle_dir_watcher(Context& c) {
  auto id = c.args.get<std::string>("watcherId");
  auto enabled = c.args.get<bool>("enabled");
  auto found = c.state.get_dir_watcher(id);
  if (!found) return Reply::error(fmt::format("Directory watcher '{}' not found", id));
  auto pairing = *found;
  // Already in the wanted state: returning here keeps a second watcher from being started for a
  // running pairing.
  if (pairing.enabled == enabled) return Reply::value(OrderedJson(pairing));
  if (enabled) {
    std::error_code ec;
    // The error_code form returns false on failure, so a folder that cannot be examined counts as
    // gone too.
    if (!std::filesystem::is_directory(pairing.local_dir, ec))
      return Reply::error(fmt::format("Local folder '{}' is gone", pairing.local_dir));
    // Resuming follows the same begin, start, commit or abandon sequence as a first start, but
    // keeps the pairing's id, folders and ignore patterns.
    const uint64_t ticket = c.state.begin_dir_watcher_start(id, pairing.session_id);
    auto handle = watch::start_directory_watcher(c.app, c.state, pairing.id, pairing.session_id, pairing.local_dir,
                                                 pairing.remote_dir, pairing.ignore_patterns);
    if (!handle) {
      c.state.abandon_dir_watcher_start(ticket);
      return Reply::error(handle.error());
    }
    auto stored = c.state.commit_dir_watcher(ticket, state::DirWatcherCommit::Resume, pairing, std::move(handle.value()));
    if (!stored) return Reply::error(stored.error());
    return Reply::value(OrderedJson(stored.value()));
  }
  auto paused = c.state.pause_dir_watcher(id);
  // Looked up a second time by id, so a watcher removed since the first lookup is reported as not
  // found.
  if (!paused) return Reply::error(fmt::format("Directory watcher '{}' not found", id));
  return Reply::value(OrderedJson(*paused));
}

}  // namespace

void register_watch_commands(lib::Registry& r) {
  r.add("sftp_start_dir_watcher", start_dir_watcher);
  r.add("sftp_stop_dir_watcher", stop_dir_watcher);
  r.add("sftp_list_dir_watchers", list_dir_watchers);
  r.add("sftp_toggle_dir_watcher", toggle_dir_watcher);
}

}  // namespace tarnvale::commands

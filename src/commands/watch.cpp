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

Reply start_dir_watcher(Context& c) {
  auto session_id = c.args.get<std::string>("sessionId");
  auto local_dir = c.args.get<std::string>("localDir");
  auto remote_dir = c.args.get<std::string>("remoteDir");
  auto patterns = c.args.opt<std::vector<std::string>>("ignorePatterns");

  // The folder as sent: no tilde expansion, no normalisation; links followed.
  std::error_code ec;
  auto st = std::filesystem::status(local_dir, ec);
  if (ec || !std::filesystem::exists(st)) return Reply::error(fmt::format("Local directory '{}' does not exist", local_dir));
  if (!std::filesystem::is_directory(st)) return Reply::error(fmt::format("'{}' is not a directory", local_dir));
  if (!remote::find_target(c.state, session_id))
    return Reply::error(fmt::format("Session '{}' is not connected", session_id));

  for (const auto& p : c.state.list_dir_watchers(session_id)) {
    if (p.local_dir == local_dir && p.remote_dir == remote_dir) return Reply::value(OrderedJson(p));
  }

  std::string id = "watch-" + platform::text::uuid_v4().substr(0, 8);
  std::vector<std::string> ignore = patterns ? *patterns : watch::DEFAULT_IGNORE_PATTERNS;
  auto handle = watch::start_directory_watcher(c.app, c.state, id, session_id, local_dir, remote_dir, ignore);
  if (!handle) return Reply::error(handle.error());

  watch::DirWatcherPairing pairing;
  pairing.id = id;
  pairing.session_id = session_id;
  pairing.local_dir = local_dir;
  pairing.remote_dir = remote_dir;
  pairing.enabled = true;
  pairing.ignore_patterns = ignore;
  pairing.status = "watching";
  c.state.add_dir_watcher(pairing, std::move(handle.value()));
  return Reply::value(OrderedJson(pairing));
}

Reply stop_dir_watcher(Context& c) {
  (void)c.state.stop_dir_watcher(c.args.get<std::string>("watcherId"));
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
  if (pairing.enabled == enabled) return Reply::value(OrderedJson(pairing));
  if (enabled) {
    auto handle = watch::start_directory_watcher(c.app, c.state, pairing.id, pairing.session_id, pairing.local_dir,
                                                 pairing.remote_dir, pairing.ignore_patterns);
    if (!handle) return Reply::error(handle.error());
    pairing.enabled = true;
    pairing.status = "watching";
    c.state.add_dir_watcher(pairing, std::move(handle.value()));
    return Reply::value(OrderedJson(pairing));
  }
  c.state.dir_watcher_handles->write([&](auto& m) {
    auto it = m.find(id);
    if (it == m.end()) return;
    if (it->second && it->second->active) it->second->active->store(false);
    m.erase(it);
  });
  pairing.enabled = false;
  pairing.status = "paused";
  c.state.dir_watchers->write([&](auto& m) { m[id] = pairing; });
  return Reply::value(OrderedJson(pairing));
}

}  // namespace

void register_watch_commands(lib::Registry& r) {
  r.add("sftp_start_dir_watcher", start_dir_watcher);
  r.add("sftp_stop_dir_watcher", stop_dir_watcher);
  r.add("sftp_list_dir_watchers", list_dir_watchers);
  r.add("sftp_toggle_dir_watcher", toggle_dir_watcher);
}

}  // namespace tarnvale::commands

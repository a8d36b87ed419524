// Transfer and crawl commands: downloads, uploads, remote-to-remote copies and the crawls that plan
// folder transfers. Each resolves its session ids and runs one transfer/ body for both protocols.
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commands/families.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/task_pool.hpp"
#include "remote/target.hpp"
#include "transfer/download.hpp"
#include "transfer/local_crawl.hpp"
#include "transfer/remote_crawl.hpp"
#include "transfer/remote_to_remote.hpp"
#include "transfer/common.hpp"
#include "transfer/upload.hpp"
#include "state/app_state.hpp"

namespace tarnvale::commands {

namespace {

using lib::Json;
using lib::OrderedJson;
using lib::Reply;
using lib::json_type_description;

// Walks the local folders on the blocking pool and waits for the answer. The task refers to locals
// of this function, which works only because run_blocking hands back the result before they go out
// of scope.
Reply crawl_local_paths(lib::Context& c) {
  transfer::LocalCrawlRequest req;
  req.paths = c.args.get<std::vector<std::string>>("paths");
  req.target_remote_dir = c.args.get<std::string>("targetRemoteDir");
  // Without patterns the list is empty; no default list is put in, unlike sftp_start_dir_watcher.
  req.ignore_patterns = c.args.opt<std::vector<std::string>>("ignorePatterns").value_or(std::vector<std::string>{});
  req.crawl_id = c.args.opt<std::string>("crawlId");
  const base::CancelFlag cancel = c.state.cancel_token();
  auto walked = platform::runtime::run_blocking([&] { return transfer::crawl_local_paths(c.app, cancel, req); });
  // Two layers can fail: the outer result tells whether the task itself ran, the inner one whether
  // the crawl succeeded. Only the outer one gets the "Local crawler failed" prefix.
  if (!walked) return Reply::error(fmt::format("Local crawler failed: {}", walked.error()));
  auto& result = walked.value();
  if (!result) return Reply::error(result.error());
  return Reply::value(lib::OrderedJson(result.value()));
}

// A transfer's cancellation test: the transfer's id cancelled, or every transfer.
transfer::CancelTest transfer_cancelled(state::AppState& state, std::string id) {
  // The closure owns its id, so it may outlive the request it was made from; the state is held by
  // reference and must outlive the closure.
  return [&state, id = std::move(id)] { return state.is_transfer_cancelled(id); };
}

// What sftp_download and sftp_upload share: the arguments and the command's log line.
template <class Request>
Request transfer_request(lib::Context& c, const std::string& session_id, bool is_download) {
  // Request may be any type with these members; only the log line depends on the direction. The
  // parsing has no session check, so a transfer for an unknown session is still logged before it
  // is refused.
  Request req;
  req.transfer_id = c.args.get<std::string>("transferId");
  req.remote_path = c.args.get<std::string>("remotePath");
  req.local_path = c.args.get<std::string>("localPath");
  req.conflict_action = c.args.opt<std::string>("conflictAction");
  req.file_size = c.args.opt<uint64_t>("fileSize");
  // The text as sent is kept beside the parsed mode because the log line below prints the former.
  auto ftp_mode = c.args.opt<std::string>("ftpTransferMode");
  req.ftp_mode = transfer::FtpTransferMode::from_option(ftp_mode);
  log::info(transfer::TRANSFER_LOG_TARGET,
            "Command {}: session='{}', transfer_id='{}', {}='{}' -> {}='{}' (conflict: '{}', size: '{}', "
            "ftp_mode: '{}')",
            is_download ? "sftp_download" : "sftp_upload", session_id, req.transfer_id,
            is_download ? "remote" : "local", is_download ? req.remote_path : req.local_path,
            is_download ? "local" : "remote", is_download ? req.local_path : req.remote_path,
            transfer::optional_form(req.conflict_action), transfer::optional_form(req.file_size),
            transfer::optional_form(ftp_mode));
  return req;
}

// One transfer of the command's session; `engine` runs it.
template <class Request, class Engine>
Reply single_file_transfer(lib::Context& c, bool is_download, Engine engine) {
  auto session_id = c.args.get<std::string>("sessionId");
  Request req = transfer_request<Request>(c, session_id, is_download);
  auto target = remote::find_target(c.state, session_id);
  if (!target) return Reply::error(base::session_not_found(session_id));
  // The engine receives references to locals and temporaries of this call, so it must be done with
  // them when it returns.
  return Reply::from(engine(c.app, transfer_cancelled(c.state, req.transfer_id), *target, req));
}

Reply download(lib::Context& c) {
  return single_file_transfer<transfer::DownloadRequest>(
      c, true, [](auto& app, const auto& cancelled, const auto& target, const auto& req) {
        return transfer::download(app, cancelled, target, req);
      });
}

// Same path as download; the false flag only turns the logged direction round, to local -> remote.
Reply upload(lib::Context& c) {
  return single_file_transfer<transfer::UploadRequest>(
      c, false, [](auto& app, const auto& cancelled, const auto& target, const auto& req) {
        return transfer::upload(app, cancelled, target, req);
      });
}

Reply transfer_remote_to_remote(lib::Context& c) {
  transfer::RemoteToRemoteRequest req;
  req.src_session_id = c.args.get<std::string>("srcSessionId");
  req.dest_session_id = c.args.get<std::string>("destSessionId");
  req.transfer_id = c.args.get<std::string>("transferId");
  req.src_path = c.args.get<std::string>("srcPath");
  req.dest_path = c.args.get<std::string>("destPath");
  req.file_size = c.args.opt<uint64_t>("fileSize");
  req.conflict_action = c.args.opt<std::string>("conflictAction");
  auto source = remote::find_target(c.state, req.src_session_id);
  auto dest = remote::find_target(c.state, req.dest_session_id);
  // Neither lookup is checked here: the transfer body receives both targets, possibly empty, and
  // finds the session ids in the request.
  return Reply::from(transfer::transfer_remote_to_remote(c.app, transfer_cancelled(c.state, req.transfer_id), source,
                                                         dest, req));
}

// Runs the crawl directly on the calling thread, where the local crawl goes through run_blocking.
Reply crawl_remote_paths(lib::Context& c) {
  auto session_id = c.args.get<std::string>("sessionId");
  transfer::RemoteCrawlRequest req;
  req.paths = c.args.get<std::vector<std::string>>("paths");
  req.target_local_dir = c.args.get<std::string>("targetLocalDir");
  req.ignore_patterns = c.args.opt<std::vector<std::string>>("ignorePatterns").value_or(std::vector<std::string>{});
  req.crawl_id = c.args.opt<std::string>("crawlId");
  // The crawl watches the cancel-all flag current now, taken before any lookup.
  const base::CancelFlag cancel = c.state.cancel_token();
  auto target = remote::find_target(c.state, session_id);
  if (!target) return Reply::error(base::session_not_found(session_id));
  auto result = transfer::crawl_remote_paths(c.app, cancel, *target, req);
  if (!result) return Reply::error(result.error());
  return Reply::value(lib::OrderedJson(result.value()));
}

// sftp_download_files: several downloads of one session on one task, each as `download` above does
// it with the shared arguments, handed to the session's engine as one run (SFTP keeps several
// files on the way); answers each file's outcome in order (null, or its error text). The page's
// queue sends a run of small files this way so that its round trip is paid once per run instead
// of once per file.
Reply download_files(lib::Context& c) {
  // A missing `files` key becomes a null value and is refused below like any other non-array. The
  // conditional yields a temporary, which the const reference keeps alive for the whole function.
  const Json& files = c.args.raw().contains("files") ? c.args.raw().at("files") : Json();
  if (!files.is_array()) {
    return Reply::error(fmt::format("invalid args `files` for command `sftp_download_files`: expected an array, found {}",
                                    json_type_description(files)));
  }
  // One slot per file, at the file's own index. A slot still empty at the end is answered as null,
  // meaning success.
  std::vector<std::optional<std::string>> errors(files.size());
  // The files of each session, in their order, with their places in the answer.
  struct SessionRun {
    std::vector<transfer::RunFile> files;
    std::vector<std::size_t> places;
  };
  // Sessions stay in order of first appearance. With a shared `sessionId` there is a single run;
  // without one, each entry names its own session and several runs may form.
  std::vector<std::pair<std::string, SessionRun>> runs;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Json& file = files[i];
    if (!file.is_object()) {
      errors[i] = "invalid file entry for command `sftp_download_files`: expected an object";
      continue;
    }
    Json args = file;
    for (const char* key : {"sessionId", "conflictAction", "ftpTransferMode"}) {
      // The shared value replaces the entry's own. With a shared `conflictAction` of "skip", an
      // entry that says "overwrite" is still decoded as "skip".
      if (auto it = c.args.raw().find(key); it != c.args.raw().end()) args[key] = *it;
    }
    // Caught per entry, so one with a bad or missing argument fills only its own slot and the
    // others still run.
    try {
      lib::Args decoded("sftp_download", args);
      lib::Context each{c.app, c.state, decoded};
      auto session_id = each.args.get<std::string>("sessionId");
      auto req = transfer_request<transfer::DownloadRequest>(each, session_id, true);
      auto run = std::find_if(runs.begin(), runs.end(), [&](const auto& r) { return r.first == session_id; });
      if (run == runs.end()) run = runs.insert(runs.end(), {session_id, SessionRun{}});
      // Must come before the request is moved on the next line, since it reads the request's
      // transfer_id. Each file gets its own test and can be cancelled alone.
      auto cancelled = transfer_cancelled(c.state, req.transfer_id);
      run->second.files.push_back({std::move(req), std::move(cancelled)});
      // files and places grow together: places[k] is the answer index of files[k], and the loop
      // that writes the outcomes relies on it.
      run->second.places.push_back(i);
    } catch (const std::exception& e) {
      errors[i] = e.what();
    }
  }
  for (auto& [session_id, run] : runs) {
    auto target = remote::find_target(c.state, session_id);
    std::vector<Result<void>> outcomes;
    try {
      if (target) outcomes = transfer::download_files(c.app, *target, run.files);
    } catch (const std::exception& e) {
      // An exception tells nothing about single files, so every file of this run gets its text;
      // runs of other sessions are unaffected.
      outcomes.assign(run.files.size(), make_error(e.what()));
    }
    // Maps run positions back to answer positions. If entries 0 and 2 share a session and entry 1
    // was malformed, places is {0, 2}, and a failure in outcomes[1] is written to errors[2].
    for (std::size_t k = 0; k < run.places.size(); ++k) {
      if (!target) {
        errors[run.places[k]] = base::session_not_found(session_id);
      } else if (k < outcomes.size() && !outcomes[k]) {
        errors[run.places[k]] = outcomes[k].error();
      }
    }
  }
  OrderedJson answer = OrderedJson::array();
  for (auto& e : errors) answer.push_back(e ? OrderedJson(*e) : OrderedJson(nullptr));
  return Reply::value(std::move(answer));
}

}  // namespace

void register_transfer_commands(lib::Registry& r) {
  r.add("sftp_crawl_local_paths", crawl_local_paths);
  r.add("sftp_download", download);
  r.add("sftp_download_files", download_files);
  r.add("sftp_upload", upload);
  r.add("sftp_transfer_remote_to_remote", transfer_remote_to_remote);
  r.add("sftp_crawl_remote_paths", crawl_remote_paths);
}

}  // namespace tarnvale::commands

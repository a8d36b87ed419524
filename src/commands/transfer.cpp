// Transfer and crawl commands: downloads, uploads, remote-to-remote copies and the crawls that plan
// folder transfers. SSH sessions run the SFTP engines; FTP sessions run the FTP module's own.
#include <fmt/format.h>

#include "commands/families.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/task_pool.hpp"
#include "ftp/session.hpp"
#include "transfer/download.hpp"
#include "transfer/ftp_crawl.hpp"
#include "transfer/ftp_stream.hpp"
#include "transfer/local_crawl.hpp"
#include "transfer/remote_crawl.hpp"
#include "transfer/remote_to_remote.hpp"
#include "transfer/common.hpp"
#include "transfer/upload.hpp"
#include "ssh/sftp_channels.hpp"
#include "state/app_state.hpp"

namespace tarnvale::commands {

namespace {

using lib::Reply;

Reply crawl_local_paths(lib::Context& c) {
  transfer::LocalCrawlRequest req;
  req.paths = c.args.get<std::vector<std::string>>("paths");
  req.target_remote_dir = c.args.get<std::string>("targetRemoteDir");
  req.ignore_patterns = c.args.opt<std::vector<std::string>>("ignorePatterns").value_or(std::vector<std::string>{});
  req.crawl_id = c.args.opt<std::string>("crawlId");
  const state::CancelFlag cancel = c.state.cancel_token();
  auto walked = platform::runtime::run_blocking([&] { return transfer::crawl_local_paths(c.app, cancel, req); });
  if (!walked) return Reply::error(fmt::format("Local crawler failed: {}", walked.error()));
  auto& result = walked.value();
  if (!result) return Reply::error(result.error());
  return Reply::value(lib::OrderedJson(result.value()));
}

// A download or upload on an FTP session, on the blocking pool. A failure on the primary
// connection reconnects the session once; the transfer is not repeated and its failure is returned.
Reply ftp_transfer(lib::Context& c, ftp::ActiveFtpSession& session, bool is_download, const transfer::FtpStreamRequest& req) {
  state::AppState& state = c.state;
  const std::string id = req.transfer_id;
  const transfer::CancelTest cancelled = [&state, id] { return state.is_transfer_cancelled(id); };
  auto done = platform::runtime::run_blocking([&] {
    return is_download ? transfer::ftp_download_file(session, c.app, cancelled, req)
                       : transfer::ftp_upload_file(session, c.app, cancelled, req);
  });
  if (!done) return Reply::error(fmt::format("Worker thread error: {}", done.error()));
  transfer::TransferOutcome& outcome = done.value();
  if (outcome.result) return Reply::null();
  // A cancellation was logged by the routine itself.
  if (outcome.result.error() != transfer::TRANSFER_CANCELLED) {
    log::error(transfer::TRANSFER_LOG_TARGET, "[{}] {}", is_download ? "ftp_download" : "ftp_upload",
               outcome.result.error());
  }
  if (outcome.used_primary) (void)platform::runtime::run_blocking([&] { return session.reconnect(); });
  return Reply::error(outcome.result.error());
}

// What sftp_download and sftp_upload share: the arguments, the command's log line, the session and
// its transfer channel; `engine` runs the transfer.
template <class Request, class Engine>
Reply single_file_transfer(lib::Context& c, bool is_download, Engine engine) {
  auto session_id = c.args.get<std::string>("sessionId");
  Request req;
  req.transfer_id = c.args.get<std::string>("transferId");
  req.remote_path = c.args.get<std::string>("remotePath");
  req.local_path = c.args.get<std::string>("localPath");
  req.conflict_action = c.args.opt<std::string>("conflictAction");
  req.file_size = c.args.opt<uint64_t>("fileSize");
  auto ftp_mode = c.args.opt<std::string>("ftpTransferMode");
  log::info(transfer::TRANSFER_LOG_TARGET,
            "Command {}: session='{}', transfer_id='{}', {}='{}' -> {}='{}' (conflict: '{}', size: '{}', "
            "ftp_mode: '{}')",
            is_download ? "sftp_download" : "sftp_upload", session_id, req.transfer_id,
            is_download ? "remote" : "local", is_download ? req.remote_path : req.local_path,
            is_download ? "local" : "remote", is_download ? req.local_path : req.remote_path,
            transfer::optional_form(req.conflict_action), transfer::optional_form(req.file_size),
            transfer::optional_form(ftp_mode));
  if (auto ftp = c.state.get_ftp_session(session_id)) {
    transfer::FtpStreamRequest fr{req.transfer_id, req.local_path, req.remote_path, req.conflict_action,
                                  transfer::FtpTransferMode::from_option(ftp_mode), std::nullopt};
    if (is_download) fr.expected_size = req.file_size;  // an upload measures its local file
    return ftp_transfer(c, *ftp, is_download, fr);
  }
  auto session = c.state.get_session(session_id);
  if (!session) return Reply::error(base::session_not_found(session_id));
  auto channel = ssh::get_transfer_sftp(*session);
  if (!channel) return Reply::error(channel.error());
  return Reply::from(engine(c.app, c.state, *channel.value(), req));
}

Reply download(lib::Context& c) {
  return single_file_transfer<transfer::DownloadRequest>(c, true, [](auto& app, auto& state, auto& sftp, const auto& req) {
    return transfer::download_file(app, state, sftp, req);
  });
}

Reply upload(lib::Context& c) {
  return single_file_transfer<transfer::UploadRequest>(c, false, [](auto& app, auto& state, auto& sftp, const auto& req) {
    return transfer::upload_file(app, state, sftp, req);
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
  return Reply::from(transfer::transfer_remote_to_remote(c.app, c.state, req));
}

Reply crawl_remote_paths(lib::Context& c) {
  auto session_id = c.args.get<std::string>("sessionId");
  transfer::RemoteCrawlRequest req;
  req.paths = c.args.get<std::vector<std::string>>("paths");
  req.target_local_dir = c.args.get<std::string>("targetLocalDir");
  req.ignore_patterns = c.args.opt<std::vector<std::string>>("ignorePatterns").value_or(std::vector<std::string>{});
  req.crawl_id = c.args.opt<std::string>("crawlId");
  // The crawl watches the cancel-all flag current now, taken before any lookup.
  const state::CancelFlag cancel = c.state.cancel_token();
  if (auto ftp = c.state.get_ftp_session(session_id)) {
    auto crawled = transfer::crawl_ftp_paths(*ftp, c.app, req, cancel);
    if (!crawled) return Reply::error(crawled.error());
    return Reply::value(lib::OrderedJson(crawled.value()));
  }
  auto session = c.state.get_session(session_id);
  if (!session) return Reply::error(base::session_not_found(session_id));
  auto channel = ssh::get_sftp(*session);
  if (!channel) return Reply::error(channel.error());
  auto result = transfer::crawl_remote_paths_sftp(c.app, cancel, channel.value(), req);
  if (!result) return Reply::error(result.error());
  return Reply::value(lib::OrderedJson(result.value()));
}

}  // namespace

void register_transfer_commands(lib::Registry& r) {
  r.add("sftp_crawl_local_paths", crawl_local_paths);
  r.add("sftp_download", download);
  r.add("sftp_upload", upload);
  r.add("sftp_transfer_remote_to_remote", transfer_remote_to_remote);
  r.add("sftp_crawl_remote_paths", crawl_remote_paths);
}

}  // namespace tarnvale::commands

#include "transfer/remote_to_remote.hpp"

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "local/path.hpp"
#include "remote/operations.hpp"
#include "transfer/engine.hpp"
#include "transfer/relay.hpp"

namespace tarnvale::transfer {

namespace {

std::string same_file_error(const std::string& path) {
  return fmt::format("Source and destination are the same file '{}'", path);
}

// What is known of whether source and destination are one file.
enum class Sameness { Same, Different, Unknown };

// Whether both sides name one file on one server (a truncating copy would empty its own source).
// Each side's engine says whether they reach one server and the form its paths are compared in
// (FTP lexical, SFTP the server's canonical path). Where that form alone does not settle it (SFTP:
// a hard link, a bind mount), nothing at the destination or another size says Different, else the
// files' identities decide, Unknown when the server cannot tell. Questions the server leaves
// unanswered otherwise decide nothing.
Sameness same_remote_file(const RemoteToRemoteRequest& req, const std::optional<remote::Target>& source,
                          const std::optional<remote::Target>& target, const std::string& src,
                          const std::string& dest) {
  if (req.src_session_id == req.dest_session_id && src == dest) return Sameness::Same;
  if (!source || !target) return Sameness::Different;
  TransferEngine& from = *source->engine;
  TransferEngine& to = *target->engine;
  if (!from.same_server_as(to)) return Sameness::Different;
  auto a = from.comparable_path(src);
  if (!a) return Sameness::Different;
  auto b = to.comparable_path(dest);
  if (b && *a == *b) return Sameness::Same;
  if (from.paths_decide_sameness()) return Sameness::Different;

  // Nothing at the destination: nothing there to truncate.
  auto dest_size = to.size_at(dest);
  if (!dest_size) return Sameness::Unknown;
  if (!dest_size.value()) return Sameness::Different;
  auto src_size = from.size_at(src);
  if (src_size && src_size.value() && *src_size.value() != *dest_size.value()) return Sameness::Different;
  auto src_id = from.file_identity(src);
  auto dest_id = src_id ? to.file_identity(dest) : std::nullopt;
  if (!src_id || !dest_id) return Sameness::Unknown;
  return *src_id == *dest_id ? Sameness::Same : Sameness::Different;
}

}  // namespace

std::string ftp_comparable_path(std::string_view path, std::string_view working_dir) {
  std::vector<std::string_view> segments;
  auto take = [&](std::string_view p) {
    size_t pos = 0;
    while (pos <= p.size()) {
      size_t next = p.find('/', pos);
      if (next == std::string_view::npos) next = p.size();
      std::string_view seg = p.substr(pos, next - pos);
      if (seg == "..") {
        if (!segments.empty()) segments.pop_back();
      } else if (!seg.empty() && seg != ".") {
        segments.push_back(seg);
      }
      pos = next + 1;
    }
  };
  if (path.empty() || path.front() != '/') take(working_dir);
  take(path);
  std::string out;
  for (auto seg : segments) {
    out += '/';
    out += seg;
  }
  return out.empty() ? std::string("/") : out;
}

std::string remote_transfer_file_name(const std::string& normalized_path) {
  std::string last;
  size_t pos = 0;
  while (pos <= normalized_path.size()) {
    size_t next = normalized_path.find('/', pos);
    if (next == std::string::npos) next = normalized_path.size();
    if (next > pos) last = normalized_path.substr(pos, next - pos);
    pos = next + 1;
  }
  return last.empty() ? std::string("file") : last;
}

Result<void> transfer_remote_to_remote(base::AppHandle& app, const CancelTest& cancelled,
                                       const std::optional<remote::Target>& source,
                                       const std::optional<remote::Target>& dest, const RemoteToRemoteRequest& req,
                                       const TransferOptions& options) {
  log::info(TRANSFER_LOG_TARGET,
            "Command sftp_transfer_remote_to_remote: src_session='{}', dest_session='{}', transfer_id='{}', "
            "src='{}' -> dest='{}', conflict={}",
            req.src_session_id, req.dest_session_id, req.transfer_id, req.src_path, req.dest_path,
            optional_form(req.conflict_action));
  const ConflictAction action = parse_conflict_action(req.conflict_action);
  const std::string& src_path = req.src_path;
  const std::string& dest_path = req.dest_path;
  const uint64_t total = req.file_size.value_or(0);
  ProgressReporter progress(app, req.transfer_id, platform::text::utf8_lossy(remote_transfer_file_name(src_path)),
                            "upload", options.clock);
  // Sent on every call, before any session is looked up.
  progress.send(0, total, 0, false, std::nullopt);

  if (contains_nul(src_path) || contains_nul(dest_path)) return make_error(local::INVALID_PATH_CONTROL_CHARS);

  if (action == ConflictAction::Skip && dest) {
    // The conflict rule of every remote command: only "absent" lets the copy go on.
    auto found = remote::check_conflict(*dest, dest_path);
    if (!found) return found.failure();
    if (found.value().exists) {
      progress.finish(total, total, 0, std::nullopt);
      return ok();
    }
  }

  const Sameness same = same_remote_file(req, source, dest, src_path, dest_path);
  if (same == Sameness::Same) return make_error(same_file_error(src_path));

  if (!source) return make_error(fmt::format("Source session '{}' not found", req.src_session_id));
  if (!dest) return make_error(fmt::format("Destination session '{}' not found", req.dest_session_id));

  if (req.src_session_id == req.dest_session_id && action != ConflictAction::Resume) {
    auto copy = source->engine->server_side_copy(progress, src_path, dest_path, total, options.server_copy_timeout);
    if (copy.outcome == ServerCopyOutcome::Copied) return ok();
    if (copy.outcome == ServerCopyOutcome::Failed) return make_error(copy.error);
  }

  if (source->engine->streams_to(*dest->engine)) {
    return source->engine->streamed_copy(cancelled, progress, *dest->engine, src_path, dest_path, action, total,
                                         same == Sameness::Unknown);
  }
  RelayRequest relay{src_path, dest_path, total, options.relay_temp_dir};
  return relay_remote_to_remote(cancelled, progress, *source, *dest, relay);
}

}  // namespace tarnvale::transfer

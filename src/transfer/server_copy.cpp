#include "transfer/server_copy.hpp"

#include <fmt/format.h>

#include "base/shell_quote.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "transfer/common.hpp"
#include "ssh/exec.hpp"

namespace tarnvale::transfer {

std::string server_copy_command(std::string_view src_path, std::string_view dest_path) {
  const std::string src = base::shell_quote(src_path);
  const std::string dest = base::shell_quote(dest_path);
  // cp would copy into a folder (or a link to one) at the destination.
  const std::string refuse_folder =
      fmt::format("if [ -d {} ]; then exit {}; fi; ", dest, SERVER_COPY_DEST_IS_FOLDER);
  // A shell that cannot find cp says so as a shell does (127): the copy then streams. A cp that ran
  // and refused ends the line with its own status, told apart from any other failure of the login.
  const std::string need_cp = fmt::format("command -v cp >/dev/null 2>&1 || exit {}; ", SHELL_COMMAND_NOT_FOUND);
  const std::string refused = fmt::format(" || exit {}", SERVER_COPY_REFUSED);
  auto parent = remote_parent(dest_path);
  if (parent && !parent->empty()) {
    return refuse_folder + need_cp +
           fmt::format("mkdir -p -- {} && (cp -RPp -- {} {} || cp -r -- {} {})", base::shell_quote(*parent), src,
                       dest, src, dest) +
           refused;
  }
  return refuse_folder + need_cp + fmt::format("cp -RPp -- {} {} || cp -r -- {} {}", src, dest, src, dest) + refused;
}

ServerCopyResult try_server_side_copy(const ssh::ActiveSession& session, ProgressReporter& progress,
                                      const std::string& src_path, const std::string& dest_path, uint64_t total,
                                      std::chrono::milliseconds timeout) {
  const std::string line = server_copy_command(src_path, dest_path);
  auto connection = session.connection();
  if (!connection) {
    log::warn(TRANSFER_LOG_TARGET, "Server-side copy unavailable ({}). Falling back to streaming copy.",
              "the session has no SSH connection");
    return {ServerCopyOutcome::FallBack, {}};
  }
  auto run = ssh::run_command(*connection, line, timeout);
  if (!run) {
    log::warn(TRANSFER_LOG_TARGET, "Server-side copy unavailable ({}). Falling back to streaming copy.", run.error());
    return {ServerCopyOutcome::FallBack, {}};
  }
  const auto& outcome = run.value().outcome;
  if (outcome.kind == ssh::ExecOutcome::Kind::TimedOut) {
    return {ServerCopyOutcome::Failed, fmt::format("Server-side copy of '{}' timed out", src_path)};
  }
  if (outcome.kind == ssh::ExecOutcome::Kind::Exited && outcome.status == SERVER_COPY_DEST_IS_FOLDER) {
    return {ServerCopyOutcome::Failed, fmt::format("'{}' already exists", dest_path)};
  }
  if (outcome.kind == ssh::ExecOutcome::Kind::Exited && outcome.status == 0) {
    progress.finish(total, total, 0, std::nullopt);
    return {ServerCopyOutcome::Copied, {}};
  }
  // What cp said: its standard error, else its output.
  std::string said(platform::text::trim(run.value().error_output));
  if (said.empty()) said = std::string(platform::text::trim(run.value().output));
  if (outcome.kind == ssh::ExecOutcome::Kind::Exited && outcome.status == SERVER_COPY_REFUSED) {
    // cp ran and refused (the same file, no room, no permission): its answer is the copy's, and a
    // streamed copy must not go where the server's own copy would not.
    return {ServerCopyOutcome::Failed,
            said.empty() ? fmt::format("Server-side copy of '{}' failed ({})", src_path, outcome.debug())
                         : fmt::format("Server-side copy of '{}' failed: {}", src_path, said)};
  }
  log::warn(TRANSFER_LOG_TARGET, "Server-side copy failed ({}): {}. Falling back to streaming copy.", outcome.debug(),
            said);
  return {ServerCopyOutcome::FallBack, {}};
}

}  // namespace tarnvale::transfer

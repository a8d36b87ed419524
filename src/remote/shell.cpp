/*
 * Wraps a session in a callable that runs one command line per call. A failure comes back as an
 * outcome whose debug text gives the reason, not as an error.
 */
#include "remote/shell.hpp"

#include <fmt/format.h>

#include "platform/text/text.hpp"
#include "ssh/exec.hpp"

namespace tarnvale::remote {

RunShell shell_runner(std::shared_ptr<ssh::ActiveSession> session) {
  // Capturing the shared pointer keeps the session alive as long as the runner.
  return [session](const std::string& command_line, std::chrono::milliseconds timeout) {
    ShellOutcome out;
    auto conn = session->connection();
    if (!conn) {
      out.debug = "Err(\"the session has no SSH connection\")";
      return out;
    }
    auto r = ssh::run_command(*conn, command_line, timeout);
    if (!r) {
      out.debug = fmt::format("Err({})", platform::text::debug_quote(r.error()));
      return out;
    }
    // A command that ends with status 1 still reads "Ok(...)" in debug, but exited_zero is false.
    out.exited_zero = r.value().outcome == ssh::ExecOutcome::exited(0);
    out.debug = fmt::format("Ok({})", r.value().debug());
    return out;
  };
}

}  // namespace tarnvale::remote

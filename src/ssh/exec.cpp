/*
 * Runs one command over a session channel of its own and folds the channel's messages into a
 * single result. run_command opens the channel, requests the command, then reads messages until
 * the channel ends, closes or the deadline passes. Whether an exit status arrived, and what
 * stopped the loop, then pick the ExecOutcome, which the debug methods can render as text.
 */
#include "ssh/exec.hpp"

#include <fmt/format.h>

#include "platform/text/text.hpp"

namespace tarnvale::ssh {

namespace sshconn = platform::sshconn;

std::string ExecOutcome::debug() const {
  switch (kind) {
    case Kind::Exited:
      return fmt::format("Exited({})", status);
    case Kind::NoStatus:
      return "NoStatus";
    case Kind::TimedOut:
      break;
  }
  return "TimedOut";
}

std::string ExecResult::debug() const {
  return fmt::format("ExecResult {{ outcome: {}, output: {}, error_output: {} }}", outcome.debug(), debug_quote(output),
                     debug_quote(error_output));
}

Result<ExecResult> run_command(sshconn::Connection& connection, std::string command, std::chrono::milliseconds timeout,
                               size_t max_output) {
  // A C string ends at its first NUL, so such a command could reach the server cut short.
  if (command.find('\0') != std::string::npos) {
    return make_error("Failed to send command: the command contains a NUL character");
  }
  auto ch = connection.open_session_channel();
  if (!ch) return make_error(fmt::format("Failed to open exec channel: {}", ch.error()));
  auto& channel = ch.value();
  if (auto r = channel->request_exec(command); !r) {
    if (channel->is_ended() || connection.is_closed()) {
      return make_error(fmt::format("Failed to send command: {}", r.error()));
    }
    // Refused (or unanswered): an error at once, so callers take their fall-backs without waiting
    // for a close that such a server may never send.
    channel->close();
    return make_error(fmt::format("The server refused to run the command: {}", r.error()));
  }
  // Fixed once, so a command that keeps printing cannot push the deadline back.
  const auto deadline = sshconn::Clock::now() + timeout;
  std::string out, err;
  bool truncated = false;
  std::optional<uint32_t> status;
  bool finished = false;
  sshconn::ChannelMessage m;
  while (true) {
    auto st = channel->recv(m, deadline);
    if (st == sshconn::Channel::RecvStatus::TimedOut) break;
    if (st == sshconn::Channel::RecvStatus::End) {
      finished = true;
      break;
    }
    using K = sshconn::ChannelMessage::Kind;
    if (m.kind == K::Data || m.kind == K::ExtendedData) {
      std::string& buffer = m.kind == K::Data ? out : err;
      // With max_output 10, 8 bytes held and 5 arriving, room is 2: two bytes are kept, three are
      // dropped and truncated is set.
      size_t room = buffer.size() < max_output ? max_output - buffer.size() : 0;
      size_t take = std::min(room, m.data.size());
      buffer.append(reinterpret_cast<const char*>(m.data.data()), take);
      if (take < m.data.size()) truncated = true;
    } else if (m.kind == K::ExitStatus) {
      status = m.exit_status;
    } else if (m.kind == K::Close) {
      finished = true;
      break;
    }
  }
  if (!finished) channel->close();
  ExecResult r;
  // A status received before the deadline wins even if the close never came, so the outcome is
  // Exited although finished is false.
  if (status) {
    r.outcome = ExecOutcome::exited(*status);
  } else if (finished) {
    r.outcome = ExecOutcome::no_status();
  } else {
    r.outcome = ExecOutcome::timed_out();
  }
  // Decoding the joined bytes keeps a character split across two messages whole.
  r.output = platform::text::utf8_lossy(std::string_view(out));
  r.error_output = platform::text::utf8_lossy(std::string_view(err));
  r.truncated = truncated;
  return r;
}

}  // namespace tarnvale::ssh

/*
 * Runs one shell line on an exec channel of its own, gathers its standard output until the channel
 * ends or the deadline passes, and parses the text into a status record. Failures to connect, open
 * or execute return the default record, the same one the parser gives for an answer without a
 * separator.
 */
#include "tools/git_status.hpp"

#include <fmt/format.h>

#include "platform/sshconn/connection.hpp"
#include "platform/text/text.hpp"
#include "ssh/session.hpp"
#include "tools/tool_frame.hpp"

namespace tarnvale::tools {

namespace text = platform::text;
namespace sshconn = platform::sshconn;

std::string remote_git_status_command(std::string_view path) {
  // core.quotePath off: non-ASCII names are printed as they are, not as octal escapes.
  return fmt::format(
      "cd -- {} 2>/dev/null && git rev-parse --show-toplevel 2>/dev/null && git branch --show-current 2>/dev/null && "
      "echo '{}' && git -c core.quotePath=false status --porcelain=v1 -uall 2>/dev/null",
      shell_quote(path), GIT_SEPARATOR);
}

local::GitRepoStatus parse_remote_git_answer(std::string_view answer) {
  local::GitRepoStatus none;
  const std::string_view sep = GIT_SEPARATOR;
  auto at = answer.find(sep);
  if (at == std::string_view::npos) return none;
  std::string_view head = text::trim(answer.substr(0, at));
  std::string_view rest = answer.substr(at + sep.size());
  std::string_view status = rest.substr(0, rest.find(sep));

  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < head.size()) {
    std::size_t end = head.find('\n', start);
    if (end == std::string_view::npos) end = head.size();
    std::string_view l = head.substr(start, end - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    lines.push_back(l);
    // For "/srv/app\nmain" start goes 0, 9, 14 and the loop ends past the 13 characters.
    start = end + 1;
  }
  if (lines.empty()) return none;
  std::string root(text::trim(lines[0]));
  if (root.empty()) return none;

  local::GitRepoStatus s;
  s.is_repo = true;
  // With a detached HEAD git prints no branch name, so only the root line is there and the branch
  // stays unset.
  if (lines.size() > 1) {
    std::string branch(text::trim(lines[1]));
    if (!branch.empty()) s.branch = std::move(branch);
  }
  // The parser still needs root, so it is moved into the record only afterwards.
  s.files = local::parse_git_status_porcelain(status, root);
  s.root = std::move(root);
  return s;
}

local::GitRepoStatus get_remote_git_status(ssh::ActiveSession& session, std::string_view path) {
  local::GitRepoStatus none;
  if (remote::has_nul(path)) return none;
  auto conn = session.connection();
  if (!conn) return none;
  const auto timeout = tool_limits().git_timeout;
  auto ch = conn->open_session_channel(sshconn::Clock::now() + timeout);
  if (!ch) return none;
  auto& channel = ch.value();
  if (!channel->request_exec(remote_git_status_command(path))) return none;
  // One fixed deadline covers the whole loop, so steady output cannot prolong it; opening the
  // channel had its own timeout.
  const auto deadline = sshconn::Clock::now() + timeout;
  std::string out;
  sshconn::ChannelMessage m;
  bool ended = false;
  while (true) {
    auto st = channel->recv(m, deadline);
    // What arrived before the time-out is still parsed below.
    if (st == sshconn::Channel::RecvStatus::TimedOut) break;
    if (st == sshconn::Channel::RecvStatus::End) {
      ended = true;
      break;
    }
    if (m.kind == sshconn::ChannelMessage::Kind::Data) {
      out.append(reinterpret_cast<const char*>(m.data.data()), m.data.size());
    } else if (m.kind == sshconn::ChannelMessage::Kind::Close) {
      ended = true;
      break;
    }
  }
  if (!ended) channel->close();
  // Decoding waits for the whole output, since a multi-byte character may be split between two
  // messages.
  return parse_remote_git_answer(text::utf8_lossy(std::string_view(out)));
}

}  // namespace tarnvale::tools

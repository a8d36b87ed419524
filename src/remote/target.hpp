#pragma once
// The session a remote operation acts on: an SSH session served over its SFTP channel, or an FTP
// session. Resolved once from the command's session id; each operation's body does the protocol's
// own work behind it.
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/result.hpp"
#include "ssh/sftp_channels.hpp"

namespace tarnvale::state {
class AppState;
}
namespace tarnvale::ssh {
class ActiveSession;
}
namespace tarnvale::ftp {
class ActiveFtpSession;
}

namespace tarnvale::remote {

struct Target {
  std::shared_ptr<ftp::ActiveFtpSession> ftp;  // set for an FTP session
  std::shared_ptr<ssh::ActiveSession> ssh;     // set for an SSH session
  ssh::SftpSession sftp;                       // its primary SFTP client, when asked for

  bool is_ftp() const { return ftp != nullptr; }
};

// The session of an id without opening anything: nothing when no session has that id.
std::optional<Target> find_target(state::AppState& st, const std::string& id);
// The session of an id, an SSH one with its SFTP client; "Session '<id>' not found" when none, or
// the SFTP channel's failure.
Result<Target> resolve_target(state::AppState& st, const std::string& id);

// Runs blocking FTP work; an exception that escapes it is "Worker thread error: <what>".
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    return make_error(fmt::format("Worker thread error: {}", e.what()));
  }
}

}  // namespace tarnvale::remote

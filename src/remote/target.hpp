#pragma once
// The session a remote operation acts on, resolved once from the command's session id: its remote
// primitives (`fs`, the one place the protocol is picked) and, for the transfer engines that stream
// on a protocol's own connections, the session itself.
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/result.hpp"
#include "remote/fs.hpp"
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
namespace tarnvale::transfer {
class TransferEngine;
}

namespace tarnvale::remote {

struct Target {
  std::shared_ptr<ftp::ActiveFtpSession> ftp;  // set for an FTP session
  std::shared_ptr<ssh::ActiveSession> ssh;     // set for an SSH session
  ssh::SftpSession sftp;                       // its primary SFTP client, when asked for
  std::shared_ptr<RemoteFs> fs;                // the session's remote primitives
  // --- Transfers ---
  std::shared_ptr<transfer::TransferEngine> engine;  // the session's transfer engine (transfer/engine.hpp)
};

// The target of a live session, its primitives and engine picked for its protocol (an SSH one on
// `sftp`, else its primary SFTP client when first needed).
Target ftp_target(std::shared_ptr<ftp::ActiveFtpSession> session);
Target ssh_target(std::shared_ptr<ssh::ActiveSession> session, ssh::SftpSession sftp = nullptr);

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

/*
 * Turns a session id into a target whose primitives and engine match its protocol. Looking up
 * tries FTP sessions first, then SSH ones, and opens no channel; resolving adds the SFTP client
 * for SSH.
 */
#include "remote/target.hpp"

#include "ftp/session.hpp"
#include "state/app_state.hpp"
#include "transfer/engine.hpp"

namespace tarnvale::remote {

// The one place the protocol is picked: everything else asks the primitives and the engine.
Target ftp_target(std::shared_ptr<ftp::ActiveFtpSession> session) {
  // fs and engine take copies of the pointer, so they must be made before session is moved into
  // the target.
  auto fs = ftp_fs(session);
  auto engine = transfer::ftp_engine(session);
  return Target{std::move(session), nullptr, nullptr, std::move(fs), std::move(engine)};
}

Target ssh_target(std::shared_ptr<ssh::ActiveSession> session, ssh::SftpSession sftp) {
  auto fs = sftp_fs(session, sftp);
  auto engine = transfer::sftp_engine(session, sftp);
  return Target{nullptr, std::move(session), std::move(sftp), std::move(fs), std::move(engine)};
}

std::optional<Target> find_target(state::AppState& st, const std::string& id) {
  if (auto f = st.get_ftp_session(id)) return ftp_target(std::move(f));
  if (auto s = st.get_session(id)) return ssh_target(std::move(s));
  return std::nullopt;
}

Result<Target> resolve_target(state::AppState& st, const std::string& id) {
  auto t = find_target(st, id);
  if (!t) return make_error(base::session_not_found(id));
  if (!t->ssh) return std::move(*t);
  auto sftp = ssh::get_sftp(*t->ssh);
  if (!sftp) return make_error(sftp.error());
  // Built anew because the first target's fs and engine were made without this client; setting
  // sftp alone would not reach them.
  return ssh_target(std::move(t->ssh), std::move(sftp.value()));
}

}  // namespace tarnvale::remote

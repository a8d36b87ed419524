#include "remote/target.hpp"

#include "ftp/session.hpp"
#include "state/app_state.hpp"

namespace tarnvale::remote {

std::optional<Target> find_target(state::AppState& st, const std::string& id) {
  // The one place the protocol is picked: everything else asks the primitives.
  if (auto f = st.get_ftp_session(id)) {
    auto fs = ftp_fs(f);
    return Target{std::move(f), nullptr, nullptr, std::move(fs)};
  }
  if (auto s = st.get_session(id)) {
    auto fs = sftp_fs(s, nullptr);
    return Target{nullptr, std::move(s), nullptr, std::move(fs)};
  }
  return std::nullopt;
}

Result<Target> resolve_target(state::AppState& st, const std::string& id) {
  auto t = find_target(st, id);
  if (!t) return make_error(base::session_not_found(id));
  if (!t->ssh) return std::move(*t);
  auto sftp = ssh::get_sftp(*t->ssh);
  if (!sftp) return make_error(sftp.error());
  t->sftp = std::move(sftp.value());
  t->fs = sftp_fs(t->ssh, t->sftp);
  return std::move(*t);
}

}  // namespace tarnvale::remote

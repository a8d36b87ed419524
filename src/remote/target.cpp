#include "remote/target.hpp"

#include "ftp/session.hpp"
#include "state/app_state.hpp"

namespace tarnvale::remote {

std::optional<Target> find_target(state::AppState& st, const std::string& id) {
  if (auto f = st.get_ftp_session(id)) return Target{std::move(f), nullptr, nullptr};
  if (auto s = st.get_session(id)) return Target{nullptr, std::move(s), nullptr};
  return std::nullopt;
}

Result<Target> resolve_target(state::AppState& st, const std::string& id) {
  auto t = find_target(st, id);
  if (!t) return make_error(base::session_not_found(id));
  if (t->is_ftp()) return std::move(*t);
  auto sftp = ssh::get_sftp(*t->ssh);
  if (!sftp) return make_error(sftp.error());
  t->sftp = std::move(sftp.value());
  return std::move(*t);
}

}  // namespace tarnvale::remote

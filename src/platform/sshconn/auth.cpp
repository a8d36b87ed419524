// Authentication steps on the connection thread: password, private key, agent, and the server's
// best RSA signature hash.
#include <memory>

#include "platform/sshconn/channel_core.hpp"

namespace tarnvale::platform::sshconn {

namespace detail {

const char* const DEFAULT_PUBKEY_TYPES =
    "ssh-ed25519-cert-v01@openssh.com,ecdsa-sha2-nistp521-cert-v01@openssh.com,"
    "ecdsa-sha2-nistp384-cert-v01@openssh.com,ecdsa-sha2-nistp256-cert-v01@openssh.com,"
    "rsa-sha2-512-cert-v01@openssh.com,rsa-sha2-256-cert-v01@openssh.com,ssh-rsa-cert-v01@openssh.com,"
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,"
    "sk-ssh-ed25519@openssh.com,sk-ecdsa-sha2-nistp256@openssh.com,rsa-sha2-512,rsa-sha2-256,ssh-rsa";

const char* rsa_types_for(BestRsaHash h) {
  switch (h) {
    case BestRsaHash::Sha512:
      return "rsa-sha2-512,rsa-sha2-512-cert-v01@openssh.com";
    case BestRsaHash::Sha256:
      return "rsa-sha2-256,rsa-sha2-256-cert-v01@openssh.com";
    case BestRsaHash::None:
      break;
  }
  return "ssh-rsa,ssh-rsa-cert-v01@openssh.com";
}

}  // namespace detail

namespace {

constexpr const char* AUTH_TIMED_OUT = "timed out waiting for the server during authentication";

}  // namespace

// Runs `prepare` once and then `step` until it stops asking to be called again, then `finish`, all
// on the thread. The result (and libssh's error text) is read on the thread as the step ends.
AuthResult Connection::auth_step(std::function<int(ssh_session)> prepare, std::function<int(ssh_session)> step,
                                 Deadline deadline) {
  struct Box {
    bool started = false;
    AuthResult result;
  };
  auto box = std::make_shared<Box>();
  int rc = run_step(
      [box, prepare = std::move(prepare), step = std::move(step)](ssh_session s) -> int {
        if (!box->started) {
          box->started = true;
          if (prepare) prepare(s);
        }
        int r = step(s);
        switch (r) {
          case SSH_AUTH_AGAIN:
            return r;
          case SSH_AUTH_SUCCESS:
            box->result.outcome = AuthOutcome::Accepted;
            ssh_set_log_level(SSH_LOG_NOLOG);  // packet-level logging was only needed to see server-sig-algs
            break;
          case SSH_AUTH_DENIED:
            box->result.outcome = AuthOutcome::Rejected;
            break;
          case SSH_AUTH_PARTIAL:
            box->result.outcome = AuthOutcome::Partial;
            break;
          default:
            box->result.outcome = AuthOutcome::Error;
            box->result.error = ssh_get_error(s);
        }
        ssh_options_set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, detail::DEFAULT_PUBKEY_TYPES);
        return SSH_OK;
      },
      deadline);
  if (rc == SSH_AGAIN) {
    // libssh cannot abandon an authentication half-way: the connection is of no further use.
    mark_closed(AUTH_TIMED_OUT);
    stop_ = true;
    wake();
    return AuthResult{AuthOutcome::Error, AUTH_TIMED_OUT};
  }
  AuthResult r = rc == SSH_OK ? box->result : AuthResult{AuthOutcome::Error, ""};
  if (r.outcome == AuthOutcome::Error && r.error.empty()) {
    r.error = close_reason();
    if (r.error.empty()) r.error = "connection closed";
  }
  return r;
}

AuthResult Connection::auth_password(const std::string& user, const std::string& password, Deadline deadline) {
  return auth_step(nullptr,
                   [user, password](ssh_session s) { return ssh_userauth_password(s, user.c_str(), password.c_str()); },
                   deadline);
}

AuthResult Connection::auth_private_key(const std::string& user, ssh_key private_key, BestRsaHash hash,
                                        Deadline deadline) {
  bool rsa = ssh_key_type(private_key) == SSH_KEYTYPE_RSA || ssh_key_type(private_key) == SSH_KEYTYPE_RSA_CERT01;
  // The caller owns the key; run_step never runs the step after returning, so it may be borrowed.
  return auth_step(
      [rsa, hash](ssh_session s) {
        return ssh_options_set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES,
                               rsa ? detail::rsa_types_for(hash) : detail::DEFAULT_PUBKEY_TYPES);
      },
      [user, private_key](ssh_session s) { return ssh_userauth_publickey(s, user.c_str(), private_key); }, deadline);
}

AuthResult Connection::auth_agent(const std::string& user, int agent_fd, BestRsaHash hash, bool rsa,
                                  Deadline deadline) {
  return auth_step(
      [agent_fd, rsa, hash](ssh_session s) {
        ssh_set_agent_socket(s, agent_fd);
        return ssh_options_set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES,
                               rsa ? detail::rsa_types_for(hash) : detail::DEFAULT_PUBKEY_TYPES);
      },
      [user](ssh_session s) { return ssh_userauth_agent(s, user.c_str()); }, deadline);
}

BestRsaHash Connection::best_rsa_hash(Deadline deadline) {
  run_step([](ssh_session s) { return ssh_service_request(s, "ssh-userauth"); }, deadline);
  int f = server_sig_flags_.load();
  if (f < 0) return BestRsaHash::None;
  if (f & 2) return BestRsaHash::Sha512;
  if (f & 1) return BestRsaHash::Sha256;
  return BestRsaHash::None;
}

}  // namespace tarnvale::platform::sshconn

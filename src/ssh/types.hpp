#pragma once
// Records of SSH sessions shared with other subsystems: the connect request, its authentication
// method, and the description of a live session.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/json_decode.hpp"

namespace tarnvale::ssh {

inline constexpr uint16_t DEFAULT_SSH_PORT = 22;
inline constexpr uint32_t DEFAULT_COLS = 80;
inline constexpr uint32_t DEFAULT_ROWS = 24;

// "xterm-256color".
std::string default_term();

struct PasswordAuth {
  std::string password;
};
struct KeyFileAuth {
  std::string path;
  std::optional<std::string> passphrase;
};
struct AgentAuth {};

// Tagged "Password", "KeyFile" or "Agent" (JSON: {"type": tag, "value": content}).
struct SshAuthMethod {
  std::variant<PasswordAuth, KeyFileAuth, AgentAuth> method;

  bool is_password() const { return std::holds_alternative<PasswordAuth>(method); }
  bool is_key_file() const { return std::holds_alternative<KeyFileAuth>(method); }
  bool is_agent() const { return std::holds_alternative<AgentAuth>(method); }
  // "password", "private key" or "SSH agent".
  const char* label() const;
};

// The connect request (argument `config` of ssh_connect).
struct SshConnectConfig {
  std::string host;
  uint16_t port = DEFAULT_SSH_PORT;
  std::string username;
  SshAuthMethod auth;
  uint32_t cols = DEFAULT_COLS;
  uint32_t rows = DEFAULT_ROWS;
  std::string term = default_term();
};

// The description of a live session (SSH or FTP).
struct SessionInfo {
  std::string session_id;
  std::string host;
  uint16_t port = 0;
  std::string username;
  std::string protocol;  // "sftp", "ftp" or "ftps"
};

inline void to_json(nlohmann::json& j, const SessionInfo& s) {
  j = nlohmann::ordered_json{{"session_id", s.session_id},
                             {"host", s.host},
                             {"port", s.port},
                             {"username", s.username},
                             {"protocol", s.protocol}};
}
inline nlohmann::ordered_json to_ordered_json(const SessionInfo& s) {
  return nlohmann::ordered_json{{"session_id", s.session_id},
                                {"host", s.host},
                                {"port", s.port},
                                {"username", s.username},
                                {"protocol", s.protocol}};
}

}  // namespace tarnvale::ssh

namespace tarnvale::base {

// Object form {"type", "value"} (either order, other keys skipped) or array form [tag, content].
template <>
struct JsonDecode<ssh::SshAuthMethod> {
  static ssh::SshAuthMethod decode(const Json& v);
};

// Object form (the seven keys, others skipped; null never takes a default) or array form of 4 to 7
// elements in declaration order.
template <>
struct JsonDecode<ssh::SshConnectConfig> {
  static ssh::SshConnectConfig decode(const Json& v);
};

}  // namespace tarnvale::base

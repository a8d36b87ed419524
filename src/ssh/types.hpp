#pragma once
// Records of SSH sessions shared with other subsystems.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace tarnvale::ssh {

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

}  // namespace tarnvale::ssh

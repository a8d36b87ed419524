#pragma once
// The credential store of saved connections: one entry per profile id under the service "tarnvale".
// Blocking calls; run them on the pool for blocking work. Nothing is logged.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tarnvale::keychain {

inline constexpr std::string_view KEYCHAIN_SERVICE = "tarnvale";

class KeychainManager {
 public:
  // The secret stored for the id, or nothing when no entry exists.
  static Result<std::optional<std::string>> get_secret(const std::string& id);
  // Creates or replaces the entry of the id.
  static Result<void> set_secret(const std::string& id, const std::string& secret);
  // Removes the entry of the id; a missing entry is success.
  static Result<void> delete_secret(const std::string& id);
};

}  // namespace tarnvale::keychain

#pragma once
// The updater's build settings: the update service, the hosts packages may come from, and the
// public key that signs packages. The values are compiled in (CMake cache variables).
#include <optional>
#include <string>
#include <vector>

namespace tarnvale::updater {

struct UpdateSettings {
  std::string endpoint;                    // UPDATE_ENDPOINT: https base address whose path is "/update"
  std::vector<std::string> trusted_hosts;  // TRUSTED_UPDATE_HOSTS: exact host names, lower case
  std::string trusted_domain;              // TRUSTED_UPDATE_DOMAIN: every host under it is trusted
  std::string public_key;                  // UPDATE_PUBLIC_KEY: Ed25519 public key, base64 of 32 bytes
  std::optional<std::string> ca_file;      // certificate authorities; nothing: the system's trust store
};

// The compiled-in settings.
UpdateSettings build_settings();

// The settings in force: the compiled-in ones unless a test harness replaced them at start.
const UpdateSettings& settings();
void replace_settings(UpdateSettings s);

}  // namespace tarnvale::updater

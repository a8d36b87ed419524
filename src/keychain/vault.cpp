/*
 * Loads, replaces and removes one text file in the application data folder, looking at its content
 * only for valid UTF-8 on load. Each operation takes PROFILE_LOCK first and then asks
 * get_app_data_file for the path, which also creates a missing folder. Saving goes through
 * atomic_write_file.
 */
#include "keychain/vault.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "keychain/profiles.hpp"
#include "platform/text/text.hpp"

namespace tarnvale::keychain::profiles {

Result<std::optional<std::string>> load_vault_file(base::AppHandle& app) {
  // Held across the check and the read, so that no save or delete in this process falls between
  // them.
  std::lock_guard lock(PROFILE_LOCK);
  auto path = get_app_data_file(app, VAULT_FILE_NAME);
  if (!path.ok()) return make_error(path.error());
  if (!metadata_readable(*path)) return std::optional<std::string>{};
  auto text = read_file(*path);
  if (!text.ok()) return make_error(fmt::format("Failed to read vault file: {}", text.error()));
  if (!platform::text::is_valid_utf8(*text)) {
    return make_error("Failed to read vault file: stream did not contain valid UTF-8");
  }
  return std::optional<std::string>(std::move(*text));
}

Result<void> save_vault_file(base::AppHandle& app, std::string_view content) {
  std::lock_guard lock(PROFILE_LOCK);
  auto path = get_app_data_file(app, VAULT_FILE_NAME);
  if (!path.ok()) return make_error(path.error());
  return atomic_write_file(*path, content);
}

Result<void> delete_vault_file(base::AppHandle& app) {
  std::lock_guard lock(PROFILE_LOCK);
  auto path = get_app_data_file(app, VAULT_FILE_NAME);
  if (!path.ok()) return make_error(path.error());
  if (metadata_readable(*path)) (void)::unlink(path->c_str());
  return {};
}

}  // namespace tarnvale::keychain::profiles

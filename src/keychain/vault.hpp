#pragma once
// The vault file (vault.json): one text that the front end encrypts; stored, returned and deleted
// as it is, under PROFILE_LOCK.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/app_handle.hpp"

namespace tarnvale::keychain::profiles {

inline constexpr std::string_view VAULT_FILE_NAME = "vault.json";

// Nothing when there is no vault file; an empty file gives the empty text.
Result<std::optional<std::string>> load_vault_file(base::AppHandle& app);
Result<void> save_vault_file(base::AppHandle& app, std::string_view content);
// A missing file, or one that cannot be removed, is no error.
Result<void> delete_vault_file(base::AppHandle& app);

}  // namespace tarnvale::keychain::profiles

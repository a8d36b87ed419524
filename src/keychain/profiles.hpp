#pragma once
// The profile store (saved_connections.json) and the stored-file helpers shared with the vault.
// Every operation reads the whole file, changes the list and writes it back whole, under PROFILE_LOCK.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keychain/profile.hpp"
#include "base/result.hpp"
#include "base/app_handle.hpp"

namespace tarnvale::keychain::profiles {

inline constexpr std::string_view PROFILES_FILE_NAME = "saved_connections.json";
inline constexpr std::string_view LOG_TARGET = "app_lib::keychain::profiles";

// Serialises every profile and vault operation of the process.
extern std::mutex PROFILE_LOCK;

// Whether the path's metadata can be read (it exists and is reachable).
bool metadata_readable(const std::filesystem::path& p);

// Reads a whole file; errors are the system's text.
Result<std::string> read_file(const std::filesystem::path& path);

// The path of a stored file in the application data folder; the folder is created (0700) when missing.
Result<std::filesystem::path> get_app_data_file(base::AppHandle& app, std::string_view file_name);

// Replaces the file whole: writes the hidden sibling ".{name}.tmp" (mode 0600), syncs it, renames it
// over the target and syncs the folder. A failure leaves the previous file intact.
Result<void> atomic_write_file(const std::filesystem::path& path, std::string_view bytes);

// No lock taken. A missing file reads as an empty list; a corrupt one is copied to "*.json.bak",
// left in place and reported.
Result<std::vector<SavedConnectionProfile>> load_profiles_from_path(const std::filesystem::path& path);

Result<std::vector<SavedConnectionProfile>> load_profiles(base::AppHandle& app);
Result<SavedConnectionProfile> save_profile(base::AppHandle& app, SavedConnectionProfile profile,
                                            std::optional<std::string> secret);
Result<void> delete_profile(base::AppHandle& app, const std::string& id);
Result<SavedConnectionProfile> rename_profile(base::AppHandle& app, const std::string& id,
                                              const std::string& new_name);
Result<uint64_t> rename_group(base::AppHandle& app, const std::string& old_name,
                              const std::string& new_name);
Result<uint64_t> import_profiles(base::AppHandle& app, std::vector<SavedConnectionProfile> profiles,
                                 bool replace_existing);

}  // namespace tarnvale::keychain::profiles

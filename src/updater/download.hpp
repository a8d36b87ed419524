#pragma once
// The update download: one at a time, from a trusted https host (redirects followed by hand and
// checked hop by hop), streamed into a private per-version work folder, signature checked, then
// handed to the install stage.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/app_handle.hpp"
#include "updater/check.hpp"
#include "updater/settings.hpp"

namespace tarnvale::updater {

inline constexpr const char* PROGRESS_EVENT = "app:update-progress";
inline constexpr const char* WORK_DIR_PREFIX = "tarnvale-update-v";
inline constexpr std::chrono::milliseconds PROGRESS_INTERVAL{45};
inline constexpr int MAX_REDIRECTS = 5;

// True while a download command runs.
extern std::atomic<bool> UPDATE_IN_PROGRESS;

struct UpdateDownloadProgress {
  uint64_t downloaded_bytes = 0;
  uint64_t total_bytes = 0;
  uint8_t percent = 0;
  std::string phase;
  std::string message;
};
void to_json(nlohmann::ordered_json& j, const UpdateDownloadProgress& p);
void emit_progress(base::AppHandle& app, const UpdateDownloadProgress& p);

bool is_allowed_update_host(std::string_view host, const UpdateSettings& s = settings());
// The trimmed address, or the first check it fails.
Result<std::string> validate_download_url(std::string_view address, const UpdateSettings& s = settings());
std::string sanitize_version(std::string_view version);
std::string sanitize_update_filename(std::string_view address, const std::string& sanitized_version);
// Progress figure while downloading: 0 without an announced size, else capped at 99.
uint8_t download_percent(uint64_t written, uint64_t announced);

// Whether an entry of the temporary folder is another version's work folder that we may remove:
// a real folder (not a link) owned by us, named with the prefix, not the one kept.
bool is_stale_update_dir(std::string_view name, std::string_view keep, bool is_real_dir, uid_t owner, uid_t me);
void prune_stale_update_dirs(const std::filesystem::path& temp_dir, const std::string& keep_name);

// Creates `dir` (mode 0700) or accepts an existing one only when it is a real folder owned by us;
// its mode is then narrowed to 0700. Error: the reason.
Result<void> ensure_private_dir(const std::filesystem::path& dir);

struct DownloadOptions {
  std::chrono::seconds timeout = DOWNLOAD_TIMEOUT;
  std::chrono::milliseconds progress_interval = PROGRESS_INTERVAL;
  std::chrono::milliseconds exit_delay{650};
  std::optional<std::filesystem::path> temp_dir;  // nothing: the system temporary folder
};

// The command app_download_and_install_update: the path of the started installer or opened package.
Result<std::string> download_and_install_update(base::AppHandle& app, const std::string& download_url,
                                                const std::string& version,
                                                const std::optional<std::string>& signature,
                                                const UpdateSettings& s = settings(),
                                                const DownloadOptions& options = {});

}  // namespace tarnvale::updater

#pragma once
// The install stage: unpack an archive package, find its installer, start an application image
// (replacing the running one named by APPIMAGE) or hand any other package to xdg-open.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/app_handle.hpp"

namespace tarnvale::updater {

inline constexpr const char* IMAGE_UPDATE_TEMP_NAME = ".tarnvale-appimage-update.tmp";
inline constexpr const char* OPENER_PROGRAM = "xdg-open";
inline constexpr std::chrono::milliseconds EXIT_DELAY{650};

// The first installer in the tree (own entries before subfolders, listing order); links that lead
// out of `dir` are not followed, and a folder reached twice is searched once.
std::optional<std::filesystem::path> find_extracted_installer(const std::filesystem::path& dir);

// Where the running image is replaced: the target and the temporary beside it, or nothing when the
// replacement is given up (APPIMAGE unset, empty, not valid UTF-8, without folder, or missing).
struct ImageReplacement {
  std::filesystem::path target;
  std::filesystem::path temp;
};
std::optional<ImageReplacement> plan_image_replacement(const std::optional<std::string>& appimage_env,
                                                       bool target_exists);

// True when an application image was started and the exit scheduled; false when the package went
// to the opener.
Result<bool> launch_installer_and_schedule_exit(base::AppHandle& app, const std::filesystem::path& installer,
                                                std::chrono::milliseconds exit_delay = EXIT_DELAY);

// Everything after the package lies complete in the work folder.
Result<std::string> install_update_package(base::AppHandle& app, const std::filesystem::path& work_dir,
                                           const std::filesystem::path& package, const std::string& file_name,
                                           uint64_t bytes, std::chrono::milliseconds exit_delay = EXIT_DELAY);

}  // namespace tarnvale::updater

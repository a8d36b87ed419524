#pragma once
// The pieces of the native file-dialog commands that do not need a dialog: titles, filters,
// start folders, the public-key rule, and the file I/O after the user chose.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/home_dir.hpp"
#include "base/result.hpp"
#include "base/app_handle.hpp"

namespace tarnvale::lib::dialogs {

inline constexpr const char* KEY_FILE_TITLE = "Select Private Key File (OpenSSH / PuTTY)";
inline constexpr const char* SAVE_FILE_TITLE = "Save File";
inline constexpr const char* PICK_FILE_TITLE = "Select File";

// The three filters of the key-file dialog, in order.
std::vector<base::FileDialogFilter> key_file_filters();

// One filter from the front end's name and comma-separated extensions; nothing unless both are given.
// Pieces are trimmed of White_Space and otherwise kept (empty pieces and dots stay).
std::optional<base::FileDialogFilter> filter_from(const std::optional<std::string>& name,
                                                             const std::optional<std::string>& extensions);

using base::home_dir;
std::optional<std::filesystem::path> download_dir();

// Key dialog: home/.ssh when it exists, else home; nothing without a home folder.
std::optional<std::filesystem::path> key_start_dir(const std::optional<std::filesystem::path>& home);
// Save and pick dialogs: the download folder, else home.
std::optional<std::filesystem::path> document_start_dir(const std::optional<std::filesystem::path>& downloads,
                                                        const std::optional<std::filesystem::path>& home);

// A chosen "x.pub" (extension "pub" in any ASCII case) gives "x" when that is an existing file.
std::filesystem::path private_key_for(const std::filesystem::path& chosen);

// A path as text, ill-formed UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

// Writes the text (creating or replacing the file): "Failed to write file to {}: {}" on failure.
Result<void> write_text_file(const std::filesystem::path& path, const std::string& content);
// Reads the whole file as UTF-8 text: "Failed to read file: {}" on failure.
Result<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace tarnvale::lib::dialogs

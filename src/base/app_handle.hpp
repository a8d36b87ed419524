#pragma once
// What the modules need of the application: events, byte channels, the data and log folders, exit
// and file dialogs. The window implements it; the command harness implements it with JSON lines.
// No GTK or WebKit type appears here.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnvale::base {

struct FileDialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots; "*" admits every file
};

struct FileDialogRequest {
  enum class Kind { PickFile, SaveFile };
  Kind kind = Kind::PickFile;
  std::string title;
  std::optional<std::filesystem::path> start_dir;
  std::optional<std::string> suggested_name;
  std::vector<FileDialogFilter> filters;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Posts a named event to the page. Thread-safe; events keep the order in which they were emitted.
  // Takes ordered JSON so payload keys keep their declared order (a plain json converts implicitly).
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;

  // Sends raw bytes on a byte channel the page created. Thread-safe, ordered per channel.
  // Returns false once the channel is known to be gone.
  virtual bool send_channel(uint64_t channel_id, std::span<const uint8_t> bytes) = 0;

  // Application data folder (created, mode 0700) and log folder.
  virtual std::filesystem::path app_data_dir() = 0;
  virtual std::filesystem::path app_log_dir() = 0;

  // Asks the shell to end the event loop with this status.
  virtual void request_exit(int status) = 0;

  // Shows a native file dialog and blocks the calling (pool) thread until the user answers.
  // Returns the chosen path, or nothing when the dialog was cancelled.
  virtual std::optional<std::filesystem::path> show_file_dialog(const FileDialogRequest& request) = 0;
};

}  // namespace tarnvale::base

#pragma once
// External edits: a remote file staged in a private local folder, opened in a desktop editor, and
// uploaded back after every save.
//
//   auto info = watch::start_external_edit(app, state, session_id, "/srv/a.conf", "code");
//   ... every save of info->local_path is uploaded; "external-edit:status" reports each attempt ...
//   state.stop_external_edit(info->id);
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/app_handle.hpp"
#include "base/result.hpp"
#include "watch/watch_types.hpp"

namespace tarnvale::state {
class AppState;
}

namespace tarnvale::watch {

inline constexpr const char* EXTERNAL_EDIT_EVENT = "external-edit:status";

// The payload of "external-edit:status": the record's eight fields, `last_synced_at` the time the
// event was built.
struct ExternalEditEvent : ExternalEditInfo {};

inline void to_json(nlohmann::ordered_json& j, const ExternalEditEvent& e) {
  to_json(j, static_cast<const ExternalEditInfo&>(e));
}

// Drops NUL " * / : < > ? \ |, trims Unicode white space, then strips leading and trailing dots;
// the fallback when nothing is left.
std::string sanitize_path_component(std::string_view input, std::string_view fallback);

// The staging root, made private when missing (0700). An existing root is used only when it is a
// real folder (not a symbolic link) owned by this user; its mode is then narrowed to 0700.
Result<std::filesystem::path> ensure_staging_root(const std::filesystem::path& root);

// The session's folder in the staging tree (root checked as above), created 0700 when missing.
Result<std::filesystem::path> get_staging_dir(std::string_view session_id);

// The program for a preferred editor: nothing means the default opener.
std::optional<std::string> editor_program(const std::optional<std::string>& preferred);

// Starts the editor on `file` with an argument vector (never a shell), falling back to xdg-open.
Result<void> launch_external_editor(const std::filesystem::path& file, const std::optional<std::string>& preferred);

// The staged file name of a remote path: after the last "/" or "\", made safe ("unnamed_file").
std::string staged_file_name(std::string_view remote_path);

// The identity of a file from its status (device, inode, size, modification time in ns).
FileIdentity identity_of(const struct stat& st);

// Uploads the staging copy over the session's FTP connection or SFTP channel, from one descriptor;
// the identity of the file that descriptor read.
Result<FileIdentity> upload_staged_copy(state::AppState& state, const std::string& session_id,
                                const std::filesystem::path& local_path, const std::string& remote_path);

// Whether a notification path names the staging copy: equal to it, or the same file name.
bool concerns_staging_copy(const std::filesystem::path& event_path, const std::filesystem::path& staging_copy);

// Emits "external-edit:status" for the record with this status, error and time.
void emit_edit_status(base::AppHandle& app, const ExternalEditInfo& record, const std::string& status,
                      const std::optional<std::string>& error, uint64_t time);

// The command sftp_start_external_edit.
Result<ExternalEditInfo> start_external_edit(base::AppHandle& app, state::AppState& state,
                                             const std::string& session_id, const std::string& remote_path,
                                             const std::optional<std::string>& preferred_editor);

// The command sftp_retry_external_edit_upload.
Result<void> retry_external_edit_upload(base::AppHandle& app, state::AppState& state, const std::string& edit_id);

}  // namespace tarnvale::watch

#pragma once
// What the remote shell tools share: their limits, the quoting of paths in a command line, running
// the line, and the two smallest tools (folder size and symbolic link).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/shell_quote.hpp"
#include "remote/paths.hpp"
#include "ssh/exec.hpp"
#include "ssh/session.hpp"

namespace tarnvale::tools {

// The one shell quoter: '<text>' with each embedded "'" written as '\''.
using base::shell_quote;

// Every time-out and limit of the tools (tests shorten them).
struct ToolLimits {
  std::chrono::milliseconds dir_size_timeout{30'000};
  std::chrono::milliseconds symlink_timeout{15'000};
  std::chrono::milliseconds git_timeout{4'000};
  std::chrono::milliseconds archive_timeout{300'000};
  std::chrono::milliseconds copy_timeout{120'000};
  std::chrono::milliseconds checksum_timeout{60'000};
  std::chrono::milliseconds search_deadline{25'000};   // reading a shell search's output
  std::chrono::milliseconds search_poll{150};          // slice between cancellation checks
  std::size_t search_output_cap = 1'048'576;           // bytes of search output read at most (plus one chunk)
  std::size_t checksum_buffer = 65'536;                // bytes per read of the streaming digest
};
ToolLimits& tool_limits();

inline constexpr const char* DIR_SIZE_FAILED = "Failed to calculate remote directory size";
inline constexpr const char* SYMLINK_ON_FTP = "Symlink creation is not supported on FTP sessions";

// A remote path as given: "\" and blanks are parts of names.
inline std::string normalize_tool_path(std::string_view path) { return std::string(path); }

// Each text quoted on its own, joined with one blank.
std::string quote_list(const std::vector<std::string>& items);

// A relative name that a tool could read as an option ("-x") or as host:file ("a:b") gets "./".
std::string safe_relative_name(std::string_view name);

// The first run of non-white-space characters (Unicode White_Space), empty when there is none.
std::string_view first_word(std::string_view text);

// An unsigned decimal with an optional leading "+"; nothing on any other character or overflow.
std::optional<uint64_t> parse_u64(std::string_view text);

// Runs one line on the session's connection ("Failed to open exec channel: {}", "Failed to send
// command: {}").
Result<ssh::ExecResult> run_tool_command(ssh::ActiveSession& session, const std::string& command,
                                         std::chrono::milliseconds timeout);

// The error text of a failed line: standard output with surrounding white space removed (the lines
// send their tools' messages there), else standard error.
std::string trimmed_output(const ssh::ExecResult& r);
bool exited_ok(const ssh::ExecResult& r);

// --- Folder size --------------------------------------------------------------------------
// du -sb, else du -sk times 1024 (printed as a whole number, also beyond 2 GiB).
std::string dir_size_command(std::string_view normalized_path);
// The first word of the output as a byte count.
Result<uint64_t> parse_dir_size(std::string_view output);
Result<uint64_t> get_remote_dir_size(ssh::ActiveSession& session, std::string_view path);

// --- Symbolic link ------------------------------------------------------------------------
// ln -s, refused when anything (a dangling link included) is already at the link path.
std::string symlink_command(std::string_view normalized_target, std::string_view normalized_link);
Result<void> create_remote_symlink(ssh::ActiveSession& session, std::string_view target, std::string_view link_path);

}  // namespace tarnvale::tools

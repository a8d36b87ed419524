#pragma once
// Git status of a folder: the record shared by the local and the remote side, the parser of
// git's short status output, and the local status through the local `git`.
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarnvale::local {

struct GitRepoStatus {
  bool is_repo = false;
  std::optional<std::string> root;    // the working tree's top-level folder, "/"-separated
  std::optional<std::string> branch;  // the branch, or the abbreviated commit on a detached HEAD
  std::map<std::string, std::string> files;  // path -> "untracked", "modified", "staged", ...
};

// {"is_repo", "root", "branch", "files"} in that order.
nlohmann::ordered_json to_json(const GitRepoStatus& s);

// The status word of the two letters at the start of a short-status line.
std::string git_status_word(char x, char y);

// Parses `git status --porcelain=v1` output. Each path is entered as printed, under
// top_level + "/" + path, and under its last component (when that key is still free).
std::map<std::string, std::string> parse_git_status_porcelain(std::string_view output, std::string_view top_level);

struct LocalGitOptions {
  std::string git_program = "git";
  std::chrono::milliseconds timeout{30000};   // per git call
  std::size_t max_output = 16 * 1024 * 1024;  // bytes of output used per call
};

// Runs git (up to five times) for a local path. Never fails: problems give the empty result or a
// missing part. No program the repository names runs: fsmonitor, hooks and transports are off and
// every filter driver's command is emptied; `core.quotePath` is off (non-ASCII names as they are).
GitRepoStatus get_git_status(std::string_view path, const LocalGitOptions& options = {});

}  // namespace tarnvale::local

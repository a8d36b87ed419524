#pragma once
// Git status of a remote folder: one line run on the server, its answer read within a deadline and
// turned into the record the local side builds too.
#include <string>
#include <string_view>

#include "local/git_status.hpp"

namespace tarnvale::ssh {
class ActiveSession;
}

namespace tarnvale::tools {

inline constexpr const char* GIT_SEPARATOR = "---TARNVALE_GIT_SEPARATOR---";

// The line for a folder (quoted here): top level, branch, the separator, then the short status.
std::string remote_git_status_command(std::string_view path);
// The record of what the line printed (the record of no repository without the separator).
local::GitRepoStatus parse_remote_git_answer(std::string_view answer);
// Never fails: every problem gives the record of a folder outside any repository.
local::GitRepoStatus get_remote_git_status(ssh::ActiveSession& session, std::string_view path);

}  // namespace tarnvale::tools

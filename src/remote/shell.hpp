#pragma once
// The shell side of the fast folder deletion: runs one command line on the session's server.
#include <memory>

#include "remote/delete.hpp"
#include "ssh/session.hpp"

namespace tarnvale::remote {

// A RunShell over an exec channel of the session's SSH connection.
RunShell shell_runner(std::shared_ptr<ssh::ActiveSession> session);

}  // namespace tarnvale::remote

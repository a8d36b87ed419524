#pragma once
// SSH connection set-up: host input parsing, private-key path resolution, connect with host-key
// judgement under a time budget, password / key-file / agent authentication, and the shell on a
// pseudo-terminal that becomes a live ActiveSession.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "platform/sshconn/connection.hpp"
#include "ssh/session.hpp"
#include "ssh/types.hpp"

namespace tarnvale::base {
class AppHandle;
}
namespace tarnvale::state {
class AppState;
}

namespace tarnvale::ssh {

inline constexpr const char* CONNECT_LOG_EVENT = "ssh:connect_log";

// Limits of the set-up; tests shorten them.
struct ClientOptions {
  std::chrono::milliseconds connect_budget{10'000};  // counted in ticks; paused while a host-key prompt is open
  std::chrono::milliseconds budget_tick{100};
  std::chrono::milliseconds host_key_prompt_timeout{120'000};
  platform::sshconn::ConnectionSettings connection;  // keep-alive 15 s x 3, 16 MiB window, ...
};
void set_client_options(const ClientOptions& options);
ClientOptions client_options();

// "ssh://user@host:port/" and its simpler forms -> (host, port). Never fails.
std::pair<std::string, uint16_t> parse_host_and_port(std::string_view input, uint16_t default_port);

// Quotes and blanks removed, "~" expanded, a ".pub" path mapped to its private key (with one progress
// line). Errors: "No private key path provided", "Selected file '{}' is a public key (.pub), ...".
Result<std::filesystem::path> resolve_private_key_path(std::string_view raw, base::AppHandle& app);

// Agent authentication: each identity of the agent at SSH_AUTH_SOCK in turn (one RSA hash per
// attempt), with its progress lines on "ssh:connect_log".
// Every agent answer and authentication step must come before `deadline` (the connect budget).
Result<void> authenticate_with_system_agent(
    platform::sshconn::Connection& connection, const std::string& username, base::AppHandle& app,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// Connects, authenticates, opens the shell and starts the session's I/O task.
Result<std::shared_ptr<ActiveSession>> spawn_ssh_session(base::AppHandle& app, const SshConnectConfig& config,
                                                         const std::string& session_id, state::AppState* state);

}  // namespace tarnvale::ssh

#pragma once
// The server-side copy of one file within one SSH session: a single shell command line run on the
// server, so the bytes never leave it.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "transfer/progress.hpp"
#include "ssh/session.hpp"

namespace tarnvale::transfer {

enum class ServerCopyOutcome { Copied, FallBack, Failed };
struct ServerCopyResult {
  ServerCopyOutcome outcome = ServerCopyOutcome::FallBack;
  std::string error;  // Failed
};

// The exit status of the copy line when a folder holds the destination.
inline constexpr int SERVER_COPY_DEST_IS_FOLDER = 3;
// The exit status of the copy line when cp ran and refused (the same file, no room, no permission).
inline constexpr uint32_t SERVER_COPY_REFUSED = 4;
// The exit status of a shell that finds no cp: the copy falls back.
inline constexpr uint32_t SHELL_COMMAND_NOT_FOUND = 127;

// "if [ -d '<dest>' ]; then exit 3; fi; command -v cp >/dev/null 2>&1 || exit 127; " then
// "mkdir -p -- '<parent>' && (cp -RPp -- '<src>' '<dest>' || cp -r -- '<src>' '<dest>') || exit 4",
// or the cp alternatives alone (with the same ending) when the destination has no parent (no "/",
// or only a leading one).
std::string server_copy_command(std::string_view src_path, std::string_view dest_path);

// Runs the copy on the session's connection. Copied sends the final event (both counts the total);
// no exec channel, no exit status, a shell without cp or a login that ran no line fall back; the
// time-out, a folder at the destination ("'<dest>' already exists") and a cp that ran and refused
// (with what it said) fail.
ServerCopyResult try_server_side_copy(const ssh::ActiveSession& session, ProgressReporter& progress,
                                      const std::string& src_path, const std::string& dest_path, uint64_t total,
                                      std::chrono::milliseconds timeout);

}  // namespace tarnvale::transfer

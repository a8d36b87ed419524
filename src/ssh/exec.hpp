#pragma once
// One command line run on the server of a live SSH session over its own exec channel.
//
// run_command opens a session channel, sends "exec", and collects standard output and standard error
// apart until the server closes the channel or the time-out (counted from after the command was
// sent) strikes. Each stream is capped at MAX_EXEC_OUTPUT bytes (64 MiB): further bytes are read and
// dropped, so a runaway command cannot exhaust memory. Decoding to UTF-8 (with U+FFFD for invalid
// sequences) happens once, at the end.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/text/text.hpp"
#include "base/result.hpp"
#include "platform/sshconn/connection.hpp"

namespace tarnvale::ssh {

inline constexpr size_t MAX_EXEC_OUTPUT = 64u * 1024 * 1024;

struct ExecOutcome {
  enum class Kind { Exited, NoStatus, TimedOut };
  Kind kind = Kind::NoStatus;
  uint32_t status = 0;  // Exited

  static ExecOutcome exited(uint32_t s) { return {Kind::Exited, s}; }
  static ExecOutcome no_status() { return {Kind::NoStatus, 0}; }
  static ExecOutcome timed_out() { return {Kind::TimedOut, 0}; }
  bool operator==(const ExecOutcome&) const = default;
  // "Exited(0)", "NoStatus", "TimedOut".
  std::string debug() const;
};

struct ExecResult {
  ExecOutcome outcome;
  std::string output;        // standard output
  std::string error_output;  // standard error (a login shell's warnings land here too)
  bool truncated = false;    // a stream printed more than MAX_EXEC_OUTPUT bytes
  // ExecResult { outcome: Exited(0), output: "...", error_output: "..." }
  std::string debug() const;
};

// Error texts: "Failed to open exec channel: {}", "Failed to send command: {}".
Result<ExecResult> run_command(platform::sshconn::Connection& connection, std::string command,
                               std::chrono::milliseconds timeout, size_t max_output = MAX_EXEC_OUTPUT);

using platform::text::debug_quote;

}  // namespace tarnvale::ssh

#pragma once
// Helpers shared by the transfer engines: the optional form of log lines, path checks, file names,
// and the options every engine takes (clock and limits, shortened by tests).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "remote/target.hpp"
#include "transfer/progress.hpp"

namespace tarnvale::transfer {

inline constexpr const char* TRANSFER_LOG_TARGET = "app_lib::commands::sftp";
inline constexpr std::chrono::seconds SERVER_COPY_TIMEOUT{900};

// Asked by an engine between its steps: true stops the transfer ("Transfer cancelled by user").
using CancelTest = std::function<bool()>;

struct TransferOptions {
  TransferClock clock = steady_transfer_clock();
  std::chrono::milliseconds server_copy_timeout = SERVER_COPY_TIMEOUT;
  std::filesystem::path relay_temp_dir;  // relay files of remote-to-remote copies; empty: the system's
};

// None, or Some("text") with the text escaped; Some(42) for a number.
// The failure of a transfer engine: logged as an error under "[<engine>] " and returned.
Error engine_failure(std::string_view log_target, std::string_view engine, std::string text);

std::string optional_form(const std::optional<std::string>& value);
std::string optional_form(const std::optional<uint64_t>& value);

// True when the text holds a NUL character (the file system and the server would cut the path there).
inline bool contains_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// A name from a server that cannot safely become a local file name: empty, ".", "..", or holding
// "/", "\" or NUL.
bool is_unsafe_remote_name(std::string_view name);


// A hidden name beside `path` (".<name>.tarnvale-<random>.tmp") for a copy that is renamed over it.
std::string temporary_sibling(const std::string& path);


// The parent of a remote path up to its last "/": nothing without a "/", the empty text when the
// only "/" is the first character.
std::optional<std::string> remote_parent(std::string_view path);

}  // namespace tarnvale::transfer

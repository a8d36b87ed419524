#pragma once
// Logging facade: levels error, warn, info, debug; every message names its target (a module path).
#include <filesystem>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace tarnvale::log {

struct Options {
  bool to_stdout = true;          // false: standard error (the harness keeps stdout for its protocol)
  std::filesystem::path log_dir;  // empty: no log file
};

// Installs the process logger. Safe to call once; before it messages go to standard error.
void init(const Options& options);

namespace detail {
void write(spdlog::level::level_enum level, std::string_view target, std::string_view message);
}

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  detail::write(spdlog::level::err, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  detail::write(spdlog::level::warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  detail::write(spdlog::level::info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  detail::write(spdlog::level::debug, target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace tarnvale::log

/*
 * Sends messages through one shared spdlog logger. init builds it once from the chosen standard
 * stream and, if a folder is given, a file; write fetches it through logger(), which makes a
 * standard-error logger when none is installed yet. g_mutex guards the pointer only, not the
 * writing.
 */
#include "platform/log/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <vector>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace tarnvale::log {
namespace {
constexpr const char* LOG_FILE_NAME = "tarnvale.log";
constexpr const char* LOG_PATTERN = "[%Y-%m-%d][%H:%M:%S][%^%l%$] %v";
std::once_flag g_init;
std::shared_ptr<spdlog::logger> g_logger;
std::mutex g_mutex;

std::shared_ptr<spdlog::logger> logger() {
  std::lock_guard lock(g_mutex);
  if (!g_logger) {
    // This does not use up g_init, so a later init still replaces the fallback.
    g_logger = std::make_shared<spdlog::logger>("tarnvale", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    g_logger->set_pattern(LOG_PATTERN);
    g_logger->set_level(spdlog::level::debug);
  }
  return g_logger;
}
}  // namespace

void init(const Options& options) {
  std::call_once(g_init, [&] {
    std::vector<spdlog::sink_ptr> sinks;
    if (options.to_stdout) {
      sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    } else {
      sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    }
    if (!options.log_dir.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(options.log_dir, ec);
      // Logs may name hosts and paths: private folder, private file.
      ::chmod(options.log_dir.c_str(), 0700);
      const auto file = options.log_dir / LOG_FILE_NAME;
      // Created here so that a new file has mode 0600 from the start; the sink then appends to it.
      int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
      try {
        sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(
            (options.log_dir / LOG_FILE_NAME).string()));
      } catch (const spdlog::spdlog_ex&) {
        // No log file: standard output still gets every line.
      }
    }
    auto l = std::make_shared<spdlog::logger>("tarnvale", sinks.begin(), sinks.end());
    l->set_pattern(LOG_PATTERN);
    l->set_level(spdlog::level::debug);
    l->flush_on(spdlog::level::info);
    // Published only once fully set up; a thread still holding the old logger keeps it alive
    // through its shared_ptr.
    std::lock_guard lock(g_mutex);
    g_logger = std::move(l);
  });
}

namespace detail {
void write(spdlog::level::level_enum level, std::string_view target, std::string_view message) {
  // The message is passed as an argument, so braces in it are not read as format fields.
  logger()->log(level, "[{}] {}", target, message);
}
}  // namespace detail

}  // namespace tarnvale::log

/*
 * Small stateless helpers for the transfer engines: they format optional values for log lines,
 * check and split slash-separated paths, name temporary files, and log an error while building it.
 */
#include "transfer/common.hpp"

#include <vector>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "ssh/sftp_channels.hpp"

namespace tarnvale::transfer {

std::string optional_form(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", platform::text::debug_quote(*value)) : std::string("None");
}

std::string optional_form(const std::optional<uint64_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

bool is_unsafe_remote_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return true;
  // The length 3 is needed: built from the bare literal, the view would end at the NUL and leave
  // it out of the search.
  return name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
}

// "/a/b" gives "/a", and "/a/b/" gives "/a/b", since a trailing slash is not skipped.
std::optional<std::string> remote_parent(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::string(path.substr(0, slash));
}

Error engine_failure(std::string_view log_target, std::string_view engine, std::string text) {
  // Must come before the return, which moves the text away.
  log::error(log_target, "[{}] {}", engine, text);
  return make_error(std::move(text));
}

// A hidden name beside `path` for the copy that is renamed over it.
std::string temporary_sibling(const std::string& path) {
  const auto slash = path.rfind('/');
  // The folder keeps its slash, so "/a/b.txt" gives "/a/.b.txt.tarnvale-", eight random characters
  // and ".tmp".
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return folder + "." + name + ".tarnvale-" + platform::text::uuid_v4().substr(0, 8) + ".tmp";
}

}  // namespace tarnvale::transfer

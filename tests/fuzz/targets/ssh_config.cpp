// The OpenSSH client configuration reader (no Include: no base folder, so no file is touched).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ssh/ssh_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cfg = tarnvale::ssh::ssh_config;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = cfg::parse_ssh_config_internal(text, std::filesystem::path("/home/fuzz"), std::nullopt, "fuzz");
  for (const auto& e : entries) {
    if (e.alias.empty() || e.port == 0) std::abort();  // aliases are concrete; ports are 1..65535
    // Files are read as UTF-8 text; raw fuzz bytes may not be, so write lossily.
    (void)e.to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  const size_t half = size / 2;
  (void)cfg::pattern_matches_alias(text.substr(0, half), text.substr(half));
  (void)cfg::split_whitespace_respecting_quotes(text);
  (void)cfg::expand_tilde_path(text, std::filesystem::path("/home/fuzz"));
  return 0;
}

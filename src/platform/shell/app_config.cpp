/*
 * Joins the directive table into one policy text; hashes are appended verbatim to script-src
 * alone, so each must already be a complete source expression, quotes included.
 */
#include "platform/shell/app_config.hpp"

namespace tarnvale::platform::shell::config {

std::string content_security_policy(std::span<const char* const> script_hashes) {
  std::string out;
  for (const auto& d : CSP_DIRECTIVES) {
    if (!out.empty()) out += "; ";
    out += d.name;
    out += ' ';
    out += d.sources;
    if (d.name == "script-src") {
      for (const char* h : script_hashes) {
        out += ' ';
        out += h;
      }
    }
  }
  return out;
}

}  // namespace tarnvale::platform::shell::config

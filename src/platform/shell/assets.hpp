#pragma once
// Lookup of the embedded front-end files and the application context built from them.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/app_config.hpp"
#include "platform/shell/embedded_assets.hpp"
#include "platform/shell/icon.hpp"

namespace tarnvale::platform::shell {

class AssetTable {
 public:
  // The entry stored under exactly this path, or nullptr.
  static const embedded::Asset* find(std::string_view path);
  // The document served for a request path: "/" and the page paths "/index.html",
  // "/200.html" and "/404.html" all give the page shell; others are looked up as they are.
  static const embedded::Asset* resolve(std::string_view request_path);
  // Decompressed bytes of an entry; nothing when the stored stream is corrupt or of the wrong size.
  static std::optional<std::string> decompress(const embedded::Asset& asset);
  static std::vector<const char*> script_hashes();
  static std::size_t count() { return embedded::ASSET_COUNT; }
};

// MIME type (with charset for text) by file extension.
std::string_view mime_type_for(std::string_view path);

// What the shell needs to open its window: the configuration, the policy header, the icon.
struct AppContext {
  std::array<config::WindowConfig, 1> windows;
  std::string package_name;
  std::string version;
  std::string csp;
  const std::array<uint8_t, ICON_BYTES>* icon = nullptr;
};

// Builds the context; checks the window list and that the page shell decompresses.
// Throws std::runtime_error when the embedded data is unusable.
AppContext build_generated_context();

}  // namespace tarnvale::platform::shell

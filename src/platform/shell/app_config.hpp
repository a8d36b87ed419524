#pragma once
// The application's compiled-in configuration: identity, the one window, the page origin and
// the content security policy.
#include <array>
#include <span>
#include <string>
#include <string_view>

namespace tarnvale::platform::shell::config {

// Identity.
inline constexpr std::string_view PRODUCT_NAME = "tarnvale";
inline constexpr std::string_view VERSION = "1.0.5";
inline constexpr int VERSION_MAJOR = 1, VERSION_MINOR = 0, VERSION_MICRO = 5;
inline constexpr std::string_view IDENTIFIER = "com.tarnvale.desktop";
inline constexpr std::string_view DESCRIPTION =
    "Tarnvale - Modern dual-pane SFTP and FTP client with integrated SSH terminal";
// Build inputs of the front end (relative to ui/app's build folder) and its development server.
inline constexpr std::string_view FRONTEND_DIST = "../.output/public";
inline constexpr int DEV_SERVER_PORT = 1420;
inline constexpr std::array<std::string_view, 5> BUNDLE_ICONS = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};

// The window record.
struct WindowConfig {
  std::string_view label;
  std::string_view page;
  std::string_view title;
  int width, height;          // initial inner size, logical pixels
  int min_width, min_height;  // no maximum
  bool decorations;
  bool centered;
  bool resizable;
  bool file_drop_handler;  // off: files dragged from the desktop reach the page as web drag events
  bool maximized;
  bool transparent;
  bool always_on_top;
  bool visible;
  bool focus;
};

inline constexpr WindowConfig MAIN_WINDOW{
    .label = "main",
    .page = "index.html",
    .title = "Tarnvale",
    .width = 1440,
    .height = 900,
    .min_width = 420,
    .min_height = 320,
    .decorations = false,
    .centered = true,
    .resizable = true,
    .file_drop_handler = false,
    .maximized = false,
    .transparent = false,
    .always_on_top = false,
    .visible = true,
    .focus = true,
};
inline constexpr std::array<WindowConfig, 1> WINDOWS = {MAIN_WINDOW};

// Origins. Pages and assets are served under PAGE_SCHEME://PAGE_HOST; commands travel through a
// script message handler, which is no fetchable origin, and there is no local-file asset scheme.
inline constexpr std::string_view PAGE_SCHEME = "tarnvale";
inline constexpr std::string_view PAGE_HOST = "localhost";
inline constexpr std::string_view PAGE_ORIGIN = "tarnvale://localhost";
inline constexpr std::string_view MESSAGE_HANDLER = "tarnvale";

// The content security policy, in directive order. script-src gets one hash source per shipped
// script when the policy is built.
struct CspDirective {
  std::string_view name;
  std::string_view sources;
};
inline constexpr std::array<CspDirective, 11> CSP_DIRECTIVES = {{
    {"default-src", "'self' tarnvale://localhost"},
    {"script-src", "'self'"},
    {"style-src", "'self' 'unsafe-inline'"},
    {"img-src", "'self' blob: data:"},
    {"media-src", "'self' blob: data:"},
    {"frame-src", "'self' blob: data:"},
    {"font-src", "'self' data:"},
    {"connect-src", "'self' tarnvale://localhost"},
    {"worker-src", "'self' blob:"},
    {"object-src", "'none'"},
    {"base-uri", "'self'"},
}};

// The policy header: the directives joined by "; ", script-src extended by the hash sources.
std::string content_security_policy(std::span<const char* const> script_hashes);

}  // namespace tarnvale::platform::shell::config

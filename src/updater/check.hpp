#pragma once
// The update check: one HTTPS request to the update service, turned into an UpdateCheckResult.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "platform/http/http.hpp"
#include "updater/settings.hpp"

namespace tarnvale::updater {

inline constexpr const char* LOG_TARGET = "app_lib::commands::updater";
inline constexpr const char* PLATFORM = "linux";
inline constexpr const char* ARCH = "x86_64";
inline constexpr std::chrono::seconds CHECK_TIMEOUT{15};
inline constexpr std::chrono::seconds DOWNLOAD_TIMEOUT{600};
// The largest check reply read; a larger one is refused ("Invalid update server response: the
// reply exceeds {} bytes").
inline constexpr uint64_t MAX_CHECK_REPLY = 65536;

// The running application's version.
std::string current_version();

// What the update service answers with a 2xx status other than 204.
struct UpdateServerResponse {
  std::string version;
  std::string url;
  std::optional<std::string> notes;
  std::optional<std::string> signature;
  std::optional<std::string> pub_date;
};

struct UpdateCheckResult {
  bool update_available = false;
  std::string current_version;
  std::string latest_version;
  std::optional<std::string> download_url;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::string> signature;
  std::string platform = PLATFORM;
  std::string arch = ARCH;
};
void to_json(nlohmann::ordered_json& j, const UpdateCheckResult& r);

// Decodes a reply body; the error is the decoder's description.
Result<UpdateServerResponse> parse_server_response(std::string_view body);

// Trims white space, then drops every leading "v" or "V".
std::string normalize_offered_version(std::string_view version);

// The HTTPS client of the updater: user agent "Tarnvale/{version} (linux; x86_64)", one total
// time-out, certificates checked against the settings' authorities (the system's by default).
// Error: "Failed to initialize HTTP client: {}".
Result<platform::http::Client> build_http_client(uint64_t timeout_seconds, const std::string& version,
                                                 const UpdateSettings& s = settings());

struct CheckOptions {
  std::chrono::seconds timeout = CHECK_TIMEOUT;
};

// Asks the update service whether a package is offered for this platform and version.
Result<UpdateCheckResult> check_for_updates(const std::string& version, const UpdateSettings& s = settings(),
                                            const CheckOptions& options = {});

}  // namespace tarnvale::updater

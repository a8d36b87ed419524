#pragma once
// SavedConnectionProfile: one saved connection, with its strict JSON reader and its two layouts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_decode.hpp"
#include "base/result.hpp"

namespace tarnvale::keychain::profiles {

std::string default_protocol();   // "sftp"
std::string default_auth_type();  // "Password"

struct SavedConnectionProfile {
  std::string id;
  std::string name;
  std::optional<std::string> group;
  std::string protocol = default_protocol();
  std::string host;
  uint16_t port = 22;
  std::string username;
  std::string auth_type = default_auth_type();
  std::optional<std::string> key_path;
  bool has_saved_secret = false;
  std::optional<std::string> default_remote_path;
  bool allow_invalid_certs = false;
  uint64_t created_at = 0;

  bool operator==(const SavedConnectionProfile&) const = default;
};

// Reads one record from an already parsed JSON value: an object (keys matched exactly, other keys
// skipped) or the positional array form. Fails with the reader's error text.
Result<SavedConnectionProfile> profile_from_json(const nlohmann::json& value);

// Reads the records of a restore, all of them before anything is written. A record that cannot be
// read is named in plain words: "Connection 'web' has an invalid port: 99999" (by its name, else
// its id, else its position from 1), "Connection 'web' has no host", "Connection 3 is not a
// connection record".
Result<std::vector<SavedConnectionProfile>> profiles_to_import(const nlohmann::json& list);

// Reads the text of a profile file: one JSON array of records. Unlike a parsed value, the text can
// hold a key twice in one record, which fails with "duplicate field `{}`".
Result<std::vector<SavedConnectionProfile>> profiles_from_text(std::string_view text);

// All 13 keys in record order; absent optional texts as null.
nlohmann::ordered_json profile_to_json(const SavedConnectionProfile& p);
nlohmann::ordered_json profiles_to_json(const std::vector<SavedConnectionProfile>& list);

// Compact layout (command results) and the pretty layout of the profile file.
std::string profile_to_compact(const SavedConnectionProfile& p);
std::string profiles_to_pretty(const std::vector<SavedConnectionProfile>& list);

}  // namespace tarnvale::keychain::profiles

namespace tarnvale::base {
template <>
struct JsonDecode<keychain::profiles::SavedConnectionProfile> {
  static keychain::profiles::SavedConnectionProfile decode(const Json& v) {
    auto r = keychain::profiles::profile_from_json(v);
    if (!r.ok()) throw DecodeError(r.error());
    return std::move(r).value();
  }
};
}  // namespace tarnvale::base

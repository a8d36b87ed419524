#pragma once
// Reader of the user's OpenSSH client configuration (~/.ssh/config and its Include files), listing
// the concrete host aliases with the HostName, Port, User and IdentityFile that apply to each.
// Only Host, Match, HostName, User, Port, IdentityFile and Include are understood; Match blocks
// apply to no host; Include is followed from the main file and from files it includes (depth < 2).
// Reads only, keeps nothing between calls, never logs.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace tarnvale::ssh::ssh_config {

inline constexpr int MAX_INCLUDE_DEPTH = 2;  // files read at this depth do not include further
inline constexpr uint16_t DEFAULT_PORT = 22;

// One block as read, before hosts are resolved. Each value keeps the first one the block gave.
struct RawHostBlock {
  std::vector<std::string> patterns;  // empty: matches no host (Match blocks)
  std::optional<std::string> host_name;
  std::optional<std::string> user;
  std::optional<std::string> identity_file;  // unquoted, not yet expanded
  std::optional<uint16_t> port;
};

// One listed host: the element of `ssh_list_config_hosts`.
struct SshConfigHostEntry {
  std::string alias;
  std::string host;
  uint16_t port = DEFAULT_PORT;
  std::string username;
  std::optional<std::string> identity_file;  // "~" expanded; null in JSON when absent

  nlohmann::ordered_json to_json() const;  // keys: alias, host, port, username, identity_file
  bool operator==(const SshConfigHostEntry&) const = default;
};

// Reads $HOME/.ssh/config. Missing file: empty list. Errors: "Could not determine user home directory",
// "Failed to read '{}': {}".
Result<std::vector<SshConfigHostEntry>> load_user_ssh_config_hosts();
// Same with an explicit home folder (tests).
Result<std::vector<SshConfigHostEntry>> load_ssh_config_hosts_from_home(const std::filesystem::path& home);

// USER, else USERNAME (unset or invalid Unicode skipped), trimmed; "root" when nothing is left.
std::string default_user_name();

std::vector<SshConfigHostEntry> parse_ssh_config_internal(std::string_view text,
                                                          const std::optional<std::filesystem::path>& home,
                                                          const std::optional<std::filesystem::path>& base,
                                                          const std::string& default_user);

// Appends the text's blocks (starting with its implicit "*" block) to `blocks`. `home` expands "~" in
// Include paths; relative Include paths are joined to `base`; without `base`, Include is ignored.
void parse_blocks(std::string_view text, std::vector<RawHostBlock>& blocks,
                  const std::optional<std::filesystem::path>& base, int depth,
                  const std::optional<std::filesystem::path>& home = std::nullopt);

// The files one Include word names, in the order they are read.
std::vector<std::filesystem::path> resolve_include_paths(std::string_view word,
                                                         const std::optional<std::filesystem::path>& home,
                                                         const std::filesystem::path& base);

std::vector<std::string> split_whitespace_respecting_quotes(std::string_view text);
std::string unquote_value(std::string_view text);
std::string expand_tilde_path(std::string_view value, const std::optional<std::filesystem::path>& home);
bool pattern_matches_alias(std::string_view pattern, std::string_view name);

}  // namespace tarnvale::ssh::ssh_config

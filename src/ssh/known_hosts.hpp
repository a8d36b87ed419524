#pragma once
// The program's own store of trusted SSH host keys: known_hosts.json in the application data folder.
//
// File format: {"hosts": {"<host id>": [{"algorithm": "...", "fingerprint": "SHA256:..."}, ...]}}
// Host ids are "host:port" with the host trimmed and lower-cased; at most one entry per algorithm.
// Every access reads the file afresh under one process-wide lock (file_lock()); writes go through the
// sibling known_hosts.json.tmp and a rename. A file that fails to parse reads as an empty store and is
// copied aside to known_hosts.json.bak before it is next written.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/app_handle.hpp"

namespace tarnvale::ssh::known_hosts {

inline constexpr const char* STORE_FILE_NAME = "known_hosts.json";
inline constexpr const char* BACKUP_SUFFIX = ".bak";  // known_hosts.json.bak

struct HostKeyEntry {
  std::string algorithm;    // SSH algorithm name of the key, e.g. "ssh-ed25519"
  std::string fingerprint;  // "SHA256:" + unpadded base64 of the SHA-256 of the key blob
  bool operator==(const HostKeyEntry&) const = default;
};

// Outcome of reading the file.
enum class LoadState { Missing, Parsed, Unparsable };

struct KnownHosts {
  std::map<std::string, std::vector<HostKeyEntry>> hosts;  // sorted by host id (byte order)

  // Reads the file; a missing, unreadable or malformed file gives an empty store (never fails).
  // `state` (optional) tells which of those happened.
  static KnownHosts load_from(const std::filesystem::path& path, LoadState* state = nullptr);
  // Parses the file's text; nothing when it does not fit the format.
  static std::optional<KnownHosts> parse(std::string_view text);
  // The pretty-printed text that save_to writes (2-space indent, no final line break).
  std::string to_pretty_json() const;
  // Writes the whole store through "<path>.tmp" (extension replaced by "json.tmp") and a rename.
  Result<void> save_to(const std::filesystem::path& path) const;
  // Replaces the host's entry of this algorithm (if any) by a new one appended at the end.
  void trust(const std::string& host_id, const std::string& algorithm, const std::string& fingerprint);
};

struct HostKeyStatus {
  enum class Kind { Trusted, Unknown, Changed };
  Kind kind = Kind::Unknown;
  std::string old_fingerprint;  // set for Changed: the stored entry's fingerprint
};

// The process-wide lock guarding the file (FILE_LOCK).
std::mutex& file_lock();

// "<app data>/known_hosts.json"; creates the data folder when missing.
Result<std::filesystem::path> store_path(base::AppHandle& app);
Result<std::filesystem::path> store_path_in(const std::filesystem::path& data_dir);

// Host trimmed of white space, lower-cased (full Unicode), ":" and the port. "[v6]" brackets are not added.
std::string host_id(std::string_view host, uint16_t port);

// Lookup in a loaded store. An entry of the same algorithm decides Trusted/Changed; a known host with
// entries of other algorithms only is Changed with its first entry's fingerprint; an unknown host is Unknown.
HostKeyStatus lookup(const KnownHosts& store, const std::string& host_id, const std::string& algorithm,
                     const std::string& fingerprint);

Result<HostKeyStatus> check(base::AppHandle& app, const std::string& host_id,
                            const std::string& algorithm, const std::string& fingerprint);
Result<void> trust(base::AppHandle& app, const std::string& host_id, const std::string& algorithm,
                   const std::string& fingerprint);

// Path-based forms of the two (the app-handle forms call these with store_path()).
Result<HostKeyStatus> check_at(const std::filesystem::path& file, const std::string& host_id,
                               const std::string& algorithm, const std::string& fingerprint);
Result<void> trust_at(const std::filesystem::path& file, const std::string& host_id, const std::string& algorithm,
                      const std::string& fingerprint);

// Host-key algorithm preference for libssh (SSH_OPTIONS_HOSTKEYS): the algorithms stored for this host
// first (an "ssh-rsa" entry gives "rsa-sha2-512,rsa-sha2-256"), then libssh's default list.
// Empty when nothing is stored for the host (leave libssh's default alone).
std::string preferred_host_key_algorithms(const KnownHosts& store, const std::string& host_id);
// Same, reading the store file under the lock. Empty on any failure.
std::string preferred_host_key_algorithms(base::AppHandle& app, const std::string& host_id);

}  // namespace tarnvale::ssh::known_hosts

#pragma once
// Records of the remote file operations, shared by the SFTP and FTP sides and the local side.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tarnvale::files {

// One remote folder entry. JSON keys in declaration order.
struct RemoteEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  bool is_symlink = false;
  std::optional<std::string> symlink_target;
  uint64_t size = 0;
  uint64_t modified = 0;     // seconds since the epoch
  uint32_t permissions = 0;  // the whole mode word, type bits included
  std::optional<std::string> owner;
  std::optional<std::string> group;
};

// Whether a path exists, with its size and time; size and modified are 0 when it does not.
struct FileConflictInfo {
  bool exists = false;
  uint64_t size = 0;
  uint64_t modified = 0;
};

// Where a symbolic link leads.
struct ResolvedSymlink {
  std::string resolved_path;
  bool is_dir = false;
};

inline nlohmann::ordered_json opt_text(const std::optional<std::string>& s) {
  return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

inline nlohmann::ordered_json to_json(const RemoteEntry& e) {
  // Keys are appended in order straight into the object's storage: a listing holds up to
  // hundreds of thousands of these, and keyed insertion searches the keys each time.
  nlohmann::ordered_json j(nlohmann::ordered_json::value_t::object);
  auto& keys = static_cast<nlohmann::ordered_json::object_t::Container&>(j.get_ref<nlohmann::ordered_json::object_t&>());
  keys.reserve(10);
  keys.emplace_back("name", e.name);
  keys.emplace_back("path", e.path);
  keys.emplace_back("is_dir", e.is_dir);
  keys.emplace_back("is_symlink", e.is_symlink);
  keys.emplace_back("symlink_target", opt_text(e.symlink_target));
  keys.emplace_back("size", e.size);
  keys.emplace_back("modified", e.modified);
  keys.emplace_back("permissions", e.permissions);
  keys.emplace_back("owner", opt_text(e.owner));
  keys.emplace_back("group", opt_text(e.group));
  return j;
}

inline nlohmann::ordered_json to_json(const FileConflictInfo& c) {
  nlohmann::ordered_json j;
  j["exists"] = c.exists;
  j["size"] = c.size;
  j["modified"] = c.modified;
  return j;
}

inline nlohmann::ordered_json to_json(const ResolvedSymlink& r) {
  nlohmann::ordered_json j;
  j["resolved_path"] = r.resolved_path;
  j["is_dir"] = r.is_dir;
  return j;
}

}  // namespace tarnvale::files

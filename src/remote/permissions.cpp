// Changing modes, one item or a whole tree, over either protocol's primitives.
#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "remote/operations.hpp"

namespace tarnvale::remote {
namespace {
constexpr const char* LOG_TARGET = "app_lib::sftp";

bool unsafe_entry_name(const std::string& name) {
  return name.empty() || name.find_first_of("/\\") != std::string::npos || has_nul(name);
}
}  // namespace

Result<void> set_permissions(RemoteFs& fs, const std::string& path, uint32_t mode, bool recursive,
                             const std::optional<std::string>& target_type) {
  if (has_nul(path)) return make_error(REMOTE_INVALID_PATH_TEXT);
  if (!recursive) return fs.chmod(path, mode);

  // "dirs" and "files" pick a kind; any other value changes everything.
  const std::string type = target_type.value_or("all");
  const bool want_dirs = type != "files";
  const bool want_files = type != "dirs";
  if (!fs.is_folder(path)) {
    if (!want_files) return ok();
    return fs.chmod(path, mode);
  }

  // The whole tree is read before anything changes, so a mode that forbids reading a folder
  // cannot hide what is inside it.
  std::vector<std::string> stack{path};
  std::vector<std::string> folders;
  std::vector<std::string> files;
  std::size_t skipped = 0;  // folders that could not be read and names not followed: left unchanged
  std::optional<Error> first_failure;
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    folders.push_back(dir);
    auto listing = fs.list_for_walk(dir);
    if (!listing) {
      if (listing.connection_lost()) return listing.failure();
      ++skipped;
      if (!first_failure) {
        first_failure = make_error(fmt::format("Failed to list '{}': {}", dir, listing.error()), listing.failure());
      }
      continue;
    }
    for (const auto& e : listing.value().entries) {
      if (e.name == "." || e.name == ".." || e.is_symlink) continue;  // links are neither changed nor followed
      if (unsafe_entry_name(e.name)) {
        // Not changed, so the walk cannot answer plain success.
        log::warn(LOG_TARGET, "Skipping entry '{}' of '{}': not a valid name", e.name, dir);
        ++skipped;
        if (!first_failure) first_failure = make_error(fmt::format("Skipped '{}' in '{}': not a valid name", e.name, dir));
        continue;
      }
      (e.is_dir ? stack : files).push_back(join_remote(dir, e.name));
    }
  }

  // Deepest first: files, then folders from the last one read back to the top, so that a folder
  // is changed only after everything below it.
  std::vector<std::string> targets;
  if (want_files) targets = files;
  if (want_dirs) targets.insert(targets.end(), folders.rbegin(), folders.rend());
  std::size_t failed = skipped;
  for (const auto& t : targets) {
    auto r = fs.chmod(t, mode);
    if (r) continue;
    if (r.connection_lost() || fs.is_unsupported(r.failure())) return r;
    ++failed;
    if (!first_failure) first_failure = r.failure();
  }
  // Any step that failed makes the walk fail; a lone item answers its own failure.
  if (failed == 0) return ok();
  const std::size_t attempted = targets.size() + skipped;
  if (attempted == 1) return *first_failure;
  Error f = *first_failure;
  f.message = fmt::format("Failed to change permissions on {} of {} items: {}", failed, attempted, f.message);
  return f;
}

Result<void> set_remote_permissions(SftpClient& sftp, std::string_view path, uint32_t mode, bool recursive,
                                    const std::optional<std::string>& target_type) {
  return set_permissions(*sftp_fs(nullptr, sftp.shared_from_this()), std::string(path), mode, recursive, target_type);
}

Result<void> set_permissions(const Target& t, const std::string& path, uint32_t mode, bool recursive,
                             const std::optional<std::string>& target_type) {
  return set_permissions(*t.fs, path, mode, recursive, target_type);
}

}  // namespace tarnvale::remote

// Changing modes over SFTP, one item or a whole tree.
#include <fmt/format.h>

#include "ftp/session.hpp"
#include "remote/operations.hpp"

namespace tarnvale::remote {
namespace sc = platform::sftpclient;

Result<void> set_remote_permissions(SftpClient& sftp, std::string_view path_view, uint32_t mode, bool recursive,
                                    const std::optional<std::string>& target_type) {
  if (has_nul(path_view)) return make_error(REMOTE_INVALID_PATH_TEXT);
  const std::string path(path_view);
  sc::Attrs attrs;
  attrs.permissions = mode;
  if (!recursive) {
    auto r = sftp.setstat(path, attrs);
    if (!r) return make_error(fmt::format("Failed to set permissions on '{}': {}", path, r.error().text), r.error());
    return ok();
  }

  enum class Kind { Dir, NotDir, Unknown };
  const std::string type = target_type.value_or("all");
  struct Item {
    std::string path;
    Kind kind;
  };
  std::vector<Item> stack{{path, Kind::Unknown}};
  std::size_t attempted = 0;
  std::size_t failed = 0;
  std::optional<std::string> first_failure;
  auto failure = [&](std::string text) {
    ++failed;
    if (!first_failure) first_failure = std::move(text);
  };
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    if (item.kind == Kind::Unknown) {
      auto st = sftp.stat(item.path);  // follows a link given as the starting path
      item.kind = (st && st.value().is_dir()) ? Kind::Dir : Kind::NotDir;
    }
    bool is_dir = item.kind == Kind::Dir;
    bool applies = type == "dirs" ? is_dir : type == "files" ? !is_dir : true;
    if (applies) {
      ++attempted;
      auto r = sftp.setstat(item.path, attrs);
      if (!r) failure(fmt::format("Failed to set permissions on '{}': {}", item.path, r.error().text));
    }
    if (!is_dir) continue;
    auto entries = sftp.read_dir(item.path);
    if (!entries) continue;  // e.g. a folder just given a mode that forbids reading it
    for (const auto& e : entries.value()) {
      if (e.attrs.is_symlink()) continue;  // links are neither changed nor followed
      if (e.filename == "." || e.filename == "..") continue;
      stack.push_back({join_remote(item.path, e.filename), e.attrs.is_dir() ? Kind::Dir : Kind::NotDir});
    }
  }
  // Any step that failed makes the walk fail; a lone item answers its own failure.
  if (failed == 0) return ok();
  if (attempted == 1) return make_error(*first_failure);
  return make_error(fmt::format("Failed to change permissions on {} of {} items: {}", failed, attempted, *first_failure));
}

Result<void> set_permissions(const Target& t, const std::string& path, uint32_t mode, bool recursive,
                             const std::optional<std::string>& target_type) {
  if (has_nul(path)) return make_error(REMOTE_INVALID_PATH_TEXT);
  return t.fs->set_permissions(path, mode, recursive, target_type);
}

}  // namespace tarnvale::remote

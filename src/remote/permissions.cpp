// Changing modes over SFTP, one item or a whole tree.
#include <fmt/format.h>

#include "remote/ops.hpp"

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
    if (!r) return make_error(fmt::format("Failed to set permissions on '{}': {}", path, r.error().text));
    return ok();
  }

  enum class Kind { Dir, NotDir, Unknown };
  const std::string type = target_type.value_or("all");
  struct Item {
    std::string path;
    Kind kind;
  };
  std::vector<Item> stack{{path, Kind::Unknown}};
  std::size_t changed = 0;
  std::optional<std::string> first_failure;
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
      auto r = sftp.setstat(item.path, attrs);
      if (r) {
        ++changed;
      } else if (!first_failure) {
        first_failure = fmt::format("Failed to set permissions on '{}': {}", item.path, r.error().text);
      }
    }
    if (!is_dir) continue;
    auto entries = sftp.read_dir(item.path);
    if (!entries) continue;
    for (const auto& e : entries.value()) {
      if (e.attrs.is_symlink()) continue;  // links are neither changed nor followed
      if (e.filename == "." || e.filename == "..") continue;
      stack.push_back({join_remote(item.path, e.filename), e.attrs.is_dir() ? Kind::Dir : Kind::NotDir});
    }
  }
  // A walk where every change was refused is a failure, not a silent success.
  if (changed == 0 && first_failure) return make_error(*first_failure);
  return ok();
}

}  // namespace tarnvale::remote

/*
 * Makes symbolic links, follows them to where they lead, and totals the bytes under a folder. Each
 * function first passes its path through normalize_local_path_strict, so a NUL byte, an empty path
 * or an unmapped drive ends in an error before the path is used. The functions share no state, and
 * they report problems as error results.
 */
#include "local/links.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "local/path.hpp"
#include "local/util.hpp"

namespace tarnvale::local {

namespace fs = std::filesystem;
using namespace local_detail;

namespace {
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
}  // namespace

Result<void> create_local_symlink(std::string_view target, std::string_view link_path) {
  auto t = normalize_local_path_strict(target);
  if (!t.ok()) return make_error(fmt::format("Failed to create symlink: {}", t.error()));
  auto l = normalize_local_path_strict(link_path);
  if (!l.ok()) return make_error(fmt::format("Failed to create symlink: {}", l.error()));
  // symlink does not look at the target, so a link to something that does not exist is made
  // without error.
  if (::symlink(t->text.c_str(), l->native.c_str()) != 0) {
    return make_error(fmt::format("Failed to create symlink: {}", errno_text()));
  }
  return ok();
}

Result<files::ResolvedSymlink> resolve_local_symlink(std::string_view path) {
  auto np = normalize_local_path_strict(path);
  if (!np.ok()) return make_error(fmt::format("Target is missing or inaccessible: {}", np.error()));
  int err = 0;
  auto st = stat_follow(np->native, &err);
  if (!st) return make_error(fmt::format("Target is missing or inaccessible: {}", errno_text(err)));
  files::ResolvedSymlink r;
  r.is_dir = S_ISDIR(st->st_mode);
  // If no canonical path can be had although the stat succeeded, the normalised path is reported
  // instead.
  auto canon = canonical_path(np->native);
  r.resolved_path = clean_local_path(canon ? *canon : np->native);
  return r;
}

Result<uint64_t> get_local_dir_size(std::string_view path) {
  auto np = normalize_local_path_strict(path);
  if (!np.ok()) return make_error(np.error());
  if (!exists_follow(np->native)) return make_error(fmt::format("Path '{}' does not exist", path));
  uint64_t total = 0;
  // An explicit stack: a deep tree costs one path per pending folder, no call depth.
  std::vector<fs::path> stack{np->native};
  while (!stack.empty()) {
    fs::path folder = std::move(stack.back());
    stack.pop_back();
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    // A start path that is a plain file also ends here, giving a total of 0.
    if (!dir) continue;
    for (;;) {
      struct dirent* d = ::readdir(dir.get());
      if (!d) break;
      std::string name = d->d_name;
      if (name == "." || name == "..") continue;
      fs::path child = folder / name;
      // The entry itself is examined, so a link to a folder is not pushed and a cycle of links
      // cannot loop. A link adds the length of its stored text: files of 100 and 50 bytes plus a
      // link to "../a" give 154.
      auto st = stat_own(child);
      if (!st) continue;
      if (S_ISDIR(st->st_mode)) {
        stack.push_back(std::move(child));
      } else {
        total += static_cast<uint64_t>(st->st_size);
      }
    }
  }
  return total;
}

}  // namespace tarnvale::local

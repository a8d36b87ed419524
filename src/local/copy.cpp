#include "local/copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "platform/process/fd.hpp"
#include "platform/text/text.hpp"
#include "local/path.hpp"
#include "local/util.hpp"

namespace tarnvale::local {

namespace fs = std::filesystem;
namespace text = platform::text;
using namespace local_detail;

namespace {

constexpr std::size_t COPY_CHUNK = 256 * 1024;
constexpr mode_t NEW_DIR_MODE = 0777;  // reduced by the umask

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

using platform::process::Fd;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The whole-file copy: follows a link at the source, refuses anything but a regular file, copies
// the bytes and the permission bits (not the times). The destination is created, or truncated when
// it exists; with `exclusive` an existing destination fails. Returns the failure's description.
std::optional<std::string> copy_file(const fs::path& src, const fs::path& dest, bool exclusive) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return errno_text();
  struct stat sst {};
  if (::fstat(in.get(), &sst) != 0) return errno_text();
  if (!S_ISREG(sst.st_mode)) return std::string("the source path is not a regular file");
  mode_t mode = sst.st_mode & 07777;
  // Not truncated at open: the destination may be the source itself under another name.
  Fd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : 0), mode));
  if (!out.valid()) return errno_text();
  struct stat dst {};
  if (::fstat(out.get(), &dst) != 0) return errno_text();
  if (same_file(sst, dst)) return std::string("source and destination are the same file");
  if (::ftruncate(out.get(), 0) != 0) return errno_text();
  std::string buf(COPY_CHUNK, '\0');
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_text();
    }
    if (n == 0) break;
    std::size_t off = 0;
    while (off < static_cast<std::size_t>(n)) {
      ssize_t w = ::write(out.get(), buf.data() + off, static_cast<std::size_t>(n) - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno_text();
      }
      off += static_cast<std::size_t>(w);
    }
  }
  if (::fchmod(out.get(), mode) != 0) return errno_text();
  if (int err = out.close_checked()) return errno_text(err);
  return std::nullopt;
}

// Whether `dest` (following links) is the very file whose status is `src_st`.
bool dest_is_source(const struct stat& src_st, const fs::path& dest) {
  auto d = stat_follow(dest);
  return d && same_file(src_st, *d);
}

// The target folder, created when missing.
Result<fs::path> prepare_target(const std::vector<std::string>& items, const std::string& target_dir) {
  // Every item is read as a source: refuse a bad one before anything changes on disk.
  for (const auto& item : items) {
    auto s = normalize_local_path_strict(item);
    if (!s.ok()) return make_error(s.error());
  }
  auto t = normalize_local_path_strict(target_dir);
  if (!t.ok()) return make_error(fmt::format("Failed to create destination directory: {}", t.error()));
  if (!exists_follow(t->native)) {
    std::error_code ec;
    fs::create_directories(t->native, ec);
    if (ec) return make_error(fmt::format("Failed to create destination directory: {}", ec_text(ec)));
  }
  return t->native;
}

struct Item {
  fs::path src;
  fs::path dest;
  struct stat followed {};
};

// Steps common to copy and move: nothing (skip) for a missing source, a source without a last
// component, or one that already is the destination.
Result<std::optional<Item>> prepare_item(const std::string& item, const fs::path& target) {
  auto s = normalize_local_path_strict(item);
  if (!s.ok()) return make_error(s.error());
  auto st = stat_follow(s->native);
  if (!st) return std::optional<Item>();
  auto name = last_component(s->native);
  if (!name) return std::optional<Item>();
  Item it;
  it.src = s->native;
  it.dest = target / *name;
  it.followed = *st;
  if (same_components(it.src, it.dest)) return std::optional<Item>();
  return std::optional<Item>(std::move(it));
}

}  // namespace

Result<void> copy_dir_recursive(const fs::path& src, const fs::path& dest, bool strict_listing) {
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return make_error(fmt::format("Failed to create directory '{}': {}", path_text(dest), ec_text(ec)));
  std::unique_ptr<DIR, DirCloser> dir(::opendir(src.c_str()));
  if (!dir) return make_error(fmt::format("Failed to read directory '{}': {}", path_text(src), errno_text()));
  for (;;) {
    errno = 0;
    struct dirent* d = ::readdir(dir.get());
    if (!d) {
      if (errno != 0 && strict_listing) {
        return make_error(fmt::format("Failed to read directory '{}': {}", path_text(src), errno_text()));
      }
      break;
    }
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    fs::path child_src = src / name;
    fs::path child_dest = dest / name;
    int err = 0;
    auto st = stat_own(child_src, &err);
    if (!st) {
      return make_error(fmt::format("Failed to read metadata for '{}': {}", path_text(child_src), errno_text(err)));
    }
    if (S_ISDIR(st->st_mode)) {
      auto r = copy_dir_recursive(child_src, child_dest, strict_listing);
      if (!r.ok()) return r;
    } else if (auto why = copy_file(child_src, child_dest, false)) {
      return make_error(fmt::format("Failed to copy file '{}': {}", path_text(child_src), *why));
    }
  }
  return ok();
}

bool is_local_dest_inside_src_dir(const fs::path& src, const fs::path& target_dir, const fs::path& dest) {
  if (starts_with_components(dest, src) || starts_with_components(target_dir, src)) return true;
  auto csrc = canonical_path(src);
  auto ctarget = canonical_path(target_dir);
  if (!csrc || !ctarget) return false;
  if (starts_with_components(*ctarget, *csrc)) return true;
  auto name = last_component(dest);
  if (!name) return false;
  return starts_with_components(*ctarget / *name, *csrc);
}

Result<void> copy_local_paths(const std::vector<std::string>& items, const std::string& target_dir) {
  auto target = prepare_target(items, target_dir);
  if (!target.ok()) return make_error(target.error());
  for (const auto& item : items) {
    auto prepared = prepare_item(item, target.value());
    if (!prepared.ok()) return make_error(prepared.error());
    if (!prepared.value()) continue;
    const Item& it = *prepared.value();
    int err = 0;
    auto own = stat_own(it.src, &err);
    if (!own) return make_error(fmt::format("Failed to read metadata for '{}': {}", item, errno_text(err)));
    if (S_ISDIR(own->st_mode)) {
      if (is_local_dest_inside_src_dir(it.src, target.value(), it.dest)) {
        return make_error(fmt::format("Cannot copy directory '{}' into its own subdirectory '{}'", path_text(it.src),
                                      path_text(it.dest)));
      }
      auto r = copy_dir_recursive(it.src, it.dest);
      if (!r.ok()) return r;
    } else {
      // The same file reached under another name (a hard link, a linked folder): nothing to do.
      if (dest_is_source(it.followed, it.dest)) continue;
      if (auto why = copy_file(it.src, it.dest, false)) {
        return make_error(fmt::format("Failed to copy file to '{}': {}", path_text(it.dest), *why));
      }
    }
  }
  return ok();
}

Result<void> move_local_paths(const std::vector<std::string>& items, const std::string& target_dir) {
  // A move may end by removing its source: refuse what local deletion refuses, before anything moves.
  for (const auto& item : items) {
    auto s = normalize_local_path_strict(item);
    if (!s.ok()) return make_error(s.error());
    if (auto why = local_removal_refusal(s->text)) return make_error(fmt::format("Cannot move '{}': {}", item, *why));
  }
  auto target = prepare_target(items, target_dir);
  if (!target.ok()) return make_error(target.error());
  for (const auto& item : items) {
    auto prepared = prepare_item(item, target.value());
    if (!prepared.ok()) return make_error(prepared.error());
    if (!prepared.value()) continue;
    const Item& it = *prepared.value();
    if (S_ISDIR(it.followed.st_mode) && is_local_dest_inside_src_dir(it.src, target.value(), it.dest)) {
      return make_error(fmt::format("Cannot move directory '{}' into its own subdirectory '{}'", path_text(it.src),
                                    path_text(it.dest)));
    }
    // The same file under another name: a rename would do nothing and a copy would destroy it.
    if (!S_ISDIR(it.followed.st_mode) && dest_is_source(it.followed, it.dest)) continue;
    if (::rename(it.src.c_str(), it.dest.c_str()) == 0) continue;

    // Another file system, a non-empty folder in the way, ...: copy, then remove the source, and
    // only once the copy is complete.
    int err = 0;
    auto own = stat_own(it.src, &err);
    if (!own) return make_error(fmt::format("Failed to read metadata for '{}': {}", item, errno_text(err)));
    if (S_ISDIR(own->st_mode)) {
      auto r = copy_dir_recursive(it.src, it.dest, true);
      if (!r.ok()) return r;
      std::error_code ignored;
      fs::remove_all(it.src, ignored);  // what survives stays beside its copy
    } else {
      if (auto why = copy_file(it.src, it.dest, false)) {
        return make_error(fmt::format("Failed to copy file to '{}': {}", path_text(it.dest), *why));
      }
      ::unlink(it.src.c_str());  // a failure leaves the source beside its copy
    }
  }
  return ok();
}

std::string default_duplicate_name(const std::string& base) {
  auto dot = base.rfind('.');
  if (dot == std::string::npos) return fmt::format("{} - Copy", base);
  return fmt::format("{} - Copy.{}", base.substr(0, dot), base.substr(dot + 1));
}

Result<std::string> duplicate_local_path(const std::string& path, const std::optional<std::string>& new_name) {
  auto s = normalize_local_path_strict(path);
  if (!s.ok()) return make_error(s.error());
  const fs::path src = s->native;
  if (!exists_follow(src)) return make_error(fmt::format("Source path '{}' does not exist", path));

  auto parent = parent_of(src);
  fs::path dir = parent ? *parent : src;
  auto last = last_component(src);
  std::string base = last && text::is_valid_utf8(last->native()) ? last->native() : std::string("file");

  std::string name;
  if (new_name && !text::trim(*new_name).empty()) {
    name = std::string(text::trim(*new_name));
    if (name.find('\0') != std::string::npos) return make_error(INVALID_PATH_CONTROL_CHARS);
  } else {
    name = default_duplicate_name(base);
  }
  const fs::path dest = dir / name;
  const std::string dest_text = path_text(dest);

  int err = 0;
  auto own = stat_own(src, &err);
  if (!own) return make_error(fmt::format("Failed to inspect '{}': {}", path, errno_text(err)));
  // A duplicate never replaces an existing name (file, folder or link).
  if (stat_own(dest)) return make_error(fmt::format("Destination '{}' already exists", dest_text));

  if (S_ISDIR(own->st_mode)) {
    if (is_local_dest_inside_src_dir(src, dest.parent_path(), dest)) {
      return make_error(fmt::format("Cannot duplicate directory '{}' into its own subdirectory '{}'", path_text(src),
                                    dest_text));
    }
    std::error_code ignored;
    if (dest.has_parent_path()) fs::create_directories(dest.parent_path(), ignored);
    // Created exclusively: a folder that appeared since the check above is not merged into.
    if (::mkdir(dest.c_str(), NEW_DIR_MODE) != 0) {
      if (errno == EEXIST) return make_error(fmt::format("Destination '{}' already exists", dest_text));
      return make_error(fmt::format("Failed to create directory '{}': {}", dest_text, errno_text()));
    }
    auto r = copy_dir_recursive(src, dest);
    if (!r.ok()) return make_error(r.error());
  } else if (auto why = copy_file(src, dest, true)) {
    return make_error(fmt::format("Failed to duplicate file to '{}': {}", dest_text, *why));
  }
  return dest_text;
}

}  // namespace tarnvale::local

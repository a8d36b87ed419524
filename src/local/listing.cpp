/*
 * Turns folders and single paths into entry records for the front end, and answers whether a local
 * path is already taken. A listing settles which folder to read, reads it entry by entry, then
 * sorts the result. The metadata and conflict functions look up only the paths they are given.
 * Listings describe a link as the link itself, while metadata and conflict checks describe what it
 * points to.
 */
#include "local/listing.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "platform/text/text.hpp"
#include "local/util.hpp"

namespace tarnvale::local {

namespace fs = std::filesystem;
namespace text = platform::text;
using namespace local_detail;

namespace {

// For display only: the result may differ from the stored bytes, so it must not be used to open
// the target.
std::string link_text(const std::string& raw) {
  std::string s = text::utf8_lossy(raw);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

nlohmann::ordered_json to_json(const LocalFileEntry& e) {
  nlohmann::ordered_json j;
  j["name"] = e.name;
  j["path"] = e.path;
  j["is_dir"] = e.is_dir;
  j["is_symlink"] = e.is_symlink;
  // The key is written as null for an entry without a target, so the object has the same keys
  // either way.
  j["symlink_target"] = e.symlink_target ? nlohmann::ordered_json(*e.symlink_target) : nlohmann::ordered_json(nullptr);
  j["size"] = e.size;
  j["modified"] = e.modified;
  return j;
}

nlohmann::ordered_json to_json(const LocalListing& l) {
  auto entries = nlohmann::ordered_json::array();
  for (const auto& e : l.entries) entries.push_back(to_json(e));
  return nlohmann::ordered_json::array({l.path, std::move(entries)});
}

// Sorts indices rather than entries, so each name is lower-cased once and not in every comparison.
// For example, file "b.txt", folder "Zeta" and file "A.txt" come out as "Zeta", "A.txt", "b.txt".
void sort_local_entries(std::vector<LocalFileEntry>& entries) {
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) keys.emplace_back(text::to_lower(entries[i].name), i);
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (entries[a].is_dir != entries[b].is_dir) return entries[a].is_dir;
    return keys[a].first < keys[b].first;  // char_traits<char> compares as unsigned bytes
  });
  std::vector<LocalFileEntry> sorted;
  sorted.reserve(entries.size());
  // Entries may be moved out only now, because the comparison above reads their is_dir.
  for (auto i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

Result<LocalListing> list_local_dir(const std::optional<std::string>& dir_path, const PathEnv& env) {
  std::string requested;
  if (dir_path && !text::trim(*dir_path).empty()) {
    requested = *dir_path;
  } else {
    requested = get_default_local_path(env);
  }
  // Checked before normalising, since a C string call would silently cut the path at the NUL.
  if (requested.find('\0') != std::string::npos) return make_error(INVALID_PATH_CONTROL_CHARS);

  NativePath np = normalize_to_native_path(requested, env);
  if (!exists_follow(np.native)) {
    // A drive-style path that maps to nothing lands in the default local path.
    NativePath def = normalize_to_native_path(get_default_local_path(env), env);
    // This matters when no home is known: "Q:/x" then stays as it is, and the default "/" is
    // listed instead. With a home, normalising has already replaced an unmapped drive path by the
    // home folder.
    if (exists_follow(def.native) && def.native != np.native && requested.find(':') != std::string::npos) {
      np = std::move(def);
    }
  }

  fs::path folder;
  std::string listed;
  // The canonical path is preferred, so a folder reached through a link is listed under its real
  // location and the entries' paths build on that.
  if (auto canon = canonical_path(np.native)) {
    folder = *canon;
    listed = clean_local_path(folder);
  } else if (!exists_follow(np.native)) {
    return make_error(fmt::format("Invalid local directory '{}'", np.text));
  } else {
    folder = np.native;
    listed = clean_local_path(folder);
  }

  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return make_error(fmt::format("Failed to read local directory '{}': {}", listed, errno_text()));

  LocalListing out;
  out.path = listed;
  for (;;) {
    errno = 0;
    struct dirent* d = ::readdir(dir.get());
    if (!d) break;  // the end, or an error that ends the listing quietly
    std::string raw = d->d_name;
    if (raw == "." || raw == "..") continue;
    LocalFileEntry e;
    e.name = text::utf8_lossy(raw);
    // Built from the raw bytes, not from e.name: a name that is not valid UTF-8 is altered for
    // display and would no longer find the file.
    fs::path child = folder / raw;
    e.path = clean_local_path(child);

    auto own = stat_own(child);
    unsigned char type = d->d_type;
    // Some file systems do not report a type in readdir, so it is taken from the entry's own stat.
    if (type == DT_UNKNOWN && own) {
      if (S_ISDIR(own->st_mode)) type = DT_DIR;
      else if (S_ISLNK(own->st_mode)) type = DT_LNK;
    }
    // A link to a folder has is_dir false here and therefore sorts among the files.
    e.is_dir = type == DT_DIR;
    e.is_symlink = type == DT_LNK;
    // An entry that cannot be examined, such as one deleted meanwhile, stays in the listing with
    // size and time 0.
    if (own) {
      e.size = static_cast<uint64_t>(own->st_size);
      e.modified = mtime_secs(*own);
    }
    if (e.is_symlink) {
      if (auto t = read_link(child)) e.symlink_target = link_text(*t);
    }
    out.entries.push_back(std::move(e));
  }
  sort_local_entries(out.entries);
  return out;
}

Result<LocalListing> list_local_dir(const std::optional<std::string>& dir_path) {
  return list_local_dir(dir_path, PathEnv::system());
}

// Paths that are invalid or lead nowhere, dangling links included, are left out, so positions in
// the result need not match those in the input.
std::vector<LocalFileEntry> get_paths_metadata(const std::vector<std::string>& paths) {
  std::vector<LocalFileEntry> out;
  for (const auto& given : paths) {
    auto np = normalize_local_path_strict(given);
    if (!np.ok()) continue;
    auto st = stat_follow(np->native);
    if (!st) continue;
    LocalFileEntry e;
    auto last = last_component(np->native);
    e.name = last ? path_text(*last) : given;
    e.path = path_text(np->native);
    e.is_dir = S_ISDIR(st->st_mode);
    // Folders report 0 here, whereas list_local_dir passes on the size the system gives for the
    // folder entry.
    e.size = e.is_dir ? 0 : static_cast<uint64_t>(st->st_size);
    e.modified = mtime_secs(*st);
    // The stat above followed links, so a second look at the entry itself is needed to notice one.
    auto own = stat_own(np->native);
    if (own && S_ISLNK(own->st_mode)) {
      e.is_symlink = true;
      if (auto t = read_link(np->native)) e.symlink_target = link_text(*t);
    }
    out.push_back(std::move(e));
  }
  return out;
}

Result<files::FileConflictInfo> check_local_conflict(std::string_view path) {
  auto np = normalize_to_native_path(path);
  if (np.has_nul) return make_error(INVALID_PATH_CONTROL_CHARS);
  struct stat st {};
  if (::stat(np.native.c_str(), &st) != 0) {
    int err = errno;
    // ENOTDIR means a parent in the path is a file, so nothing can exist there either. Other
    // errors, such as a denied permission, leave the question open and are reported.
    if (err == ENOENT || err == ENOTDIR) return files::FileConflictInfo{};
    return make_error(fmt::format("Failed to check local path '{}': {}", np.text, std::strerror(err)));
  }
  // A time before 1970 is negative and would turn into a huge number in the unsigned cast, so it
  // becomes 0.
  uint64_t modified = st.st_mtime > 0 ? static_cast<uint64_t>(st.st_mtime) : 0;
  return files::FileConflictInfo{true, static_cast<uint64_t>(st.st_size), modified};
}

}  // namespace tarnvale::local

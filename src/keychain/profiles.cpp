/*
 * Keeps the saved connection profiles as one JSON file in the application data folder. An
 * operation takes PROFILE_LOCK, finds the path, loads the list, edits it in memory and hands the
 * new text to atomic_write_file; nothing is cached between calls, so the file is the one source of
 * truth. Secrets go to KeychainManager under the profile's id, and the record carries just a flag
 * for them. The path, read and write helpers take no lock themselves, which lets the vault code
 * use them under the same mutex.
 */
#include "keychain/profiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "keychain/keychain_manager.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace tarnvale::keychain::profiles {

// Not recursive: code that holds it must use load_profiles_from_path, since load_profiles would
// lock it a second time.
std::mutex PROFILE_LOCK;

namespace {

namespace fs = std::filesystem;

constexpr mode_t DATA_DIR_MODE = 0700;
constexpr mode_t STORED_FILE_MODE = 0600;
constexpr std::string_view DEFAULT_TEMP_BASE = "data.json";
constexpr std::string_view BACKUP_EXTENSION = ".json.bak";

std::string errno_text(int err) { return std::strerror(err); }

uint64_t now_secs() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // A clock set before 1970 gives a negative count, which the cast alone would turn into a huge
  // time.
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

bool is_blank(std::string_view s) { return platform::text::trim(s).empty(); }

// Creates the folder's missing parents and then the folder itself, private to the user.
std::error_code create_private_dir(const fs::path& dir) {
  std::error_code ec;
  // A bare relative name has no parent and the root is its own parent, so both skip this step.
  // Parents get the default mode; DATA_DIR_MODE applies to the last folder alone.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return ec;
  }
  // The mode is given at creation, so the folder never exists with wider rights. EEXIST counts as
  // success because another process may have created the folder since the caller looked.
  if (::mkdir(dir.c_str(), DATA_DIR_MODE) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  return {};
}

// write may take fewer bytes than asked, so the loop drops what was taken and goes on: of 10000
// bytes with 4096 written, 5904 remain for the next turn. An interrupted call is repeated with the
// same bytes.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> write_profiles(const fs::path& path, const std::vector<SavedConnectionProfile>& list) {
  // The text is complete before the file is touched, so an exception here becomes an error and
  // leaves the stored list as it was.
  std::string text;
  try {
    text = profiles_to_pretty(list);
  } catch (const std::exception& e) {
    return make_error(fmt::format("Failed to serialize profiles: {}", e.what()));
  }
  return atomic_write_file(path, text);
}

Result<fs::path> profiles_path(base::AppHandle& app) { return get_app_data_file(app, PROFILES_FILE_NAME); }

// The store's path and its profiles; the caller holds PROFILE_LOCK.
struct StoredProfiles {
  fs::path path;
  std::vector<SavedConnectionProfile> list;
};

// The path is returned with the list so that the caller writes back to the very file it read.
Result<StoredProfiles> load_stored(base::AppHandle& app) {
  auto path = profiles_path(app);
  if (!path.ok()) return make_error(path.error());
  auto list = load_profiles_from_path(*path);
  if (!list.ok()) return make_error(list.error());
  return StoredProfiles{std::move(*path), std::move(*list)};
}

}  // namespace

bool metadata_readable(const fs::path& p) {
  struct stat st;
  // stat follows links, so a link whose target is gone counts as not readable.
  return ::stat(p.c_str(), &st) == 0;
}

Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error(errno_text(errno));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the read's error is kept first.
      int err = errno;
      ::close(fd);
      return make_error(errno_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<fs::path> get_app_data_file(base::AppHandle& app, std::string_view file_name) {
  fs::path dir;
  try {
    dir = app.app_data_dir();
  } catch (const std::exception& e) {
    return make_error(fmt::format("Failed to get app data directory: {}", e.what()));
  }
  // An empty folder would make the result a relative path, and the file would land in the current
  // directory.
  if (dir.empty()) return make_error("Failed to get app data directory: no data folder is known");
  // A folder that already exists keeps the mode it has.
  if (!metadata_readable(dir)) {
    if (auto ec = create_private_dir(dir)) {
      return make_error(fmt::format("Failed to create app data directory: {}", ec.message()));
    }
  }
  return dir / fs::path(std::string(file_name));
}

Result<void> atomic_write_file(const fs::path& path, std::string_view bytes) {
  fs::path parent = path.parent_path();
  if (!parent.empty() && !metadata_readable(parent)) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return make_error(fmt::format("Failed to create parent directory: {}", ec.message()));
  }

  std::string base = path.has_filename() ? platform::text::utf8_lossy(path.filename().native())
                                         : std::string(DEFAULT_TEMP_BASE);
  // For "saved_connections.json" this is ".saved_connections.json.tmp" in the same folder, because
  // rename can't cross file systems. The name is fixed, so writers of one target must be
  // serialised by PROFILE_LOCK; a leftover from an interrupted run is truncated and reused.
  fs::path temp = parent / fmt::format(".{}.tmp", base);
  auto temp_failure = [&](const std::string& why) {
    return make_error(fmt::format("Failed to write temporary file '{}': {}", temp.string(), why));
  };

  // The whole content goes to a private sibling first and reaches the disk before the rename,
  // so the target is always either the old file or the complete new one.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, STORED_FILE_MODE);
  if (fd < 0) return temp_failure(errno_text(errno));
  // The mode passed to open counts only when the file is created and is narrowed by the umask;
  // this sets it on a reused leftover too.
  if (::fchmod(fd, STORED_FILE_MODE) != 0) {
    int err = errno;
    ::close(fd);
    return temp_failure(errno_text(err));
  }
  if (auto w = write_all(fd, bytes); !w.ok()) {
    ::close(fd);
    return temp_failure(w.error());
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return temp_failure(errno_text(err));
  }
  // close can still report a delayed write error, so it is checked before the rename puts the file
  // in place.
  if (::close(fd) != 0) return temp_failure(errno_text(errno));

  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return make_error(fmt::format("Failed to atomically replace '{}': {}", path.string(), errno_text(err)));
  }

  // Make the rename itself durable; the replacement has happened either way.
  int dfd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<std::vector<SavedConnectionProfile>> load_profiles_from_path(const fs::path& path) {
  if (!metadata_readable(path)) return std::vector<SavedConnectionProfile>{};
  auto bytes = read_file(path);
  if (!bytes.ok()) return make_error(fmt::format("Failed to read profiles file: {}", bytes.error()));
  if (!platform::text::is_valid_utf8(*bytes)) {
    return make_error("Failed to read profiles file: stream did not contain valid UTF-8");
  }
  // Empty text is not valid JSON, so without this check a zero-byte file would be reported as
  // corrupt.
  if (is_blank(*bytes)) return std::vector<SavedConnectionProfile>{};

  auto parsed = profiles_from_text(*bytes);
  if (parsed.ok()) return parsed;

  // A damaged file stays where it is (every later read fails the same way) and a copy goes aside.
  fs::path backup = path;
  // Only the last extension is replaced: "saved_connections.json" becomes
  // "saved_connections.json.bak".
  backup.replace_extension(fs::path(std::string(BACKUP_EXTENSION)));
  log::error(LOG_TARGET, "Failed to parse profiles file '{}': {}. Backing up corrupt file to '{}'", path.string(),
             parsed.error(), backup.string());
  // The copy's own error is ignored, so the caller gets the parse error either way.
  std::error_code ec;
  fs::copy_file(path, backup, fs::copy_options::overwrite_existing, ec);
  return make_error(fmt::format("Corrupt profiles file '{}': {}", path.string(), parsed.error()));
}

Result<std::vector<SavedConnectionProfile>> load_profiles(base::AppHandle& app) {
  std::lock_guard lock(PROFILE_LOCK);
  auto path = profiles_path(app);
  if (!path.ok()) return make_error(path.error());
  return load_profiles_from_path(*path);
}

Result<SavedConnectionProfile> save_profile(base::AppHandle& app, SavedConnectionProfile profile,
                                            std::optional<std::string> secret) {
  std::lock_guard lock(PROFILE_LOCK);
  // Loaded before the keychain is touched, so an unreadable file ends the call with the secret
  // unchanged.
  auto stored = load_stored(app);
  if (!stored.ok()) return make_error(stored.error());

  // Three cases: no secret given leaves the keychain and the caller's flag alone, a blank one
  // removes the stored secret, and other text replaces it.
  if (secret) {
    if (!is_blank(*secret)) {
      // Stored exactly as given: blanks around a password are part of it.
      if (auto r = KeychainManager::set_secret(profile.id, *secret); !r.ok()) return make_error(r.error());
      profile.has_saved_secret = true;
    } else {
      profile.has_saved_secret = false;
      (void)KeychainManager::delete_secret(profile.id);
    }
  }
  // Zero means no creation time was given; another value is kept.
  if (profile.created_at == 0) profile.created_at = now_secs();

  auto& entries = stored->list;
  // A known id is replaced in its place, so the list keeps its order; a new one goes to the end.
  auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == profile.id; });
  if (it != entries.end()) {
    *it = profile;
  } else {
    entries.push_back(profile);
  }
  if (auto w = write_profiles(stored->path, entries); !w.ok()) return make_error(w.error());
  return profile;
}

Result<void> delete_profile(base::AppHandle& app, const std::string& id) {
  std::lock_guard lock(PROFILE_LOCK);
  (void)KeychainManager::delete_secret(id);
  auto stored = load_stored(app);
  if (!stored.ok()) return make_error(stored.error());
  // An unknown id removes nothing and is no error; the list is written back all the same.
  std::erase_if(stored->list, [&](const auto& e) { return e.id == id; });
  return write_profiles(stored->path, stored->list);
}

Result<SavedConnectionProfile> rename_profile(base::AppHandle& app, const std::string& id,
                                              const std::string& new_name) {
  std::lock_guard lock(PROFILE_LOCK);
  auto stored = load_stored(app);
  if (!stored.ok()) return make_error(stored.error());
  auto& entries = stored->list;
  auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == id; });
  if (it == entries.end()) return make_error(fmt::format("Profile not found: {}", id));
  // Blanks around the name are dropped, so "  web " is stored as "web".
  it->name = std::string(platform::text::trim(new_name));
  SavedConnectionProfile renamed = *it;
  if (auto w = write_profiles(stored->path, entries); !w.ok()) return make_error(w.error());
  return renamed;
}

Result<uint64_t> rename_group(base::AppHandle& app, const std::string& old_name,
                              const std::string& new_name) {
  std::lock_guard lock(PROFILE_LOCK);
  auto stored = load_stored(app);
  if (!stored.ok()) return make_error(stored.error());

  std::string trimmed(platform::text::trim(new_name));
  // A blank new name takes the profiles out of the group instead of leaving them in one with an
  // empty name.
  std::optional<std::string> new_group = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
  uint64_t count = 0;
  for (auto& e : stored->list) {
    // The old name must match exactly, as it is not trimmed. With groups "prod", "prod" and
    // "test", renaming "prod" to "live" returns 2.
    if (e.group && *e.group == old_name) {
      e.group = new_group;
      ++count;
    }
  }
  if (auto w = write_profiles(stored->path, stored->list); !w.ok()) return make_error(w.error());
  return count;
}

Result<uint64_t> import_profiles(base::AppHandle& app, std::vector<SavedConnectionProfile> profiles,
                                 bool replace_existing) {
  std::lock_guard lock(PROFILE_LOCK);
  auto path = profiles_path(app);
  if (!path.ok()) return make_error(path.error());

  std::vector<SavedConnectionProfile> entries;
  // When replacing, the old file is not read, so a corrupt one can't block the import, and stored
  // profiles absent from the import are dropped.
  if (!replace_existing) {
    auto list = load_profiles_from_path(*path);
    if (!list.ok()) return make_error(list.error());
    entries = std::move(*list);
  }

  const uint64_t now = now_secs();
  uint64_t count = 0;
  for (auto& p : profiles) {
    // Records without an id or a host are passed over and not counted.
    if (is_blank(p.id) || is_blank(p.host)) continue;
    if (p.created_at == 0) p.created_at = now;
    // User "admin" on host "web1" gives the name "admin@web1".
    if (is_blank(p.name)) p.name = fmt::format("{}@{}", p.username, p.host);
    // The search also covers records added earlier in this loop, so the last of several with one
    // id wins. Each still counts: ids a, b, a into an empty list return 3 but store 2.
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == p.id; });
    if (it != entries.end()) {
      *it = std::move(p);
    } else {
      entries.push_back(std::move(p));
    }
    ++count;
  }
  if (auto w = write_profiles(*path, entries); !w.ok()) return make_error(w.error());
  return count;
}

}  // namespace tarnvale::keychain::profiles

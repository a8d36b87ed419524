/*
 * Turns a finished update package into a running installer. A .zip or .tar.gz is unpacked below
 * the work folder and searched for an installer; any other package is used as it is. The launch
 * step then chooses by name: an AppImage is started directly, after replacing the image named by
 * APPIMAGE where that works, and an exit is scheduled, while everything else goes to the desktop's
 * opener and the application keeps running. Errors travel back as results, and progress events
 * mark the stages on the way.
 */
#include "updater/install.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/process/process.hpp"
#include "platform/runtime/task_pool.hpp"
#include "platform/text/text.hpp"
#include "local/archive.hpp"
#include "updater/download.hpp"

namespace tarnvale::updater {

namespace fs = std::filesystem;
namespace text = platform::text;
namespace process = platform::process;

namespace {

constexpr const char* EXTRACTED_DIR = "extracted";
constexpr const char* IMAGE_ENDING = ".appimage";
constexpr const char* ARCHIVE_ENDINGS[] = {".zip", ".tar.gz"};
constexpr const char* INSTALLER_FILE_ENDINGS[] = {".exe", ".msi", ".dmg", ".pkg", ".appimage", ".deb", ".rpm"};
constexpr const char* INSTALLER_DIR_ENDING = ".app";
constexpr fs::perms EXECUTABLE_MODE = fs::perms(0755);

// The comparison is case sensitive, so callers lower-case the name first; "Setup.AppImage" matches
// ".appimage" only after lower_name.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string lower_name(const fs::path& p) { return text::to_lower(text::utf8_lossy(p.filename().string())); }

bool is_installer_file_name(const std::string& lower) {
  for (const char* e : INSTALLER_FILE_ENDINGS) {
    if (ends_with(lower, e)) return true;
  }
  return false;
}

// Whether `p` (canonical) lies inside `root` (canonical).
bool is_inside(const fs::path& p, const fs::path& root) {
  // Compares whole path components rather than characters, so /tmp/ab is not inside /tmp/a. A path
  // equal to the root counts as inside, which lets the search begin at the root itself.
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *q != *r) return false;
  }
  return true;
}

// Depth-first search that finishes a folder's own entries before entering its subfolders.
// `visited` holds canonical paths, so a link that points back up the tree ends the recursion
// instead of looping. A folder that cannot be read gives nothing, and the search goes on with its
// siblings.
std::optional<fs::path> search(const fs::path& dir, const fs::path& root, std::set<fs::path>& visited) {
  std::error_code ec;
  fs::path here = fs::canonical(dir, ec);
  if (ec || !is_inside(here, root) || !visited.insert(here).second) return std::nullopt;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return std::nullopt;
  std::vector<fs::path> folders;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    std::error_code e2;
    const fs::path real = fs::canonical(p, e2);
    // The resolved path decides whether an entry counts, while the path returned is the entry's
    // own, so a link inside the tree is reported under the link's name.
    if (e2 || !is_inside(real, root)) continue;  // broken links and links out of the tree are not followed
    const std::string name = lower_name(p);
    if (fs::is_directory(real, e2)) {
      // A folder ending in .app is itself the installer, so it is returned whole and never
      // searched.
      if (ends_with(name, INSTALLER_DIR_ENDING)) return p;
      folders.push_back(p);
    } else if (fs::is_regular_file(real, e2) && is_installer_file_name(name)) {
      return p;
    }
  }
  for (const auto& f : folders) {
    if (auto found = search(f, root, visited)) return found;
  }
  return std::nullopt;
}

// The wait runs on a pool thread, so the caller can return its result before the exit is
// requested. The task keeps only a reference to `app`, which must therefore outlive the delay.
void schedule_exit(base::AppHandle& app, std::chrono::milliseconds delay) {
  platform::runtime::global_pool().spawn([&app, delay] {
    std::this_thread::sleep_for(delay);
    app.request_exit(0);
  });
}

// Copies the new image beside the running one and renames it over it. False: given up, nothing left.
bool replace_running_image(const fs::path& installer, const ImageReplacement& plan) {
  std::error_code ec;
  // A leftover from an interrupted attempt would make the copy below fail, since that copy refuses
  // an existing file.
  fs::remove(plan.temp, ec);
  // A file that appeared meanwhile is not overwritten: the copy then fails.
  bool done = fs::copy_file(installer, plan.temp, fs::copy_options::none, ec) && !ec;
  if (done) {
    // The mode is set before the rename, so the target name never refers to an image that cannot
    // be executed yet.
    fs::permissions(plan.temp, EXECUTABLE_MODE, fs::perm_options::replace, ec);
    done = !ec;
  }
  if (done) {
    // Both names lie in the same folder, so the rename swaps the image in one step. The running
    // process keeps the old file open; writing into that file directly would be refused while it
    // executes.
    fs::rename(plan.temp, plan.target, ec);
    done = !ec;
  }
  if (!done) {
    std::error_code rm;
    fs::remove(plan.temp, rm);
  }
  return done;
}

std::string path_text(const fs::path& p) { return text::utf8_lossy(p.string()); }

}  // namespace

std::optional<fs::path> find_extracted_installer(const fs::path& dir) {
  std::error_code ec;
  const fs::path root = fs::canonical(dir, ec);
  if (ec) return std::nullopt;
  std::set<fs::path> visited;
  return search(dir, root, visited);
}

std::optional<ImageReplacement> plan_image_replacement(const std::optional<std::string>& appimage_env,
                                                       bool target_exists) {
  // Giving up here is not an error: the caller then starts the downloaded image from where it
  // lies.
  if (!appimage_env || appimage_env->empty() || !text::is_valid_utf8(*appimage_env)) return std::nullopt;
  const fs::path target(*appimage_env);
  // A bare name such as "app.AppImage" has an empty parent path, so there is no folder in which to
  // place the temporary; "/opt/app.AppImage" gives /opt.
  if (!target_exists || !target.has_filename() || target.parent_path().empty()) return std::nullopt;
  return ImageReplacement{target, target.parent_path() / IMAGE_UPDATE_TEMP_NAME};
}

Result<bool> launch_installer_and_schedule_exit(base::AppHandle& app, const fs::path& installer,
                                                std::chrono::milliseconds exit_delay) {
  const std::string name = installer.has_filename() ? lower_name(installer) : std::string();
  if (ends_with(name, IMAGE_ENDING)) {
    std::error_code ec;
    // A failure to set the mode is not reported here; if the image cannot be started, the launch
    // below returns the error.
    if (fs::exists(installer, ec)) fs::permissions(installer, EXECUTABLE_MODE, fs::perm_options::replace, ec);

    std::optional<std::string> env;
    if (const char* v = std::getenv("APPIMAGE")) env = v;
    std::error_code ex;
    // The existence test is made here so that plan_image_replacement decides from its arguments
    // alone, without touching the disk.
    const bool target_exists = env && !env->empty() && fs::exists(fs::path(*env), ex);
    if (auto plan = plan_image_replacement(env, target_exists)) {
      if (replace_running_image(installer, *plan)) {
        auto started = process::launch_detached({plan->target.string()});
        if (started.started) {
          schedule_exit(app, exit_delay);
          return true;
        }
      }
    }
    // Reached when no replacement was planned, when it failed, or when the replaced image did not
    // start. Only a failure of this last attempt is returned as an error.
    auto started = process::launch_detached({installer.string()});
    if (!started.started) return make_error(fmt::format("Failed to launch updated AppImage: {}", started.start_error));
    schedule_exit(app, exit_delay);
    return true;
  }
  // No exit is scheduled on this path, because the user still has to follow the opened installer;
  // the false result tells the caller so.
  auto opened = process::launch_detached({OPENER_PROGRAM, installer.string()});
  if (!opened.started) return make_error(fmt::format("Failed to open Linux package installer: {}", opened.start_error));
  return false;
}

Result<std::string> install_update_package(base::AppHandle& app, const fs::path& work_dir,
                                           const fs::path& package, const std::string& file_name, uint64_t bytes,
                                           std::chrono::milliseconds exit_delay) {
  fs::path installer = package;
  // The kind of package is read from `file_name`, not from the path of `package`; "Update.TAR.GZ"
  // counts as an archive, a plain ".gz" does not.
  const std::string lower = text::to_lower(file_name);
  bool is_archive = false;
  for (const char* e : ARCHIVE_ENDINGS) is_archive = is_archive || ends_with(lower, e);
  if (is_archive) {
    emit_progress(app, {bytes, bytes, 99, "extracting", "Extracting update package..."});
    const fs::path target = work_dir / EXTRACTED_DIR;
    std::error_code ec;
    // Files left from an earlier extraction could otherwise be found by the search and launched in
    // place of the new ones.
    fs::remove_all(target, ec);
    ec.clear();
    fs::create_directories(target, ec);
    if (ec) return make_error(fmt::format("Failed to create extraction directory: {}", ec.message()));
    // bsdtar's defaults are the secure ones: no absolute names, no "..", nothing written through a link.
    auto extracted = local::extract_local_archive(path_text(package), path_text(target));
    if (!extracted.ok()) return make_error(extracted.error());
    // When the archive holds no known installer, `installer` stays the archive itself, and its
    // name then sends it to the opener.
    if (auto found = find_extracted_installer(target)) installer = *found;
  }
  emit_progress(app, {bytes, bytes, 100, "installing", "Launching installer and restarting Tarnvale..."});
  auto launched = launch_installer_and_schedule_exit(app, installer, exit_delay);
  if (!launched.ok()) return make_error(launched.error());
  // Only the opener path reports "completed"; after an image start the scheduled exit ends the
  // application instead.
  if (!*launched) {
    emit_progress(app, {bytes, bytes, 100, "completed",
                        "Update package opened — follow the installer prompts to finish updating."});
  }
  return path_text(installer);
}

}  // namespace tarnvale::updater

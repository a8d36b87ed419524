// Creating folders and files, renaming and moving.
#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "remote/operations.hpp"
#include "state/app_state.hpp"

namespace tarnvale::remote {
namespace sc = platform::sftpclient;
namespace {

// Cumulative prefixes of the non-empty segments: "/a//b" gives "/a", "/a/b".
std::vector<std::string> prefixes_of(const std::string& normalised) {
  std::vector<std::string> out;
  // Seeding with "/" keeps absolute paths absolute. A relative "a/b" starts from an empty prefix
  // and gives "a", "a/b".
  std::string prefix = (!normalised.empty() && normalised.front() == '/') ? "/" : "";
  std::size_t start = 0;
  while (start <= normalised.size()) {
    std::size_t end = normalised.find('/', start);
    if (end == std::string::npos) end = normalised.size();
    if (end > start) {
      // The root prefix already ends in a slash, so "/" plus "a" gives "/a", and only the next
      // round adds one to reach "/a/b".
      if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
      prefix.append(normalised, start, end - start);
      out.push_back(prefix);
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

// Answers ok whatever the server said, because ensure_dir returns nothing. A caller that must know
// whether the folder exists needs create_remote_dir.
Result<void> ensure_remote_dir_recursive(SftpClient& sftp, std::string_view path) {
  ensure_dir(*sftp_fs(nullptr, sftp.shared_from_this()), std::string(path));
  return ok();
}

Result<void> create_remote_dir(SftpClient& sftp, std::string_view path) {
  return create_dir(*sftp_fs(nullptr, sftp.shared_from_this()), std::string(path));
}

Result<void> batch_create_remote_dirs(SftpClient& sftp, const std::vector<std::string>& paths) {
  return batch_create_dirs(*sftp_fs(nullptr, sftp.shared_from_this()), paths);
}

Result<void> create_remote_file(SftpClient& sftp, std::string_view path, bool overwrite) {
  return create_file(*sftp_fs(nullptr, sftp.shared_from_this()), std::string(path), overwrite);
}

Result<void> rename_remote(SftpClient& sftp, std::string_view old_path, std::string_view new_path) {
  if (has_nul(old_path) || has_nul(new_path)) return make_error(REMOTE_INVALID_PATH_TEXT);
  auto r = sftp.rename(old_path, new_path);
  if (!r) return make_error(fmt::format("Failed to rename remote item: {}", r.error().text), r.error());
  return ok();
}

// Works on the path text alone and sends nothing to the server. The answer is a step to run, a
// step marked skip, or an error. `clean_target` must come without a trailing slash, as move_paths
// gets it from clean_folder_path, since a "/" is added to it here.
Result<MoveStep> plan_move(std::string_view element, std::string_view clean_target) {
  MoveStep step;
  step.source = std::string(element);
  if (has_nul(step.source) || has_nul(clean_target)) return make_error(REMOTE_INVALID_PATH_TEXT);
  auto name = last_segment(step.source);
  // An element without a usable last name is skipped rather than refused, so it does not end the
  // loop in move_paths.
  if (!name || *name == "." || *name == "..") {
    step.skip = true;
    return step;
  }
  // An empty target stands for the root: "/a/b" moved to "" becomes "/b", and moved to "/c"
  // becomes "/c/b".
  step.destination = clean_target.empty() ? "/" + *name : std::string(clean_target) + "/" + *name;
  // The item is already in the target folder: "/a/b" moved to "/a" gives "/a/b" again.
  if (step.destination == step.source) {
    step.skip = true;
    return step;
  }
  std::string guard = step.source;
  while (!guard.empty() && guard.back() == '/') guard.pop_back();
  // The closing slash makes the test compare whole segments. With source "/a" the guard is "/a/":
  // target "/a/b" gives "/a/b/a" and is refused, while target "/ab" gives "/ab/a" and passes.
  guard.push_back('/');
  if (step.destination.rfind(guard, 0) == 0) {
    return make_error(
        fmt::format("Cannot move '{}' into its own subdirectory '{}'", step.source, step.destination));
  }
  return step;
}

// --- Both protocols ------------------------------------------------------------------------------

Result<void> rename(const Target& t, const std::string& old_path, const std::string& new_path) {
  if (has_nul(old_path) || has_nul(new_path)) return make_error(REMOTE_INVALID_PATH_TEXT);
  return t.fs->rename(old_path, new_path);
}

// Plans and renames one element at a time. The first error ends the loop, and the moves made
// before it stay in place.
Result<void> move_paths(state::AppState& st, const std::string& session_id, const std::vector<std::string>& paths,
                        const std::string& target_dir) {
  const std::string target = clean_folder_path(target_dir);
  for (const auto& element : paths) {
    auto step = plan_move(element, target);
    if (!step) return make_error(step.error());
    if (step->skip) continue;
    // The session is looked up for each rename, after planning, so a list holding only skipped
    // elements succeeds without one.
    auto t = resolve_target(st, session_id);
    if (!t) return make_error(t.error());
    if (auto r = rename(t.value(), step->source, step->destination); !r) return r;
  }
  return ok();
}

Result<void> create_dir(RemoteFs& fs, const std::string& path) {
  if (has_nul(path)) return make_error(REMOTE_INVALID_PATH_TEXT);
  const std::string p = clean_folder_path(path);
  if (p.empty()) return ok();  // the root, or the server's start folder: always there
  if (auto why = fs.path_refusal(p)) return make_error(fmt::format("Failed to create remote directory: {}", *why));
  // When the parent exists, this single request is enough. Otherwise the prefixes follow: for
  // "/a/b/c" the requests are "/a", "/a/b" and "/a/b/c".
  auto whole = fs.mkdir(p);
  if (whole) return ok();
  // The last prefix names the whole folder: its answer is the one that counts.
  for (const auto& prefix : prefixes_of(p)) whole = fs.mkdir(prefix);
  if (whole) return ok();
  // An existing folder refuses the request too.
  if (fs.is_folder(p)) return ok();
  return make_error(fmt::format("Failed to create remote directory '{}': {}", p, whole.error()), whole.failure());
}

Result<void> batch_create_dirs(RemoteFs& fs, const std::vector<std::string>& paths) {
  if (paths.empty()) return ok();
  for (const auto& p : paths) {
    // One bad path refuses the whole batch before any folder has been made.
    if (has_nul(p)) return make_error(REMOTE_INVALID_PATH_TEXT);
  }
  // Parents first: shorter paths before longer ones, equal lengths in the given order.
  std::vector<std::string> sorted = paths;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  return fs.run_folder_batch([&](FolderRequests& on) -> Result<void> {
    // Each folder counts once it exists: made now, or already a folder.
    std::unordered_set<std::string> made;
    std::size_t wanted = 0;
    std::size_t failed = 0;
    std::optional<Error> first;
    for (const auto& raw : sorted) {
      const std::string p = clean_folder_path(raw);
      // The root and folders already made are left out of `wanted`: "/a", "/b" and "/a/" with "/b"
      // failing reports 1 of 2.
      if (p.empty() || made.count(p)) continue;
      ++wanted;
      if (auto why = on.path_refusal(p)) {
        ++failed;
        if (!first) first = make_error(*why);
        continue;
      }
      auto whole = on.mkdir(p);
      if (!whole) {
        for (const auto& prefix : prefixes_of(p)) {
          if (made.count(prefix)) continue;
          // mkdir also fails on a folder that exists, so is_folder decides. Remembered prefixes
          // spare later paths with the same parents these requests.
          if (on.mkdir(prefix) || on.is_folder(prefix)) made.insert(prefix);
        }
      }
      if (whole || made.count(p) || on.is_folder(p)) {
        made.insert(p);
        continue;
      }
      ++failed;
      // Unlike in create_dir, `whole` still holds the answer to the direct request here, because
      // the prefix loop does not overwrite it.
      if (!first) first = whole.failure();
      // Paths after the break are not in `wanted`: a loss at the third of ten folders, with the
      // first two made, reports 1 of 3.
      if (whole.connection_lost()) break;  // the rest would only wait for the same loss
    }
    if (failed == 0) return ok();
    // `first` is set here, since both places that raise `failed` also fill it when it is empty.
    return make_error(fmt::format("Failed to create {} of {} remote folders: {}", failed, wanted, first->message),
                      *first);
  });
}

// Best effort: refused paths and failed requests are dropped without a word, so the operation that
// follows has to report a missing folder.
void ensure_dir(FolderRequests& fs, const std::string& path) {
  const std::string p = clean_folder_path(path);
  if (p.empty() || has_nul(p) || fs.path_refusal(p)) return;
  if (fs.mkdir(p)) return;
  for (const auto& prefix : prefixes_of(p)) (void)fs.mkdir(prefix);
}

Result<void> create_dir(const Target& t, const std::string& path) { return create_dir(*t.fs, path); }

Result<void> batch_create_dirs(const Target& t, const std::vector<std::string>& paths) {
  return batch_create_dirs(*t.fs, paths);
}

void ensure_dir(const Target& t, const std::string& path) { ensure_dir(*t.fs, path); }

Result<void> create_file(RemoteFs& fs, const std::string& path, bool overwrite) {
  if (has_nul(path)) return make_error(REMOTE_INVALID_PATH_TEXT);
  if (!overwrite) {
    // The conflict rule: only "absent" lets the create go on; the exclusive create then refuses an
    // item that appeared meanwhile where the protocol can.
    auto at = check_conflict(fs, path);
    // A check that fails is not taken as "absent": its error ends the create.
    if (!at) return at.failure();
    if (at.value().exists) return make_error(fmt::format("File '{}' already exists on remote server", path));
  }
  // With `overwrite` set there is no check beforehand and the create is not exclusive.
  return fs.create(path, !overwrite);
}

Result<void> create_file(const Target& t, const std::string& path, bool overwrite) {
  return create_file(*t.fs, path, overwrite);
}

}  // namespace tarnvale::remote

// Creating folders and files, renaming and moving over SFTP.
#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "ftp/session.hpp"
#include "remote/operations.hpp"
#include "state/app_state.hpp"

namespace tarnvale::remote {
namespace sc = platform::sftpclient;
namespace {

// Length, type, request id, the path's length and its attribute flags around the path of a MKDIR.
constexpr std::size_t MKDIR_PACKET_OVERHEAD = 4 + 1 + 4 + 4 + 4;

// Cumulative prefixes of the non-empty segments: "/a//b" gives "/a", "/a/b".
std::vector<std::string> prefixes_of(const std::string& normalised) {
  std::vector<std::string> out;
  std::string prefix = (!normalised.empty() && normalised.front() == '/') ? "/" : "";
  std::size_t start = 0;
  while (start <= normalised.size()) {
    std::size_t end = normalised.find('/', start);
    if (end == std::string::npos) end = normalised.size();
    if (end > start) {
      if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
      prefix.append(normalised, start, end - start);
      out.push_back(prefix);
    }
    start = end + 1;
  }
  return out;
}

bool mkdir_ok(SftpClient& sftp, const std::string& path) { return sftp.mkdir(path).ok(); }

}  // namespace

Result<void> ensure_remote_dir_recursive(SftpClient& sftp, std::string_view path) {
  std::string p = clean_folder_path(path);
  if (p.empty() || has_nul(p)) return ok();
  if (mkdir_ok(sftp, p)) return ok();
  for (const auto& prefix : prefixes_of(p)) (void)mkdir_ok(sftp, prefix);
  return ok();
}

Result<void> create_remote_dir(SftpClient& sftp, std::string_view path) {
  std::string p = clean_folder_path(path);
  if (has_nul(p)) return make_error(REMOTE_INVALID_PATH_TEXT);
  if (p.empty()) return ok();  // the root, or the server's start folder: always there
  // A request larger than the server's packet limit would end its SFTP side, not be answered.
  if (p.size() + MKDIR_PACKET_OVERHEAD > sftp.max_packet()) {
    return make_error(fmt::format("Failed to create remote directory: the path is {} bytes, more than the server's "
                                  "packet limit of {} bytes",
                                  p.size(), sftp.max_packet()));
  }
  auto whole = sftp.mkdir(p);
  if (whole) return ok();
  // The prefixes end with the whole path: its last answer is the one that counts.
  for (const auto& prefix : prefixes_of(p)) {
    auto r = sftp.mkdir(prefix);
    if (prefix == p) whole = std::move(r);
  }
  if (whole) return ok();
  auto st = sftp.stat(p);
  if (st && st.value().is_dir()) return ok();
  return make_error(fmt::format("Failed to create remote directory '{}': {}", p, whole.error().text), whole.error());
}

Result<void> batch_create_remote_dirs(SftpClient& sftp, const std::vector<std::string>& paths) {
  if (paths.empty()) return ok();
  std::vector<std::string> sorted = paths;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  // Each folder counts once it exists: made now, or already a folder.
  auto is_folder = [&](const std::string& p) {
    auto st = sftp.stat(p);
    return st && st.value().is_dir();
  };
  std::unordered_set<std::string> made;
  std::size_t wanted = 0;
  std::size_t failed = 0;
  std::optional<std::string> first;
  for (const auto& raw : sorted) {
    std::string p = clean_folder_path(raw);
    if (p.empty() || has_nul(p) || made.count(p)) continue;
    ++wanted;
    auto whole = sftp.mkdir(p);
    if (!whole) {
      for (const auto& prefix : prefixes_of(p)) {
        if (made.count(prefix)) continue;
        if (mkdir_ok(sftp, prefix) || is_folder(prefix)) made.insert(prefix);
      }
    }
    if (whole || made.count(p) || is_folder(p)) {
      made.insert(p);
      continue;
    }
    ++failed;
    if (!first) first = whole.error().text;
  }
  if (failed == 0) return ok();
  return make_error(fmt::format("Failed to create {} of {} remote folders: {}", failed, wanted, *first));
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

Result<MoveStep> plan_move(std::string_view element, std::string_view clean_target) {
  MoveStep step;
  step.source = std::string(element);
  if (has_nul(step.source) || has_nul(clean_target)) return make_error(REMOTE_INVALID_PATH_TEXT);
  auto name = last_segment(step.source);
  if (!name || *name == "." || *name == "..") {
    step.skip = true;
    return step;
  }
  step.destination = clean_target.empty() ? "/" + *name : std::string(clean_target) + "/" + *name;
  if (step.destination == step.source) {
    step.skip = true;
    return step;
  }
  std::string guard = step.source;
  while (!guard.empty() && guard.back() == '/') guard.pop_back();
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

Result<void> move_paths(state::AppState& st, const std::string& session_id, const std::vector<std::string>& paths,
                        const std::string& target_dir) {
  const std::string target = clean_folder_path(target_dir);
  for (const auto& element : paths) {
    auto step = plan_move(element, target);
    if (!step) return make_error(step.error());
    if (step->skip) continue;
    auto t = resolve_target(st, session_id);
    if (!t) return make_error(t.error());
    if (auto r = rename(t.value(), step->source, step->destination); !r) return r;
  }
  return ok();
}

Result<void> create_dir(const Target& t, const std::string& path) {
  if (has_nul(path)) return make_error(REMOTE_INVALID_PATH_TEXT);
  return t.fs->create_dir(path);
}

Result<void> batch_create_dirs(const Target& t, const std::vector<std::string>& paths) {
  if (paths.empty()) return ok();
  for (const auto& p : paths) {
    if (has_nul(p)) return make_error(REMOTE_INVALID_PATH_TEXT);
  }
  return t.fs->batch_create_dirs(paths);
}

void ensure_dir(const Target& t, const std::string& path) {
  if (has_nul(path)) return;
  t.fs->ensure_dir(path);
}

Result<void> create_file(RemoteFs& fs, const std::string& path, bool overwrite) {
  if (has_nul(path)) return make_error(REMOTE_INVALID_PATH_TEXT);
  if (!overwrite) {
    // The conflict rule: only "absent" lets the create go on; the exclusive create then refuses an
    // item that appeared meanwhile where the protocol can.
    auto at = check_conflict(fs, path);
    if (!at) return at.failure();
    if (at.value().exists) return make_error(fmt::format("File '{}' already exists on remote server", path));
  }
  return fs.create(path, !overwrite);
}

Result<void> create_file(const Target& t, const std::string& path, bool overwrite) {
  return create_file(*t.fs, path, overwrite);
}

}  // namespace tarnvale::remote

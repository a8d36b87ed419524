/*
 * Walks the given local files and folders depth first and pairs each item with the remote path it
 * would be uploaded to. crawl_local_paths checks the whole request, works out the remote name of
 * each top-level item and hands folders to Walk::walk_dir, which calls itself for subfolders. Both
 * add to the one result in Walk, from which the progress counts and file batches are taken as it
 * grows. Cancellation is polled between items and turns the whole crawl into an error, so the
 * partial result is not returned.
 */
#include "transfer/local_crawl.hpp"

#include <filesystem>
#include <system_error>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "transfer/ignore_patterns.hpp"
#include "local/path.hpp"

namespace tarnvale::transfer {
namespace fs = std::filesystem;

namespace {
constexpr const char* LOG_TARGET = "app_lib::commands::sftp";

// State shared by all levels of one crawl. The reference members are borrowed from the caller, so
// a Walk must not outlive the request, the flag or the clock.
struct Walk {
  base::AppHandle& app;
  const base::CancelFlag& cancel;
  const std::vector<std::string>& patterns;
  const std::optional<std::string>& crawl_id;
  const CrawlClock& clock;
  CrawlProgress progress;
  CrawlBatchState batch;
  LocalCrawlResult out;

  bool cancelled() const { return cancel->load(); }
  uint64_t dir_count() const { return out.directories.size(); }
  void count_progress() { progress.maybe_send(out.files.size(), out.directories.size()); }
  void emit_batch(bool force) {
    maybe_emit_local_crawl_batch(app, crawl_id, out.files, dir_count(), batch, force, clock);
  }

  // The file is stored before the two reports, so that both already include it.
  void add_file(std::string local, std::string remote, std::string name, uint64_t size) {
    out.files.push_back({std::move(local), std::move(remote), std::move(name), size});
    count_progress();
    emit_batch(false);
  }

  Result<void> walk_dir(const fs::path& root, const fs::path& dir, const std::string& remote_base);
};

std::string lossy(const fs::path& p) { return platform::text::utf8_lossy(p.native()); }

// A size that can't be read counts as 0, so the file stays in the list; without the check the
// error value of file_size, the largest possible number, would be reported.
uint64_t size_following_links(const fs::path& p) {
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  return ec ? 0 : static_cast<uint64_t>(size);
}

// Quoted, escaped form of a path for log lines.
std::string quoted(const std::string& s) {
  // A quote or backslash gets a backslash before it, and a line feed becomes the two characters
  // \n, which keeps the log entry on one line.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// `root` and `remote_base` stay the same through the recursion and only `dir` changes. With root
// "/home/u/pics" and remote_base "/srv/pics", the entry "/home/u/pics/2024/a.jpg" has the relative
// path "/2024/a.jpg" and goes to "/srv/pics/2024/a.jpg". The only error returned is a
// cancellation.
Result<void> Walk::walk_dir(const fs::path& root, const fs::path& dir, const std::string& remote_base) {
  if (cancelled()) return make_error(UPLOAD_CRAWL_CANCELLED);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // An unreadable folder is logged and left without contents, but it doesn't fail the crawl.
  if (ec) {
    log::warn(LOG_TARGET, "Failed to read directory {}: {}", quoted(lossy(dir)), ec.message());
    return {};
  }
  const std::string root_text = root.native();
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (cancelled()) return make_error(UPLOAD_CRAWL_CANCELLED);
    const fs::directory_entry& entry = *it;
    std::error_code type_ec;
    // Looks at the entry itself, not at a link's target, so a link to a folder is never descended
    // into and can't lead the walk in a circle.
    const fs::file_status own = entry.symlink_status(type_ec);
    if (type_ec) continue;
    std::string name = lossy(entry.path().filename());
    if (name.empty()) name = "file";

    const std::string& full = entry.path().native();
    if (full.compare(0, root_text.size(), root_text) != 0) continue;
    // Local names keep their backslashes: on Linux a backslash is part of the name.
    const std::string relative = platform::text::utf8_lossy(std::string_view(full).substr(root_text.size()));
    // The relative part has no leading slash when the root itself ends in one, as "/" does, so
    // slashes are stripped here and exactly one is put back.
    auto first = relative.find_first_not_of('/');
    const std::string rel_trimmed = first == std::string::npos ? std::string() : relative.substr(first);
    const std::string remote = remote_base + "/" + rel_trimmed;
    const std::string local = lossy(entry.path());

    // The path tested starts below the root, so a pattern can't include the root's own name. An
    // ignored folder is listed once and not entered, so its contents appear nowhere in the result.
    if (auto pattern = get_matching_ignore_pattern(name, relative, patterns)) {
      out.ignored.push_back({local, remote, name, fs::is_directory(own), *pattern});
      continue;
    }
    if (fs::is_directory(own)) {
      out.directories.push_back({local, remote, name});
      count_progress();
      emit_batch(false);
      if (auto r = walk_dir(root, entry.path(), remote_base); !r) return r;
    } else if (fs::is_regular_file(own)) {
      add_file(local, remote, name, size_following_links(entry.path()));
    } else if (fs::is_symlink(own)) {
      // A link to a file is listed under the link's name with the target's size; broken links and
      // links to folders are left out.
      std::error_code tec;
      auto target = fs::status(entry.path(), tec);
      if (tec || fs::is_directory(target)) continue;
      add_file(local, remote, name, size_following_links(entry.path()));
    }
  }
  return {};
}

}  // namespace

Result<LocalCrawlResult> crawl_local_paths(base::AppHandle& app, const base::CancelFlag& cancel,
                                           const LocalCrawlRequest& request, const CrawlClock& clock) {
  // Target: every character kept; the root keeps its slash, otherwise trailing slashes go.
  std::string target(request.target_remote_dir);
  const bool target_is_root = !target.empty() && target.find_first_not_of('/') == std::string::npos;
  std::string base = target;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // For the name "a.txt", the target "/srv/" gives "/srv/a.txt", "/" gives "/a.txt" and an empty
  // target gives plain "a.txt". The root needs its own flag because its base is empty too, just
  // like that of an empty target.
  auto top_remote = [&](const std::string& name) {
    if (!base.empty()) return base + "/" + name;
    if (target_is_root) return "/" + name;
    return name;
  };

  // Every path is a source: an empty or unmapped one is refused before anything is walked.
  std::vector<fs::path> natives;
  natives.reserve(request.paths.size());
  for (const auto& given : request.paths) {
    auto strict = local::normalize_local_path_strict(given);
    if (!strict) return make_error(strict.error());
    natives.push_back(strict->native);
  }

  Walk w{app, cancel, request.ignore_patterns, request.crawl_id, clock, CrawlProgress(app, "upload", clock),
         CrawlBatchState{0, clock()}, {}};
  w.progress.send(0, 0);

  // Sources are taken in the given order and duplicates are not merged: a path listed twice is
  // crawled twice.
  for (const fs::path& native : natives) {
    if (w.cancelled()) return make_error(UPLOAD_CRAWL_CANCELLED);
    std::error_code ec;
    const auto followed = fs::status(native, ec);
    // A source that no longer exists, or a link whose target is gone, is passed over without an
    // error.
    if (ec || !fs::exists(followed)) continue;
    const auto own = fs::symlink_status(native, ec);
    if (ec) continue;
    if (fs::is_symlink(own) && fs::is_directory(followed)) continue;  // links to folders are not followed
    const std::string local = lossy(native);
    if (fs::is_regular_file(followed)) {
      std::string name = lossy(native.filename());
      if (name.empty()) name = "file";
      const std::string remote = top_remote(name);
      if (auto pattern = get_matching_ignore_pattern(name, name, request.ignore_patterns)) {
        w.out.ignored.push_back({local, remote, name, false, *pattern});
        continue;
      }
      w.add_file(local, remote, name, size_following_links(native));
    } else if (fs::is_directory(followed)) {
      std::string name = lossy(native.filename());
      // filename() is empty for a path that ends in a slash, such as "/".
      if (name.empty()) name = "folder";
      const std::string remote = top_remote(name);
      if (auto pattern = get_matching_ignore_pattern(name, name, request.ignore_patterns)) {
        w.out.ignored.push_back({local, remote, name, true, *pattern});
        continue;
      }
      // A folder is recorded before its contents, here and in walk_dir, so parents come before
      // their children in the list.
      w.out.directories.push_back({local, remote, name});
      w.count_progress();
      if (auto r = w.walk_dir(native, native, remote); !r) return make_error(r.error());
    }
  }

  // The forced call comes after the last item, since the calls during the walk are unforced.
  if (!w.cancelled()) w.emit_batch(true);
  w.progress.send(w.out.files.size(), w.out.directories.size());
  // A cancellation that arrives after the last item still discards the result.
  if (w.cancelled()) return make_error(UPLOAD_CRAWL_CANCELLED);
  return std::move(w.out);
}

}  // namespace tarnvale::transfer

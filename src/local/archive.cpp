/*
 * Unpacks and packs archives by running an external tar program as a child process and turning its
 * outcome into a message. Both entry points check their paths first, so a bad one is reported
 * before tar starts. They then build an argument list, run it without capturing standard output,
 * and test the outcome in two steps: a program that did not start is reported with its start
 * error, one that ran and failed with what it wrote to standard error. The compression option
 * comes from the archive's name alone.
 */
#include "local/archive.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/process/process.hpp"
#include "platform/text/text.hpp"
#include "local/path.hpp"
#include "local/util.hpp"

namespace tarnvale::local {

namespace fs = std::filesystem;
namespace text = platform::text;
namespace process = platform::process;
using namespace local_detail;

namespace {

bool ends_with(const std::string& s, std::string_view suffix) {
  // The size test must come first: the subtraction is unsigned and would wrap for a name shorter
  // than the suffix. For "a.zip" and ".zip" the comparison starts at 5 - 4 = 1.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string tar_error_text(const process::Output& out) {
  return std::string(text::trim(text::utf8_lossy(out.stderr_data)));
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

Result<std::string> extract_local_archive(const std::string& archive_path, const std::string& target_dir,
                                          const std::string& tar_program) {
  auto archive = normalize_local_path_strict(archive_path);
  if (!archive.ok()) return make_error(fmt::format("Archive file not found: {}", archive.error()));
  fs::path target;
  // A target of nothing but blanks counts as not given, and the archive's own folder is used.
  if (!text::trim(target_dir).empty()) {
    auto t = normalize_local_path_strict(target_dir);
    if (!t.ok()) return make_error(fmt::format("Failed to create target directory: {}", t.error()));
    target = t->native;
  } else {
    auto parent = parent_of(archive->native);
    target = parent ? *parent : archive->native;
    // An empty path names no folder to create or to pass to "-C", so the current directory stands
    // in for it.
    if (target.empty()) target = ".";
  }
  // Checked before the target is created, so a missing archive leaves no new folder behind.
  if (!exists_follow(archive->native)) return make_error(fmt::format("Archive file not found: {}", archive->text));

  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return make_error(fmt::format("Failed to create target directory: {}", ec_text(ec)));

  // bsdtar has no remote-archive form: "host:file" is a local file name.
  process::Options opts;
  opts.capture_stdout = false;
  auto out = process::run({tar_program, "-xf", archive->text, "-C", target.string()}, opts);
  if (!out.started) return make_error(fmt::format("Failed to run tar command: {}", out.start_error));
  if (!out.success()) return make_error(fmt::format("Local extraction failed: {}", tar_error_text(out)));
  return std::string("Archive extracted successfully");
}

std::string compress_option_for(const std::string& archive_name) {
  // Only this copy is lower-cased, for matching: "Site.TAR.GZ" gives "-czf", while "site.tar.zst"
  // matches no suffix and gives a plain "-cf".
  std::string lower = text::to_lower(archive_name);
  if (ends_with(lower, ".tar.gz") || ends_with(lower, ".tgz")) return "-czf";
  if (ends_with(lower, ".tar.bz2") || ends_with(lower, ".tbz2")) return "-cjf";
  if (ends_with(lower, ".tar.xz") || ends_with(lower, ".txz")) return "-cJf";
  // With "-a" bsdtar takes the format from the archive's name, so the suffix itself asks for zip.
  if (ends_with(lower, ".zip")) return "-acf";
  return "-cf";
}

Result<std::string> compress_local_archive(const std::string& parent_dir, const std::vector<std::string>& items,
                                           const std::string& archive_name, const std::string& tar_program) {
  if (items.empty()) return make_error("No items selected for compression");
  auto dir = normalize_local_path_strict(parent_dir);
  if (!dir.ok()) return make_error(fmt::format("Directory not found: {}", dir.error()));
  if (!exists_follow(dir->native)) return make_error(fmt::format("Directory not found: {}", dir->text));
  // A NUL would cut the argument short and name another file.
  if (has_nul(archive_name)) return make_error(fmt::format("Local compression failed: {}", INVALID_PATH_CONTROL_CHARS));
  for (const auto& item : items) {
    if (has_nul(item)) return make_error(fmt::format("Local compression failed: {}", INVALID_PATH_CONTROL_CHARS));
  }

  // The name must directly follow the option, whose final "f" takes the next argument as the
  // archive. After "--" an item called "-v" is a file name and not an option.
  std::vector<std::string> argv{tar_program, compress_option_for(archive_name), archive_name, "--"};
  argv.insert(argv.end(), items.begin(), items.end());
  process::Options opts;
  opts.capture_stdout = false;
  // Relative items, and a relative archive name, resolve against this folder.
  opts.cwd = dir->native;
  auto out = process::run(argv, opts);
  if (!out.started) return make_error(fmt::format("Failed to run tar command: {}", out.start_error));
  if (!out.success()) return make_error(fmt::format("Local compression failed: {}", tar_error_text(out)));
  return fmt::format("Archive '{}' created successfully", archive_name);
}

}  // namespace tarnvale::local

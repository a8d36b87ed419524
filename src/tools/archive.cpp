/*
 * Unpacks and creates archives on the server by building one shell line and running it over the
 * SSH session. The archive's name alone picks the tool and its flags; its contents are not looked
 * at here. Two functions build the lines as plain text, and the two remote functions check the
 * input, run the line under the archive time limit and turn its outcome into a message or an
 * error. Paths are quoted while the line is built, but NUL characters are refused before that, so
 * a new caller of the builders has to make that check itself.
 */
#include "tools/archive.hpp"

#include <fmt/format.h>

#include "platform/text/text.hpp"
#include "remote/target.hpp"
#include "tools/tool_frame.hpp"

namespace tarnvale::tools {

namespace text = platform::text;

namespace {

// The size test must come first: with a suffix longer than the name the subtraction would wrap
// around and substr would throw.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool any_nul(const std::vector<std::string>& items) {
  for (const auto& i : items) {
    if (remote::has_nul(i)) return true;
  }
  return false;
}

}  // namespace

// Matches the ending without regard to case, so "Data.TGZ" gives GzipTar. Tar is also the answer
// for a name with no known ending, such as "notes.gz".
ArchiveKind archive_kind(std::string_view name) {
  const std::string n = text::to_lower(name);
  if (ends_with(n, ".zip")) return ArchiveKind::Zip;
  if (ends_with(n, ".tar.gz") || ends_with(n, ".tgz")) return ArchiveKind::GzipTar;
  if (ends_with(n, ".tar.bz2") || ends_with(n, ".tbz2")) return ArchiveKind::Bzip2Tar;
  if (ends_with(n, ".tar.xz") || ends_with(n, ".txz")) return ArchiveKind::XzTar;
  if (ends_with(n, ".7z")) return ArchiveKind::SevenZip;
  return ArchiveKind::Tar;
}

// The folder that holds the archive: "/srv/a.zip" gives "/srv", "/a.zip" gives "/", and a bare
// "a.zip" gives ".".
std::string default_extract_target(std::string_view archive) {
  if (archive.empty() || archive == "/") return ".";
  auto slash = archive.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(archive.substr(0, slash));
}

std::string extract_archive_command(std::string_view archive_path, std::string_view target) {
  // tar takes "host:file" as a remote archive and unzip a leading "-" as an option.
  const std::string a = shell_quote(safe_relative_name(archive_path));
  const std::string t = shell_quote(target);
  // The folder is made first because tar's -C fails on a missing one. 2>&1 puts tar's complaints
  // into the ordinary output.
  auto tar = [&](const char* flags) {
    return fmt::format("mkdir -p -- {1} && tar {2} {0} -C {1} 2>&1", a, t, flags);
  };
  switch (archive_kind(archive_path)) {
    // Each further tool runs when the one before it is missing or fails, so the output can hold
    // messages from several attempts.
    case ArchiveKind::Zip:
      return fmt::format(
          "mkdir -p -- {1} && (unzip -q -o {0} -d {1} 2>&1 || tar -xf {0} -C {1} 2>&1 || python3 -c 'import sys, "
          "zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' {0} {1} 2>&1 || python -c 'import sys, "
          "zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' {0} {1} 2>&1)",
          a, t);
    case ArchiveKind::GzipTar:
      return tar("-xzf");
    case ArchiveKind::Bzip2Tar:
      return tar("-xjf");
    case ArchiveKind::XzTar:
      return tar("-xJf");
    case ArchiveKind::SevenZip:
      // 7z wants the folder joined to -o without a space; the shell merges the quoted path into
      // the same word. -y answers its prompts, which nobody could do here.
      return fmt::format("mkdir -p -- {1} && (7z x -y -o{1} -- {0} 2>&1 || 7za x -y -o{1} -- {0} 2>&1)", a, t);
    case ArchiveKind::Tar:
      break;
  }
  return tar("-xf");
}

// Changing to the parent folder first lets the items be stored under names relative to it, and a
// relative archive name lands there too.
std::string compress_archive_command(std::string_view parent_dir, const std::vector<std::string>& items,
                                     std::string_view archive_name) {
  const std::string d = shell_quote(parent_dir);
  const std::string a = shell_quote(safe_relative_name(archive_name));
  const std::string list = quote_list(items);
  auto tar = [&](const char* flags) { return fmt::format("cd -- {} && tar {} {} -- {} 2>&1", d, flags, a, list); };
  switch (archive_kind(archive_name)) {
    // The doubled braces are fmt's escape for a literal shell group. Its exit 1 leaves the
    // parenthesised subshell, so the line fails after echoing the message.
    case ArchiveKind::Zip:
      // GNU tar's "-a" knows no zip and would write a tar under the zip name: only a tar that
      // writes zip (bsdtar) is tried, else the line fails with its own message.
      return fmt::format(
          "cd -- {0} && (zip -r -q {1} -- {2} 2>&1 || (tar --version 2>/dev/null | grep -q bsdtar && tar -acf {1} -- "
          "{2} 2>&1) || {{ echo 'zip is not available on the server and its tar cannot write zip archives'; exit 1; }})",
          d, a, list);
    case ArchiveKind::GzipTar:
      return tar("-czf");
    case ArchiveKind::Bzip2Tar:
      return tar("-cjf");
    case ArchiveKind::XzTar:
      return tar("-cJf");
    case ArchiveKind::SevenZip:
    case ArchiveKind::Tar:
      break;
  }
  return tar("-cf");
}

Result<std::string> extract_remote_archive(const remote::Target& t, std::string_view archive_path,
                                           const std::optional<std::string>& target_dir) {
  if (!t.fs->can_run_commands()) return make_error("Remote archive extraction requires an SSH/SFTP session");
  auto& session = t.ssh;
  // Paths come from a listing or a dialog that already trimmed what was typed: every character counts.
  const std::string archive(archive_path);
  std::string target = target_dir ? *target_dir : std::string();
  // A missing target and an empty one are treated alike.
  if (target.empty()) target = default_extract_target(archive);
  if (remote::has_nul(archive) || remote::has_nul(target)) return make_error(remote::REMOTE_INVALID_PATH_TEXT);

  auto r = run_tool_command(*session, extract_archive_command(archive, target), tool_limits().archive_timeout);
  if (!r) return make_error(r.error());
  if (exited_ok(*r)) return std::string("Archive extracted successfully");
  // Tested before the output is read, so partial output of a stopped run is not reported as the
  // cause. The minutes are fixed text: a changed archive_timeout needs a change here too.
  if (r->outcome.kind == ssh::ExecOutcome::Kind::TimedOut) {
    return make_error("Archive extraction timed out after 5 minutes");
  }
  const std::string out = trimmed_output(*r);
  if (out.empty()) return make_error("Archive extraction failed on remote server (check file format and permissions)");
  return make_error(fmt::format("Archive extraction failed: {}", out));
}

Result<std::string> compress_remote_archive(const remote::Target& t, std::string_view parent_dir,
                                            const std::vector<std::string>& items, std::string_view archive_name) {
  if (!t.fs->can_run_commands()) return make_error("Remote archive compression requires an SSH/SFTP session");
  auto& session = t.ssh;
  if (items.empty()) return make_error("No items selected for compression");
  std::string folder(parent_dir);
  if (folder.empty()) folder = ".";
  const std::string name(archive_name);
  if (remote::has_nul(folder) || remote::has_nul(name) || any_nul(items)) {
    return make_error(remote::REMOTE_INVALID_PATH_TEXT);
  }

  auto r = run_tool_command(*session, compress_archive_command(folder, items, name), tool_limits().archive_timeout);
  // An error here means the command gave no outcome at all; a command that ran and failed is
  // handled further down.
  if (!r) return make_error(r.error());
  if (exited_ok(*r)) return fmt::format("Archive '{}' created successfully", archive_name);
  if (r->outcome.kind == ssh::ExecOutcome::Kind::TimedOut) {
    return make_error("Archive compression timed out after 5 minutes");
  }
  const std::string out = trimmed_output(*r);
  if (out.empty()) return make_error("Archive compression failed on remote server (check permissions and disk space)");
  return make_error(fmt::format("Archive compression failed: {}", out));
}

}  // namespace tarnvale::tools

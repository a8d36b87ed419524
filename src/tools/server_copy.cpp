/*
 * Plans and runs copies whose source and destination are on the same server. Paths are turned into
 * source and destination pairs, or into one shell line, and the target's ability to run commands
 * picks the route. With a shell, one line tests the destinations and then runs cp; without one,
 * the destinations are queried first and each file then passes through a local file. On both
 * routes the destination check comes before the first write, so the order of these steps must be
 * kept. The builders only make text, while the two functions at the end talk to the server.
 */
#include "tools/server_copy.hpp"

#include <map>
#include <set>

#include <fmt/format.h>

#include "ftp/whole_file.hpp"
#include "platform/text/text.hpp"
#include "remote/operations.hpp"
#include "remote/target.hpp"
#include "transfer/whole_file.hpp"
#include "tools/tool_frame.hpp"

namespace tarnvale::tools {

namespace text = platform::text;

namespace {

// "/a//" becomes "/a", and a path made of slashes alone becomes empty, so callers have to handle
// an empty result.
std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The base comes without a trailing slash. An empty base stands for the root: "" and "x" give
// "/x".
std::string under_target(std::string_view base, std::string_view name) {
  return fmt::format("{}/{}", base, name);
}

// Refuses (status 1, the path in the output) when anything, a dangling link included, is at one of
// the destinations.
std::string refuse_existing(const std::vector<std::string>& destinations) {
  // -e follows links and is false for a dangling one, hence the extra -h. The message goes to
  // standard output, where trimmed_output looks first, and exit 1 ends the line before the cp that
  // callers append. The text ends in "; " so that they can append it directly.
  return fmt::format(
      "for d in {}; do if [ -e \"$d\" ] || [ -h \"$d\" ]; then printf \"'%s' already exists\\n\" \"$d\"; exit 1; fi; "
      "done; ",
      quote_list(destinations));
}

// Copies each pair through a private local file after checking that no destination is taken;
// nothing is copied when one is. `context` prefixes the check's own failures.
Result<void> copy_all_through_local_file(const remote::Target& t,
                                         const std::vector<std::pair<std::string, std::string>>& pairs,
                                         std::string_view context) {
  // All the pairs are tested for NUL before the first query, so a bad path late in the list also
  // stops the command before the server is touched.
  for (const auto& [source, dest] : pairs) {
    if (remote::has_nul(source) || remote::has_nul(dest)) return make_error(remote::REMOTE_INVALID_PATH_TEXT);
  }
  // The conflict rule of every remote command: a failure to tell is a failure, absence must be
  // known, not assumed.
  auto taken = first_taken_destination(pairs, [&](const std::string& path) -> Result<bool> {
    auto at = remote::check_conflict(t, path);
    if (!at) return make_error(at.error());
    return at.value().exists;
  });
  if (!taken) return make_error(fmt::format("{}: {}", context, taken.error()));
  if (taken.value()) return make_error(fmt::format("{}: '{}' already exists", context, *taken.value()));
  for (const auto& [source, dest] : pairs) {
    // A failure ends the command; the files copied before it stay.
    auto r = transfer::copy_through_local_file(t, t, {source, dest, {}, ftp::COPY_TEMP_PREFIX});
    if (!r) return make_error(r.error());
  }
  return ok();
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ftp_copy_pairs(const std::vector<std::string>& paths,
                                                                std::string_view target_base) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& p : paths) {
    std::string source = normalize_tool_path(p);
    // The name is taken before source is moved into the pair on the next line. Two paths without a
    // name both become "file", and first_taken_destination then reports the second one.
    const std::string name = remote::last_segment(source).value_or("file");
    pairs.emplace_back(std::move(source), under_target(target_base, name));
  }
  return pairs;
}

Result<std::optional<std::string>> first_taken_destination(
    const std::vector<std::pair<std::string, std::string>>& pairs, const ExistsCheck& exists) {
  std::set<std::string> written;
  for (const auto& [source, dest] : pairs) {
    // No copy has started yet, so the server cannot reveal a clash within the selection. With
    // "/a/x" and "/b/x" going to "/t", both destinations are "/t/x"; the second insert fails and
    // that path is returned without asking `exists`.
    if (!written.insert(dest).second) return std::optional<std::string>(dest);
    auto r = exists(dest);
    if (!r) return make_error(r.error());
    if (r.value()) return std::optional<std::string>(dest);
  }
  // An empty optional inside a successful result means that all destinations are free, which
  // callers must tell apart from a failed result.
  return std::optional<std::string>();
}

// The comparison is purely textual and asks the server nothing, so it can run before the session
// is known to exist.
std::optional<std::string> copy_into_itself_error(const std::vector<std::string>& paths, std::string_view target_dir) {
  const std::string base = remote::clean_folder_path(target_dir);
  for (const auto& p : paths) {
    const std::string source = normalize_tool_path(p);
    const std::string trimmed = without_trailing_slashes(source);
    // Blank entries and the root both end up empty here and are left to the later steps.
    if (trimmed.empty()) continue;
    auto name = remote::last_segment(trimmed);
    if (!name || *name == "." || *name == "..") continue;
    const std::string dest = under_target(base, *name);
    // The added slash makes the match stop at a whole path segment. Source "/a" with base "/a/b"
    // gives "/a/b/a", which starts with "/a/" and is refused; base "/ab" gives "/ab/a", which does
    // not. A copy onto the source itself, "/a" to "/a", is shorter than the prefix, so it passes
    // here and is left to the check for existing destinations.
    const std::string prefix = trimmed + "/";
    if (dest.compare(0, prefix.size(), prefix) == 0) {
      return fmt::format("Cannot copy '{}' into its own subdirectory '{}'", source, dest);
    }
  }
  return std::nullopt;
}

std::string copy_paths_command(const std::vector<std::string>& sources, std::string_view target_base) {
  std::vector<std::string> destinations;
  for (const auto& s : sources) {
    if (auto name = remote::last_segment(s)) destinations.push_back(under_target(target_base, *name));
  }
  const std::string list = quote_list(sources);
  // The trailing slash makes cp treat the target as a folder. Without it, a single file copied to
  // a missing folder would be created under the folder's name. It also turns an empty base into
  // "/".
  const std::string target = shell_quote(std::string(target_base) + "/");
  // The first form keeps links as links and preserves modes and times; if it exits non-zero, the
  // plain form is tried with the same list. "--" keeps a name such as "-x" from being read as an
  // option. A successful second try still leaves the first one's messages in the output, so
  // success has to be judged by the exit status.
  const std::string copy = fmt::format("cp -RPp -- {0} {1} 2>&1 || cp -r -- {0} {1} 2>&1", list, target);
  return destinations.empty() ? copy : refuse_existing(destinations) + copy;
}

// The split is at the last dot: "a.tar.gz" becomes "a.tar - Copy.gz".
std::string duplicate_name(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return fmt::format("{} - Copy", name);
  return fmt::format("{} - Copy.{}", name.substr(0, dot), name.substr(dot + 1));
}

// "/a/b.txt" without a new name gives "/a/b - Copy.txt"; with "c.txt" it gives "/a/c.txt".
std::string duplicate_destination(std::string_view source, const std::optional<std::string>& new_name) {
  // "/a/dir/" is duplicated beside /a/dir, not inside it.
  const std::string bare = without_trailing_slashes(std::string(source));
  auto slash = bare.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string() : bare.substr(0, slash);
  const std::string name = remote::last_segment(source).value_or("file");
  std::string chosen = new_name.value_or(std::string());
  // An empty new name counts as none given.
  if (chosen.empty()) chosen = duplicate_name(name);
  // An entry directly under the root has an empty parent, and "//x" has the parent "/"; both take
  // this branch so that the result starts with a single slash.
  if (parent.empty() || parent == "/") return "/" + chosen;
  return parent + "/" + chosen;
}

// The destination is the full name of the copy, not a folder. The check in front matters for more
// than overwriting: if a folder already had that name, cp would put the source inside it.
std::string duplicate_command(std::string_view source, std::string_view destination) {
  return refuse_existing({std::string(destination)}) +
         fmt::format("cp -RPp -- {0} {1} 2>&1 || cp -r -- {0} {1} 2>&1", shell_quote(source), shell_quote(destination));
}

Result<void> copy_remote_paths(const std::optional<remote::Target>& t, const std::string& session_id,
                               const std::vector<std::string>& paths, std::string_view target_dir) {
  if (paths.empty()) return ok();
  if (auto e = copy_into_itself_error(paths, target_dir)) return make_error(*e);
  const std::string base = remote::clean_folder_path(target_dir);
  // The local `base` does not hide the namespace, because name lookup before "::" skips variables.
  if (!t) return make_error(base::session_not_found(session_id));
  if (!t->fs->can_run_commands()) {
    // Copies go into an existing folder only, as cp does.
    auto folder = remote::check_conflict(*t, base);
    if (!folder) return make_error(fmt::format("Failed to copy remote files: {}", folder.error()));
    if (!folder.value().exists) return make_error(fmt::format("Failed to copy remote files: '{}' does not exist", base));
    return copy_all_through_local_file(*t, ftp_copy_pairs(paths, base), "Failed to copy remote files");
  }
  auto& session = t->ssh;
  std::vector<std::string> sources;
  for (const auto& p : paths) {
    if (p.empty()) continue;
    sources.push_back(normalize_tool_path(p));
  }
  // A selection of empty entries alone is done here; cp without a source would fail.
  if (sources.empty()) return ok();
  if (remote::has_nul(base)) return make_error(remote::REMOTE_INVALID_PATH_TEXT);
  for (const auto& s : sources) {
    if (remote::has_nul(s)) return make_error(remote::REMOTE_INVALID_PATH_TEXT);
  }
  auto r = run_tool_command(*session, copy_paths_command(sources, base), tool_limits().copy_timeout);
  // Two kinds of failure: an error from running the line is passed on as it is, while a line that
  // ended with something other than exit 0 is reported with a prefix and its own output.
  if (!r) return make_error(r.error());
  if (exited_ok(*r)) return ok();
  return make_error(fmt::format("Failed to copy remote files: {}", trimmed_output(*r)));
}

Result<std::string> duplicate_remote_path(const remote::Target& t, std::string_view path,
                                          const std::optional<std::string>& new_name) {
  const std::string source = normalize_tool_path(path);
  const std::string dest = duplicate_destination(source, new_name);
  if (!t.fs->can_run_commands()) {
    // A list of one pair, so the relay route applies the same NUL and conflict checks as a
    // selection copy.
    auto r = copy_all_through_local_file(t, {{source, dest}}, "Failed to duplicate remote path");
    if (!r) return make_error(r.error());
    return dest;
  }
  auto& session = t.ssh;
  if (remote::has_nul(source) || remote::has_nul(dest)) return make_error(remote::REMOTE_INVALID_PATH_TEXT);
  auto r = run_tool_command(*session, duplicate_command(source, dest), tool_limits().copy_timeout);
  if (!r) return make_error(r.error());
  // The destination is returned because the caller may not have chosen the name.
  if (exited_ok(*r)) return dest;
  return make_error(fmt::format("Failed to duplicate remote path: {}", trimmed_output(*r)));
}

}  // namespace tarnvale::tools

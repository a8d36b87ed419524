/*
 * Supplies the steps a shell tool goes through: quote the paths into a command line, run it on the
 * session under a time limit, and judge the result. The folder size and symlink tools show the
 * whole path: test for NUL, build the line, run it, then read the output or the exit status.
 * Command builders quote their arguments themselves, so they must be given raw paths. The limits
 * are one object shared by the whole process.
 */
#include "tools/tool_frame.hpp"


#include <fmt/format.h>

#include "platform/text/text.hpp"

namespace tarnvale::tools {

namespace text = platform::text;

// Returns a mutable reference, so a change affects all later readers. The fields have no lock; set
// them before tools run on other threads.
ToolLimits& tool_limits() {
  static ToolLimits limits;
  return limits;
}

std::string quote_list(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    // Even an empty item is quoted to two quote marks, so `out` is empty only before the first
    // item.
    if (!out.empty()) out += ' ';
    out += shell_quote(item);
  }
  return out;
}

std::string safe_relative_name(std::string_view name) {
  // "-x" becomes "./-x" and "a:b" becomes "./a:b", while "/a:b" stays as it is because it is
  // absolute.
  if (!name.empty() && name.front() != '/' && (name.front() == '-' || name.find(':') != std::string_view::npos)) {
    return "./" + std::string(name);
  }
  return std::string(name);
}

// The result is a view into the caller's text and must not outlive it. For " 42 /srv" the trimmed
// text is "42 /srv"; at index 2 trimming would remove the blank, so the loop stops and "42" is
// returned.
std::string_view first_word(std::string_view s) {
  s = text::trim_start(s);
  std::size_t i = 0;
  // A position where trimming removes something starts white space.
  while (i < s.size() && text::trim_start(s.substr(i)).size() == s.size() - i) ++i;
  return s.substr(0, i);
}

std::optional<uint64_t> parse_u64(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  // Catches a lone "+" as well as empty text.
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With v =
    // 1844674407370955161, the digit 5 gives exactly UINT64_MAX and is accepted; with 6 the bound
    // drops to 1844674407370955160 and the text is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A successful result does not mean that the command succeeded: callers still have to look at
// exited_ok or at the output.
Result<ssh::ExecResult> run_tool_command(ssh::ActiveSession& session, const std::string& command,
                                         std::chrono::milliseconds timeout) {
  auto conn = session.connection();
  if (!conn) return make_error("Failed to open exec channel: the session has no SSH connection");
  return ssh::run_command(*conn, command, timeout);
}

std::string trimmed_output(const ssh::ExecResult& r) {
  std::string_view out = text::trim(r.output);
  return std::string(out.empty() ? text::trim(r.error_output) : out);
}

bool exited_ok(const ssh::ExecResult& r) { return r.outcome == ssh::ExecOutcome::exited(0); }

// --- Folder size --------------------------------------------------------------------------

std::string dir_size_command(std::string_view path) {
  // awk's own number output turns large products into exponent form: printf keeps whole numbers.
  return fmt::format("du -sb -- {0} 2>/dev/null || (du -sk -- {0} 2>/dev/null | awk '{{printf \"%.0f\\n\", $1 * 1024}}')",
                     shell_quote(path));
}

Result<uint64_t> parse_dir_size(std::string_view output) {
  // Empty output has an empty first word, which parse_u64 refuses, so a du that printed nothing
  // becomes an error and not a size of 0.
  auto v = parse_u64(first_word(output));
  if (!v) return make_error(DIR_SIZE_FAILED);
  return *v;
}

Result<uint64_t> get_remote_dir_size(ssh::ActiveSession& session, std::string_view path) {
  const std::string p = normalize_tool_path(path);
  if (remote::has_nul(p)) return make_error(remote::REMOTE_INVALID_PATH_TEXT);
  auto r = run_tool_command(session, dir_size_command(p), tool_limits().dir_size_timeout);
  if (!r) return make_error(r.error());
  // The number printed on standard output decides, whatever the outcome (du may fail on part of a
  // tree).
  return parse_dir_size(r->output);
}

// --- Symbolic link ------------------------------------------------------------------------

std::string symlink_command(std::string_view target, std::string_view link) {
  // Only the link path is tested for existence; the target is not, so a link to something missing
  // can be created.
  const std::string l = shell_quote(link);
  return fmt::format(
      "if [ -e {1} ] || [ -h {1} ]; then printf \"'%s' already exists\\n\" {1}; exit 1; fi; ln -s -- {0} {1} 2>&1",
      shell_quote(target), l);
}

Result<void> create_remote_symlink(ssh::ActiveSession& session, std::string_view target, std::string_view link_path) {
  const std::string t = normalize_tool_path(target);
  const std::string l = normalize_tool_path(link_path);
  if (remote::has_nul(t) || remote::has_nul(l)) return make_error(remote::REMOTE_INVALID_PATH_TEXT);
  auto r = run_tool_command(session, symlink_command(t, l), tool_limits().symlink_timeout);
  if (!r) return make_error(r.error());
  if (exited_ok(*r)) return ok();
  return make_error(fmt::format("Failed to create remote symlink: {}", trimmed_output(*r)));
}

}  // namespace tarnvale::tools

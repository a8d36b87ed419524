/*
 * Asks the server's own digest tools first and falls back to reading the file through the transfer
 * engine. The command builder and the answer parser work as a pair: one quotes the path and
 * silences errors, the other accepts nothing but a well-formed digest, so a bad answer leads to
 * the fallback rather than to the caller.
 */
#include "tools/checksum.hpp"

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "platform/text/text.hpp"
#include "remote/target.hpp"
#include "transfer/whole_file.hpp"
#include "tools/tool_frame.hpp"

namespace tarnvale::tools {

namespace text = platform::text;

bool is_md5(std::string_view algorithm) { return text::ascii_iequals(algorithm, "md5"); }

std::string checksum_command(std::string_view path, bool md5) {
  const std::string p = shell_quote(path);
  // The second tool runs when the first is missing or fails. md5sum prints the digest before the
  // name and md5 -q the digest alone, so the first word serves for both.
  if (md5) return fmt::format("md5sum -- {0} 2>/dev/null || md5 -q -- {0} 2>/dev/null", p);
  return fmt::format("sha256sum -- {0} 2>/dev/null || shasum -a 256 -- {0} 2>/dev/null", p);
}

std::optional<std::string> shell_checksum_answer(std::string_view output, bool md5) {
  std::string_view w = first_word(output);
  // md5sum marks a name holding "\" or a line break with a leading backslash.
  if (!w.empty() && w.front() == '\\') w.remove_prefix(1);
  if (w.size() != (md5 ? 32u : 64u)) return std::nullopt;
  std::string digest;
  for (char c : w) {
    // Folding comes before the hex check, so "9F" passes and is kept as "9f".
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    digest += c;
  }
  return digest;
}

Result<std::string> calculate_remote_checksum(const remote::Target& t, std::string_view path,
                                              std::string_view algorithm) {
  const bool md5 = is_md5(algorithm);
  const std::string p = normalize_tool_path(path);
  if (remote::has_nul(p)) return make_error(remote::REMOTE_INVALID_PATH_TEXT);
  if (t.fs->can_run_commands()) {
    auto r = run_tool_command(*t.ssh, checksum_command(p, md5), tool_limits().checksum_timeout);
    // A failed run or a non-zero exit is not reported; control drops to the reading below.
    if (r && exited_ok(*r)) {
      if (auto answer = shell_checksum_answer(r->output, md5)) return *answer;
    }
  }
  // No command can run, or no usable answer from the server's tools: the file is read and digested here.
  return remote::guarded([&]() -> Result<std::string> { return transfer::checksum_by_reading(*t.engine, p, md5); });
}

}  // namespace tarnvale::tools

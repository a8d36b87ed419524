// Interim LIST reader (UNIX form only) until the full parsers arrive.
#include <cstdlib>

#include "ftp/listing.hpp"

namespace tarnvale::ftp {

// Only the space character separates tokens, and a run of spaces counts as one gap: "a  b c" with
// n = 1 gives "b c".
std::optional<std::string_view> slice_after_nth_whitespace_token(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t t = 0; t < n; ++t) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size()) return std::nullopt;
    while (i < text.size() && text[i] != ' ') ++i;
  }
  while (i < text.size() && text[i] == ' ') ++i;
  if (i >= text.size()) return std::nullopt;
  return text.substr(i);
}

std::string ftp_entry_path(std::string_view folder, std::string_view name) {
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  return std::string(folder) + "/" + std::string(name);
}

std::optional<SftpFileEntry> parse_ftp_list_line(std::string_view line, std::string_view folder) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
  // The permission loop below reads line[1] to line[9], so a line must hold at least ten
  // characters.
  if (line.size() < 10) return std::nullopt;
  auto name = slice_after_nth_whitespace_token(line, 8);
  if (!name) return std::nullopt;
  SftpFileEntry e;
  e.is_dir = line[0] == 'd';
  e.is_symlink = line[0] == 'l';
  std::string n(*name);
  if (e.is_symlink) {
    auto arrow = n.find(" -> ");
    if (arrow != std::string::npos) {
      e.symlink_target = n.substr(arrow + 4);
      n = n.substr(0, arrow);
    }
  }
  if (n == "." || n == "..") return std::nullopt;
  uint32_t perm = 0;
  // Position 1 sets the highest bit (0400) and position 9 the lowest, so "-rwxr-xr-x" gives 0755.
  // Lower-case "s" and "t" count as execute; "S" and "T" stand for a missing execute bit and set
  // nothing.
  for (int i = 0; i < 9; ++i) {
    char c = line[1 + i];
    if (c != '-' && c != 'S' && c != 'T') perm |= 1u << (8 - i);
  }
  e.permissions = perm;
  // The text after four tokens starts at the size column, and the cut at the next space leaves the
  // number alone, such as "1234" from "1234 Jan 01 12:00 a".
  auto size_tok = slice_after_nth_whitespace_token(line, 4);
  if (size_tok) e.size = std::strtoull(std::string(size_tok->substr(0, size_tok->find(' '))).c_str(), nullptr, 10);
  if (e.is_dir) e.size = 0;
  e.name = n;
  e.path = ftp_entry_path(folder, n);
  return e;
}

std::optional<SftpFileEntry> parse_ftp_mlsd_line(std::string_view, std::string_view) { return std::nullopt; }

}  // namespace tarnvale::ftp

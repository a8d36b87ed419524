#include "ftp/listing.hpp"

#include <array>
#include <cstdint>
#include <limits>

#include "platform/text/text.hpp"

namespace tarnvale::ftp {
namespace {

namespace text = platform::text;

constexpr uint32_t DIR_PERMISSIONS = 0755;
constexpr uint32_t FILE_PERMISSIONS = 0644;
constexpr uint32_t MODE_MASK = 07777;
constexpr std::size_t UNIX_NAME_AFTER_TOKENS = 8;
constexpr std::size_t UNIX_MODE_TEXT_LENGTH = 10;
constexpr std::size_t DOS_MIN_LENGTH = 19;
constexpr std::size_t DOS_MIN_TOKENS = 4;
constexpr std::size_t DOS_NAME_AFTER_TOKENS = 3;
constexpr std::string_view LINK_ARROW = " -> ";

// Bytes of the White_Space character at the start of `s` (0 when it starts with anything else).
std::size_t white_space_at(std::string_view s) { return s.size() - text::trim_start(s).size(); }

// Walks white-space-separated tokens. A byte that is not the start of a white-space character
// belongs to a token, so ill-formed UTF-8 simply stays inside its token.
class Tokens {
 public:
  explicit Tokens(std::string_view s) : s_(s) {}

  // The next token, or nothing at the end.
  std::optional<std::string_view> next() {
    skip_white_space();
    if (pos_ >= s_.size()) return std::nullopt;
    std::size_t start = pos_;
    while (pos_ < s_.size() && white_space_at(s_.substr(pos_)) == 0) ++pos_;
    return s_.substr(start, pos_ - start);
  }

  // The rest from the next token on, or nothing when no token is left.
  std::optional<std::string_view> rest() {
    skip_white_space();
    if (pos_ >= s_.size()) return std::nullopt;
    return s_.substr(pos_);
  }

 private:
  void skip_white_space() {
    while (pos_ < s_.size()) {
      std::size_t n = white_space_at(s_.substr(pos_));
      if (n == 0) break;
      pos_ += n;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// Digits of `base` (8 or 10) with an optional leading "+", fitting in T.
template <typename T>
std::optional<T> parse_unsigned(std::string_view s, unsigned base) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T value = 0;
  for (char c : s) {
    if (c < '0' || c >= static_cast<char>('0' + base)) return std::nullopt;
    T digit = static_cast<T>(c - '0');
    if (value > (std::numeric_limits<T>::max() - digit) / base) return std::nullopt;
    value = static_cast<T>(value * base + digit);
  }
  return value;
}

bool is_dot_name(std::string_view name) { return name == "." || name == ".."; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Permission bits from characters 2 to 10 of a UNIX mode text ("-rwxr-xr-x"). Only lower-case "s"
// and "t" imply the execute bit; the set-id and sticky bits themselves are not kept.
uint32_t unix_permission_bits(std::string_view mode) {
  struct Bit {
    std::size_t index;
    char a, b;
    uint32_t bit;
  };
  static constexpr std::array<Bit, 9> BITS{{
      {1, 'r', 'r', 0400}, {2, 'w', 'w', 0200}, {3, 'x', 's', 0100},
      {4, 'r', 'r', 0040}, {5, 'w', 'w', 0020}, {6, 'x', 's', 0010},
      {7, 'r', 'r', 0004}, {8, 'w', 'w', 0002}, {9, 'x', 't', 0001},
  }};
  uint32_t bits = 0;
  for (const auto& b : BITS) {
    char c = mode[b.index];
    if (c == b.a || c == b.b) bits |= b.bit;
  }
  return bits;
}

std::optional<RemoteEntry> parse_dos_line(std::string_view line, std::string_view folder_path) {
  Tokens tokens(line);
  tokens.next();
  tokens.next();
  auto size_column = tokens.next();
  auto name = tokens.rest();
  if (!size_column || !name) return std::nullopt;  // fewer than 4 tokens
  RemoteEntry e;
  if (*size_column == "<DIR>") {
    e.is_dir = true;
    e.permissions = DIR_PERMISSIONS;
  } else {
    e.size = parse_unsigned<uint64_t>(*size_column, 10).value_or(0);
    e.permissions = FILE_PERMISSIONS;
  }
  if (is_dot_name(*name)) return std::nullopt;
  e.name = std::string(*name);
  e.path = ftp_entry_path(folder_path, e.name);
  return e;
}

bool is_month_abbreviation(std::string_view s) {
  static constexpr std::array<std::string_view, 12> MONTHS{"jan", "feb", "mar", "apr", "may", "jun",
                                                           "jul", "aug", "sep", "oct", "nov", "dec"};
  if (s.size() != 3) return false;
  const std::string lower = text::ascii_lower(s);
  for (auto m : MONTHS) {
    if (lower == m) return true;
  }
  return false;
}

std::optional<RemoteEntry> parse_unix_line(std::string_view line, std::string_view folder_path) {
  Tokens tokens(line);
  std::array<std::string_view, UNIX_NAME_AFTER_TOKENS> fields;
  for (std::size_t i = 0; i + 1 < fields.size(); ++i) {
    auto t = tokens.next();
    if (!t) return std::nullopt;
    fields[i] = *t;
  }
  // Servers that leave out the group column ("-rw-r--r-- 1 owner 1234 Jan 01 12:00 name") have a
  // size where the group would be and a month where the size would be; read as the full form such
  // a line would lose its entry or the first word of its name.
  const bool without_group = !parse_unsigned<uint64_t>(fields[4], 10) && parse_unsigned<uint64_t>(fields[3], 10) &&
                             is_month_abbreviation(fields[4]);
  std::optional<std::string_view> name_part;
  if (without_group) {
    name_part = tokens.rest();
  } else if (auto t = tokens.next()) {
    fields.back() = *t;
    name_part = tokens.rest();
  }
  if (!name_part) return std::nullopt;  // too few tokens

  RemoteEntry e;
  const std::string_view mode = fields[0];
  e.is_symlink = mode.front() == 'l';
  e.is_dir = mode.front() == 'd';
  if (mode.size() < UNIX_MODE_TEXT_LENGTH) {
    e.permissions = e.is_dir ? DIR_PERMISSIONS : FILE_PERMISSIONS;
  } else {
    e.permissions = unix_permission_bits(mode);
  }
  e.owner = std::string(fields[2]);
  if (without_group) {
    e.size = parse_unsigned<uint64_t>(fields[3], 10).value_or(0);
  } else {
    e.group = std::string(fields[3]);
    e.size = parse_unsigned<uint64_t>(fields[4], 10).value_or(0);
  }

  std::string_view name = *name_part;
  if (e.is_symlink) {
    if (auto arrow = name.find(LINK_ARROW); arrow != std::string_view::npos) {
      e.symlink_target = std::string(name.substr(arrow + LINK_ARROW.size()));
      name = name.substr(0, arrow);
    }
  }
  if (is_dot_name(name)) return std::nullopt;
  e.name = std::string(name);
  e.path = ftp_entry_path(folder_path, e.name);
  return e;
}

bool looks_like_dos_date(std::string_view line) {
  return line.size() >= DOS_MIN_LENGTH && is_digit(line[0]) && is_digit(line[1]) && (line[2] == '-' || line[2] == '/');
}

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The name of an MLSD entry relative to the listed folder: servers that answer with full paths
// give "/folder/name". The folder must be followed by a "/" in the name (so "/pub/docs" is not
// taken as "s" of "/pub/doc"); when nothing would remain the name stays whole.
std::string_view mlsd_relative_name(std::string_view name, std::string_view folder_path) {
  std::string_view prefix = strip_trailing_slashes(folder_path);
  if (!name.starts_with(prefix)) return name;
  std::string_view rest = name.substr(prefix.size());
  if (!prefix.empty() && !rest.starts_with('/')) return name;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return rest.empty() ? name : rest;
}

}  // namespace

std::string ftp_entry_path(std::string_view folder_path, std::string_view name) {
  std::string path(strip_trailing_slashes(folder_path));
  path += '/';
  path += name;
  return path;
}

std::optional<std::string_view> slice_after_nth_whitespace_token(std::string_view s, std::size_t n) {
  Tokens tokens(s);
  for (std::size_t i = 0; i < n; ++i) {
    if (!tokens.next()) return std::nullopt;
  }
  return tokens.rest();
}

std::optional<RemoteEntry> parse_ftp_list_line(std::string_view raw, std::string_view folder_path) {
  // Only the line end is cut: blanks at the end belong to the name ("trail " is not "trail").
  std::string_view line = raw;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  line = text::trim_start(line);
  if (text::trim_end(line).empty()) return std::nullopt;
  if (line.starts_with("total ")) return std::nullopt;
  if (looks_like_dos_date(line)) {
    if (slice_after_nth_whitespace_token(line, DOS_MIN_TOKENS - 1)) return parse_dos_line(line, folder_path);
  }
  return parse_unix_line(line, folder_path);
}

std::optional<RemoteEntry> parse_ftp_mlsd_line(std::string_view line, std::string_view folder_path) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.empty()) return std::nullopt;
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view facts = line.substr(0, space);
  std::string_view name = line.substr(space + 1);
  if (name.empty() || is_dot_name(name)) return std::nullopt;
  name = mlsd_relative_name(name, folder_path);
  if (is_dot_name(name)) return std::nullopt;

  RemoteEntry e;
  bool has_type = false;
  std::optional<uint32_t> mode;
  while (!facts.empty()) {
    std::size_t semi = facts.find(';');
    std::string_view fact = facts.substr(0, semi);
    facts = semi == std::string_view::npos ? std::string_view() : facts.substr(semi + 1);
    std::size_t eq = fact.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = text::ascii_lower(text::trim(fact.substr(0, eq)));
    const std::string_view value = fact.substr(eq + 1);
    const std::string_view trimmed = text::trim(value);

    if (key == "type") {
      const std::string kind = text::ascii_lower(trimmed);
      e.is_dir = false;
      e.is_symlink = false;
      e.symlink_target.reset();
      if (kind == "dir") {
        e.is_dir = true;
      } else if (kind == "file") {
      } else if (kind == "cdir" || kind == "pdir") {
        return std::nullopt;
      } else if (kind.find("slink") != std::string::npos || kind.find("symlink") != std::string::npos) {
        e.is_symlink = true;
        if (std::size_t colon = value.find(':'); colon != std::string_view::npos && colon + 1 < value.size()) {
          e.symlink_target = std::string(value.substr(colon + 1));
        }
      } else {
        return std::nullopt;  // devices, pipes and other kinds are not listed
      }
      has_type = true;
    } else if (key == "size" || key == "sizd") {
      if (auto n = parse_unsigned<uint64_t>(trimmed, 10)) e.size = *n;
    } else if (key == "unix.mode") {
      if (auto m = parse_unsigned<uint32_t>(trimmed, 8)) mode = *m & MODE_MASK;
    } else if (key == "unix.uid" || key == "unix.owner") {
      if (!e.owner) e.owner = std::string(trimmed);
    } else if (key == "unix.ownername") {
      e.owner = std::string(trimmed);
    } else if (key == "unix.gid" || key == "unix.group") {
      if (!e.group) e.group = std::string(trimmed);
    } else if (key == "unix.groupname") {
      e.group = std::string(trimmed);
    }
  }
  if (!has_type) return std::nullopt;
  if (e.is_dir) e.size = 0;
  e.permissions = mode.value_or(e.is_dir ? DIR_PERMISSIONS : FILE_PERMISSIONS);
  e.name = std::string(name);
  e.path = ftp_entry_path(folder_path, e.name);
  return e;
}

}  // namespace tarnvale::ftp

/*
 * Turns the user's SSH client configuration into a list of concrete hosts with address, port, user
 * and key file. The text goes through two passes: parse_blocks flattens the file and its includes
 * into one ordered list of blocks, then parse_ssh_config_internal collects the literal aliases and
 * resolves each against the whole list. The first value found wins, so the order of the blocks
 * carries meaning and must be kept. Lines are scanned by code point, which lets Unicode white
 * space separate words.
 */
#include "ssh/ssh_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "base/home_dir.hpp"
#include "platform/text/text.hpp"

namespace tarnvale::ssh::ssh_config {
namespace {

namespace fs = std::filesystem;
namespace text = platform::text;

// Decodes the code point at s[i] and advances i. A byte that does not start a well-formed sequence
// counts as one character of its own (never white space).
char32_t next_char(std::string_view s, size_t& i) {
  auto b = static_cast<uint8_t>(s[i]);
  // The leading bits give the length: 0xC3 shifted right by 5 is 6, so two bytes. A continuation
  // byte such as 0x80 fits no case and gets 0. The caller must ensure that i is inside s.
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len <= 1 || i + len > s.size() || !text::is_valid_utf8(s.substr(i, len))) {
    ++i;
    return len == 1 ? b : 0xFFFD;
  }
  // The mask keeps the payload bits of the first byte. For C3 A9 it is 0x1F, leaving 3; shifted by
  // 6 and joined with 0x29 this gives U+00E9.
  char32_t c = b & (0xFF >> (len + 1));
  for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

// Trims by code point so that ill-formed bytes are kept rather than rejected.
std::string_view trim_ws_start(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t j = start;
    if (!text::is_white_space(next_char(s, j))) break;
    start = j;
  }
  return s.substr(start);
}

std::string_view trim_ws(std::string_view s) {
  s = trim_ws_start(s);
  // UTF-8 is decoded forwards, so the end is found by scanning everything and remembering where
  // the last character other than white space stopped.
  size_t end = 0, last_keep = 0;
  while (end < s.size()) {
    size_t j = end;
    char32_t c = next_char(s, j);
    end = j;
    if (!text::is_white_space(c)) last_keep = end;
  }
  return s.substr(0, last_keep);
}

// Cuts a comment: "#" outside double quotes at the start of the line or after white space.
std::string_view strip_comment(std::string_view line) {
  // "User bob # x" loses its tail, while "bob#x" and a "#" between quotes stay. A quote that is
  // never closed protects the rest of the line.
  bool in_quotes = false;
  bool prev_ws = true;  // the start of the line counts as after white space
  size_t i = 0;
  while (i < line.size()) {
    size_t at = i;
    char32_t c = next_char(line, i);
    if (c == '"') {
      in_quotes = !in_quotes;
    } else if (c == '#' && !in_quotes && prev_ws) {
      return line.substr(0, at);
    }
    prev_ws = text::is_white_space(c);
  }
  return line;
}

// Accepts 1 to 65535 with an optional plus sign: "+22" gives 22, while "0", "65536" and "22a" give
// nothing.
std::optional<uint16_t> parse_port(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint32_t n = 0;
  for (char ch : v) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(ch - '0');
    // Tested per digit, so n is at most 65535 before the next multiplication and a long run of
    // digits cannot overflow.
    if (n > 65535) return std::nullopt;
  }
  if (n == 0) return std::nullopt;
  return static_cast<uint16_t>(n);
}

bool has_wildcard(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

// Greedy matching with a way back to the latest star, ignoring ASCII case. For "*ab" against "aab"
// the star first takes nothing, "a" matches and "b" fails; the star then takes one "a" and the
// rest fits. "?" stands for one byte, not one code point.
bool wildcard_match(std::string_view pattern, std::string_view name) {
  const std::string p = text::ascii_lower(pattern);
  const std::string n = text::ascii_lower(name);
  size_t pi = 0, ni = 0, star = std::string::npos, mark = 0;
  while (ni < n.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == n[ni])) {
      ++pi;
      ++ni;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ni;
    } else if (star != std::string::npos) {
      // Lets the latest star swallow one more byte and retries the pattern after it. Earlier stars
      // need no second try, since the latest one can absorb whatever they could have taken.
      pi = star + 1;
      ni = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // Pattern characters left over here mean that the name ended too early.
  return pi == p.size();
}


// Reads a whole file; the error text is the system's description. Invalid UTF-8 fails too.
Result<std::string> read_utf8_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error(std::strerror(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved because close() may change errno.
      int e = errno;
      ::close(fd);
      return make_error(std::strerror(e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!text::is_valid_utf8(data)) return make_error("stream did not contain valid UTF-8");
  return data;
}

// A matching negation wins wherever it stands: "* !db" and "!db *" both reject db. Negations alone
// match nothing, and a block without patterns, as Match produces, does not apply.
bool block_applies(const RawHostBlock& b, std::string_view alias) {
  if (b.patterns.empty()) return false;
  bool matched = false;
  for (const auto& p : b.patterns) {
    if (!p.empty() && p.front() == '!') {
      if (pattern_matches_alias(std::string_view(p).substr(1), alias)) return false;  // negation excludes
    } else if (pattern_matches_alias(p, alias)) {
      matched = true;
    }
  }
  return matched;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Continues after the inserted text, so a replacement that contains the searched text is not
    // expanded again. The searched text must not be empty, or the loop would not end.
    pos += to.size();
  }
  return s;
}

}  // namespace

nlohmann::ordered_json SshConfigHostEntry::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["alias"] = alias;
  j["host"] = host;
  j["port"] = port;
  j["username"] = username;
  // The key is present even without a key file; its value is then null.
  j["identity_file"] = identity_file ? nlohmann::ordered_json(*identity_file) : nlohmann::ordered_json(nullptr);
  return j;
}

// Quotes group and are dropped, also inside a word: a"b c"d becomes the single word ab cd. An
// empty pair of quotes yields no word.
std::vector<std::string> split_whitespace_respecting_quotes(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  bool in_quotes = false;
  size_t i = 0;
  while (i < s.size()) {
    size_t at = i;
    char32_t c = next_char(s, i);
    if (c == '"') {
      in_quotes = !in_quotes;
    } else if (!in_quotes && text::is_white_space(c)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next word.
      cur.clear();
    } else {
      cur.append(s.substr(at, i - at));
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

std::string unquote_value(std::string_view s) {
  s = trim_ws(s);
  // Removes one enclosing pair only. The size test keeps a lone quote from counting as both ends.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return std::string(s);
}

// Handles "~" and a leading "~/" or "~\": with home /home/u, "~/.ssh/id" becomes /home/u/.ssh/id.
// Forms such as "~other/x" come back unexpanded, as does everything when home is unknown.
std::string expand_tilde_path(std::string_view value, const std::optional<fs::path>& home) {
  std::string v = unquote_value(value);
  if (!home) return v;
  if (v == "~") return text::utf8_lossy(home->string());
  if (v.starts_with("~/") || v.starts_with("~\\")) return text::utf8_lossy((*home / v.substr(2)).string());
  return v;
}

bool pattern_matches_alias(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return name.empty();
  // A negated pattern does not match by itself; block_applies strips the "!" and asks again.
  if (pattern.front() == '!') return false;
  if (pattern == "*") return true;
  if (has_wildcard(pattern)) return wildcard_match(pattern, name);
  return pattern.size() == name.size() && text::ascii_iequals(pattern, name);
}

std::vector<fs::path> resolve_include_paths(std::string_view word, const std::optional<fs::path>& home,
                                            const fs::path& base) {
  fs::path path = expand_tilde_path(word, home);
  // Relative includes start from the base directory, not from the directory of the including file.
  if (!path.is_absolute()) path = base / path;
  std::vector<fs::path> out;
  std::error_code ec;
  // Only the last path component is matched as a pattern; a wildcard in the directory part is
  // taken literally. A directory that cannot be opened gives no files and no error.
  if (has_wildcard(path.string())) {
    fs::path dir = path.parent_path();
    std::string last = path.filename().string();
    if (dir.empty() || last.empty() || !text::is_valid_utf8(last)) return out;
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code fec;
      if (!fs::is_regular_file(it->path(), fec)) continue;  // follows symbolic links
      std::string name = it->path().filename().string();
      if (!text::is_valid_utf8(name) || !pattern_matches_alias(last, name)) continue;
      out.push_back(it->path());
    }
    // Directory order is arbitrary, and the first value wins later, so sorting keeps the result
    // stable.
    std::sort(out.begin(), out.end());
    return out;
  }
  if (fs::is_regular_file(path, ec)) out.push_back(path);
  return out;
}

void parse_blocks(std::string_view data, std::vector<RawHostBlock>& blocks, const std::optional<fs::path>& base,
                  int depth, const std::optional<fs::path>& home) {
  RawHostBlock current;
  // Settings ahead of the first Host line apply to every host.
  current.patterns = {"*"};
  size_t pos = 0;
  // The "<=" lets a last line without a newline through; after it pos becomes size + 1 and ends
  // the loop.
  while (pos <= data.size()) {
    size_t nl = data.find('\n', pos);
    std::string_view line = data.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? data.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    line = trim_ws(strip_comment(line));
    if (line.empty() || line.front() == '#' || line.front() == '=') continue;

    // Keyword: up to the first white space or "=".
    size_t i = 0, kw_end = std::string_view::npos;
    while (i < line.size()) {
      size_t at = i;
      char32_t c = next_char(line, i);
      if (c == '=' || text::is_white_space(c)) {
        kw_end = at;
        break;
      }
    }
    if (kw_end == std::string_view::npos) continue;  // a keyword alone
    std::string_view keyword = line.substr(0, kw_end);
    std::string_view value = trim_ws_start(line.substr(kw_end));
    // Drops one "=", so "Port 22", "Port=22" and "Port = 22" all leave "22".
    if (!value.empty() && value.front() == '=') value = trim_ws_start(value.substr(1));
    if (value.empty()) continue;

    if (text::ascii_iequals(keyword, "Host")) {
      blocks.push_back(std::move(current));
      // The reset is needed: a moved-from optional still counts as set, which would make the
      // first-value tests below ignore the new block's settings.
      current = RawHostBlock{};
      current.patterns = split_whitespace_respecting_quotes(value);
    } else if (text::ascii_iequals(keyword, "Match")) {
      blocks.push_back(std::move(current));
      current = RawHostBlock{};  // no patterns: match conditions are not evaluated
    } else if (text::ascii_iequals(keyword, "HostName")) {
      if (!current.host_name) current.host_name = unquote_value(value);
    } else if (text::ascii_iequals(keyword, "User")) {
      if (!current.user) current.user = unquote_value(value);
    } else if (text::ascii_iequals(keyword, "Port")) {
      // An invalid port leaves the field empty, so a later Port line in the same block can still
      // fill it.
      if (!current.port) current.port = parse_port(unquote_value(value));
    } else if (text::ascii_iequals(keyword, "IdentityFile")) {
      if (!current.identity_file) current.identity_file = unquote_value(value);
    } else if (text::ascii_iequals(keyword, "Include")) {
      // The depth limit also stops a file that includes itself.
      if (!base || depth >= MAX_INCLUDE_DEPTH) continue;
      for (const auto& word : split_whitespace_respecting_quotes(value)) {
        for (const auto& file : resolve_include_paths(word, home, *base)) {
          auto content = read_utf8_file(file);
          if (!content) continue;  // unreadable include files are passed over
          // Splits the enclosing block around the included one to keep file order. "Host a, User
          // x, Include f, Port 22" becomes a with the user, the blocks of f, then a with the port,
          // so a matching Port in f wins over 22.
          std::vector<std::string> patterns = current.patterns;
          blocks.push_back(std::move(current));
          parse_blocks(content.value(), blocks, base, depth + 1, home);
          // Lines after the Include keep applying to the hosts of the enclosing block.
          current = RawHostBlock{};
          current.patterns = std::move(patterns);
        }
      }
    }
  }
  blocks.push_back(std::move(current));
}

std::vector<SshConfigHostEntry> parse_ssh_config_internal(std::string_view data, const std::optional<fs::path>& home,
                                                          const std::optional<fs::path>& base,
                                                          const std::string& default_user) {
  std::vector<RawHostBlock> blocks;
  parse_blocks(data, blocks, base, 0, home);

  std::vector<std::string> aliases;
  std::set<std::string> seen;
  for (const auto& b : blocks) {
    for (const auto& p : b.patterns) {
      // Only literal names become entries: "Host web *.lan !db" lists web alone. The other
      // patterns still take part in resolving.
      if (p.empty() || has_wildcard(p) || p.front() == '!') continue;
      // Names differing only in ASCII case are one host, listed with the first spelling.
      if (seen.insert(text::ascii_lower(p)).second) aliases.push_back(p);
    }
  }

  std::vector<SshConfigHostEntry> out;
  out.reserve(aliases.size());
  for (const auto& alias : aliases) {
    std::optional<std::string> host_name, user, identity_file;
    std::optional<uint16_t> port;
    // Each field is settled separately by the first applying block that has it. "Host web" with
    // User a ahead of "Host *" with User b gives a for web; in reverse order it gives b.
    for (const auto& b : blocks) {
      if (!block_applies(b, alias)) continue;
      if (!host_name && b.host_name) host_name = b.host_name;
      if (!user && b.user) user = b.user;
      if (!port && b.port) port = b.port;
      if (!identity_file && b.identity_file) identity_file = b.identity_file;
    }
    SshConfigHostEntry e;
    e.alias = alias;
    // With alias web, a HostName of "%h.lan" becomes web.lan. Without a HostName the alias itself
    // is the address.
    e.host = host_name ? replace_all(*host_name, "%h", alias) : alias;
    e.username = user ? *user : default_user;
    e.port = port.value_or(DEFAULT_PORT);
    if (identity_file) e.identity_file = expand_tilde_path(*identity_file, home);
    out.push_back(std::move(e));
  }
  return out;
}

std::string default_user_name() {
  std::optional<std::string> chosen;
  for (const char* var : {"USER", "USERNAME"}) {
    const char* v = std::getenv(var);
    // A variable that is unset or not valid UTF-8 passes the turn to the next one. A blank one is
    // still chosen and ends as "root" below.
    if (v && text::is_valid_utf8(v)) {
      chosen = v;
      break;
    }
  }
  if (!chosen) return "root";
  std::string t(trim_ws(*chosen));
  return t.empty() ? "root" : t;
}

Result<std::vector<SshConfigHostEntry>> load_ssh_config_hosts_from_home(const fs::path& home) {
  fs::path base = home / ".ssh";
  fs::path file = base / "config";
  struct stat st {};
  // Having no configuration is normal and gives an empty list, as does any other failure of stat.
  // A file that is found but cannot be read is an error.
  if (::stat(file.c_str(), &st) != 0) return std::vector<SshConfigHostEntry>{};
  auto content = read_utf8_file(file);
  if (!content) return make_error(fmt::format("Failed to read '{}': {}", file.string(), content.error()));
  return parse_ssh_config_internal(content.value(), home, base, default_user_name());
}

Result<std::vector<SshConfigHostEntry>> load_user_ssh_config_hosts() {
  auto home = base::home_dir();
  if (!home) return make_error("Could not determine user home directory");
  return load_ssh_config_hosts_from_home(*home);
}

}  // namespace tarnvale::ssh::ssh_config

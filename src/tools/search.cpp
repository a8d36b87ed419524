#include "tools/search.hpp"

#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/sshconn/connection.hpp"
#include "platform/text/text.hpp"
#include "remote/paths.hpp"
#include "remote/target.hpp"
#include "transfer/common.hpp"
#include "ssh/exec.hpp"
#include "ssh/session.hpp"
#include "tools/tool_frame.hpp"

namespace tarnvale::tools {

namespace text = platform::text;
namespace sshconn = platform::sshconn;
using Items = std::vector<RemoteSearchResultItem>;

namespace {

constexpr const char* LOG_TARGET = "app_lib::tools::search";

// Names a walk neither matches nor enters.
bool walk_skips(std::string_view name) {
  return name == "." || name == ".." || name == ".git" || name == "dist" || name == "vendor" || name == "node_modules";
}

std::string after_last_slash(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Counts the complete records of a search's output as it arrives: "path\0" from find,
// "path\0line:text\n" from grep.
class RecordCounter {
 public:
  explicit RecordCounter(bool content) : content_(content) {}
  uint64_t feed(std::string_view output) {
    for (; scanned_ < output.size(); ++scanned_) {
      const char c = output[scanned_];
      if (c == '\0' && (!content_ || !in_line_)) {
        if (content_) {
          in_line_ = true;
        } else {
          ++count_;
        }
      } else if (c == '\n' && in_line_) {
        in_line_ = false;
        ++count_;
      }
    }
    return count_;
  }

 private:
  bool content_;
  bool in_line_ = false;
  std::size_t scanned_ = 0;
  uint64_t count_ = 0;
};

// What the shell line gave: its hits or why it failed, and whether a name search may walk the
// folders instead (the line could not search at all; a refused base folder is an answer).
struct ExecSearch {
  Result<Items> result;
  bool walk_instead = false;
};

constexpr std::size_t SEARCH_ERROR_CAP = 65'536;  // bytes of standard error kept for the reason

ExecSearch search_via_ssh_exec(const SearchCancelled& cancelled, sshconn::Connection& conn, const RemoteSearchQuery& req,
                               const std::string& base, uint64_t depth, uint64_t limit) {
  const ToolLimits limits = tool_limits();
  auto ch = conn.open_session_channel(sshconn::Clock::now() + limits.search_deadline);
  if (!ch) return {make_error(fmt::format("Failed to open SSH channel: {}", ch.error())), true};
  auto& channel = ch.value();
  const std::string line =
      cancellable_search_command(req, base, build_remote_search_command(req, req.query, base, depth, limit));
  if (auto r = channel->request_exec(line); !r) return {make_error(fmt::format("Failed to exec search: {}", r.error())), true};

  const auto deadline = sshconn::Clock::now() + limits.search_deadline;
  std::string buffer;
  std::string errors;
  RecordCounter records(req.is_content());
  bool ended = false;
  std::optional<uint32_t> status;
  sshconn::ChannelMessage m;
  while (true) {
    if (cancelled()) break;
    if (sshconn::Clock::now() > deadline) break;
    auto st = channel->recv(m, sshconn::Clock::now() + limits.search_poll);
    if (st == sshconn::Channel::RecvStatus::TimedOut) continue;
    if (st == sshconn::Channel::RecvStatus::End) {
      ended = true;
      break;
    }
    using K = sshconn::ChannelMessage::Kind;
    if (m.kind == K::Data) {
      buffer.append(reinterpret_cast<const char*>(m.data.data()), m.data.size());
      if (buffer.size() > limits.search_output_cap || records.feed(buffer) >= limit) break;
    } else if (m.kind == K::ExtendedData) {
      if (errors.size() < SEARCH_ERROR_CAP) errors.append(reinterpret_cast<const char*>(m.data.data()), m.data.size());
    } else if (m.kind == K::ExitStatus) {
      status = m.exit_status;
    } else if (m.kind == K::Close) {
      ended = true;
      break;
    }
  }
  if (!ended) {
    // End of input tells the remote line to stop its search (see cancellable_search_command).
    (void)channel->send_eof();
    channel->close();
  }
  auto hits = parse_search_output(text::utf8_lossy(std::string_view(buffer)), req.is_content(), limit,
                                  printed_search_base(req, base));
  // A line stopped early (cancelled, full, past the deadline) answers with what it found.
  if (ended && status && hits.empty()) {
    if (auto why = search_failure(req, base, *status, text::utf8_lossy(std::string_view(errors)))) {
      const bool refused = *status == SEARCH_BASE_MISSING || *status == SEARCH_BASE_NOT_FOLDER ||
                           *status == SEARCH_BASE_UNREADABLE;
      return {make_error(*why), !refused};
    }
  }
  return {std::move(hits), false};
}

}  // namespace

nlohmann::ordered_json to_json(const RemoteSearchResultItem& i) {
  nlohmann::ordered_json j;
  j["path"] = i.path;
  j["filename"] = i.filename;
  j["line_number"] = i.line_number ? nlohmann::ordered_json(*i.line_number) : nlohmann::ordered_json(nullptr);
  j["line_content"] = i.line_content ? nlohmann::ordered_json(*i.line_content) : nlohmann::ordered_json(nullptr);
  j["is_dir"] = i.is_dir;
  j["size"] = i.size ? nlohmann::ordered_json(*i.size) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json to_json(const std::vector<RemoteSearchResultItem>& items) {
  auto a = nlohmann::ordered_json::array();
  for (const auto& i : items) a.push_back(to_json(i));
  return a;
}

std::string effective_base_path(std::string_view base_path) {
  std::string b(base_path);
  return b.empty() ? std::string("/") : b;
}

uint64_t effective_depth(const std::optional<uint64_t>& d) {
  return d ? std::min(*d, MAX_SEARCH_DEPTH) : DEFAULT_SEARCH_DEPTH;
}

uint64_t effective_results(const std::optional<uint64_t>& r) {
  return r ? std::min(*r, MAX_SEARCH_RESULTS) : DEFAULT_SEARCH_RESULTS;
}

namespace {
// find reads a leading "-" as part of its expression.
std::string find_start(std::string_view base) {
  return !base.empty() && base.front() == '-' ? "./" + std::string(base) : std::string(base);
}

// Whether a printed path lies in the searched folder (or is it).
bool within(std::string_view path, std::string_view base) {
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (path == base) return true;
  if (base == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > base.size() && path.substr(0, base.size()) == base && path[base.size()] == '/';
}
}  // namespace

std::string printed_search_base(const RemoteSearchQuery& req, std::string_view base) {
  return req.is_content() ? std::string(base) : find_start(base);
}

std::string build_remote_search_command(const RemoteSearchQuery& req, std::string_view query, std::string_view base,
                                        uint64_t depth, uint64_t limit) {
  // Names end with NUL (-Z, -printf ...\0): every other byte may be part of a name.
  if (req.is_content()) {
    // Two steps, so that only matching files have their lines counted: the first lists the files
    // that match, reading each up to its first match (as `grep -l` does); the second reads only
    // those files again for their matching lines with numbers, at most the result limit per file
    // (-n counts every line it passes, which made one step a third slower). The reader stops at
    // the result limit of hits. -s keeps unreadable files quiet; other errors reach standard error.
    const char* icase = req.case_sensitive ? "" : "-i";
    const std::string q = shell_quote(query);
    return fmt::format(
        "grep -rIlZs {0} --exclude-dir=.git --exclude-dir=node_modules --exclude-dir=dist --exclude-dir=build "
        "--exclude-dir=vendor --exclude-dir=.vscode --exclude-dir=.idea -e {1} -- {2} | xargs -0 -r grep -nHZs {0} "
        "-m {3} -e {1} --",
        icase, q, shell_quote(base), limit);
  }
  const bool wildcard = query.find_first_of("*?") != std::string_view::npos;
  const std::string pattern = wildcard ? std::string(query) : "*" + std::string(query) + "*";
  // %Y: the entry's kind, a link's by its target ("d" a folder).
  return fmt::format(
      "find {} -maxdepth {} \\( -path '*/.git' -o -path '*/node_modules' -o -path '*/dist' -o -path '*/build' -o "
      "-path '*/vendor' \\) -prune -o {} {} -printf '%Y%p\\0' 2>/dev/null",
      shell_quote(find_start(base)), depth, req.case_sensitive ? "-name" : "-iname", shell_quote(pattern));
}

std::string cancellable_search_command(const RemoteSearchQuery& req, std::string_view base, std::string_view search) {
  // A background reader waits for the channel's input (kept as fd 3) to end and then ends the
  // shell's whole process group with `kill 0`, so a cancelled search leaves nothing running on the
  // server. A search that ends by itself stops the reader and answers with its own exit status;
  // a base folder that cannot be searched, or a find that cannot print kinds, with its own.
  const std::string b = shell_quote(base);
  const std::string probe =
      req.is_content() ? std::string()
                       : fmt::format("elif ! find {} -maxdepth 0 -printf '' >/dev/null 2>&1 </dev/null; then s={}; ",
                                     shell_quote(find_start(base)), SEARCH_NO_PRINTF);
  return fmt::format(
      "exec 3<&0; {{ read -r _ <&3; kill 0; }} & if [ ! -e {0} ]; then s={1}; elif [ ! -d {0} ]; then s={2}; "
      "elif [ ! -r {0} ] || [ ! -x {0} ]; then s={3}; {4}else {{ {5}; }} </dev/null; s=$?; fi; kill $! 2>/dev/null; "
      "exit $s",
      b, SEARCH_BASE_MISSING, SEARCH_BASE_NOT_FOLDER, SEARCH_BASE_UNREADABLE, probe, search);
}

namespace {
// A line of standard error that grep or xargs wrote, or a shell wrote about them ("sh: 1: grep: not
// found"); a login shell's own warnings are none of these.
bool is_tool_message(std::string_view line) {
  for (std::string_view tool : {"grep:", "xargs:"}) {
    if (line.substr(0, tool.size()) == tool) return true;
    if (line.find(std::string(": ") + std::string(tool)) != std::string_view::npos) return true;
  }
  return false;
}
}  // namespace

std::optional<std::string> search_failure(const RemoteSearchQuery& req, std::string_view base, uint32_t status,
                                          std::string_view error_output) {
  switch (status) {
    case SEARCH_BASE_MISSING: return fmt::format("Cannot search '{}': no such folder", base);
    case SEARCH_BASE_NOT_FOLDER: return fmt::format("Cannot search '{}': not a folder", base);
    case SEARCH_BASE_UNREADABLE: return fmt::format("Cannot search '{}': permission denied", base);
    case SEARCH_NO_PRINTF: return std::string("The server's find cannot print the kind of its entries (-printf)");
    default: break;
  }
  // The last line the tool wrote says why (a login shell may have warned before it).
  std::string said;
  std::string last;
  for (std::size_t at = 0; at < error_output.size();) {
    std::size_t end = error_output.find('\n', at);
    if (end == std::string_view::npos) end = error_output.size();
    const std::string_view line = text::trim(error_output.substr(at, end - at));
    at = end + 1;
    if (line.empty()) continue;
    last = std::string(line);
    if (is_tool_message(line)) said = last;
  }
  if (req.is_content()) {
    // The pipeline answers with xargs's status, whatever the first grep met, so grep's own words
    // decide: unreadable files are kept quiet (-s), so anything said is a failure. Otherwise 0,
    // 1 (no match) and 123 (a second grep found no line) are plain answers.
    if (!said.empty()) return fmt::format("{}: {}", SEARCH_FAILED, said);
    constexpr uint32_t NO_MATCH = 1, GREP_TROUBLE = 2, XARGS_CHILD_FAILED = 123;
    if (status == 0 || status == NO_MATCH || status == GREP_TROUBLE || status == XARGS_CHILD_FAILED) return std::nullopt;
  } else {
    constexpr uint32_t PARTIAL = 1;  // find: some folder below the base could not be read
    if (status == 0 || status == PARTIAL) return std::nullopt;
  }
  if (last.empty()) return fmt::format("{} (exit status {})", SEARCH_FAILED, status);
  return fmt::format("{}: {}", SEARCH_FAILED, last);
}

Items parse_search_output(std::string_view output, bool content, uint64_t limit, std::string_view base) {
  Items hits;
  if (limit == 0) return hits;
  std::size_t start = 0;
  while (start < output.size() && hits.size() < limit) {
    // An unfinished last record (the output was cut) is dropped.
    const std::size_t nul = output.find('\0', start);
    if (nul == std::string_view::npos) break;
    RemoteSearchResultItem hit;
    hit.path = std::string(output.substr(start, nul - start));
    start = nul + 1;
    if (!content) {
      // "<kind>path": the kind letter of find's %Y.
      if (hit.path.empty()) continue;
      hit.is_dir = hit.path.front() == 'd';
      hit.path.erase(0, 1);
    } else {
      const std::size_t end = output.find('\n', start);
      if (end == std::string_view::npos) break;
      std::string_view rest = output.substr(start, end - start);
      start = end + 1;
      if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
      const std::size_t colon = rest.find(':');
      if (colon == std::string_view::npos) continue;
      hit.line_number = parse_u64(rest.substr(0, colon));
      hit.line_content = std::string(text::trim(rest.substr(colon + 1)));
    }
    if (hit.path.empty()) continue;
    hit.filename = after_last_slash(hit.path);
    // A name a local destination could be built from must stay one name.
    if (hit.filename == "." || hit.filename == ".." || hit.filename.find('\\') != std::string::npos ||
        !within(hit.path, base)) {
      log::warn(LOG_TARGET, "Skipping search result with an unsafe name {}", platform::text::debug_quote(hit.path));
      continue;
    }
    hits.push_back(std::move(hit));
  }
  return hits;
}

namespace {
// One code point of UTF-8 (a stray byte counts as one).
std::size_t code_point_length(std::string_view s, std::size_t at) {
  std::size_t n = 1;
  while (at + n < s.size() && (static_cast<unsigned char>(s[at + n]) & 0xC0) == 0x80) ++n;
  return n;
}

// "*" any run of characters, "?" one code point, anything else itself; the whole text must match.
bool wildcard_match(std::string_view text, std::string_view pattern) {
  std::size_t t = 0, p = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      t += code_point_length(text, t);
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      resume += code_point_length(text, resume);
      t = resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The query as matched: lower-cased once for a case-insensitive search.
struct NameQuery {
  std::string text;
  bool wildcard;
  bool case_sensitive;
  NameQuery(std::string_view query, bool case_sensitive)
      : text(case_sensitive ? std::string(query) : text::to_lower(query)),
        wildcard(query.find_first_of("*?") != std::string_view::npos),
        case_sensitive(case_sensitive) {}
  bool matches(std::string_view name) const {
    const std::string lowered = case_sensitive ? std::string() : text::to_lower(name);
    const std::string_view n = case_sensitive ? name : std::string_view(lowered);
    return wildcard ? wildcard_match(n, text) : n.find(text) != std::string_view::npos;
  }
};
}  // namespace

bool name_matches(std::string_view name, std::string_view query, bool case_sensitive) {
  return NameQuery(query, case_sensitive).matches(name);
}

Result<Items> walk_name_search(const SearchCancelled& cancelled, const RemoteSearchQuery& req, const std::string& base,
                               uint64_t depth, uint64_t limit, const FolderLister& list) {
  Items hits;
  const NameQuery query(req.query, req.case_sensitive);
  std::deque<std::pair<std::string, uint64_t>> queue{{base, 0}};
  while (!queue.empty()) {
    auto [folder, level] = std::move(queue.front());
    queue.pop_front();
    if (cancelled()) break;
    if (level > depth || hits.size() >= limit) break;
    auto entries = list(folder);
    if (!entries) {
      // The base folder itself: the search cannot run, and says why; below it, one folder is skipped.
      if (level == 0) return make_error(fmt::format("Cannot search '{}': {}", base, entries.error()));
      continue;
    }
    for (auto& e : entries.value()) {
      if (cancelled()) break;
      if (walk_skips(e.name)) continue;
      if (transfer::is_unsafe_remote_name(e.name)) {
        log::warn(LOG_TARGET, "Skipping remote entry with an unsafe name {} in '{}'", platform::text::debug_quote(e.name), folder);
        continue;
      }
      if (query.matches(e.name)) {
        RemoteSearchResultItem hit;
        hit.path = e.path;
        hit.filename = e.name;
        hit.is_dir = e.is_dir;
        hit.size = e.size;
        hits.push_back(std::move(hit));
      }
      if (e.is_dir && level < depth) queue.emplace_back(e.path, level + 1);
      if (hits.size() >= limit) break;
    }
  }
  return hits;
}

Result<Items> search_via_walk(const SearchCancelled& cancelled, remote::RemoteFs& fs, const std::string& base,
                              const RemoteSearchQuery& req, uint64_t depth, uint64_t limit) {
  if (req.is_content()) return make_error(SEARCH_CONTENT_ON_FTP);
  return walk_name_search(cancelled, req, base, depth, limit, [&](const std::string& given) -> Result<std::vector<WalkEntry>> {
    // "a//" is the folder "a": its entries are named below "a".
    std::string folder = given;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    auto listing = fs.list_for_walk(folder);
    if (!listing) return make_error(listing.error());
    std::vector<WalkEntry> out;
    out.reserve(listing->entries.size());
    // The entry itself: a link is never entered.
    for (auto& e : listing->entries) out.push_back(WalkEntry{std::move(e.name), std::move(e.path), e.is_dir, e.size});
    return out;
  });
}

Result<Items> search_remote(const RemoteSearchQuery& req, const std::optional<remote::Target>& t,
                            const SearchCancel& cancel) {
  const std::string base = effective_base_path(req.base_path);
  const uint64_t depth = effective_depth(req.max_depth);
  const uint64_t limit = effective_results(req.max_results);
  if (text::trim(req.query).empty()) return Items{};

  auto finish = [&](Result<Items> r) {
    if (cancel.finished) cancel.finished();
    return r;
  };
  const SearchCancelled cancelled = [&] { return cancel.cancelled && cancel.cancelled(); };

  // Inside single quotes a line break is literal, but grep and find would read it as two patterns.
  if (has_line_break(req.query) || remote::has_nul(req.query)) return finish(make_error(SEARCH_QUERY_LINE_BREAK));
  if (remote::has_nul(base)) return finish(make_error(remote::REMOTE_INVALID_PATH_TEXT));

  if (!t) return finish(make_error(fmt::format("Session '{}' not connected", req.session_id)));
  if (!t->fs->can_run_commands()) return finish(search_via_walk(cancelled, *t->fs, base, req, depth, limit));
  {
    // The search line streams its output and exit status over an exec channel of its own, which
    // the one-shot shell of the primitives does not give.
    auto& session = t->ssh;
    ExecSearch exec{make_error("Failed to open SSH channel: the session has no SSH connection"), true};
    if (auto conn = session->connection()) exec = search_via_ssh_exec(cancelled, *conn, req, base, depth, limit);
    // A content search has no other way; a name search the line could not run walks the folders
    // through the listings instead.
    if (exec.result || req.is_content() || !exec.walk_instead) return finish(std::move(exec.result));
    return finish(search_via_walk(cancelled, *t->fs, base, req, depth, limit));
  }
}

}  // namespace tarnvale::tools

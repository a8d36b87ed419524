#include "tools/search.hpp"

#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include "ftp/session.hpp"
#include "platform/log/log.hpp"
#include "platform/sshconn/connection.hpp"
#include "platform/text/text.hpp"
#include "remote/paths.hpp"
#include "transfer/common.hpp"
#include "ssh/exec.hpp"
#include "ssh/sftp_channels.hpp"
#include "state/app_state.hpp"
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

Result<Items> search_via_ssh_exec(state::AppState& state, sshconn::Connection& conn, const RemoteSearchQuery& req,
                                  const std::string& base, uint64_t depth, uint64_t limit) {
  const ToolLimits limits = tool_limits();
  auto ch = conn.open_session_channel(sshconn::Clock::now() + limits.search_deadline);
  if (!ch) return make_error(fmt::format("Failed to open SSH channel: {}", ch.error()));
  auto& channel = ch.value();
  const std::string line = cancellable_search_command(build_remote_search_command(req, req.query, base, depth, limit));
  if (auto r = channel->request_exec(line); !r) return make_error(fmt::format("Failed to exec search: {}", r.error()));

  const auto deadline = sshconn::Clock::now() + limits.search_deadline;
  std::string buffer;
  bool ended = false;
  sshconn::ChannelMessage m;
  while (true) {
    if (req.search_id && state.is_search_cancelled(*req.search_id)) break;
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
      if (buffer.size() > limits.search_output_cap) break;
    } else if (m.kind == K::Eof || m.kind == K::Close) {
      ended = true;
      break;
    }
  }
  if (!ended) {
    // End of input tells the remote line to stop its search (see cancellable_search_command).
    (void)channel->send_eof();
    channel->close();
  }
  return parse_search_output(text::utf8_lossy(std::string_view(buffer)), req.is_content(), limit);
}

std::optional<std::vector<WalkEntry>> list_sftp_folder(platform::sftpclient::Client& sftp, const std::string& folder) {
  auto listing = sftp.read_dir(folder);
  if (!listing) return std::nullopt;
  std::string prefix = folder;
  if (folder != "/") {
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  } else {
    prefix.clear();
  }
  std::vector<WalkEntry> out;
  out.reserve(listing->size());
  for (auto& e : listing.value()) {
    WalkEntry w;
    w.name = e.filename;
    w.path = prefix + "/" + e.filename;
    w.is_dir = e.attrs.is_dir();  // a link is never entered
    w.size = e.attrs.size.value_or(0);
    out.push_back(std::move(w));
  }
  return out;
}

std::optional<std::vector<WalkEntry>> list_ftp_folder(ftp::ActiveFtpSession& ftp, const std::string& folder) try {
  auto listing = ftp.list_dir(folder);  // reconnects and retries once on a lost connection
  if (!listing) return std::nullopt;
  std::vector<WalkEntry> out;
  out.reserve(listing->entries.size());
  for (auto& e : listing->entries) out.push_back(WalkEntry{std::move(e.name), std::move(e.path), e.is_dir, e.size});
  return out;
} catch (const std::exception& e) {
  log::warn(LOG_TARGET, "FTP listing of '{}' failed: {}", folder, e.what());
  return std::nullopt;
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

std::string build_remote_search_command(const RemoteSearchQuery& req, std::string_view query, std::string_view base,
                                        uint64_t depth, uint64_t limit) {
  if (req.is_content()) {
    return fmt::format(
        "grep -rnI {} --exclude-dir=.git --exclude-dir=node_modules --exclude-dir=dist --exclude-dir=build "
        "--exclude-dir=vendor --exclude-dir=.vscode --exclude-dir=.idea -m {} -e {} -- {} 2>/dev/null | head -n {}",
        req.case_sensitive ? "" : "-i", limit, shell_quote(query), shell_quote(base), limit);
  }
  // find reads a leading "-" as part of its expression.
  const std::string start = !base.empty() && base.front() == '-' ? "./" + std::string(base) : std::string(base);
  const bool wildcard = query.find_first_of("*?") != std::string_view::npos;
  const std::string pattern = wildcard ? std::string(query) : "*" + std::string(query) + "*";
  return fmt::format(
      "find {} -maxdepth {} \\( -path '*/.git' -o -path '*/node_modules' -o -path '*/dist' -o -path '*/build' -o "
      "-path '*/vendor' \\) -prune -o {} {} -print 2>/dev/null | head -n {}",
      shell_quote(start), depth, req.case_sensitive ? "-name" : "-iname", shell_quote(pattern), limit);
}

std::string cancellable_search_command(std::string_view search) {
  // The search runs in the background (its input is /dev/null); the shell itself waits for the
  // channel's input to end. Either way out, `kill 0` ends the shell's whole process group, so a
  // cancelled search leaves nothing running on the server.
  return fmt::format("{{ {}; kill 0; }} & read -r _; kill 0", search);
}

Items parse_search_output(std::string_view output, bool content, uint64_t limit) {
  Items hits;
  if (limit == 0) return hits;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view raw = output.substr(start, end - start);
    start = end + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string_view line = text::trim(raw);
    if (line.empty()) continue;

    RemoteSearchResultItem hit;
    if (content) {
      auto c1 = line.find(':');
      if (c1 == std::string_view::npos) continue;
      auto c2 = line.find(':', c1 + 1);
      if (c2 == std::string_view::npos) continue;
      hit.path = std::string(line.substr(0, c1));
      hit.line_number = parse_u64(line.substr(c1 + 1, c2 - c1 - 1));
      hit.line_content = std::string(text::trim(line.substr(c2 + 1)));
    } else {
      hit.path = std::string(line);
    }
    hit.filename = after_last_slash(hit.path);
    // A name a local destination could be built from must stay one name.
    if (hit.filename == "." || hit.filename == ".." || hit.filename.find('\\') != std::string::npos ||
        hit.filename.find('\0') != std::string::npos) {
      log::warn(LOG_TARGET, "Skipping search result with an unsafe name {}", platform::text::debug_quote(hit.path));
      continue;
    }
    hits.push_back(std::move(hit));
    if (hits.size() >= limit) break;
  }
  return hits;
}

Items walk_name_search(state::AppState& state, const RemoteSearchQuery& req, const std::string& base, uint64_t depth,
                       uint64_t limit, const FolderLister& list) {
  Items hits;
  const std::string lower_query = req.case_sensitive ? std::string() : text::to_lower(req.query);
  auto cancelled = [&] { return req.search_id && state.is_search_cancelled(*req.search_id); };
  std::deque<std::pair<std::string, uint64_t>> queue{{base, 0}};
  while (!queue.empty()) {
    auto [folder, level] = std::move(queue.front());
    queue.pop_front();
    if (cancelled()) break;
    if (level > depth || hits.size() >= limit) break;
    auto entries = list(folder);
    if (!entries) continue;
    for (auto& e : *entries) {
      if (cancelled()) break;
      if (walk_skips(e.name)) continue;
      if (transfer::is_unsafe_remote_name(e.name)) {
        log::warn(LOG_TARGET, "Skipping remote entry with an unsafe name {} in '{}'", platform::text::debug_quote(e.name), folder);
        continue;
      }
      const bool match = req.case_sensitive ? e.name.find(req.query) != std::string::npos
                                            : text::to_lower(e.name).find(lower_query) != std::string::npos;
      if (match) {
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

Items search_via_sftp_crawl(state::AppState& state, platform::sftpclient::Client& sftp, const std::string& base,
                           const RemoteSearchQuery& req, uint64_t depth, uint64_t limit) {
  return walk_name_search(state, req, base, depth, limit,
                          [&](const std::string& folder) { return list_sftp_folder(sftp, folder); });
}

Items search_via_ftp_crawl(state::AppState& state, ftp::ActiveFtpSession& ftp, const std::string& base,
                          const RemoteSearchQuery& req, uint64_t depth, uint64_t limit) {
  if (req.is_content()) return Items{};
  return walk_name_search(state, req, base, depth, limit,
                          [&](const std::string& folder) { return list_ftp_folder(ftp, folder); });
}

Result<Items> search_remote(const RemoteSearchQuery& req, state::AppState& state) {
  const std::string base = effective_base_path(req.base_path);
  const uint64_t depth = effective_depth(req.max_depth);
  const uint64_t limit = effective_results(req.max_results);
  if (text::trim(req.query).empty()) return Items{};

  const std::optional<std::string> search_id = req.search_id;
  auto finish = [&](Result<Items> r) {
    if (search_id) state.clear_cancelled_search(*search_id);
    return r;
  };

  // Inside single quotes a line break is literal, but grep and find would read it as two patterns.
  if (has_line_break(req.query) || remote::has_nul(req.query)) return finish(make_error(SEARCH_QUERY_LINE_BREAK));
  if (remote::has_nul(base)) return finish(make_error(remote::REMOTE_INVALID_PATH_TEXT));

  if (auto session = state.get_session(req.session_id)) {
    Result<Items> exec = make_error("Failed to open SSH channel: the session has no SSH connection");
    if (auto conn = session->connection()) exec = search_via_ssh_exec(state, *conn, req, base, depth, limit);
    if (exec) return finish(std::move(exec));
    if (req.is_content()) return finish(Items{});
    auto sftp = ssh::get_sftp(*session);
    if (!sftp) return finish(make_error(fmt::format("SFTP not available for session '{}'", req.session_id)));
    return finish(search_via_sftp_crawl(state, *sftp.value(), base, req, depth, limit));
  }
  if (auto ftp = state.get_ftp_session(req.session_id)) {
    return finish(search_via_ftp_crawl(state, *ftp, base, req, depth, limit));
  }
  return finish(make_error(fmt::format("Session '{}' not connected", req.session_id)));
}

}  // namespace tarnvale::tools

#pragma once
// Remote search by content (grep) or by name (find) through one shell line on the server, with
// folder walks over SFTP (and FTP) where no shell line can run, and cancellation by search id.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "platform/sftpclient/client.hpp"

namespace tarnvale::state {
class AppState;
}
namespace tarnvale::ftp {
class ActiveFtpSession;
}

namespace tarnvale::tools {

inline constexpr uint64_t DEFAULT_SEARCH_DEPTH = 5;
inline constexpr uint64_t MAX_SEARCH_DEPTH = 15;
inline constexpr uint64_t DEFAULT_SEARCH_RESULTS = 200;
inline constexpr uint64_t MAX_SEARCH_RESULTS = 500;
inline constexpr const char* SEARCH_QUERY_LINE_BREAK = "Search query must not contain line breaks";
inline constexpr const char* SEARCH_FAILED = "Search failed on the server";

struct RemoteSearchQuery {
  std::optional<std::string> search_id;
  std::string session_id;
  std::string base_path;
  std::string query;
  std::string search_type;
  bool case_sensitive = false;
  std::optional<uint64_t> max_depth;
  std::optional<uint64_t> max_results;

  bool is_content() const { return search_type == "content"; }
};

struct RemoteSearchResultItem {
  std::string path;
  std::string filename;
  std::optional<uint64_t> line_number;
  std::optional<std::string> line_content;
  bool is_dir = false;
  std::optional<uint64_t> size;
  bool operator==(const RemoteSearchResultItem&) const = default;
};

nlohmann::ordered_json to_json(const RemoteSearchResultItem& item);
nlohmann::ordered_json to_json(const std::vector<RemoteSearchResultItem>& items);

// The effective values: base folder trimmed with "/" for backslashes ("/" when blank), depth
// 5 (at most 15), results 200 (at most 500).
std::string effective_base_path(std::string_view base_path);
uint64_t effective_depth(const std::optional<uint64_t>& max_depth);
uint64_t effective_results(const std::optional<uint64_t>& max_results);

// The grep or find line. Query and base folder are the raw texts; they are quoted here.
std::string build_remote_search_command(const RemoteSearchQuery& request, std::string_view query,
                                        std::string_view base, uint64_t depth, uint64_t limit);
// The line as run: ended (with every process it started) when the channel's input closes, i.e.
// when the client cancels or gives up; else it exits with the search's own status.
std::string cancellable_search_command(std::string_view search_command);
// How the search line prints the base folder at the start of its paths.
std::string printed_search_base(const RemoteSearchQuery& request, std::string_view base);
// NUL-separated records to hits (at most `limit`): "path\0" (name) or "path\0line:text\n" (content).
// Paths outside `base` (as printed) and names a local destination cannot use are skipped.
std::vector<RemoteSearchResultItem> parse_search_output(std::string_view output, bool content, uint64_t limit,
                                                        std::string_view base);

// One entry of a folder listing as the walks see it.
struct WalkEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  uint64_t size = 0;
};
// Lists a folder; nothing when it cannot be listed.
using FolderLister = std::function<std::optional<std::vector<WalkEntry>>(const std::string& folder)>;

// The breadth-first name walk shared by the SFTP and FTP fallbacks.
std::vector<RemoteSearchResultItem> walk_name_search(state::AppState& state, const RemoteSearchQuery& request,
                                                     const std::string& base, uint64_t depth, uint64_t limit,
                                                     const FolderLister& list);

// The name walk over SFTP: paths joined to the folder, folders by their permission bits (a link is
// never entered), sizes 0 when the server sent none.
std::vector<RemoteSearchResultItem> search_via_sftp_crawl(state::AppState& state, platform::sftpclient::Client& sftp,
                                                          const std::string& base, const RemoteSearchQuery& request,
                                                          uint64_t depth, uint64_t limit);

// The name walk over FTP listings: each entry's own path and kind. A content search finds nothing
// (the FTP side cannot read file contents through a search).
std::vector<RemoteSearchResultItem> search_via_ftp_crawl(state::AppState& state, ftp::ActiveFtpSession& ftp,
                                                         const std::string& base, const RemoteSearchQuery& request,
                                                         uint64_t depth, uint64_t limit);

// The whole search: errors "Session '{}' not connected", "SFTP not available for session '{}'",
// "Search failed on the server (exit status {})" for a content search whose line failed.
Result<std::vector<RemoteSearchResultItem>> search_remote(const RemoteSearchQuery& request, state::AppState& state);

}  // namespace tarnvale::tools

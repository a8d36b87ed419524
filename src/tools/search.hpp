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

namespace tarnvale::remote {
struct Target;
class RemoteFs;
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
inline constexpr const char* SEARCH_CONTENT_ON_FTP =
    "Content search needs an SSH session: an FTP server cannot search inside files. Search by file name instead";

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

// The grep or find line. Query and base folder are the raw texts; they are quoted here. The
// matching lines are numbered only in files that match; find prints each entry's kind before its path.
std::string build_remote_search_command(const RemoteSearchQuery& request, std::string_view query,
                                        std::string_view base, uint64_t depth, uint64_t limit);
// Exit statuses of the line run (below) for a base folder it refused, and for a find without -printf.
inline constexpr uint32_t SEARCH_BASE_MISSING = 3;
inline constexpr uint32_t SEARCH_BASE_NOT_FOLDER = 4;
inline constexpr uint32_t SEARCH_BASE_UNREADABLE = 5;
inline constexpr uint32_t SEARCH_NO_PRINTF = 6;
// The line as run: the base folder is checked first (the statuses above), then the search runs;
// it is ended (with every process it started) when the channel's input closes, i.e. when the
// client cancels or gives up; else it exits with the search's own status.
std::string cancellable_search_command(const RemoteSearchQuery& request, std::string_view base,
                                       std::string_view search_command);
// The error text of a search line that ended with `status` and found nothing; none when that is a
// plain empty answer. `error_output` is the line's standard error.
std::optional<std::string> search_failure(const RemoteSearchQuery& request, std::string_view base, uint32_t status,
                                          std::string_view error_output);
// How the search line prints the base folder at the start of its paths.
std::string printed_search_base(const RemoteSearchQuery& request, std::string_view base);
// NUL-separated records to hits (at most `limit`): "<kind>path\0" (name; kind as find's %Y, "d" a
// folder) or "path\0line:text\n" (content). Paths outside `base` (as printed) and names a local
// destination cannot use are skipped.
std::vector<RemoteSearchResultItem> parse_search_output(std::string_view output, bool content, uint64_t limit,
                                                        std::string_view base);

// Whether a name matches a name search's query: a query holding "*" or "?" is a wildcard pattern
// for the whole name ("*" any run of characters, "?" one), as find's -name reads it; any other
// query needs only to be contained in the name. Case-insensitive compares lower-cased texts.
bool name_matches(std::string_view name, std::string_view query, bool case_sensitive);

// One entry of a folder listing as the walks see it.
struct WalkEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  uint64_t size = 0;
};
// Whether the search was cancelled (asked again and again while it runs).
using SearchCancelled = std::function<bool()>;
// What a whole search asks of the registry of cancelled searches: whether its own was cancelled,
// and to forget that mark once the search has ended.
struct SearchCancel {
  SearchCancelled cancelled;
  std::function<void()> finished;
};

// Lists a folder, or says why it cannot.
using FolderLister = std::function<Result<std::vector<WalkEntry>>(const std::string& folder)>;

// The breadth-first name walk shared by the SFTP and FTP fallbacks. A base folder that cannot be
// listed is an error ("Cannot search '{}': {}"); a folder below it that cannot be listed is skipped.
Result<std::vector<RemoteSearchResultItem>> walk_name_search(const SearchCancelled& cancelled, const RemoteSearchQuery& request,
                                                             const std::string& base, uint64_t depth, uint64_t limit,
                                                             const FolderLister& list);

// The name walk over the session's listings (RemoteFs::list_for_walk): each entry's own path and
// kind (a link is never entered), sizes 0 when the server sent none. A content search is refused
// (SEARCH_CONTENT_ON_FTP): a walk reads names, not contents.
Result<std::vector<RemoteSearchResultItem>> search_via_walk(const SearchCancelled& cancelled, remote::RemoteFs& fs,
                                                            const std::string& base, const RemoteSearchQuery& request,
                                                            uint64_t depth, uint64_t limit);

// The whole search on the session in `target` (none when the id has no session): errors
// "Session '{}' not connected" (checked after the query),
// a base folder that is missing, no folder or unreadable, the reason of a search line that failed
// (its standard error), a content search on FTP.
Result<std::vector<RemoteSearchResultItem>> search_remote(const RemoteSearchQuery& request,
                                                          const std::optional<remote::Target>& target,
                                                          const SearchCancel& cancel);

}  // namespace tarnvale::tools

// Remote shell tools: search, git status, archives, server-side copies, links, folder sizes and
// checksums. Handlers decode, call a module of tools/, encode.
#include <fmt/format.h>

#include "commands/families.hpp"
#include "remote/target.hpp"
#include "state/app_state.hpp"
#include "tools/archive.hpp"
#include "tools/checksum.hpp"
#include "tools/git_status.hpp"
#include "tools/search.hpp"
#include "tools/server_copy.hpp"
#include "tools/tool_frame.hpp"

namespace tarnvale::base {

// The search request: a keyed object (unknown keys skipped) or the eight values in order.
template <>
struct JsonDecode<tools::RemoteSearchQuery> {
  static constexpr const char* NAME = "struct RemoteSearchQuery";
  // A key's place here is its index in set() and its position in the array form, so the three must
  // change together. Places 1 to 5 are required; 0, 6 and 7 decode to optionals and may be left
  // out of an object.
  static constexpr const char* KEYS[] = {"search_id",      "session_id", "base_path",  "query",
                                         "search_type",    "case_sensitive", "max_depth", "max_results"};

  // Decodes one value into the member for its index. The default case stands for index 7, and
  // decode() keeps to 0 through 7. A new field needs its own case, or its value would land in
  // max_results.
  static void set(tools::RemoteSearchQuery& q, std::size_t field, const Json& v) {
    switch (field) {
      case 0: q.search_id = JsonDecode<std::optional<std::string>>::decode(v); break;
      case 1: q.session_id = JsonDecode<std::string>::decode(v); break;
      case 2: q.base_path = JsonDecode<std::string>::decode(v); break;
      case 3: q.query = JsonDecode<std::string>::decode(v); break;
      case 4: q.search_type = JsonDecode<std::string>::decode(v); break;
      case 5: q.case_sensitive = JsonDecode<bool>::decode(v); break;
      case 6: q.max_depth = JsonDecode<std::optional<uint64_t>>::decode(v); break;
      default: q.max_results = JsonDecode<std::optional<uint64_t>>::decode(v); break;
    }
  }

  // The array form must hold exactly eight values, the optional ones included, because only
  // position tells them apart. The object form may come in any order and may omit the optional
  // three. Any other JSON type is refused.
  static tools::RemoteSearchQuery decode(const Json& v) {
    tools::RemoteSearchQuery q;
    if (v.is_array()) {
      // Five values give "invalid length 5, expected struct RemoteSearchQuery with 8 elements";
      // nine pass this test and fail the next one.
      if (v.size() < 8) throw DecodeError(fmt::format("invalid length {}, expected {} with 8 elements", v.size(), NAME));
      if (v.size() > 8) throw DecodeError(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
      for (std::size_t i = 0; i < 8; ++i) set(q, i, v[i]);
      return q;
    }
    if (!v.is_object()) throw_invalid_type(v, NAME);
    bool seen[8] = {};
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (std::size_t i = 0; i < 8; ++i) {
        if (it.key() == KEYS[i]) {
          set(q, i, it.value());
          seen[i] = true;
        }
      }
    }
    // Stops at the first gap in KEYS order: an object holding only `query` and `base_path` is
    // refused for `session_id`, not for the later `search_type`.
    for (std::size_t i = 1; i <= 5; ++i) {
      if (!seen[i]) throw DecodeError(fmt::format("missing field `{}`", KEYS[i]));
    }
    return q;
  }
};

}  // namespace tarnvale::base

namespace tarnvale::commands {
namespace {

using lib::Context;
using lib::OrderedJson;
using lib::Reply;

// The registry's answers about one search id (none: never cancelled).
tools::SearchCancel search_cancel(state::AppState& st, const std::optional<std::string>& id) {
  if (!id) return {};
  // Both callbacks own a copy of the id, so they do not depend on the query staying alive. The
  // state is captured by reference and must outlive them.
  return {[&st, id] { return st.is_search_cancelled(*id); }, [&st, id] { st.clear_cancelled_search(*id); }};
}

}  // namespace

void register_tools_commands(lib::Registry& r) {
  r.add("sftp_search_remote", [](Context& c) {
    auto query = c.args.get<tools::RemoteSearchQuery>("query");
    // The looked-up target goes in unchecked, so search_remote has to deal with an empty one; this
    // handler has no session_not_found reply of its own.
    auto hits = tools::search_remote(query, remote::find_target(c.state, query.session_id),
                                     search_cancel(c.state, query.search_id));
    return hits ? Reply::value(tools::to_json(hits.value())) : Reply::error(hits.error());
  });
  r.add("sftp_cancel_search", [](Context& c) {
    // The reply is null whether or not a search with this id is running. The callbacks from
    // search_cancel ask the state about the same id.
    c.state.cancel_search(c.args.get<std::string>("searchId"));
    return Reply::null();
  });
  r.add("sftp_get_remote_git_status", [](Context& c) {
    auto id = c.args.get<std::string>("sessionId");
    auto path = c.args.get<std::string>("path");
    auto session = c.state.get_session(id);
    // Every problem, a missing or FTP session included, is a folder outside any repository.
    if (!session) return Reply::value(local::to_json(local::GitRepoStatus{}));
    return Reply::value(local::to_json(tools::get_remote_git_status(*session, path)));
  });
  r.add("sftp_extract_remote_archive", [](Context& c) {
    auto id = c.args.get<std::string>("sessionId");
    auto archive = c.args.get<std::string>("archivePath");
    auto target_dir = c.args.opt<std::string>("targetDir");
    // Arguments are decoded before the lookup, so a malformed call fails on its argument even when
    // the session is unknown too.
    auto t = remote::find_target(c.state, id);
    if (!t) return Reply::error(base::session_not_found(id));
    return Reply::from(tools::extract_remote_archive(*t, archive, target_dir));
  });
  r.add("sftp_compress_remote_archive", [](Context& c) {
    auto id = c.args.get<std::string>("sessionId");
    auto parent = c.args.get<std::string>("parentDir");
    auto items = c.args.get<std::vector<std::string>>("items");
    auto name = c.args.get<std::string>("archiveName");
    auto t = remote::find_target(c.state, id);
    if (!t) return Reply::error(base::session_not_found(id));
    return Reply::from(tools::compress_remote_archive(*t, parent, items, name));
  });
  r.add("sftp_copy_remote_paths", [](Context& c) {
    auto id = c.args.get<std::string>("sessionId");
    auto paths = c.args.get<std::vector<std::string>>("paths");
    auto target_dir = c.args.get<std::string>("targetDir");
    // Unlike the archive handlers, this one leaves an empty target to the tool and passes the id
    // along with it.
    return Reply::from(tools::copy_remote_paths(remote::find_target(c.state, id), id, paths, target_dir));
  });
  r.add("sftp_duplicate_remote_path", [](Context& c) {
    auto id = c.args.get<std::string>("sessionId");
    auto path = c.args.get<std::string>("path");
    auto new_name = c.args.opt<std::string>("newName");
    auto t = remote::find_target(c.state, id);
    if (!t) return Reply::error(base::session_not_found(id));
    return Reply::from(tools::duplicate_remote_path(*t, path, new_name));
  });
  r.add("sftp_create_remote_symlink", [](Context& c) {
    auto id = c.args.get<std::string>("sessionId");
    auto target = c.args.get<std::string>("target");
    auto link = c.args.get<std::string>("linkPath");
    auto session = c.state.get_session(id);
    // get_session yields nothing for an FTP session, so FTP and unknown ids both end here with the
    // same error.
    if (!session) return Reply::error(tools::SYMLINK_ON_FTP);
    return Reply::from(tools::create_remote_symlink(*session, target, link));
  });
  r.add("sftp_get_remote_dir_size", [](Context& c) {
    auto id = c.args.get<std::string>("sessionId");
    auto path = c.args.get<std::string>("path");
    auto session = c.state.get_session(id);
    // As with symlinks, an FTP session and an unknown id share this one error.
    if (!session) return Reply::error(tools::DIR_SIZE_FAILED);
    auto size = tools::get_remote_dir_size(*session, path);
    return size ? Reply::value(OrderedJson(size.value())) : Reply::error(size.error());
  });
  r.add("sftp_calculate_remote_checksum", [](Context& c) {
    auto id = c.args.get<std::string>("sessionId");
    auto path = c.args.get<std::string>("path");
    auto algorithm = c.args.get<std::string>("algorithm");
    auto t = remote::find_target(c.state, id);
    // The lookup covers both protocols, so only an unknown id lands here. It gets the checksum
    // error, not the session_not_found that the archive commands give.
    if (!t) return Reply::error(tools::CHECKSUM_FAILED);
    return Reply::from(tools::calculate_remote_checksum(*t, path, algorithm));
  });
}

}  // namespace tarnvale::commands

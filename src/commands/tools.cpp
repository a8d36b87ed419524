// Remote shell tools: search, git status, archives, server-side copies, links, folder sizes and
// checksums. Handlers decode, call a module of tools/, encode.
#include <fmt/format.h>

#include "commands/families.hpp"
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
  static constexpr const char* KEYS[] = {"search_id",      "session_id", "base_path",  "query",
                                         "search_type",    "case_sensitive", "max_depth", "max_results"};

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

  static tools::RemoteSearchQuery decode(const Json& v) {
    tools::RemoteSearchQuery q;
    if (v.is_array()) {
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


}  // namespace

void register_tools_commands(lib::Registry& r) {
  r.add("sftp_search_remote", [](Context& c) {
    auto query = c.args.get<tools::RemoteSearchQuery>("query");
    auto hits = tools::search_remote(query, c.state);
    return hits ? Reply::value(tools::to_json(hits.value())) : Reply::error(hits.error());
  });
  r.add("sftp_cancel_search", [](Context& c) {
    c.state.cancel_search(c.args.get<std::string>("searchId"));
    return Reply::null();
  });
  r.add("sftp_get_remote_git_status", [](Context& c) {
    auto s = tools::get_remote_git_status(c.state, c.args.get<std::string>("sessionId"), c.args.get<std::string>("path"));
    return Reply::value(local::to_json(s));
  });
  r.add("sftp_extract_remote_archive", [](Context& c) {
    return Reply::from(tools::extract_remote_archive(c.state, c.args.get<std::string>("sessionId"),
                                                    c.args.get<std::string>("archivePath"),
                                                    c.args.opt<std::string>("targetDir")));
  });
  r.add("sftp_compress_remote_archive", [](Context& c) {
    return Reply::from(tools::compress_remote_archive(
        c.state, c.args.get<std::string>("sessionId"), c.args.get<std::string>("parentDir"),
        c.args.get<std::vector<std::string>>("items"), c.args.get<std::string>("archiveName")));
  });
  r.add("sftp_copy_remote_paths", [](Context& c) {
    return Reply::from(tools::copy_remote_paths(c.state, c.args.get<std::string>("sessionId"),
                                               c.args.get<std::vector<std::string>>("paths"),
                                               c.args.get<std::string>("targetDir")));
  });
  r.add("sftp_duplicate_remote_path", [](Context& c) {
    return Reply::from(tools::duplicate_remote_path(c.state, c.args.get<std::string>("sessionId"),
                                                   c.args.get<std::string>("path"), c.args.opt<std::string>("newName")));
  });
  r.add("sftp_create_remote_symlink", [](Context& c) {
    return Reply::from(tools::create_remote_symlink(c.state, c.args.get<std::string>("sessionId"),
                                                   c.args.get<std::string>("target"),
                                                   c.args.get<std::string>("linkPath")));
  });
  r.add("sftp_get_remote_dir_size", [](Context& c) {
    auto size = tools::get_remote_dir_size(c.state, c.args.get<std::string>("sessionId"), c.args.get<std::string>("path"));
    return size ? Reply::value(OrderedJson(size.value())) : Reply::error(size.error());
  });
  r.add("sftp_calculate_remote_checksum", [](Context& c) {
    return Reply::from(tools::calculate_remote_checksum(c.state, c.args.get<std::string>("sessionId"),
                                                       c.args.get<std::string>("path"),
                                                       c.args.get<std::string>("algorithm")));
  });
}

}  // namespace tarnvale::commands

// External edits: start, stop, list and retry. The work is in watch/external_edit.
#include <system_error>

#include "commands/families.hpp"
#include "state/app_state.hpp"
#include "watch/external_edit.hpp"

namespace tarnvale::commands {

void register_external_edit_commands(lib::Registry& r) {
  r.add("sftp_start_external_edit", [](lib::Context& c) {
    return lib::Reply::from(watch::start_external_edit(c.app, c.state, c.args.get<std::string>("sessionId"),
                                                       c.args.get<std::string>("remotePath"),
                                                       c.args.opt<std::string>("preferredEditor")));
  });

  // Null; the path of the staged copy when it was kept because it holds changes not uploaded.
  r.add("sftp_stop_external_edit", [](lib::Context& c) {
    auto stopped = c.state.stop_external_edit(c.args.get<std::string>("editId"));
    std::error_code ec;
    if (stopped && std::filesystem::exists(std::filesystem::symlink_status(stopped->local_path, ec))) {
      return lib::Reply::value(lib::OrderedJson(stopped->local_path));
    }
    return lib::Reply::null();
  });

  r.add("sftp_list_active_external_edits", [](lib::Context& c) {
    lib::OrderedJson out = lib::OrderedJson::array();
    for (const auto& e : c.state.list_external_edits(c.args.opt<std::string>("sessionId"))) out.push_back(e);
    return lib::Reply::value(std::move(out));
  });

  r.add("sftp_retry_external_edit_upload", [](lib::Context& c) {
    return lib::Reply::from(watch::retry_external_edit_upload(c.app, c.state, c.args.get<std::string>("editId")));
  });
}

}  // namespace tarnvale::commands

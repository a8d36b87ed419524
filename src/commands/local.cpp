// Commands of the local pane: listing, changes, contents, copies, links, sizes, archives, git
// status, checksums and the WSL list. Each decodes its arguments and calls the local module.
#include <optional>
#include <string>
#include <vector>

#include "commands/families.hpp"
#include "platform/log/log.hpp"
#include "local/git_status.hpp"
#include "local/archive.hpp"
#include "local/checksum.hpp"
#include "local/contents.hpp"
#include "local/copy.hpp"
#include "local/listing.hpp"
#include "local/links.hpp"
#include "local/ops.hpp"
#include "local/path.hpp"
#include "local/wsl.hpp"

namespace tarnvale::commands {

namespace {

// Used by the two debug lines of sftp_remove_local, so a log filter on this target has to use
// exactly this text.
constexpr const char* LOG_TARGET = "app_lib::commands::sftp";

using lib::Context;
using lib::Reply;
using Strings = std::vector<std::string>;

}  // namespace

void register_local_commands(lib::Registry& r) {
  r.add("sftp_list_local", [](Context& c) {
    // An absent dirPath is handed on as an empty optional, so the choice of directory in that case
    // belongs to list_local_dir and not to this handler.
    auto dir = c.args.opt<std::string>("dirPath");
    auto listing = local::list_local_dir(dir);
    if (!listing.ok()) return Reply::error(listing.error());
    return Reply::value(to_json(listing.value()));
  });
  r.add("sftp_get_paths_metadata", [](Context& c) {
    auto paths = c.args.get<Strings>("paths");
    auto out = lib::OrderedJson::array();
    // There is no error answer for the batch as a whole: the reply is an array with one element
    // for each entry the module returns, and it is an empty array when there are none.
    for (const auto& e : local::get_paths_metadata(paths)) out.push_back(to_json(e));
    return Reply::value(out);
  });
  r.add("sftp_get_default_local_path",
        [](Context&) { return Reply::value(lib::OrderedJson(local::get_default_local_path())); });

  r.add("sftp_create_local_dir", [](Context& c) {
    auto path = c.args.get<std::string>("path");
    return Reply::from(local::create_local_dir(path));
  });
  r.add("sftp_create_local_file", [](Context& c) {
    auto path = c.args.get<std::string>("path");
    // Without the flag the call counts as not overwriting, so a caller has to ask for replacement
    // explicitly.
    auto overwrite = c.args.opt<bool>("overwrite").value_or(false);
    return Reply::from(local::create_local_file(path, overwrite));
  });
  r.add("sftp_remove_local", [](Context& c) {
    auto path = c.args.get<std::string>("path");
    log::debug(LOG_TARGET, "sftp_remove_local: path='{}'", path);
    // The result is kept in a variable so that it can be logged before it is answered. The first
    // debug line is written ahead of the removal, so the path is in the log even if the call does
    // not come back.
    auto res = local::remove_local_with_limit(path);
    // Both branches must be strings for the conditional to compile, hence the explicit
    // std::string. The error text is read only when the removal failed.
    log::debug(LOG_TARGET, "sftp_remove_local result: {}", res.ok() ? std::string("Ok(())") : res.error());
    return Reply::from(res);
  });
  r.add("sftp_rename_local", [](Context& c) {
    auto old_path = c.args.get<std::string>("oldPath");
    auto new_path = c.args.get<std::string>("newPath");
    return Reply::from(local::rename_local(old_path, new_path));
  });
  r.add("sftp_batch_create_local_dirs", [](Context& c) {
    auto paths = c.args.get<Strings>("paths");
    // The vector is moved because it is not needed afterwards; the other handlers that take a list
    // of paths pass it without giving it up.
    return Reply::from(local::batch_create_local_dirs(std::move(paths)));
  });

  r.add("sftp_read_local_file_text", [](Context& c) {
    auto path = c.args.get<std::string>("path");
    return Reply::from(local::read_local_file_text(path));
  });
  r.add("sftp_write_local_file_text", [](Context& c) {
    auto path = c.args.get<std::string>("path");
    auto content = c.args.get<std::string>("content");
    return Reply::from(local::write_local_file_text(path, content));
  });
  r.add("sftp_read_local_file_binary", [](Context& c) {
    auto path = c.args.get<std::string>("path");
    auto bytes = local::read_local_file_binary(path);
    // The check has to precede value(), which holds the contents only on success.
    if (!bytes.ok()) return Reply::error(bytes.error());
    // The contents are answered as raw bytes and not as JSON text, so a file that is not valid
    // UTF-8 needs no conversion. The span points into the local result, which lives until the
    // handler returns.
    return Reply::bytes(std::span<const uint8_t>(bytes.value()));
  });
  r.add("sftp_open_in_default_app", [](Context& c) {
    auto path = c.args.get<std::string>("path");
    return Reply::from(local::open_in_default_app(path));
  });

  r.add("sftp_get_git_status", [](Context& c) {
    auto path = c.args.get<std::string>("path");
    // The status is encoded without an error branch, so whatever get_git_status reports about a
    // path has to be carried in the value itself.
    return Reply::value(to_json(local::get_git_status(path)));
  });

  r.add("sftp_copy_local_paths", [](Context& c) {
    auto paths = c.args.get<Strings>("paths");
    auto target = c.args.get<std::string>("targetDir");
    return Reply::from(local::copy_local_paths(paths, target));
  });
  r.add("sftp_move_local_paths", [](Context& c) {
    auto paths = c.args.get<Strings>("paths");
    auto target = c.args.get<std::string>("targetDir");
    return Reply::from(local::move_local_paths(paths, target));
  });
  r.add("sftp_duplicate_local_path", [](Context& c) {
    auto path = c.args.get<std::string>("path");
    // An absent newName stays an empty optional, which leaves the naming of the duplicate to the
    // module.
    auto new_name = c.args.opt<std::string>("newName");
    return Reply::from(local::duplicate_local_path(path, new_name));
  });

  r.add("sftp_create_local_symlink", [](Context& c) {
    auto target = c.args.get<std::string>("target");
    auto link_path = c.args.get<std::string>("linkPath");
    // The order of the arguments matters: first what the link points to, then where the link is
    // created. Both are strings, so swapping them would still compile.
    return Reply::from(local::create_local_symlink(target, link_path));
  });
  r.add("sftp_resolve_local_symlink", [](Context& c) {
    auto path = c.args.get<std::string>("path");
    auto res = local::resolve_local_symlink(path);
    // These two steps are spelled out because the success value is a structure that goes through
    // to_json before it can be answered.
    if (!res.ok()) return Reply::error(res.error());
    return Reply::value(to_json(res.value()));
  });
  r.add("sftp_get_local_dir_size", [](Context& c) {
    auto path = c.args.get<std::string>("path");
    auto size = local::get_local_dir_size(path);
    if (!size.ok()) return Reply::error(size.error());
    return Reply::value(lib::OrderedJson(size.value()));
  });

  r.add("sftp_extract_local_archive", [](Context& c) {
    auto archive = c.args.get<std::string>("archivePath");
    // An absent targetDir and an empty one become the same argument here, so extract_local_archive
    // cannot tell them apart.
    auto target = c.args.opt<std::string>("targetDir").value_or("");
    return Reply::from(local::extract_local_archive(archive, target));
  });
  r.add("sftp_compress_local_archive", [](Context& c) {
    auto parent = c.args.get<std::string>("parentDir");
    auto items = c.args.get<Strings>("items");
    auto name = c.args.get<std::string>("archiveName");
    // The items and the archive name are passed on as given, next to the parent directory; nothing
    // is joined to a full path here.
    return Reply::from(local::compress_local_archive(parent, items, name));
  });

  r.add("sftp_calculate_local_checksum", [](Context& c) {
    auto path = c.args.get<std::string>("path");
    auto algorithm = c.args.get<std::string>("algorithm");
    return Reply::from(local::calculate_local_checksum(path, algorithm));
  });

  r.add("sftp_get_wsl_distros", [](Context&) { return Reply::value(lib::OrderedJson(local::get_wsl_distributions())); });
}

}  // namespace tarnvale::commands

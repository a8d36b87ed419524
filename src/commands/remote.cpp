// Remote file commands: listing, contents, canonical paths, ping, permissions, deletion, rename and
// move, creating, conflict checks and links. Each decodes its arguments, calls the operation of
// remote/operations.hpp (one body for SSH and FTP sessions) and encodes the answer.
#include "commands/families.hpp"
#include "files/listing_json.hpp"
#include "local/listing.hpp"
#include "remote/operations.hpp"
#include "state/app_state.hpp"

namespace tarnvale::commands {
namespace {

using lib::Context;
using lib::OrderedJson;
using lib::Reply;

// Runs `op` on the command's session, answering the session's own failure when it has none.
template <class Op>
auto on_target(Context& c, const std::string& id, Op&& op) -> decltype(op(std::declval<const remote::Target&>())) {
  // The session is looked up anew for each command, so one that has been closed since the last
  // call is noticed here and op is not run.
  auto t = remote::resolve_target(c.state, id);
  // The error converts to op's own return type, which is why every operation passed in must return
  // a Result. The lambdas may capture locals by reference because op runs before this function
  // returns.
  if (!t) return make_error(t.error());
  return op(t.value());
}

// Turns a result into a reply: the error text on failure, otherwise the value passed through
// encode. encode is called only on success, so it need not handle a missing value.
template <class T, class Encode>
Reply answer(const Result<T>& r, Encode&& encode) {
  if (!r) return Reply::error(r.error());
  return Reply::value(encode(r.value()));
}

Reply list_remote(Context& c) {
  auto id = c.args.get<std::string>("sessionId");
  auto path = c.args.get<std::string>("path");
  auto l = on_target(c, id, [&](const remote::Target& t) { return remote::list_dir(t, path); });
  if (!l) return Reply::error(l.error());
  // listing_json supplies the finished JSON, so it is sent with raw_json; Reply::value would take
  // a JSON value instead. The path comes from the listing and not from the argument.
  return Reply::raw_json(files::listing_json(l->path, l->entries));
}

Reply read_text(Context& c) {
  auto id = c.args.get<std::string>("sessionId");
  auto path = c.args.get<std::string>("path");
  auto t = on_target(c, id, [&](const remote::Target& t) { return remote::read_text(t, path); });
  if (!t) return Reply::error(t.error());
  // The text is moved into the JSON value to avoid copying a whole file's contents; t is not used
  // again.
  return Reply::value(OrderedJson(std::move(t.value())));
}

Reply read_binary(Context& c) {
  auto id = c.args.get<std::string>("sessionId");
  auto path = c.args.get<std::string>("path");
  auto b = on_target(c, id, [&](const remote::Target& t) { return remote::read_binary(t, path); });
  if (!b) return Reply::error(b.error());
  // Answered as raw bytes, so binary contents need no text encoding; the buffer is moved out of
  // the result.
  return Reply::bytes(std::move(b).value());
}

Reply write_text(Context& c) {
  auto id = c.args.get<std::string>("sessionId");
  auto path = c.args.get<std::string>("path");
  auto content = c.args.get<std::string>("content");
  return Reply::from(on_target(c, id, [&](const remote::Target& t) { return remote::write_text(t, path, content); }));
}

Reply canonicalize(Context& c) {
  auto id = c.args.get<std::string>("sessionId");
  auto path = c.args.get<std::string>("path");
  auto r = on_target(c, id, [&](const remote::Target& t) { return remote::canonicalize(t, path); });
  return answer(r, [](const std::string& v) { return OrderedJson(v); });
}

Reply ping(Context& c) {
  auto t = remote::find_target(c.state, c.args.get<std::string>("sessionId"));
  // An unknown session answers false and not an error, which is why this uses find_target and not
  // on_target. The test on t has to come first, since && then skips the dereference of an empty
  // result.
  return Reply::value(OrderedJson(t && remote::ping(*t)));
}

Reply set_permissions(Context& c) {
  auto id = c.args.get<std::string>("sessionId");
  auto path = c.args.get<std::string>("path");
  auto mode = c.args.get<uint32_t>("permissions");
  auto recursive = c.args.get<bool>("recursive");
  // Optional, and passed on as it is, so set_permissions in the remote module decides what an
  // absent target type means.
  auto target_type = c.args.opt<std::string>("targetType");
  return Reply::from(on_target(
      c, id, [&](const remote::Target& t) { return remote::set_permissions(t, path, mode, recursive, target_type); }));
}

Reply remove_dir(Context& c) {
  auto id = c.args.get<std::string>("sessionId");
  auto path = c.args.get<std::string>("path");
  auto deletion_id = c.args.opt<std::string>("deletionId");
  auto fast = c.args.opt<bool>("useFastRm").value_or(false);
  // Takes the application state and the session id instead of a resolved target, so finding the
  // session is left to the operation, unlike in the handlers that go through on_target. The fast
  // way is used only on request, as the flag defaults to false.
  return Reply::from(remote::remove_dir(c.state, id, path, fast, deletion_id));
}

Reply remove_file(Context& c) {
  auto id = c.args.get<std::string>("sessionId");
  auto path = c.args.get<std::string>("path");
  auto deletion_id = c.args.opt<std::string>("deletionId");
  // The deletion id is optional here too and is passed on unchanged next to the state and the
  // session id.
  return Reply::from(remote::remove_file(c.state, id, path, deletion_id));
}

Reply rename(Context& c) {
  auto id = c.args.get<std::string>("sessionId");
  auto old_path = c.args.get<std::string>("oldPath");
  auto new_path = c.args.get<std::string>("newPath");
  // Both paths belong to the same session, since only one target is resolved for the call.
  return Reply::from(on_target(c, id, [&](const remote::Target& t) { return remote::rename(t, old_path, new_path); }));
}

Reply move_paths(Context& c) {
  auto id = c.args.get<std::string>("sessionId");
  auto paths = c.args.get<std::vector<std::string>>("paths");
  auto target_dir = c.args.get<std::string>("targetDir");
  // All paths and the target directory share one session id; the operation receives the state and
  // resolves the session itself.
  return Reply::from(remote::move_paths(c.state, id, paths, target_dir));
}

Reply create_dir(Context& c) {
  auto id = c.args.get<std::string>("sessionId");
  auto path = c.args.get<std::string>("path");
  return Reply::from(on_target(c, id, [&](const remote::Target& t) { return remote::create_dir(t, path); }));
}

Reply batch_create_dirs(Context& c) {
  auto id = c.args.get<std::string>("sessionId");
  auto paths = c.args.get<std::vector<std::string>>("paths");
  // An empty list is a success with nothing to do. It returns before the session is looked up, so
  // it answers null even for an unknown session id.
  if (paths.empty()) return Reply::null();
  return Reply::from(on_target(c, id, [&](const remote::Target& t) { return remote::batch_create_dirs(t, paths); }));
}

Reply create_file(Context& c) {
  auto id = c.args.get<std::string>("sessionId");
  auto path = c.args.get<std::string>("path");
  // The default is not to overwrite, the same as for sftp_create_local_file.
  auto overwrite = c.args.opt<bool>("overwrite").value_or(false);
  return Reply::from(on_target(c, id, [&](const remote::Target& t) { return remote::create_file(t, path, overwrite); }));
}

Reply check_conflict(Context& c) {
  // Optional because a local check needs no session; when isRemote is false, a supplied id is
  // ignored.
  auto id = c.args.opt<std::string>("sessionId");
  auto path = c.args.get<std::string>("path");
  auto is_remote = c.args.get<bool>("isRemote");
  // The starting value is only there so that both branches can assign to one variable; each path
  // that reaches the answer has replaced it.
  Result<files::FileConflictInfo> info = files::FileConflictInfo{};
  if (!is_remote) {
    info = local::check_local_conflict(path);
  } else {
    // Must stay ahead of the next line, which dereferences the optional.
    if (!id) return Reply::error("No session ID provided for remote check");
    info = on_target(c, *id, [&](const remote::Target& t) { return remote::check_conflict(t, path); });
  }
  return answer(info, [](const files::FileConflictInfo& v) { return to_json(v); });
}

Reply resolve_symlink(Context& c) {
  auto id = c.args.get<std::string>("sessionId");
  auto path = c.args.get<std::string>("path");
  auto target = c.args.opt<std::string>("symlinkTarget");
  // The link target is optional: a caller that already knows it can pass it along, and otherwise
  // the operation gets an empty optional.
  auto r = on_target(c, id, [&](const remote::Target& t) { return remote::resolve_symlink(t, path, target); });
  return answer(r, [](const files::ResolvedSymlink& v) { return to_json(v); });
}

}  // namespace

// The strings are the names callers use, while the functions are private to this file. A function
// can therefore be renamed freely, but changing a string breaks its callers.
void register_remote_commands(lib::Registry& r) {
  r.add("sftp_list_remote", list_remote);
  r.add("sftp_read_file_text", read_text);
  r.add("sftp_read_file_binary", read_binary);
  r.add("sftp_write_file_text", write_text);
  r.add("sftp_canonicalize_remote", canonicalize);
  r.add("sftp_ping", ping);
  r.add("sftp_set_permissions", set_permissions);
  r.add("sftp_remove_remote_dir", remove_dir);
  r.add("sftp_remove_remote_file", remove_file);
  r.add("sftp_rename_remote", rename);
  r.add("sftp_move_remote_paths", move_paths);
  r.add("sftp_create_remote_dir", create_dir);
  r.add("sftp_batch_create_remote_dirs", batch_create_dirs);
  r.add("sftp_create_remote_file", create_file);
  r.add("sftp_check_conflict", check_conflict);
  r.add("sftp_resolve_remote_symlink", resolve_symlink);
}

}  // namespace tarnvale::commands

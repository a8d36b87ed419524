/*
 * Maps command names to handlers and runs them, turning whatever a handler returns or throws into
 * one Reply. A static table fixes the accepted names and the mode of each; build_registry fills a
 * Registry whose add refuses names the table lacks, and the Dispatcher keeps that registry for its
 * lifetime. A call goes through dispatch, which needs both a table row and a handler, then through
 * run, on the calling thread or on a pool thread according to the mode. The answer callback
 * therefore has to work from either thread.
 */
#include "lib/commands.hpp"

#include <stdexcept>

#include "commands/families.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/task_pool.hpp"
#include "state/app_state.hpp"

namespace tarnvale::lib {

const std::array<CommandSpec, COMMAND_COUNT>& command_table() {
  // Built once, on the first call, and then shared read-only, so pointers into it stay good until
  // the process ends. The array length is COMMAND_COUNT: one row too many does not compile, but
  // one too few does. With 95 rows and a count of 96 the last element would have an empty name,
  // which find_command("") would match. Change the count together with the rows. Immediate rows
  // run on the caller's thread and hold it up until the handler returns, so they suit short work
  // only.
  static const std::array<CommandSpec, COMMAND_COUNT> table = {{
      {"ssh_connect", Mode::Task},
      {"ssh_write_stdin", Mode::Task},
      {"ssh_write_stdin_bytes", Mode::Task},
      {"ssh_resize_pty", Mode::Task},
      {"ssh_disconnect", Mode::Task},
      {"ssh_list_sessions", Mode::Task},
      {"ssh_get_history", Mode::Task},
      {"ssh_attach_stdout", Mode::Task},
      {"ssh_host_key_respond", Mode::Task},
      {"ssh_list_config_hosts", Mode::Task},
      {"ftp_connect", Mode::Task},
      {"sftp_list_remote", Mode::Task},
      {"sftp_canonicalize_remote", Mode::Task},
      {"sftp_create_remote_dir", Mode::Task},
      {"sftp_batch_create_local_dirs", Mode::Task},
      {"sftp_batch_create_remote_dirs", Mode::Task},
      {"sftp_create_remote_file", Mode::Task},
      {"sftp_remove_remote_dir", Mode::Task},
      {"sftp_remove_remote_file", Mode::Task},
      {"sftp_rename_remote", Mode::Task},
      {"sftp_download", Mode::Task},
      {"sftp_download_files", Mode::Task},
      {"sftp_upload", Mode::Task},
      {"sftp_cancel_transfer", Mode::Immediate},
      {"sftp_cancel_transfers", Mode::Immediate},
      {"sftp_cancel_all_transfers", Mode::Immediate},
      {"sftp_reset_cancel_transfers", Mode::Immediate},
      {"sftp_list_local", Mode::Task},
      {"sftp_create_local_dir", Mode::Task},
      {"sftp_create_local_file", Mode::Task},
      {"sftp_remove_local", Mode::Task},
      {"sftp_rename_local", Mode::Task},
      {"sftp_get_default_local_path", Mode::Task},
      {"sftp_get_wsl_distros", Mode::Task},
      {"sftp_get_paths_metadata", Mode::Task},
      {"sftp_copy_local_paths", Mode::Task},
      {"sftp_check_conflict", Mode::Task},
      {"sftp_set_permissions", Mode::Task},
      {"sftp_read_file_text", Mode::Task},
      {"sftp_write_file_text", Mode::Task},
      {"sftp_read_local_file_text", Mode::Task},
      {"sftp_write_local_file_text", Mode::Task},
      {"sftp_read_file_binary", Mode::Task},
      {"sftp_read_local_file_binary", Mode::Task},
      {"sftp_ping", Mode::Task},
      {"sftp_get_git_status", Mode::Task},
      {"sftp_get_remote_git_status", Mode::Task},
      {"sftp_open_in_default_app", Mode::Task},
      {"sftp_extract_remote_archive", Mode::Task},
      {"sftp_compress_remote_archive", Mode::Task},
      {"sftp_extract_local_archive", Mode::Task},
      {"sftp_compress_local_archive", Mode::Task},
      {"sftp_crawl_local_paths", Mode::Task},
      {"sftp_crawl_remote_paths", Mode::Task},
      {"sftp_move_remote_paths", Mode::Task},
      {"sftp_move_local_paths", Mode::Task},
      {"sftp_copy_remote_paths", Mode::Task},
      {"sftp_transfer_remote_to_remote", Mode::Task},
      {"sftp_duplicate_remote_path", Mode::Task},
      {"sftp_duplicate_local_path", Mode::Task},
      {"sftp_create_remote_symlink", Mode::Task},
      {"sftp_create_local_symlink", Mode::Task},
      {"sftp_resolve_remote_symlink", Mode::Task},
      {"sftp_resolve_local_symlink", Mode::Task},
      {"sftp_get_remote_dir_size", Mode::Task},
      {"sftp_get_local_dir_size", Mode::Task},
      {"sftp_calculate_remote_checksum", Mode::Task},
      {"sftp_calculate_local_checksum", Mode::Task},
      {"sftp_start_external_edit", Mode::Task},
      {"sftp_stop_external_edit", Mode::Task},
      {"sftp_list_active_external_edits", Mode::Task},
      {"sftp_retry_external_edit_upload", Mode::Task},
      {"sftp_start_dir_watcher", Mode::Task},
      {"sftp_stop_dir_watcher", Mode::Task},
      {"sftp_list_dir_watchers", Mode::Task},
      {"sftp_toggle_dir_watcher", Mode::Task},
      {"sftp_search_remote", Mode::Task},
      {"sftp_cancel_search", Mode::Task},
      {"keychain_save_profile", Mode::Task},
      {"keychain_rename_group", Mode::Task},
      {"keychain_rename_profile", Mode::Task},
      {"keychain_list_profiles", Mode::Task},
      {"keychain_import_profiles", Mode::Task},
      {"keychain_delete_profile", Mode::Task},
      {"keychain_get_secret", Mode::Task},
      {"vault_load_file", Mode::Task},
      {"vault_save_file", Mode::Task},
      {"vault_delete_file", Mode::Task},
      {"pick_key_file", Mode::Task},
      {"save_file_dialog", Mode::Task},
      {"pick_and_read_file", Mode::Task},
      {"exit_app", Mode::Immediate},
      {"get_system_fonts", Mode::Task},
      {"app_check_for_updates", Mode::Task},
      {"app_download_and_install_update", Mode::Task},
      {"app_cancel_update_download", Mode::Immediate},
  }};
  return table;
}

const CommandSpec* find_command(std::string_view name) {
  // A linear scan with exact, case-sensitive comparison: "SSH_connect" finds nothing. The loop
  // variable has to be a reference, since the address returned is that of the table's own element.
  for (const auto& spec : command_table()) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

void Registry::add(std::string_view name, Handler handler) {
  // A handler whose name has no table row would have no mode, so a misspelt name fails at
  // registration instead of staying unreachable. The reverse case, a row without a handler, is not
  // detected here; dispatch refuses such a name when it is called.
  if (!find_command(name)) throw std::logic_error(fmt::format("command {} is not in the command table", name));
  // Registering the same name again replaces the earlier handler without an error.
  handlers_[std::string(name)] = std::move(handler);
}

const Handler* Registry::find(std::string_view name) const {
  // The lookup uses the string_view directly, so the container behind handlers_ must accept keys
  // of that type without a conversion to std::string.
  auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : &it->second;
}

Registry build_registry() {
  // A name rejected by Registry::add raises std::logic_error, which is not caught here, so a
  // mismatch with the table shows as soon as the registry is built and not at the first call.
  Registry r;
  commands::register_app_commands(r);
  commands::register_dialog_commands(r);
  commands::register_fonts_commands(r);
  commands::register_ssh_commands(r);
  commands::register_remote_commands(r);
  commands::register_local_commands(r);
  commands::register_transfer_commands(r);
  commands::register_ftp_commands(r);
  commands::register_tools_commands(r);
  commands::register_keychain_commands(r);
  commands::register_watch_commands(r);
  commands::register_external_edit_commands(r);
  commands::register_updater_commands(r);
  return r;
}

// The application, state and pool are kept as references and must outlive the dispatcher. The
// registry is taken over by value, and no method of this class changes it afterwards, which is
// what lets dispatch hand out pointers to its handlers.
Dispatcher::Dispatcher(base::AppHandle& app, state::AppState& state, platform::runtime::TaskPool& pool,
                       Registry registry)
    : app_(app), state_(state), pool_(pool), registry_(std::move(registry)) {}

Reply Dispatcher::run(const std::string& name, const Handler& handler, const Json& args) {
  // Static, so that the reference chosen below can bind to it or to args without copying either
  // one.
  static const Json EMPTY_OBJECT = Json::object();
  // Absent arguments read as an empty object; anything else that is not an object is refused.
  const Json& object = args.is_null() ? EMPTY_OBJECT : args;
  // A call with an array such as [1] ends here with an error reply, before any handler code runs.
  if (!object.is_object()) {
    return Reply::error(fmt::format("invalid args for command `{}`: expected a JSON object, found {}", name,
                                    json_type_description(object)));
  }
  Args decoded(name, object);
  // The context and the decoded arguments are locals of this call. A handler must finish with them
  // before it returns and must not keep references to them for later work.
  Context ctx{app_, state_, decoded};
  try {
    return handler(ctx);
  } catch (const CommandError& e) {
    // A CommandError carries text meant for the caller, so it is passed on unchanged and not
    // logged. The branches below log the failure and put "Internal error in" and the command name
    // before the text.
    return Reply::error(e.what());
  } catch (const std::exception& e) {
    log::error("app_lib::commands", "[TARNVALE_BACKEND] command {} failed: {}", name, e.what());
    return Reply::error(fmt::format("Internal error in {}: {}", name, e.what()));
  } catch (...) {
    // Every call is answered, whatever its handler threw.
    log::error("app_lib::commands", "[TARNVALE_BACKEND] command {} failed with an unknown exception", name);
    return Reply::error(fmt::format("Internal error in {}: unknown exception", name));
  }
}

bool Dispatcher::dispatch(std::string name, Json args, Answer answer) {
  const CommandSpec* spec = find_command(name);
  if (!spec) return false;
  const Handler* handler = registry_.find(name);
  if (!handler) return false;
  // The immediate path only borrows name and args; nothing has been moved out of them at this
  // point.
  if (spec->mode == Mode::Immediate) {
    answer(run(name, *handler, args));
    return true;
  }
  // The closure owns the name, arguments and callback, because this call returns before the task
  // runs. It only borrows the dispatcher and the handler, so the Dispatcher must stay alive until
  // its last task is done.
  pool_.spawn([this, name = std::move(name), handler, args = std::move(args), answer = std::move(answer)]() {
    answer(run(name, *handler, args));
  });
  return true;
}

void Dispatcher::dispatch_or_reject(std::string name, Json args, Answer answer) {
  // Copied first because name is moved into dispatch and is no longer usable for the message. For
  // the same reason answer is passed as a copy: it must still be callable here when dispatch
  // returns false.
  std::string copy = name;
  if (!dispatch(std::move(name), std::move(args), answer)) {
    answer(Reply::error(fmt::format("Command {} not found", copy)));
  }
}

// Argument decoding texts.

void Args::throw_missing(std::string_view key) const {
  // The command name appears twice on purpose of the format: key "path" of "sftp_upload" gives
  // "invalid args `path` for command `sftp_upload`: command sftp_upload missing required key
  // path". Thrown inside a handler, it reaches the caller verbatim through run's CommandError
  // branch.
  throw CommandError(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                                 command_, command_, key));
}

void Args::throw_invalid(std::string_view key, std::string_view message) const {
  throw CommandError(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, message));
}

}  // namespace tarnvale::lib

// The immediate commands (run on the main thread by the dispatcher) and exit_app.
#include "commands/families.hpp"
#include "platform/log/log.hpp"
#include "state/app_state.hpp"

namespace tarnvale::commands {
namespace {
constexpr const char* SFTP_TARGET = "app_lib::commands::sftp";
}

// The handlers capture nothing: arguments, shared state and the application all reach them through
// the Context of the call.
void register_app_commands(lib::Registry& r) {
  r.add("sftp_cancel_transfer", [](lib::Context& c) {
    auto transfer_id = c.args.get<std::string>("transferId");
    log::info(SFTP_TARGET, "Command sftp_cancel_transfer: transfer_id='{}'", transfer_id);
    // The reply is null whatever the id, so the caller cannot tell from it whether a transfer
    // matched.
    c.state.cancel_transfer(transfer_id);
    return lib::Reply::null();
  });

  r.add("sftp_cancel_transfers", [](lib::Context& c) {
    auto ids = c.args.get<std::vector<std::string>>("transferIds");
    log::info(SFTP_TARGET, "Command sftp_cancel_transfers: {} transfer id(s)", ids.size());
    c.state.cancel_transfers(ids);
    return lib::Reply::null();
  });

  r.add("sftp_cancel_all_transfers", [](lib::Context& c) {
    log::info(SFTP_TARGET, "Command sftp_cancel_all_transfers: stopping all active transfers");
    c.state.set_cancel_all();
    return lib::Reply::null();
  });

  // Counterpart of sftp_cancel_all_transfers. No other handler here undoes set_cancel_all.
  r.add("sftp_reset_cancel_transfers", [](lib::Context& c) {
    c.state.reset_cancel_all();
    return lib::Reply::null();
  });

  r.add("exit_app", [](lib::Context& c) {
    log::debug(SFTP_TARGET, "exit_app invoked. Cleaning up active watchers and exiting application.");
    // Edits and folder watchers are told to stop before the exit is requested, so both calls have
    // returned by the time the event loop is asked to end.
    c.state.stop_all_external_edits(std::nullopt);
    c.state.stop_all_dir_watchers(std::nullopt);
    c.app.request_exit(0);
    return lib::Reply::null();
  });

  r.add("app_cancel_update_download", [](lib::Context&) {
    (void)state::UPDATE_CANCEL_FLAG.exchange(true);
    return lib::Reply::null();
  });
}

}  // namespace tarnvale::commands

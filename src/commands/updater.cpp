// Updater commands: the update check and the download with its install stage.
#include "commands/families.hpp"
#include "updater/check.hpp"
#include "updater/download.hpp"

namespace tarnvale::commands {

void register_updater_commands(lib::Registry& r) {
  r.add("app_check_for_updates", [](lib::Context&) {
    return lib::Reply::from(updater::check_for_updates(updater::current_version()));
  });

  r.add("app_download_and_install_update", [](lib::Context& c) {
    auto url = c.args.get<std::string>("downloadUrl");
    auto version = c.args.get<std::string>("version");
    auto signature = c.args.opt<std::string>("signature");
    return lib::Reply::from(updater::download_and_install_update(c.app, url, version, signature));
  });
}

}  // namespace tarnvale::commands

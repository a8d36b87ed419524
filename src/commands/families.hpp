#pragma once
// Each command family registers its handlers here; lib/commands.cpp calls every one.
#include "lib/command.hpp"

namespace tarnvale::commands {
void register_app_commands(lib::Registry& r);            // immediate commands, exit_app
void register_dialog_commands(lib::Registry& r);         // pick_key_file, save_file_dialog, pick_and_read_file
void register_fonts_commands(lib::Registry& r);          // get_system_fonts
void register_ssh_commands(lib::Registry& r);            // ssh_* sessions, terminal, host keys, config hosts
void register_remote_commands(lib::Registry& r);         // remote file operations
void register_local_commands(lib::Registry& r);          // local file system
void register_transfer_commands(lib::Registry& r);       // transfers and crawls
void register_ftp_commands(lib::Registry& r);            // ftp_connect
void register_tools_commands(lib::Registry& r);          // remote shell tools
void register_keychain_commands(lib::Registry& r);       // keychain_*, vault_*
void register_watch_commands(lib::Registry& r);          // folder watchers
void register_external_edit_commands(lib::Registry& r);  // sftp_*_external_edit*
void register_updater_commands(lib::Registry& r);        // app_check_for_updates, app_download_and_install_update
}  // namespace tarnvale::commands

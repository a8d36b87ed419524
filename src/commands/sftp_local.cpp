/*
 * Registers nothing: the function returns with the registry it was given unchanged.
 */
#include "commands/families.hpp"

namespace tarnvale::commands {

void register_sftp_local_commands(lib::Registry& r) {}

}  // namespace tarnvale::commands

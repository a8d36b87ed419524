#include "commands/families.hpp"

namespace tarnvale::commands {

void register_ftp_commands(lib::Registry& r) {}

}  // namespace tarnvale::commands

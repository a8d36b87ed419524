#include "commands/families.hpp"

namespace tarnvale::commands {

void register_ssh_keys_commands(lib::Registry& r) {}

}  // namespace tarnvale::commands

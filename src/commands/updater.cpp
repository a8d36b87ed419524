#include "commands/families.hpp"

namespace tarnvale::commands {

void register_updater_commands(lib::Registry& r) {}

}  // namespace tarnvale::commands

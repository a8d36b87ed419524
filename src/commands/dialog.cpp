#include "commands/families.hpp"

namespace tarnvale::commands {

void register_dialog_commands(lib::Registry& r) {}

}  // namespace tarnvale::commands

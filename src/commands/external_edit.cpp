#include "commands/families.hpp"

namespace tarnvale::commands {

void register_external_edit_commands(lib::Registry& r) {}

}  // namespace tarnvale::commands

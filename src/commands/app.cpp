#include "commands/families.hpp"

namespace tarnvale::commands {

void register_app_commands(lib::Registry& r) {}

}  // namespace tarnvale::commands

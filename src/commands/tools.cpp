// Remote shell tools.
#include "commands/families.hpp"

namespace tarnvale::commands {

void register_tools_commands(lib::Registry& r) {}

}  // namespace tarnvale::commands

#include "commands/families.hpp"

namespace tarnvale::commands {

void register_fonts_commands(lib::Registry& r) {}

}  // namespace tarnvale::commands

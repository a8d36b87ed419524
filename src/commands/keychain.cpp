#include "commands/families.hpp"

namespace tarnvale::commands {

void register_keychain_commands(lib::Registry& r) {}

}  // namespace tarnvale::commands

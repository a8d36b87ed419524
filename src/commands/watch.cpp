// Folder watchers and external edits.
#include "commands/families.hpp"

namespace tarnvale::commands {

void register_watch_commands(lib::Registry& r) {}

}  // namespace tarnvale::commands

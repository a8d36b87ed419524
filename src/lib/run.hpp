#pragma once

namespace tarnvale::lib {
// Builds the application shell and runs its event loop until the program ends.
int run(int argc, char** argv);
}

#include "lib/run.hpp"

namespace tarnvale::lib {
int run(int argc, char** argv) { return 0; }
}  // namespace tarnvale::lib

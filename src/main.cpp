/*
 * Hands the arguments to `run` and exits with its result.
 */
#include "lib/run.hpp"

int main(int argc, char** argv) { return tarnvale::lib::run(argc, argv); }

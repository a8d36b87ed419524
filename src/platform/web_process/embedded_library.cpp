// The web process extension's shared library, built beside the program and carried inside it.
#include "platform/shell/web_extension.hpp"

asm(".section .rodata\n"
    ".balign 16\n"
    ".global tarnvale_web_extension_start\n"
    "tarnvale_web_extension_start:\n"
    ".incbin \"" TARNVALE_WEB_EXTENSION_FILE "\"\n"
    ".global tarnvale_web_extension_end\n"
    "tarnvale_web_extension_end:\n"
    ".previous\n");

extern "C" const unsigned char tarnvale_web_extension_start[];
extern "C" const unsigned char tarnvale_web_extension_end[];

namespace tarnvale::platform::shell {

std::span<const unsigned char> web_extension_library() {
  return {tarnvale_web_extension_start, tarnvale_web_extension_end};
}

}  // namespace tarnvale::platform::shell

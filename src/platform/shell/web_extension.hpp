#pragma once
// The web process extension that hands large byte answers to the page as shared memory.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace tarnvale::platform::shell {

// The extension's shared library as built.
std::span<const unsigned char> web_extension_library();

// Writes the library into a new private folder under `parent`; answers the folder, empty on failure.
std::filesystem::path write_web_extension(const std::filesystem::path& parent);
// Removes what write_web_extension made.
void remove_web_extension(const std::filesystem::path& folder);

// A sealed memfd holding `bytes` (its size can no longer change, nor its contents); -1 on failure.
int sealed_memfd(std::string_view bytes);

}  // namespace tarnvale::platform::shell

#pragma once
// The window icon: 128 x 128 RGBA pixels, 8 bits a channel, computed at compile time.
#include <array>
#include <cstddef>
#include <cstdint>

namespace tarnvale::platform::shell {

inline constexpr int ICON_SIZE = 128;
inline constexpr std::size_t ICON_BYTES = std::size_t(ICON_SIZE) * ICON_SIZE * 4;  // 65,536

const std::array<uint8_t, ICON_BYTES>& window_icon_rgba();

}  // namespace tarnvale::platform::shell

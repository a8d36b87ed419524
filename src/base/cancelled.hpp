#pragma once
// The answer of a file transfer a cancellation stopped, for both protocols.

namespace tarnvale::base {

inline constexpr const char* TRANSFER_CANCELLED = "Transfer cancelled by user";

}  // namespace tarnvale::base

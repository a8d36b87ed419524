#pragma once
// The flag a long-running engine (a crawl, a batch transfer) asks between its steps: set once, it
// stays set, and the engine stops at its next step.
#include <atomic>
#include <memory>

namespace tarnvale::base {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

}  // namespace tarnvale::base

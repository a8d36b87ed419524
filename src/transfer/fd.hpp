#pragma once
// The file descriptor of one transfer, and whole-buffer writes that report their errno.
#include "platform/process/fd.hpp"

namespace tarnvale::transfer {

using Fd = platform::process::Fd;
using platform::process::read_some;
using platform::process::write_all;

}  // namespace tarnvale::transfer

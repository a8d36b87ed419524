#pragma once
// The file descriptor of one transfer, and whole-buffer writes that report their errno.
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "platform/process/fd.hpp"

namespace tarnvale::transfer {

using Fd = platform::process::Fd;

// Writes every byte; 0 on success, else the errno of the failure (EIO for a write of no bytes).
inline int write_all(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return 0;
}

// One read of up to `len` bytes: the count (0 at end of file), or -errno.
inline ssize_t read_some(int fd, char* data, std::size_t len) {
  for (;;) {
    ssize_t n = ::read(fd, data, len);
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

}  // namespace tarnvale::transfer

#pragma once
// A file descriptor owned by one object: closed when it goes away, movable, not copyable.
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace tarnvale::platform::process {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives up ownership without closing.
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes now and reports the close's own failure (a delayed write error): 0 or the errno.
  int close_checked() {
    int r = ::close(fd_);
    fd_ = -1;
    return r == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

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

}  // namespace tarnvale::platform::process

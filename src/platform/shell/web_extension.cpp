// Writing the web process extension where the web processes load it from, and the memory its
// byte answers travel in.
#include "platform/shell/web_extension.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <glib.h>

namespace tarnvale::platform::shell {

namespace {
// Puts bytes where another process can get at them, either as a library file in a private folder
// or as sealed anonymous memory. Both go through write_all, and a failure part way removes or
// closes what was begun.
constexpr const char* LIBRARY_NAME = "byte-answers.so";

// A write may take only part of the data, so the loop advances by what was accepted. A result of
// zero counts as failure, or the loop could spin for ever.
bool write_all(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}
}  // namespace

std::filesystem::path write_web_extension(const std::filesystem::path& parent) {
  auto library = web_extension_library();
  if (library.empty()) return {};
  std::string folder = (parent / "tarnvale-web-XXXXXX").string();
  // Replaces the XXXXXX in place, so folder holds the real name afterwards.
  if (!g_mkdtemp_full(folder.data(), 0700)) return {};
  std::filesystem::path file = std::filesystem::path(folder) / LIBRARY_NAME;
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool written = fd >= 0 && write_all(fd, library.data(), library.size());
  // Some file systems report a failed write only at close.
  if (fd >= 0 && ::close(fd) != 0) written = false;
  if (!written) {
    remove_web_extension(folder);
    return {};
  }
  return folder;
}

void remove_web_extension(const std::filesystem::path& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  std::filesystem::remove(folder / LIBRARY_NAME, ec);
  // Deletes the folder only if it is empty.
  std::filesystem::remove(folder, ec);
}

int sealed_memfd(std::string_view bytes) {
  int fd = ::memfd_create("byte-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  // Seals come after the write because they forbid it.
  bool ok = write_all(fd, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) &&
            ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0;
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace tarnvale::platform::shell

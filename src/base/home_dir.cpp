/*
 * Asks the environment first and then the password database, afresh on each call because nothing
 * is cached.
 */
#include "base/home_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tarnvale::base {

namespace {
constexpr std::size_t PASSWD_BUFFER_FALLBACK = 16384;
}  // namespace

std::optional<std::filesystem::path> home_dir() {
  const char* h = std::getenv("HOME");
  if (h && *h) return std::filesystem::path(h);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : PASSWD_BUFFER_FALLBACK, '\0');
  struct passwd pw {};
  struct passwd* out = nullptr;
  // getpwuid_r also returns 0 when the user has no entry and then leaves out null, so both are
  // tested. pw_dir points into buf, so the path must be built before buf goes.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir && *out->pw_dir) {
    return std::filesystem::path(out->pw_dir);
  }
  return std::nullopt;
}

}  // namespace tarnvale::base

#include "local/contents.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "platform/process/fd.hpp"
#include "platform/process/process.hpp"
#include "platform/text/text.hpp"
#include "local/path.hpp"
#include "local/util.hpp"

namespace tarnvale::local {

namespace fs = std::filesystem;
namespace text = platform::text;
using namespace local_detail;

namespace {

constexpr std::size_t READ_CHUNK = 256 * 1024;
constexpr mode_t NEW_FILE_MODE = 0666;  // reduced by the umask
constexpr mode_t TEMP_FILE_MODE = 0600;

using platform::process::Fd;

// Writes all bytes; 0 or the errno of the failure.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Reads up to `max` bytes (to the end); 0 or the errno of the failure.
int read_up_to(int fd, std::string& out, uint64_t max) {
  std::string buf(READ_CHUNK, '\0');
  while (out.size() < max) {
    std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(buf.size(), max - out.size()));
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return 0;
}

Result<void> write_in_place(const fs::path& target, std::string_view content) {
  Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, NEW_FILE_MODE));
  if (!fd.valid()) return make_error(fmt::format("Failed to write local file: {}", errno_text()));
  if (int err = write_all(fd.get(), content)) return make_error(fmt::format("Failed to write local file: {}", errno_text(err)));
  if (int err = fd.close_checked()) return make_error(fmt::format("Failed to write local file: {}", errno_text(err)));
  return ok();
}

enum class SafeSave { Done, NotPossible };

// Replaces `target` through a sibling temporary. NotPossible when the temporary cannot take the
// target's place without changing what the file is (then nothing has been changed).
Result<SafeSave> write_replacing(const fs::path& target, const struct stat& st, std::string_view content) {
  fs::path dir = target.parent_path();
  std::string base = ("." + target.filename().string() + ".tarnvale-" + text::uuid_v4().substr(0, 8) + ".tmp");
  fs::path temp = dir.empty() ? fs::path(base) : dir / base;
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, TEMP_FILE_MODE));
  if (!fd.valid()) return SafeSave::NotPossible;  // e.g. a folder we cannot write into

  auto give_up = [&](SafeSave s) -> Result<SafeSave> {
    ::unlink(temp.c_str());
    return s;
  };
  auto fail = [&](int err) -> Result<SafeSave> {
    ::unlink(temp.c_str());
    return make_error(fmt::format("Failed to write local file: {}", errno_text(err)));
  };

  struct stat tst {};
  if (::fstat(fd.get(), &tst) != 0) return give_up(SafeSave::NotPossible);
  // The temporary must end up with the target's owner, group and mode.
  if (tst.st_uid != st.st_uid) return give_up(SafeSave::NotPossible);
  if (tst.st_gid != st.st_gid && ::fchown(fd.get(), static_cast<uid_t>(-1), st.st_gid) != 0) {
    return give_up(SafeSave::NotPossible);
  }
  if (::fchmod(fd.get(), st.st_mode & 07777) != 0) return give_up(SafeSave::NotPossible);

  if (int err = write_all(fd.get(), content)) return fail(err);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (int err = fd.close_checked()) return fail(err);
  // The complete new content replaces the old file in one step.
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  return SafeSave::Done;
}

}  // namespace

Result<std::string> read_local_file_text(std::string_view path) {
  auto np = normalize_local_path_strict(path);
  if (!np.ok()) return make_error(fmt::format("Failed to read local file: {}", np.error()));
  Fd fd(::open(np->native.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return make_error(fmt::format("Failed to read local file: {}", errno_text()));
  std::string data;
  if (int err = read_up_to(fd.get(), data, UINT64_MAX)) {
    return make_error(fmt::format("Failed to read local file: {}", errno_text(err)));
  }
  if (!text::is_valid_utf8(data)) return make_error("Failed to read local file: stream did not contain valid UTF-8");
  return data;
}

Result<void> write_local_file_text(std::string_view path, std::string_view content) {
  auto np = normalize_local_path_strict(path);
  if (!np.ok()) return make_error(fmt::format("Failed to write local file: {}", np.error()));
  fs::path target = np->native;
  // A symbolic link is saved through to the file it names, which stays a link's target.
  if (auto own = stat_own(target); own && S_ISLNK(own->st_mode)) {
    if (auto canon = canonical_path(target)) target = *canon;
  }
  auto st = stat_own(target);
  if (st && S_ISREG(st->st_mode) && st->st_nlink == 1 && st->st_uid == ::geteuid()) {
    auto r = write_replacing(target, *st, content);
    if (!r.ok()) return make_error(r.error());
    if (r.value() == SafeSave::Done) return ok();
  }
  return write_in_place(target, content);
}

Result<std::vector<uint8_t>> read_local_file_binary(std::string_view path, uint64_t limit) {
  auto np = normalize_local_path_strict(path);
  if (!np.ok()) return make_error(fmt::format("Failed to open local file: {}", np.error()));
  Fd fd(::open(np->native.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return make_error(fmt::format("Failed to open local file: {}", errno_text()));
  std::string data;
  // One byte past the limit tells an over-long file apart, whatever size the file claims.
  if (int err = read_up_to(fd.get(), data, limit + 1)) {
    return make_error(fmt::format("Failed to read local file: {}", errno_text(err)));
  }
  if (data.size() > limit) return make_error("File exceeds 25 MB in-memory limit");
  return std::vector<uint8_t>(data.begin(), data.end());
}

Result<void> open_in_default_app(std::string_view path, const std::string& opener) {
  auto np = normalize_local_path_strict(path);
  if (!np.ok()) return make_error(fmt::format("Failed to open file: {}", np.error()));
  std::string arg = np->text;
  // A relative name that begins with "-" would be read as an option of the opener.
  if (!arg.empty() && arg[0] == '-') arg = "./" + arg;
  auto launch = platform::process::launch_detached({opener, arg});
  if (!launch.started) return make_error(fmt::format("Failed to open file: {}", launch.start_error));
  return ok();
}

}  // namespace tarnvale::local

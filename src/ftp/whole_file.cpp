// Pieces of the whole-file work on an FTP session's primary connection, and the private local
// temporary file that copies through the local disk use.
#include "ftp/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "ftp/session.hpp"
#include "local/path.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "platform/process/fd.hpp"

namespace tarnvale::ftp {
namespace fs = std::filesystem;
using platform::process::Fd;

namespace {

constexpr mode_t PRIVATE_DIR_MODE = 0700;
constexpr mode_t PRIVATE_FILE_MODE = 0600;
constexpr const char* PRIVATE_FILE_NAME = "content";

Error not_connected() { return io_error("not connected"); }

}  // namespace

// --- Shared pieces ---------------------------------------------------------------------------

Result<void> set_binary_type(FtpClientStream* c) {
  // Null is handled here, so a caller can pass the stream of a session that may not be connected.
  if (!c) return fail(fmt::format("FTP failed to set binary mode: {}", not_connected().message), not_connected());
  if (auto t = c->type_binary(); !t) return fail(fmt::format("FTP failed to set binary mode: {}", t.error()), t.failure());
  return {};
}

// Takes over the data stream and hands it back to the client on either path: abandoned when the
// flush fails, since a closing reply would then confirm an incomplete file, and finished
// otherwise.
Result<void> finish_upload(FtpClientStream& c, std::unique_ptr<FtpDataStream> data, const std::string& path,
                              const char* finalize_format) {
  if (auto f = data->flush(); !f) {
    c.abandon(std::move(data));
    return fail(fmt::format("Failed to flush FTP stream for '{}': {}", path, f.error()), f.failure());
  }
  if (auto f = c.finish(std::move(data)); !f) {
    // The format is known only at run time, so the compiler cannot check it: it may use no more
    // than two arguments, both text.
    return fail(fmt::format(fmt::runtime(finalize_format), path, f.error()), f.failure());
  }
  return {};
}

void make_dirs_on(FtpClientStream& c, const std::string& normalized) {
  if (normalized.empty()) return;
  // The full path goes first because one command is enough when its parent exists. A refusal does
  // not tell an existing folder from a missing parent, so the prefixes are then made from the code
  // below without looking at the results.
  if (c.mkd(normalized)) return;
  for (const auto& prefix : ftp_path_prefixes(normalized)) (void)c.mkd(prefix);
}

// "/a/b/f.txt" has its last slash at 4, which leaves "/a/b"; "a/b/" leaves "a". "f.txt" has no
// slash and "/f.txt" only the root, so both give nothing.
std::optional<std::string> upload_parent_folder(std::string_view remote_path) {
  std::string_view p = remote_path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);  // "a/b/" names b
  const std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string parent(slash == 0 ? std::string_view("/") : p.substr(0, slash));
  if (parent == "." || parent == "/") return std::nullopt;
  std::string folder = normalize_ftp_path(parent);
  // Tested again because normalising can itself reduce the parent to one of these.
  if (folder.empty() || folder == "." || folder == "/") return std::nullopt;
  return folder;
}

fs::path temp_folder_or(const fs::path& dir) {
  if (!dir.empty()) return dir;
  std::error_code ec;
  // The error_code form does not throw; a failure leads to "/tmp".
  fs::path t = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : t;
}

// --- Private temporary file ------------------------------------------------------------------

Result<PrivateTempFile> PrivateTempFile::create(const fs::path& dir, const std::string& prefix) {
  PrivateTempFile t;
  t.folder_ = dir / (prefix + platform::text::uuid_v4());
  t.file_ = t.folder_ / PRIVATE_FILE_NAME;
  // mkdir refuses an existing name, so the folder is ours; nobody else may enter it.
  if (::mkdir(t.folder_.c_str(), PRIVATE_DIR_MODE) != 0) {
    const int err = errno;
    // The folder was not made here, so its name is forgotten; otherwise the destructor would try
    // to remove something that belongs to another.
    t.folder_.clear();
    t.file_.clear();
    return make_error(fmt::format("Failed to create local file '{}': {}", local::path_text(dir / prefix), std::strerror(err)));
  }
  (void)::chmod(t.folder_.c_str(), PRIVATE_DIR_MODE);
  // O_EXCL and O_NOFOLLOW refuse a name that exists or is a link. If opening fails, the destructor
  // of `t` removes the folder just made.
  Fd fd(::open(t.file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, PRIVATE_FILE_MODE));
  if (!fd) {
    const int err = errno;
    return make_error(fmt::format("Failed to create local file '{}': {}", local::path_text(t.file_), std::strerror(err)));
  }
  return t;
}

PrivateTempFile::PrivateTempFile(PrivateTempFile&& other) noexcept
    : folder_(std::move(other.folder_)), file_(std::move(other.file_)) {
  // A moved-from path has no guaranteed content; clearing it keeps the source's destructor from
  // deleting the files handed over.
  other.folder_.clear();
  other.file_.clear();
}

PrivateTempFile& PrivateTempFile::operator=(PrivateTempFile&& other) noexcept {
  // Without this test, assigning a value to itself would delete its own file.
  if (this != &other) {
    remove();
    folder_ = std::move(other.folder_);
    file_ = std::move(other.file_);
    other.folder_.clear();
    other.file_.clear();
  }
  return *this;
}

void PrivateTempFile::remove() {
  // An empty folder_ means nothing is owned, so a second call or a moved-from value does nothing.
  if (folder_.empty()) return;
  // Only what this value made: the one file, then the (then empty) folder.
  (void)::unlink(file_.c_str());
  (void)::rmdir(folder_.c_str());
  folder_.clear();
  file_.clear();
}

}  // namespace tarnvale::ftp

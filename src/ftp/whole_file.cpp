// Whole-file downloads into and uploads from local files on an FTP session's primary connection,
// their reconnecting forms, and the copy of one file within one server through a temporary file.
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
#include "base/cancelled.hpp"
#include "platform/process/fd.hpp"

namespace tarnvale::ftp {
namespace fs = std::filesystem;
using platform::process::Fd;
using platform::process::read_some;
using platform::process::write_all;

namespace {

constexpr std::size_t DATA_CHUNK = 65536;
constexpr mode_t PRIVATE_DIR_MODE = 0700;
constexpr mode_t PRIVATE_FILE_MODE = 0600;
constexpr const char* PRIVATE_FILE_NAME = "content";

Error not_connected() { return io_error("not connected"); }

}  // namespace

// --- Shared pieces ---------------------------------------------------------------------------

Result<void> set_binary_type(FtpClientStream* c) {
  if (!c) return fail(fmt::format("FTP failed to set binary mode: {}", not_connected().message), not_connected());
  if (auto t = c->type_binary(); !t) return fail(fmt::format("FTP failed to set binary mode: {}", t.error()), t.failure());
  return {};
}

Result<void> finish_upload(FtpClientStream& c, std::unique_ptr<FtpDataStream> data, const std::string& path,
                              const char* finalize_format) {
  if (auto f = data->flush(); !f) {
    c.abandon(std::move(data));
    return fail(fmt::format("Failed to flush FTP stream for '{}': {}", path, f.error()), f.failure());
  }
  if (auto f = c.finish(std::move(data)); !f) {
    return fail(fmt::format(fmt::runtime(finalize_format), path, f.error()), f.failure());
  }
  return {};
}

void make_dirs_on(FtpClientStream& c, const std::string& normalized) {
  if (normalized.empty()) return;
  if (c.mkd(normalized)) return;
  for (const auto& prefix : ftp_path_prefixes(normalized)) (void)c.mkd(prefix);
}

std::optional<std::string> upload_parent_folder(std::string_view remote_path) {
  std::string_view p = remote_path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);  // "a/b/" names b
  const std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string parent(slash == 0 ? std::string_view("/") : p.substr(0, slash));
  if (parent == "." || parent == "/") return std::nullopt;
  std::string folder = normalize_ftp_path(parent);
  if (folder.empty() || folder == "." || folder == "/") return std::nullopt;
  return folder;
}

fs::path temp_folder_or(const fs::path& dir) {
  if (!dir.empty()) return dir;
  std::error_code ec;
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
    t.folder_.clear();
    t.file_.clear();
    return make_error(fmt::format("Failed to create local file '{}': {}", local::path_text(dir / prefix), std::strerror(err)));
  }
  (void)::chmod(t.folder_.c_str(), PRIVATE_DIR_MODE);
  Fd fd(::open(t.file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, PRIVATE_FILE_MODE));
  if (!fd) {
    const int err = errno;
    return make_error(fmt::format("Failed to create local file '{}': {}", local::path_text(t.file_), std::strerror(err)));
  }
  return t;
}

PrivateTempFile::PrivateTempFile(PrivateTempFile&& other) noexcept
    : folder_(std::move(other.folder_)), file_(std::move(other.file_)) {
  other.folder_.clear();
  other.file_.clear();
}

PrivateTempFile& PrivateTempFile::operator=(PrivateTempFile&& other) noexcept {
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
  if (folder_.empty()) return;
  // Only what this value made: the one file, then the (then empty) folder.
  (void)::unlink(file_.c_str());
  (void)::rmdir(folder_.c_str());
  folder_.clear();
  file_.clear();
}

// --- Single attempts -------------------------------------------------------------------------

Result<void> ActiveFtpSession::try_download_to_local_file(const std::string& remote_path,
                                                             const std::string& local_path, const StopTest& stop) {
  std::lock_guard l(*primary_mutex_);
  auto local = local::normalize_local_path_strict(local_path);
  if (!local) return fail(local.error());
  const fs::path& native = local.value().native;
  const std::string& shown = local.value().text;
  if (native.has_parent_path()) {
    std::error_code ec;  // a folder still missing shows when the file is created
    fs::create_directories(native.parent_path(), ec);
  }
  Fd out(::open(native.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, LOCAL_FILE_MODE));
  if (!out) return fail(fmt::format("Failed to create local file '{}': {}", shown, std::strerror(errno)));
  if (auto t = set_binary_type(primary_.get()); !t) return t;
  FtpClientStream& c = *primary_;
  // The size the server states, when it does: fewer bytes than that is a cut file.
  std::optional<uint64_t> size;
  if (auto n = c.size(remote_path)) size = n.value();
  auto data = c.retr(remote_path);
  if (!data) return fail(fmt::format("Failed to retrieve file '{}': {}", remote_path, data.error()), data.failure());
  std::vector<char> chunk(DATA_CHUNK);
  uint64_t received = 0;
  for (;;) {
    if (stop && stop()) {
      c.abandon(std::move(data.value()));
      return fail(base::TRANSFER_CANCELLED);
    }
    auto n = data.value()->read(chunk.data(), chunk.size());
    if (!n) {
      c.abandon(std::move(data.value()));
      return fail(fmt::format("Failed to stream file '{}': {}", remote_path, n.error()), n.failure());
    }
    if (n.value() == 0) break;
    if (int err = write_all(out.get(), chunk.data(), n.value()); err != 0) {
      c.abandon(std::move(data.value()));
      return fail(fmt::format("Failed to stream file '{}': {}", remote_path, std::strerror(err)));
    }
    received += n.value();
  }
  if (auto f = c.finish(std::move(data.value())); !f) {
    return fail(fmt::format("Failed to finalize FTP download: {}", f.error()), f.failure());
  }
  if (size && received < *size) return fail(fmt::format("FTP download ended after {} of {} bytes", received, *size));
  // A delayed write failure (a full network file system) shows only here: not a success.
  if (::close(out.release()) != 0) {
    return fail(fmt::format("Failed to write local file '{}': {}", shown, std::strerror(errno)));
  }
  return {};
}

Result<void> ActiveFtpSession::try_upload_from_local_file(const std::string& local_path,
                                                             const std::string& remote_path, const StopTest& stop) {
  std::lock_guard l(*primary_mutex_);
  auto local = local::normalize_local_path_strict(local_path);
  if (!local) return fail(local.error());
  const std::string& shown = local.value().text;
  // O_NONBLOCK keeps a FIFO from stalling the open.
  Fd in(::open(local.value().native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in) return fail(fmt::format("Failed to open local file '{}': {}", shown, std::strerror(errno)));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(fmt::format("Failed to open local file '{}': {}", shown, std::strerror(errno)));
  // Refused before STOR: a folder or device would leave an empty or endless file on the server.
  if (!S_ISREG(st.st_mode)) {
    return fail(fmt::format("Failed to open local file '{}': {}", shown,
                            S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file"));
  }
  ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);
  if (primary_) {
    if (auto parent = upload_parent_folder(remote_path)) make_dirs_on(*primary_, *parent);
  }
  if (auto t = set_binary_type(primary_.get()); !t) return t;
  FtpClientStream& c = *primary_;
  auto data = c.stor(remote_path);
  if (!data) return fail(fmt::format("Failed to upload file '{}': {}", remote_path, data.error()), data.failure());
  std::vector<char> chunk(DATA_CHUNK);
  for (;;) {
    if (stop && stop()) {
      c.abandon(std::move(data.value()));
      return fail(base::TRANSFER_CANCELLED);
    }
    ssize_t n = read_some(in.get(), chunk.data(), chunk.size());
    if (n < 0) {
      c.abandon(std::move(data.value()));
      return fail(fmt::format("Failed to stream upload file '{}': {}", remote_path, std::strerror(static_cast<int>(-n))));
    }
    if (n == 0) break;
    if (auto w = data.value()->write(std::string_view(chunk.data(), static_cast<std::size_t>(n))); !w) {
      c.abandon(std::move(data.value()));
      return fail(fmt::format("Failed to stream upload file '{}': {}", remote_path, w.error()), w.failure());
    }
  }
  return finish_upload(c, std::move(data.value()), remote_path, "Failed to finalize FTP upload file '{}': {}");
}

// --- Reconnecting forms and the copy ---------------------------------------------------------

Result<void> ActiveFtpSession::download_to_local_file(const std::string& remote_path, const std::string& local_path,
                                                      const StopTest& stop) {
  return retry_once<void>(
      "download_to_local_file", [&] { return try_download_to_local_file(remote_path, local_path, stop); },
      Renew::AfterAnyFailure);
}

Result<void> ActiveFtpSession::upload_from_local_file(const std::string& local_path, const std::string& remote_path,
                                                      const StopTest& stop) {
  return retry_once<void>(
      "upload_from_local_file", [&] { return try_upload_from_local_file(local_path, remote_path, stop); },
      Renew::AfterAnyFailure);
}

Result<void> ActiveFtpSession::copy_file(const std::string& src_path, const std::string& dest_path,
                                         const fs::path& temp_dir) {
  auto temp = PrivateTempFile::create(temp_folder_or(temp_dir), COPY_TEMP_PREFIX);
  if (!temp) return make_error(temp.error());
  const std::string temp_path = temp.value().path().string();
  Result<void> outcome = download_to_local_file(src_path, temp_path);
  if (outcome) outcome = upload_from_local_file(temp_path, dest_path);
  temp.value().remove();
  return outcome;
}

}  // namespace tarnvale::ftp

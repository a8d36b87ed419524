/*
 * Moves one whole file at a time between a transfer engine's streams and the local disk, and
 * builds a checksum and an engine-to-engine copy on the same streams. The engine drives each
 * transfer: it calls back with chunks to write or with a buffer to fill, and the callbacks turn
 * local errors into messages that name the local path. The overloads taking a target only pass its
 * engine on. The copy downloads, uploads to a sibling name and then has the engine replace the
 * destination; a failure at one step ends the chain.
 */
#include "transfer/whole_file.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "ftp/whole_file.hpp"
#include "local/path.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "remote/fs.hpp"
#include "transfer/fd.hpp"

namespace tarnvale::transfer {
namespace fs = std::filesystem;

namespace {
constexpr const char* LOG_TARGET = "app_lib::transfer";
constexpr mode_t LOCAL_FILE_MODE = 0666;

// Lets unique_ptr free the digest context on each return, including the one after a failed
// initialisation.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
}  // namespace

Result<void> download_whole_file(TransferEngine& source, const std::string& remote_path, const fs::path& local_path,
                                 const std::function<bool()>& stop) {
  // The local path reaches open() as a C string, which ends at the first NUL: "a", NUL, "b" would
  // open "a". Such paths are refused before a file or folder is created.
  if (contains_nul(remote_path) || contains_nul(local_path.native())) return make_error(local::INVALID_PATH_CONTROL_CHARS);
  const std::string shown = local::path_text(local_path);
  // Created at the first byte (or at the end of an empty file): a remote file that cannot be read
  // leaves nothing behind.
  Fd out;
  // Called before each chunk is written and once after the stream. An open descriptor turns later
  // calls into no-ops, so O_TRUNC cannot wipe what earlier chunks wrote.
  auto created = [&]() -> Result<void> {
    if (out) return ok();
    if (local_path.has_parent_path()) {
      std::error_code ec;  // a folder still missing shows when the file is created
      fs::create_directories(local_path.parent_path(), ec);
    }
    out = Fd(::open(local_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, LOCAL_FILE_MODE));
    if (!out) return make_error(fmt::format("Failed to create local file '{}': {}", shown, std::strerror(errno)));
    return ok();
  };
  auto read = source.read_stream(
      remote_path,
      [&](std::string_view chunk) -> Result<void> {
        if (auto c = created(); !c) return c;
        if (int err = write_all(out.get(), chunk.data(), chunk.size()); err != 0) {
          return make_error(fmt::format("Failed to write local file '{}': {}", shown, std::strerror(err)));
        }
        return ok();
      },
      stop);
  if (!read) return read;
  if (auto c = created(); !c) return c;
  // The writes are unbuffered; closing is where a delayed failure (a full network file system) shows.
  if (::close(out.release()) != 0) {
    return make_error(fmt::format("Failed to write local file '{}': {}", shown, std::strerror(errno)));
  }
  return ok();
}

Result<void> download_whole_file(const remote::Target& source, const std::string& remote_path,
                                 const fs::path& local_path, const std::function<bool()>& stop) {
  return download_whole_file(*source.engine, remote_path, local_path, stop);
}

Result<void> upload_whole_file(TransferEngine& dest, const fs::path& local_path, const std::string& remote_path,
                               const std::function<bool()>& stop) {
  if (contains_nul(local_path.native()) || contains_nul(remote_path)) return make_error(local::INVALID_PATH_CONTROL_CHARS);
  const std::string shown = local::path_text(local_path);
  // O_NONBLOCK keeps a FIFO from stalling the open.
  Fd in(::open(local_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in) return make_error(fmt::format("Failed to open local file '{}': {}", shown, std::strerror(errno)));
  // The type is read from the open descriptor rather than the path, so it describes the very file
  // that is read below even if the path is renamed meanwhile.
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) {
    return make_error(fmt::format("Failed to open local file '{}': {}", shown, std::strerror(errno)));
  }
  // Refused before anything remote is opened: a folder or device would leave an empty or endless
  // file on the server, or truncate the one there.
  if (!S_ISREG(st.st_mode)) {
    return make_error(fmt::format("Failed to open local file '{}': {}", shown,
                                  S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file"));
  }
  ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);
  return dest.write_stream(
      remote_path,
      [&](char* buffer, std::size_t size) -> Result<std::size_t> {
        // The result is a byte count or a negated errno: -5 is reported as strerror(5). Zero is
        // passed on to the engine unchanged.
        ssize_t n = read_some(in.get(), buffer, size);
        if (n < 0) {
          return make_error(fmt::format("Failed to read local file '{}': {}", shown, std::strerror(static_cast<int>(-n))));
        }
        return static_cast<std::size_t>(n);
      },
      stop);
}

Result<void> upload_whole_file(const remote::Target& dest, const fs::path& local_path, const std::string& remote_path,
                               const std::function<bool()>& stop) {
  return upload_whole_file(*dest.engine, local_path, remote_path, stop);
}

Result<std::string> checksum_by_reading(TransferEngine& engine, const std::string& path, bool md5) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // A failed allocation and a digest the library refuses to start both end here, before the remote
  // file is read.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md5 ? EVP_md5() : EVP_sha256(), nullptr) != 1) {
    return make_error("Failed to read remote file: digest unavailable");
  }
  auto read = engine.read_stream(
      path,
      [&](std::string_view chunk) -> Result<void> {
        // Chunk boundaries do not affect the result: "ab" followed by "c" hashes like "abc".
        EVP_DigestUpdate(ctx.get(), chunk.data(), chunk.size());
        return ok();
      },
      {});
  if (!read) return read.failure();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  // The buffer has room for the largest digest, so only `len` bytes count: 16 for MD5, giving 32
  // characters, or 32 for SHA-256, giving 64.
  return platform::text::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

Result<uint64_t> copy_through_local_file(const remote::Target& source, const remote::Target& dest,
                                         const LocalCopyRequest& req, const StopTest& stop) {
  auto temp = ftp::PrivateTempFile::create(ftp::temp_folder_or(req.temp_dir), req.temp_prefix);
  if (!temp) return make_error(temp.error());
  const fs::path& local = temp.value().path();

  // The temporary file goes with `temp` on every return from here on.
  if (auto down = download_whole_file(*source.engine, req.src_path, local, stop); !down) return down.failure();
  // A stop that comes after the last downloaded chunk is caught here, before the sibling is
  // created on the destination.
  if (stop && stop()) return make_error(TRANSFER_CANCELLED);
  std::error_code ec;
  // Measured while the local file still exists: it is removed before the replace, and this length
  // is the answer.
  const uintmax_t length = fs::file_size(local, ec);
  if (ec) return make_error(fmt::format("Failed to read local file '{}': {}", local::path_text(local), ec.message()));

  // The upload truncates the path it is given, so it gets a name other than `dest_path`.
  const std::string sibling = temporary_sibling(req.dest_path);
  // A failed cleanup is only logged, so the caller receives the error of the upload or replace
  // that led here.
  auto drop_sibling = [&] {
    if (auto gone = dest.fs->unlink(sibling); !gone) {
      log::warn(LOG_TARGET, "Could not remove the temporary copy '{}': {}", sibling, gone.error());
    }
  };
  if (auto up = upload_whole_file(*dest.engine, local, sibling, stop); !up) {
    drop_sibling();
    return up.failure();
  }
  // The upload has succeeded and the length is known, so the disk space is given back now instead
  // of when `temp` goes out of scope.
  temp.value().remove();
  if (auto moved = dest.engine->replace(sibling, req.dest_path); !moved) {
    drop_sibling();
    return moved.failure();
  }
  return static_cast<uint64_t>(length);
}

}  // namespace tarnvale::transfer

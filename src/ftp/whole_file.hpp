#pragma once
// Pieces of the whole-file transfers on an FTP session's primary connection (in-memory reads and
// writes, local-file downloads and uploads), and the private local temporary file that copies
// through the local disk use.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "ftp/client.hpp"

namespace tarnvale::ftp {

// Name prefix of the temporary file of a copy within one server.
inline constexpr const char* COPY_TEMP_PREFIX = "tarnvale-ftp-copy-";

// "TYPE I" on the connection (null: not connected); failure "FTP failed to set binary mode: {}".
Result<void> set_binary_type(FtpClientStream* c);

// Ends the data of an upload: the TLS flush ("Failed to flush FTP stream for '{}': {}"), then the
// closing reply, whose failure is `finalize_format` filled with the path and the client's text.
Result<void> finish_upload(FtpClientStream& c, std::unique_ptr<FtpDataStream> data, const std::string& path,
                              const char* finalize_format);

// MKD of a normalised folder path, and when that is refused MKD of each of its prefixes in turn;
// every refusal ignored.
void make_dirs_on(FtpClientStream& c, const std::string& normalized);

// The folder an upload makes before STOR: the remote path's parent (at "/"), trimmed, "\" turned
// into "/" and trailing "/" removed; nothing when that is empty, "." or "/".
std::optional<std::string> upload_parent_folder(std::string_view remote_path);

// A local temporary file only this user can reach: the file (0600, created exclusively) inside a
// new folder (0700) named `prefix` + a random UUID in `dir`. Removed, with its folder, when the
// value is destroyed or `remove` is called.
class PrivateTempFile {
 public:
  static Result<PrivateTempFile> create(const std::filesystem::path& dir, const std::string& prefix);
  PrivateTempFile(PrivateTempFile&& other) noexcept;
  PrivateTempFile& operator=(PrivateTempFile&& other) noexcept;
  PrivateTempFile(const PrivateTempFile&) = delete;
  PrivateTempFile& operator=(const PrivateTempFile&) = delete;
  ~PrivateTempFile() { remove(); }

  const std::filesystem::path& path() const { return file_; }
  const std::filesystem::path& folder() const { return folder_; }
  // Failures are ignored: there is nothing better to do with a temporary that will not go.
  void remove();

 private:
  PrivateTempFile() = default;
  std::filesystem::path folder_;
  std::filesystem::path file_;
};

// The system temporary folder, or `dir` when one is given.
std::filesystem::path temp_folder_or(const std::filesystem::path& dir);

}  // namespace tarnvale::ftp

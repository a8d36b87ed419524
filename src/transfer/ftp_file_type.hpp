#pragma once
// The FTP transfer type of one file: the per-transfer choice, the text-name and content tests, and the
// type an upload or a download uses.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "ftp/transfer_type.hpp"

namespace tarnvale::transfer {

using ftp::FtpFileType;

// What a transfer asked for: Auto (text names, and for uploads text content, in ASCII type), or a
// forced type.
struct FtpTransferMode {
  enum Value { Auto, Binary, Ascii };

  constexpr FtpTransferMode(Value v = Auto) : value(v) {}
  constexpr operator Value() const { return value; }

  // The `ftpTransferMode` argument: "binary"/"image" and "ascii"/"text" in any ASCII case, blanks
  // around allowed; anything else, and no argument, is Auto.
  static FtpTransferMode from_option(const std::optional<std::string>& option);
  static FtpTransferMode from_option(std::string_view option);
  static FtpTransferMode from_option(const char* option) { return from_option(std::string_view(option)); }

  Value value;
};

// Bytes of a local file read to decide an upload's type.
inline constexpr std::size_t FTP_CONTENT_SAMPLE_SIZE = 16384;

// Whether a file name marks a text file. With `exclude_php`, PHP-family names are not text.
bool is_ascii_text_filename(std::string_view name, bool exclude_php);

// Whether the first bytes of a file must not move in ASCII type: control bytes, invalid UTF-8
// (a character cut at the sample's end excepted), or an encoded-loader marker.
bool is_binary_or_encoded_sample(std::string_view sample);
inline bool is_binary_or_encoded_sample(std::span<const unsigned char> sample) {
  return is_binary_or_encoded_sample(std::string_view(reinterpret_cast<const char*>(sample.data()), sample.size()));
}

// The type of a download of `remote_path`; in Auto by its last component ("file" when none), PHP
// names excluded.
FtpFileType download_file_type(FtpTransferMode mode, std::string_view remote_path);

// The type of an upload of the open local file `fd` (readable, seekable, at its start) named `name`.
// In Auto a text name has its first bytes read; the file is at its start again on success.
// Errors: "Failed to inspect local file header: {}", "Failed to rewind local source file: {}".
Result<FtpFileType> resolve_ftp_upload_file_type(FtpTransferMode mode, std::string_view name, int fd);

}  // namespace tarnvale::transfer

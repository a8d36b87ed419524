/*
 * Decides whether a file moves in ASCII type, where line ends may be converted, or in Image type,
 * where bytes stay as they are. A forced mode settles it at once. In Auto the name is tested
 * first; a download stops there with PHP names ruled out, while an upload with a text name also
 * has its first bytes read, and signs of binary or encoded content turn it to Image. Names and
 * samples are lowered before they meet the tables, so table entries must be in lower case.
 */
#include "transfer/ftp_file_type.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/text/text.hpp"
#include "transfer/download.hpp"

namespace tarnvale::transfer {
namespace {

namespace text = platform::text;

constexpr std::size_t MIN_TEXT_EXTENSION = 2;
// Together with the minimum this must span the lengths in TEXT_EXTENSIONS: an added six-letter
// extension would never match until this is raised.
constexpr std::size_t MAX_TEXT_EXTENSION = 5;
constexpr std::size_t MIN_LOADER_HEX_DIGITS = 4;
constexpr std::size_t MAX_LOADER_HEX_DIGITS = 8;
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// Tested ahead of the text tables, so an extension in both lists, such as "php", is ruled out when
// PHP is excluded. "phar" is not in TEXT_EXTENSIONS and is Image in either case.
constexpr auto PHP_EXTENSIONS = std::to_array<std::string_view>({"php", "inc", "php3", "php4", "php5",
                                                         "php7", "php8", "phar", "phtml"});

// Compared with the whole name. These need a table of their own because extension_of finds no
// extension in ".env" or "makefile".
constexpr auto TEXT_FILE_NAMES = std::to_array<std::string_view>({
    ".env", ".htaccess", ".htpasswd", ".gitignore", ".gitattributes", ".editorconfig",
    ".bashrc", ".bash_profile", ".profile", ".zshrc", "makefile", "dockerfile"});

constexpr auto TEXT_EXTENSIONS = std::to_array<std::string_view>({
    "js", "ts", "sh", "pl", "pm", "py", "rb", "md",
    "txt", "htm", "css", "mjs", "cjs", "tsx", "jsx", "vue", "xml", "xsl", "svg", "yml", "ini", "cfg", "env",
    "zsh", "cgi", "tcl", "lua", "sql", "csv", "tsv", "rst", "log", "php", "inc",
    "html", "scss", "sass", "less", "json", "yaml", "toml", "conf", "bash", "php3", "php4", "php5", "php7", "php8",
    "shtml", "phtml"});

// Texts of encoders and loaders whose files break when line endings are converted (lower case).
constexpr auto ENCODED_MARKERS = std::to_array<std::string_view>({
    "ioncube", "__halt_compiler", "sg_load", "sourceguardian", "@zend", "zend guard",
    "zend optimizer", "phar::mapphar", "phar::webphar", "bolt_decrypt", "phpbolt"});

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view s) {
  for (auto x : list) {
    if (x == s) return true;
  }
  return false;
}

// The extension of the last "/"-separated component: the text after its last "." unless that dot
// is the component's first character. Nothing without one.
std::optional<std::string_view> extension_of(std::string_view name) {
  // Cutting at the slash first keeps a dot in a folder name out of it: "a.b/readme" has no
  // extension rather than "b/readme".
  std::size_t slash = name.rfind('/');
  std::string_view component = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::size_t dot = component.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return component.substr(dot + 1);
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// An encoded loader's header: optional blank lines, the PHP opening tag, blanks, then "//" and 4 to
// 8 hexadecimal digits that end the sample or are followed by a blank or a line end.
bool has_encoded_loader_header(std::string_view s) {
  // The mark would otherwise stand where the opening tag is expected.
  if (s.starts_with(UTF8_BOM)) s.remove_prefix(UTF8_BOM.size());
  std::size_t i = 0;
  while (i < s.size() && (s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == ' ')) ++i;
  // The long tag is tried first; taking "<?" from "<?php" would leave "php" where the slashes must
  // be.
  if (s.size() - i > 4 && text::ascii_iequals(s.substr(i, 5), "<?php")) {
    i += 5;
  } else if (s.size() - i >= 2 && s.substr(i, 2) == "<?") {
    i += 2;
  } else {
    return false;
  }
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (s.size() - i <= 2 || s.substr(i, 2) != "//") return false;
  i += 2;
  std::size_t digits = 0;
  while (i + digits < s.size() && is_hex_digit(s[i + digits])) ++digits;
  // All digits in the run are counted, so nine are refused rather than read as eight. "//0046a"
  // followed by a line end passes with five; "//deadline" has the four digits "dead", but the "l"
  // after them fails the last test.
  if (digits < MIN_LOADER_HEX_DIGITS || digits > MAX_LOADER_HEX_DIGITS) return false;
  std::size_t after = i + digits;
  if (after == s.size()) return true;
  char c = s[after];
  return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

}  // namespace

FtpTransferMode FtpTransferMode::from_option(std::string_view option) {
  const std::string v = text::ascii_lower(text::trim(option));
  if (v == "binary" || v == "image") return Binary;
  if (v == "ascii" || v == "text") return Ascii;
  return Auto;
}

FtpTransferMode FtpTransferMode::from_option(const std::optional<std::string>& option) {
  // The explicit string_view selects the other overload, which does the parsing.
  return option ? from_option(std::string_view(*option)) : FtpTransferMode(Auto);
}

bool is_ascii_text_filename(std::string_view raw_name, bool exclude_php) {
  const std::string name = text::ascii_lower(text::trim(raw_name));
  const auto ext = extension_of(name);
  if (exclude_php && ext && contains(PHP_EXTENSIONS, *ext)) return false;
  if (contains(TEXT_FILE_NAMES, name)) return true;
  // A name ending in a dot has an empty extension and is turned away here.
  if (!ext || ext->size() < MIN_TEXT_EXTENSION || ext->size() > MAX_TEXT_EXTENSION) return false;
  return contains(TEXT_EXTENSIONS, *ext);
}

bool is_binary_or_encoded_sample(std::string_view sample) {
  if (sample.empty()) return false;
  for (char ch : sample) {
    // Where char is signed, bytes from 0x80 up would be negative, fall below 32 and make all
    // non-ASCII text look binary.
    auto b = static_cast<unsigned char>(ch);
    if (b < 32 && b != '\t' && b != '\n' && b != '\f' && b != '\r') return true;
  }
  // A multi-byte character cut by the sample's length is no fault of the file.
  if (!text::is_valid_utf8(sample.substr(0, text::utf8_complete_prefix(sample)))) return true;
  if (has_encoded_loader_header(sample)) return true;
  const std::string lower = text::ascii_lower(sample);
  for (auto marker : ENCODED_MARKERS) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

FtpFileType download_file_type(FtpTransferMode mode, std::string_view remote_path) {
  switch (mode.value) {
    case FtpTransferMode::Binary: return FtpFileType::Image;
    case FtpTransferMode::Ascii: return FtpFileType::Ascii;
    case FtpTransferMode::Auto: break;
  }
  // The path is all there is to judge by here, so PHP names, which may hold encoded code, go as
  // Image. A path without a last component becomes "file", which is also Image.
  return is_ascii_text_filename(download_display_name(remote_path), true) ? FtpFileType::Ascii
                                                                                : FtpFileType::Image;
}

Result<FtpFileType> resolve_ftp_upload_file_type(FtpTransferMode mode, std::string_view name, int fd) {
  switch (mode.value) {
    case FtpTransferMode::Binary: return FtpFileType::Image;
    case FtpTransferMode::Ascii: return FtpFileType::Ascii;
    case FtpTransferMode::Auto: break;
  }
  if (!is_ascii_text_filename(name, false)) return FtpFileType::Image;

  std::string sample(FTP_CONTENT_SAMPLE_SIZE, '\0');
  std::size_t filled = 0;
  // One read may return less than asked, so reading goes on until the sample is full or the file
  // ends; an interrupted read is repeated.
  while (filled < sample.size()) {
    ssize_t n = ::read(fd, sample.data() + filled, sample.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(fmt::format("Failed to inspect local file header: {}", std::strerror(errno)));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // Drops the unfilled zero bytes. A 100-byte text would otherwise carry 16284 of them and count
  // as binary.
  sample.resize(filled);
  // Without this the upload would start after the sampled bytes and lose the head of the file.
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    return make_error(fmt::format("Failed to rewind local source file: {}", std::strerror(errno)));
  }
  // An empty file gives an empty sample, which is not binary, so it goes as ASCII.
  return is_binary_or_encoded_sample(sample) ? FtpFileType::Image : FtpFileType::Ascii;
}

}  // namespace tarnvale::transfer

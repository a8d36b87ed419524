/*
 * Supplies the steps around a native file dialog that need no window: filters, the folder to start
 * in, the file meant by the user's choice, and reading or writing it. download_dir and the home
 * folder feed the two start-folder functions, and private_key_for adjusts a path after the choice.
 * A missing folder or setting gives an empty optional or a fallback, while failed file I/O comes
 * back as a Result with a message. The functions share no state and can be called in any order.
 */
#include "lib/dialogs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/text/text.hpp"

namespace tarnvale::lib::dialogs {
namespace {

// Written without the dot, because private_key_for strips the dot before comparing.
constexpr std::string_view PUBLIC_KEY_EXTENSION = "pub";
constexpr const char* INVALID_UTF8_TEXT = "stream did not contain valid UTF-8";

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

std::vector<base::FileDialogFilter> key_file_filters() {
  return {
      {"All SSH Key Files (*.*, id_ed25519, id_rsa, *.pem, *.ppk)", {"*"}},
      {"PEM & Key Files (*.pem, *.key, *.ppk)", {"pem", "key", "ppk"}},
      {"PuTTY Private Keys (*.ppk)", {"ppk"}},
  };
}

std::optional<base::FileDialogFilter> filter_from(const std::optional<std::string>& name,
                                                             const std::optional<std::string>& extensions) {
  if (!name || !extensions) return std::nullopt;
  // For example "pem, key," yields "pem", "key" and an empty third piece, since the text after the
  // last comma is a piece too.
  base::FileDialogFilter f{*name, {}};
  std::string_view rest = *extensions;
  for (;;) {
    auto comma = rest.find(',');
    f.extensions.emplace_back(platform::text::trim(rest.substr(0, comma)));
    // Must come before the line below: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would never end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return f;
}

std::optional<std::filesystem::path> download_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // An unset, empty or relative XDG_CONFIG_HOME counts as absent, and ~/.config is used.
  std::filesystem::path config_dir =
      config && *config && std::filesystem::path(config).is_absolute() ? std::filesystem::path(config) : *home / ".config";
  std::ifstream in(config_dir / "user-dirs.dirs");
  std::string line;
  // If the file cannot be opened, the first getline fails and the result is empty. Otherwise the
  // first line that starts with the key decides; later ones are not read.
  while (std::getline(in, line)) {
    std::string_view l = platform::text::trim(line);
    constexpr std::string_view KEY = "XDG_DOWNLOAD_DIR=";
    if (l.rfind(KEY, 0) != 0) continue;
    l.remove_prefix(KEY.size());
    // The length check keeps a lone quote from passing as both the opening and the closing one,
    // which would make size() - 2 wrap around.
    if (l.size() < 2 || l.front() != '"' || l.back() != '"') return std::nullopt;
    std::string_view value = l.substr(1, l.size() - 2);
    constexpr std::string_view HOME_PREFIX = "$HOME";
    std::filesystem::path result;
    if (value.rfind(HOME_PREFIX, 0) == 0) {
      // The leading slashes have to go, because joining a path with an absolute one discards the
      // left side. With home /home/u, "$HOME/Downloads" becomes /home/u/Downloads, and a bare
      // "$HOME" gives home itself.
      std::string_view tail = value.substr(HOME_PREFIX.size());
      while (!tail.empty() && tail.front() == '/') tail.remove_prefix(1);
      result = tail.empty() ? *home : *home / std::string(tail);
    } else if (!value.empty() && value.front() == '/') {
      result = std::string(value);
    } else {
      return std::nullopt;
    }
    return result;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> key_start_dir(const std::optional<std::filesystem::path>& home) {
  if (!home) return std::nullopt;
  std::filesystem::path ssh = *home / ".ssh";
  // With an error code the check does not throw; a .ssh that cannot be examined is treated as
  // missing.
  std::error_code ec;
  if (std::filesystem::exists(ssh, ec)) return ssh;
  return home;
}

std::optional<std::filesystem::path> document_start_dir(const std::optional<std::filesystem::path>& downloads,
                                                        const std::optional<std::filesystem::path>& home) {
  if (downloads) return downloads;
  return home;
}

std::filesystem::path private_key_for(const std::filesystem::path& chosen) {
  // Also covers a file named just ".pub", which std::filesystem regards as a name without
  // extension. Past this line the extension has at least its dot, so substr(1) is in range.
  if (!chosen.has_extension()) return chosen;
  std::string ext = chosen.extension().string().substr(1);  // without the dot
  if (!platform::text::is_valid_utf8(ext) || !platform::text::ascii_iequals(ext, PUBLIC_KEY_EXTENSION)) {
    return chosen;
  }
  std::filesystem::path private_key = chosen;
  private_key.replace_extension();
  std::error_code ec;
  // "id_rsa.PUB" becomes "id_rsa" only if that is a regular file or a link to one; otherwise the
  // user's choice stands.
  if (std::filesystem::is_regular_file(private_key, ec)) return private_key;
  return chosen;
}

std::string path_text(const std::filesystem::path& p) { return platform::text::utf8_lossy(p.native()); }

Result<void> write_text_file(const std::filesystem::path& path, const std::string& content) {
  auto fail = [&](int err) { return make_error(fmt::format("Failed to write file to {}: {}", path_text(path), errno_text(err))); };
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return fail(errno);
  if (!content.empty() && std::fwrite(content.data(), 1, content.size(), f) != content.size()) {
    // Saved before fclose, which may overwrite errno. If no cause was recorded, EIO stands in, so
    // the message still names an error.
    int err = errno;
    std::fclose(f);
    return fail(err ? err : EIO);
  }
  // Buffered text may reach the disk only now, so a full disk can first show up here.
  if (std::fclose(f) != 0) return fail(errno);
  return ok();
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
  auto fail = [](const std::string& why) { return make_error(fmt::format("Failed to read file: {}", why)); };
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return fail(errno_text(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    data.append(buf, n);
    // A short read means end of file or an error. A file of exactly 65536 bytes takes a second
    // read, which returns 0.
    if (n < sizeof buf) break;
  }
  // Has to be read before fclose, which ends the use of f and may change errno.
  int err = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (err) return fail(errno_text(err));  // e.g. a folder: "Is a directory"
  if (!platform::text::is_valid_utf8(data)) return fail(INVALID_UTF8_TEXT);
  return data;
}

}  // namespace tarnvale::lib::dialogs

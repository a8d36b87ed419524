// Whole-file reads and writes over SFTP.
#include <fmt/format.h>

#include "ftp/session.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "remote/operations.hpp"

namespace tarnvale::remote {
namespace sc = platform::sftpclient;
namespace {
constexpr const char* LOG_TARGET = "app_lib::sftp";
constexpr std::size_t READ_BUFFER = 1 << 20;
constexpr uint32_t OPEN_WRITE_TRUNC = sc::FXF_WRITE | sc::FXF_CREAT | sc::FXF_TRUNC;
}  // namespace

Result<std::string> read_remote_file(SftpClient& sftp, std::string_view path, uint64_t limit,
                                     std::string_view too_big) {
  if (has_nul(path)) return make_error(REMOTE_INVALID_PATH_TEXT);
  auto f = sftp.open(path, sc::FXF_READ);
  if (!f) return make_error(fmt::format("Failed to open remote file '{}': {}", path, f.error().text), f.error());
  auto& file = *f.value();
  // One byte past the limit tells an oversized file; nothing beyond it is ever asked for.
  file.set_read_limit(limit + 1);
  std::string out;
  for (;;) {
    std::size_t old = out.size();
    out.resize(old + READ_BUFFER);
    auto n = file.read(out.data() + old, READ_BUFFER);
    if (!n) return make_error(fmt::format("Failed to read remote file: {}", n.error().text), n.error());
    out.resize(old + n.value());
    if (n.value() == 0) break;
  }
  if (out.size() > limit) return make_error(std::string(too_big));
  return out;
}

Result<std::string> read_remote_file_text(SftpClient& sftp, std::string_view path) {
  return read_text(*sftp_fs(nullptr, sftp.shared_from_this()), std::string(path));
}

Result<std::string> read_remote_file_binary(SftpClient& sftp, std::string_view path) {
  return read_remote_file(sftp, path, IN_MEMORY_LIMIT, IN_MEMORY_TOO_BIG);
}

namespace {
// Writes the buffer into an open file with the write texts of whole-file writes.
Result<void> write_whole(sc::File& file, std::string_view path, std::string_view bytes) {
  if (auto w = file.write(bytes); !w) {
    return make_error(fmt::format("Failed to write content to remote file: {}", w.error().text), w.error());
  }
  if (auto fl = file.flush(); !fl) return make_error(fmt::format("Failed to flush remote file: {}", fl.error().text), fl.error());
  return ok();
}
}  // namespace

Result<void> write_remote_file_binary(SftpClient& sftp, std::string_view path, std::string_view bytes) {
  if (has_nul(path)) return make_error(REMOTE_INVALID_PATH_TEXT);
  auto f = sftp.open(path, OPEN_WRITE_TRUNC);
  if (!f) return make_error(fmt::format("Failed to create/open remote file '{}': {}", path, f.error().text), f.error());
  auto& file = *f.value();
  if (auto w = write_whole(file, path, bytes); !w) return w;
  if (auto c = file.close(); !c) {
    return make_error(fmt::format("Failed to close remote file '{}': {}", path, c.error().text), c.error());
  }
  return ok();
}

namespace {

// The link count of an entry from its folder listing's long name ("-rw-r--r--    1 user ...");
// SFTP version 3 attributes carry none.
std::optional<uint64_t> link_count(SftpClient& sftp, const std::string& folder, const std::string& name) {
  auto entries = sftp.read_dir(folder.empty() ? "." : folder, sc::deadline_in(remote_op_limits().list));
  if (!entries) return std::nullopt;
  for (const auto& e : entries.value()) {
    if (e.filename != name) continue;
    std::string_view l(e.longname);
    auto sp = l.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    l.remove_prefix(sp);
    while (!l.empty() && l.front() == ' ') l.remove_prefix(1);
    uint64_t n = 0;
    std::size_t digits = 0;
    while (digits < l.size() && l[digits] >= '0' && l[digits] <= '9') n = n * 10 + uint64_t(l[digits++] - '0');
    if (digits == 0) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

std::string temp_sibling(const std::string& target) {
  std::string folder = parent_of(target);
  auto slash = target.rfind('/');
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string tmp = "." + name + ".tarnvale-" + platform::text::uuid_v4().substr(0, 8) + ".tmp";
  return folder.empty() ? tmp : join_remote(folder, tmp);
}

}  // namespace

Result<void> save_remote_file(SftpClient& sftp, std::string_view path_view, std::string_view bytes) {
  if (has_nul(path_view)) return make_error(REMOTE_INVALID_PATH_TEXT);
  const std::string path(path_view);
  auto in_place = [&] { return write_remote_file_binary(sftp, path, bytes); };
  if (!sftp.capabilities().posix_rename) return in_place();

  // A symbolic link is followed to the file it names, so the link itself stays a link.
  auto l = sftp.lstat(path);
  if (!l) return in_place();  // a new file (or one we cannot judge): the plain write
  std::string target = path;
  if (l.value().is_symlink()) {
    auto rp = sftp.realpath(path);
    if (!rp || rp.value().empty()) return in_place();
    target = rp.value();
    l = sftp.lstat(target);
    if (!l) return in_place();
  }
  const auto& attrs = l.value();
  if (!attrs.is_regular() || !attrs.uid || !attrs.permissions) return in_place();
  auto slash = target.rfind('/');
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  auto links = link_count(sftp, parent_of(target), name);
  if (!links || *links != 1) return in_place();

  const std::string tmp = temp_sibling(target);
  sc::Attrs mode;
  mode.permissions = *attrs.permissions & 07777;
  // Exclusive: never reuse whatever may already sit at the temporary name.
  auto f = sftp.open(tmp, sc::FXF_WRITE | sc::FXF_CREAT | sc::FXF_EXCL, mode);
  if (!f) return in_place();  // no room for a sibling (e.g. a folder we may not write): in place
  auto& file = *f.value();
  auto st = file.fstat();
  if (!st || st.value().uid != attrs.uid) {
    // A new file here would belong to someone else: replacing would change the owner.
    (void)file.close();
    (void)sftp.remove(tmp);
    return in_place();
  }
  auto fail = [&](std::string text) -> Result<void> {
    (void)file.close();
    (void)sftp.remove(tmp);
    return make_error(std::move(text));
  };
  if (auto w = write_whole(file, target, bytes); !w) return fail(w.error());
  // The umask may have narrowed the mode given at open: set the target's mode exactly.
  // Without it the rename would change what the file is: the plain write keeps the old file's mode.
  if (auto m = file.fsetstat(mode); !m) {
    log::warn(LOG_TARGET, "Could not copy the mode to the temporary of '{}': {}", target, m.error().text);
    (void)file.close();
    (void)sftp.remove(tmp);
    return in_place();
  }
  if (sftp.capabilities().fsync) (void)file.fsync();
  if (auto c = file.close(); !c) {
    (void)sftp.remove(tmp);
    return make_error(fmt::format("Failed to close remote file '{}': {}", target, c.error().text), c.error());
  }
  // The rename replaces the old file in one step: it is either the old or the new content.
  if (auto r = sftp.posix_rename(tmp, target); !r) {
    (void)sftp.remove(tmp);
    return make_error(fmt::format("Failed to replace remote file '{}': {}", target, r.error().text), r.error());
  }
  return ok();
}

// --- Both protocols ------------------------------------------------------------------------------

Result<std::string> read_text(RemoteFs& fs, const std::string& path) {
  if (has_nul(path)) return make_error(REMOTE_INVALID_PATH_TEXT);
  auto b = fs.read(path, TEXT_EDITOR_LIMIT, TEXT_EDITOR_TOO_BIG);
  if (!b) return b;
  if (platform::text::is_valid_utf8(b.value())) return b;
  return platform::text::utf8_lossy(b.value());
}

Result<std::string> read_text(const Target& t, const std::string& path) { return read_text(*t.fs, path); }

Result<std::string> read_binary(const Target& t, const std::string& path) {
  if (has_nul(path)) return make_error(REMOTE_INVALID_PATH_TEXT);
  return t.fs->read(path, IN_MEMORY_LIMIT, IN_MEMORY_TOO_BIG);
}

Result<void> write_text(const Target& t, const std::string& path, const std::string& content) {
  if (has_nul(path)) return make_error(REMOTE_INVALID_PATH_TEXT);
  return t.fs->write(path, content);
}

}  // namespace tarnvale::remote

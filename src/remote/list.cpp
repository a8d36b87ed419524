// Listing, canonical paths and ping over SFTP.
#include <algorithm>

#include <fmt/format.h>

#include "files/listing_order.hpp"
#include "ftp/session.hpp"
#include "platform/text/text.hpp"
#include "remote/operations.hpp"
#include "ssh/session.hpp"

namespace tarnvale::remote {
namespace sc = platform::sftpclient;

// Reads remote folders over SFTP, gives paths their canonical form and tests whether the server
// still answers. A listing settles the folder's path, reads the names, turns each into an entry,
// asks where links lead and sorts the result. The time limits come from the one object returned
// here by reference, so a change made through it applies to later operations, link resolution
// included. The Target overloads pass the work to whichever protocol serves the session.
RemoteOpLimits& remote_op_limits() {
  static RemoteOpLimits limits;
  return limits;
}

// The shape is a two-element array, [path, [entries]], so readers depend on the position and not
// on key names.
nlohmann::ordered_json to_json(const RemoteListing& l) {
  auto entries = nlohmann::ordered_json::array();
  auto& list = entries.get_ref<nlohmann::ordered_json::array_t&>();
  list.reserve(l.entries.size());
  for (const auto& e : l.entries) list.push_back(to_json(e));
  auto out = nlohmann::ordered_json::array();
  out.push_back(l.path);
  out.push_back(std::move(entries));
  return out;
}

namespace {
// Id 0 becomes "root", 1000 becomes "1000", and an id the server did not send stays empty. Groups
// go through here too, so group 0 also reads "root".
std::optional<std::string> id_text(const std::optional<uint32_t>& id) {
  if (!id) return std::nullopt;
  return *id == 0 ? std::string("root") : std::to_string(*id);
}
}  // namespace

files::RemoteEntry entry_from_attrs(const std::string& folder, const sc::NameEntry& e) {
  files::RemoteEntry out;
  out.name = e.filename;
  out.path = join_remote(folder, e.filename);
  // Both flags compare the same type bits, so an entry marked as a link has is_dir false even when
  // it leads to a folder.
  out.is_dir = e.attrs.type_bits() == sc::MODE_DIR;
  out.is_symlink = e.attrs.type_bits() == sc::MODE_SYMLINK;
  // Attributes the server left out become 0, so a 0 in these three fields can also mean unknown.
  out.size = e.attrs.size.value_or(0);
  out.modified = e.attrs.mtime.value_or(0);
  out.permissions = e.attrs.permissions.value_or(0);
  out.owner = id_text(e.attrs.uid);
  out.group = id_text(e.attrs.gid);
  return out;
}

Result<RemoteListing> list_remote_dir(SftpClient& sftp, std::string_view path) {
  if (has_nul(path)) return make_error(REMOTE_INVALID_PATH_TEXT);
  std::string given(path);
  if (given.empty()) given = ".";
  std::string folder = given;
  // Skips a round trip for paths that need no resolving. A failed realpath is not an error here:
  // the path as given is tried, and read_dir reports what is wrong with it.
  if (needs_canonical(given)) {
    auto rp = sftp.realpath(given, sc::deadline_in(remote_op_limits().canonical));
    if (rp && !rp.value().empty()) folder = rp.value();
  }
  auto names = sftp.read_dir(folder, sc::deadline_in(remote_op_limits().list));
  if (!names) {
    if (names.error().timed_out()) {
      return make_error(fmt::format("Listing remote directory '{}' timed out after 15s", folder));
    }
    return make_error(fmt::format("Failed to read remote directory '{}': {}", folder, names.error().text), names.error());
  }
  RemoteListing out;
  out.path = folder;
  out.entries.reserve(names.value().size());
  for (const auto& n : names.value()) {
    if (n.filename == "." || n.filename == "..") continue;
    auto e = entry_from_attrs(folder, n);
    if (e.is_symlink) {
      // Costs one more request per link. If it fails, the entry stays in the listing without a
      // target.
      auto target = sftp.readlink(e.path);
      if (target && !target.value().empty()) e.symlink_target = target.value();
    }
    out.entries.push_back(std::move(e));
  }
  files::sort_entries(out.entries);
  return out;
}

// Has no way to report failure: when the server cannot resolve the path, the caller gets it back
// as given, or "." for an empty one.
std::string canonicalize_remote_path(SftpClient& sftp, std::string_view path) {
  std::string given(path);
  if (given.empty()) given = ".";
  if (!needs_canonical(given)) return given;
  auto rp = sftp.realpath(given, sc::deadline_in(remote_op_limits().canonical));
  if (rp && !rp.value().empty()) return rp.value();
  return given;
}

// Resolving "." needs no particular file to exist. An error reply counts as false just as a
// timeout does.
bool ping_sftp(SftpClient& sftp) {
  auto rp = sftp.realpath(".", sc::deadline_in(remote_op_limits().ping));
  return rp.ok();
}

// --- Both protocols ------------------------------------------------------------------------------

Result<RemoteListing> list_dir(const Target& t, const std::string& path) {
  if (has_nul(path)) return make_error(REMOTE_INVALID_PATH_TEXT);
  return t.fs->list(path);
}

Result<std::string> canonicalize(const Target& t, const std::string& path) {
  if (has_nul(path)) return make_error(REMOTE_INVALID_PATH_TEXT);
  return t.fs->canonical(path);
}

bool ping(const Target& t) { return t.fs->ping(); }

}  // namespace tarnvale::remote

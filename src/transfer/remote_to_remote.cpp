#include "transfer/remote_to_remote.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <libssh/libssh.h>

#include "base/shell_quote.hpp"
#include "ftp/session.hpp"
#include "platform/log/log.hpp"
#include "platform/sshconn/connection.hpp"
#include "platform/text/text.hpp"
#include "local/path.hpp"
#include "remote/operations.hpp"
#include "transfer/relay.hpp"
#include "transfer/server_copy.hpp"
#include "ssh/exec.hpp"
#include "ssh/sftp_channels.hpp"

namespace tarnvale::transfer {
namespace sc = platform::sftpclient;

namespace {

std::string same_file_error(const std::string& path) {
  return fmt::format("Source and destination are the same file '{}'", path);
}

bool same_server(const std::string& host_a, uint16_t port_a, const std::string& user_a, const std::string& host_b,
                 uint16_t port_b, const std::string& user_b) {
  return platform::text::ascii_iequals(host_a, host_b) && port_a == port_b && user_a == user_b;
}

// The public key the SSH server showed, base64; empty when it cannot be told.
std::string server_host_key(platform::sshconn::Connection& conn) {
  std::string out;
  conn.run_on_thread([&](ssh_session s) {
    ssh_key key = nullptr;
    if (!s || ssh_get_server_publickey(s, &key) != SSH_OK || !key) return;
    char* b64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key, &b64) == SSH_OK && b64) out = b64;
    ssh_string_free_char(b64);
    ssh_key_free(key);
  });
  return out;
}

// Two SSH sessions reach one server when their servers showed the same host key, whatever host
// text reached them; without keys (records with no connection) host, port and user decide.
bool same_ssh_server(const ssh::ActiveSession& a, const ssh::ActiveSession& b) {
  auto ca = a.connection();
  auto cb = b.connection();
  if (ca && cb) {
    const std::string ka = server_host_key(*ca);
    const std::string kb = server_host_key(*cb);
    if (!ka.empty() && !kb.empty()) return ka == kb;
  }
  return same_server(a.host, a.port, a.username, b.host, b.port, b.username);
}

// What is known of whether source and destination are one file.
enum class Sameness { Same, Different, Unknown };

// How long the server's shell may take to say which file a path names.
constexpr std::chrono::seconds FILE_IDENTITY_TIMEOUT{15};

// "device:inode" of the file a path names on an SSH server (links followed), asked of its shell:
// SFTP v3 attributes carry no identity. Nothing when the shell cannot tell.
std::optional<std::string> file_identity(const ssh::ActiveSession& session, const std::string& path) {
  auto conn = session.connection();
  if (!conn) return std::nullopt;
  auto run = ssh::run_command(*conn, "stat -L -c %d:%i -- " + base::shell_quote(path), FILE_IDENTITY_TIMEOUT);
  if (!run || run.value().outcome != ssh::ExecOutcome::exited(0)) return std::nullopt;
  std::string id(platform::text::trim(run.value().output));
  const auto colon = id.find(':');
  auto digits = [](std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (colon == std::string::npos || !digits(std::string_view(id).substr(0, colon)) ||
      !digits(std::string_view(id).substr(colon + 1))) {
    return std::nullopt;
  }
  return id;
}

// Whether both sides name one file on one server (a truncating copy would empty its own source).
// Two FTP sessions count as one server when host, port and user agree, SSH sessions by their host
// key. SFTP paths are compared after the server has made them canonical (links and "." / ".."
// resolved), FTP paths in their lexical form. Two SFTP paths of one server that differ may still
// name one file (a hard link, a bind mount): their device and inode decide, and Unknown when the
// server cannot tell. Questions the server leaves unanswered otherwise decide nothing.
Sameness same_remote_file(const RemoteToRemoteRequest& req, const std::optional<remote::Target>& source,
                          const std::optional<remote::Target>& target, const std::string& src,
                          const std::string& dest) {
  if (req.src_session_id == req.dest_session_id && src == dest) return Sameness::Same;
  if (!source || !target) return Sameness::Different;
  const auto& src_ftp = source->ftp;
  const auto& dest_ftp = target->ftp;
  if (src_ftp || dest_ftp) {
    if (!src_ftp || !dest_ftp) return Sameness::Different;
    if (src_ftp != dest_ftp && !same_server(src_ftp->host, src_ftp->port, src_ftp->username, dest_ftp->host,
                                            dest_ftp->port, dest_ftp->username)) {
      return Sameness::Different;
    }
    return ftp_comparable_path(src, src_ftp->working_dir()) == ftp_comparable_path(dest, dest_ftp->working_dir())
               ? Sameness::Same
               : Sameness::Different;
  }
  const auto& s = source->ssh;
  const auto& d = target->ssh;
  if (s != d && !same_ssh_server(*s, *d)) return Sameness::Different;
  auto src_sftp = ssh::get_sftp(*s);
  auto dest_sftp = ssh::get_sftp(*d);
  if (!src_sftp || !dest_sftp) return Sameness::Different;
  auto a = src_sftp.value()->realpath(src);
  if (!a) return Sameness::Different;
  auto b = dest_sftp.value()->realpath(dest);
  if (b && a.value() == b.value()) return Sameness::Same;

  // Nothing at the destination: nothing there to truncate.
  auto dest_attrs = dest_sftp.value()->stat(dest);
  if (!dest_attrs) return dest_attrs.error().no_such_file() ? Sameness::Different : Sameness::Unknown;
  auto src_attrs = src_sftp.value()->stat(src);
  if (src_attrs && src_attrs.value().size && dest_attrs.value().size &&
      *src_attrs.value().size != *dest_attrs.value().size) {
    return Sameness::Different;
  }
  auto src_id = file_identity(*s, src);
  auto dest_id = src_id ? file_identity(*d, dest) : std::nullopt;
  if (!src_id || !dest_id) return Sameness::Unknown;
  return *src_id == *dest_id ? Sameness::Same : Sameness::Different;
}

// A hidden name beside `path` for the copy that is renamed over it.
std::string temporary_sibling(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return folder + "." + name + ".tarnvale-" + platform::text::uuid_v4().substr(0, 8) + ".tmp";
}

// Both sides SSH sessions: the destination written chunk by chunk from the source.
Result<void> streamed_copy(const CancelTest& cancelled, ProgressReporter& progress, const remote::Target& source,
                           const remote::Target& target, const std::string& src_path, const std::string& dest_path,
                           ConflictAction action, uint64_t total, bool may_be_source) {
  auto src_sftp = primary_sftp(source);
  if (!src_sftp) return make_error(src_sftp.error());
  auto dest_sftp = primary_sftp(target);
  if (!dest_sftp) return make_error(dest_sftp.error());
  sc::Client& from = *src_sftp.value();
  sc::Client& to = *dest_sftp.value();

  auto src = from.open(src_path, sc::FXF_READ);
  if (!src) return make_error(fmt::format("Failed to open source remote file '{}': {}", src_path, src.error().text));
  if (auto parent = remote_parent(dest_path); parent && !parent->empty()) {
    (void)remote::ensure_remote_dir_recursive(to, *parent);
  }

  uint64_t offset = 0;
  if (action == ConflictAction::Resume) {
    // Only "no such file" means absent: any other failure must not lead to a truncating create.
    if (auto attrs = to.stat(dest_path)) {
      const uint64_t size = attrs.value().size.value_or(0);
      if (total != 0 && size >= total) {
        progress.finish(total, total, 0, std::nullopt);
        return ok();
      }
      offset = size;
    } else if (!attrs.error().no_such_file()) {
      return make_error(fmt::format("Failed to check destination remote file '{}': {}", dest_path, attrs.error().text));
    }
  }

  std::unique_ptr<sc::File> dest;
  // A destination that may be the source itself is never truncated: the bytes go to a sibling
  // that replaces it in one step once complete, so a failure leaves the old file whole.
  std::string written_path = dest_path;
  if (offset == 0 && may_be_source) {
    if (!to.capabilities().posix_rename) {
      return make_error(fmt::format(
          "Cannot copy onto '{}': it may be the source itself, and the server cannot replace it safely", dest_path));
    }
    sc::Attrs mode;
    if (auto attrs = to.stat(dest_path); attrs && attrs.value().permissions) {
      mode.permissions = *attrs.value().permissions & 07777;
    }
    written_path = temporary_sibling(dest_path);
    auto f = to.open(written_path, sc::FXF_WRITE | sc::FXF_CREAT | sc::FXF_EXCL, mode);
    if (!f) return make_error(fmt::format("Failed to create destination remote file '{}': {}", dest_path, f.error().text));
    dest = std::move(f.value());
  } else if (offset == 0) {
    auto f = to.open(dest_path, sc::FXF_WRITE | sc::FXF_CREAT | sc::FXF_TRUNC);
    if (!f) return make_error(fmt::format("Failed to create destination remote file '{}': {}", dest_path, f.error().text));
    dest = std::move(f.value());
  } else {
    // Resume: the source is read from the destination's length on, and appended there.
    src.value()->seek(offset);
    auto f = to.open(dest_path, sc::FXF_WRITE | sc::FXF_APPEND);
    if (!f) {
      return make_error(
          fmt::format("Failed to open destination remote file '{}' for resume: {}", dest_path, f.error().text));
    }
    dest = std::move(f.value());
    dest->seek(offset);
  }

  // The sibling goes whenever the copy does not complete.
  struct DropSibling {
    sc::Client& to;
    const std::string& path;
    bool active;
    ~DropSibling() {
      if (active) (void)to.remove(path);
    }
  } drop{to, written_path, written_path != dest_path};

  std::vector<char> buffer(REMOTE_TO_REMOTE_CHUNK, 0);
  uint64_t transferred = offset;
  // The start event was the first event of this call: no further one here.
  progress.start(offset, total, ProgressReporter::FirstEvent::Never);
  for (;;) {
    if (cancelled()) {
      progress.finish(transferred, total, 0, TRANSFER_CANCELLED);
      return make_error(TRANSFER_CANCELLED);
    }
    auto n = src.value()->read(buffer.data(), buffer.size());
    if (!n) return make_error(fmt::format("Read error from source remote file: {}", n.error().text));
    if (n.value() == 0) break;
    if (auto w = dest->write(std::string_view(buffer.data(), n.value())); !w) {
      return make_error(fmt::format("Write error to destination remote file: {}", w.error().text));
    }
    transferred += n.value();
    progress.chunk_written(transferred, total != 0 ? total : transferred);
  }
  // Writes are in flight until here: a failure they met shows at the flush or the close.
  if (auto f = dest->flush(); !f) {
    return make_error(fmt::format("Failed to flush destination remote file '{}': {}", dest_path, f.error().text));
  }
  if (auto c = dest->close(); !c) {
    return make_error(fmt::format("Failed to close destination remote file '{}': {}", dest_path, c.error().text));
  }
  if (drop.active) {
    if (auto r = to.posix_rename(written_path, dest_path); !r) {
      return make_error(fmt::format("Failed to replace destination remote file '{}': {}", dest_path, r.error().text));
    }
    drop.active = false;
  }
  progress.finish_success(transferred, progress.speed_now(transferred));
  return ok();
}

}  // namespace

std::string ftp_comparable_path(std::string_view path, std::string_view working_dir) {
  std::vector<std::string_view> segments;
  auto take = [&](std::string_view p) {
    size_t pos = 0;
    while (pos <= p.size()) {
      size_t next = p.find('/', pos);
      if (next == std::string_view::npos) next = p.size();
      std::string_view seg = p.substr(pos, next - pos);
      if (seg == "..") {
        if (!segments.empty()) segments.pop_back();
      } else if (!seg.empty() && seg != ".") {
        segments.push_back(seg);
      }
      pos = next + 1;
    }
  };
  if (path.empty() || path.front() != '/') take(working_dir);
  take(path);
  std::string out;
  for (auto seg : segments) {
    out += '/';
    out += seg;
  }
  return out.empty() ? std::string("/") : out;
}

std::string remote_transfer_file_name(const std::string& normalized_path) {
  std::string last;
  size_t pos = 0;
  while (pos <= normalized_path.size()) {
    size_t next = normalized_path.find('/', pos);
    if (next == std::string::npos) next = normalized_path.size();
    if (next > pos) last = normalized_path.substr(pos, next - pos);
    pos = next + 1;
  }
  return last.empty() ? std::string("file") : last;
}

Result<void> transfer_remote_to_remote(base::AppHandle& app, const CancelTest& cancelled,
                                       const std::optional<remote::Target>& source,
                                       const std::optional<remote::Target>& dest, const RemoteToRemoteRequest& req,
                                       const TransferOptions& options) {
  log::info(TRANSFER_LOG_TARGET,
            "Command sftp_transfer_remote_to_remote: src_session='{}', dest_session='{}', transfer_id='{}', "
            "src='{}' -> dest='{}', conflict={}",
            req.src_session_id, req.dest_session_id, req.transfer_id, req.src_path, req.dest_path,
            optional_form(req.conflict_action));
  const ConflictAction action = parse_conflict_action(req.conflict_action);
  const std::string& src_path = req.src_path;
  const std::string& dest_path = req.dest_path;
  const uint64_t total = req.file_size.value_or(0);
  ProgressReporter progress(app, req.transfer_id, platform::text::utf8_lossy(remote_transfer_file_name(src_path)),
                            "upload", options.clock);
  // Sent on every call, before any session is looked up.
  progress.send(0, total, 0, false, std::nullopt);

  if (contains_nul(src_path) || contains_nul(dest_path)) return make_error(local::INVALID_PATH_CONTROL_CHARS);

  if (action == ConflictAction::Skip && dest) {
    // The conflict rule of every remote command: only "absent" lets the copy go on.
    auto found = remote::check_conflict(*dest, dest_path);
    if (!found) return found.failure();
    if (found.value().exists) {
      progress.finish(total, total, 0, std::nullopt);
      return ok();
    }
  }

  const Sameness same = same_remote_file(req, source, dest, src_path, dest_path);
  if (same == Sameness::Same) return make_error(same_file_error(src_path));

  if (!source) return make_error(fmt::format("Source session '{}' not found", req.src_session_id));
  if (!dest) return make_error(fmt::format("Destination session '{}' not found", req.dest_session_id));

  if (req.src_session_id == req.dest_session_id && source->ssh && action != ConflictAction::Resume) {
    auto copy = try_server_side_copy(*source->ssh, progress, src_path, dest_path, total, options.server_copy_timeout);
    if (copy.outcome == ServerCopyOutcome::Copied) return ok();
    if (copy.outcome == ServerCopyOutcome::Failed) return make_error(copy.error);
  }

  if (source->ftp || dest->ftp) {
    RelayRequest relay{src_path, dest_path, total, options.relay_temp_dir};
    return relay_remote_to_remote(cancelled, progress, *source, *dest, relay);
  }
  return streamed_copy(cancelled, progress, *source, *dest, src_path, dest_path, action, total,
                       same == Sameness::Unknown);
}

}  // namespace tarnvale::transfer

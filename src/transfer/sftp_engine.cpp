// The transfer engine of an SSH session: the queue's transfers on the session's transfer SFTP
// channels, whole-file streams on its primary SFTP client, the server-side copy through its shell,
// and sameness by the server's canonical paths and file identities.
#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <libssh/libssh.h>

#include "base/shell_quote.hpp"
#include "platform/log/log.hpp"
#include "platform/sshconn/connection.hpp"
#include "platform/text/text.hpp"
#include "remote/fs.hpp"
#include "remote/operations.hpp"
#include "ssh/exec.hpp"
#include "ssh/session.hpp"
#include "ssh/sftp_channels.hpp"
#include "transfer/engine.hpp"
#include "transfer/whole_file.hpp"

namespace tarnvale::transfer {
namespace sc = platform::sftpclient;
namespace {

constexpr std::size_t STREAM_CHUNK = 65'536;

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

// How long the server's shell may take to say which file a path names.
constexpr std::chrono::seconds FILE_IDENTITY_TIMEOUT{15};

// "device:inode" of the file a path names on an SSH server (links followed), asked of its shell:
// SFTP v3 attributes carry no identity. Nothing when the shell cannot tell.
std::optional<std::string> identity_by_shell(const ssh::ActiveSession& session, const std::string& path) {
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

class SftpEngine final : public TransferEngine {
 public:
  SftpEngine(std::shared_ptr<ssh::ActiveSession> session, ssh::SftpSession client)
      : session_(std::move(session)), client_(std::move(client)) {}

  Result<void> download(base::AppHandle& app, const CancelTest& cancelled, const DownloadRequest& req,
                        const TransferOptions& options) override {
    auto channel = ssh::get_transfer_sftp(*session_);
    if (!channel) return channel.failure();
    return download_file(app, cancelled, *channel.value(), req, options);
  }

  // One transfer channel carries the run, renewed when it closes.
  std::vector<Result<void>> download_files(base::AppHandle& app, const std::vector<RunFile>& files,
                                           const TransferOptions& options) override {
    return download_run(app, [this] { return ssh::get_transfer_sftp(*session_); }, files, options);
  }

  Result<void> upload(base::AppHandle& app, const CancelTest& cancelled, const UploadRequest& req,
                      const TransferOptions& options) override {
    auto channel = ssh::get_transfer_sftp(*session_);
    if (!channel) return channel.failure();
    return upload_file(app, cancelled, *channel.value(), req, options);
  }

  // The descriptor is read through its /proc/self/fd entry, which opens that very file whatever its
  // name now leads to, on one of the session's transfer channels.
  Result<void> upload_descriptor(int fd, const std::string& remote_path, const std::optional<std::string>& parent,
                                 const CancelTest&) override {
    auto channel = ssh::get_transfer_sftp(*session_);
    if (!channel) return make_error(fmt::format("SFTP error: {}", channel.error()));
    if (parent) remote::ensure_dir(*remote::sftp_fs(session_, channel.value()), *parent);
    SftpEngine on_channel(session_, channel.value());
    return upload_whole_file(on_channel, fmt::format("/proc/self/fd/{}", fd), remote_path);
  }

  Result<void> read_stream(const std::string& path, const ChunkSink& sink, const StopTest& stop) override {
    auto c = client();
    if (!c) return c.failure();
    auto remote = c.value()->open(path, sc::FXF_READ);
    if (!remote) return make_error(fmt::format("Failed to open remote file '{}': {}", path, remote.error().text));
    std::vector<char> buffer(STREAM_CHUNK);
    for (;;) {
      if (stop && stop()) return make_error(TRANSFER_CANCELLED);
      auto n = remote.value()->read(buffer.data(), buffer.size());
      if (!n) return make_error(fmt::format("Failed to stream remote file '{}': {}", path, n.error().text));
      if (n.value() == 0) break;
      if (auto w = sink(std::string_view(buffer.data(), n.value())); !w) return w;
    }
    return ok();
  }

  Result<void> write_stream(const std::string& path, const ChunkSource& source, const StopTest& stop) override {
    auto c = client();
    if (!c) return c.failure();
    std::optional<sc::SftpError> initial;
    auto f = create_with_parents(*c.value(), path, initial);
    if (!f) {
      return make_error(fmt::format("Failed to create remote file '{}' (initial error: {}): {}", path,
                                    initial ? initial->text : std::string(), f.error().text));
    }
    auto& dest = *f.value();
    std::vector<char> buffer(STREAM_CHUNK);
    for (;;) {
      if (stop && stop()) return make_error(TRANSFER_CANCELLED);
      auto n = source(buffer.data(), buffer.size());
      if (!n) return n.failure();
      if (n.value() == 0) break;
      if (auto w = dest.write(std::string_view(buffer.data(), n.value())); !w) {
        return make_error(fmt::format("Failed to stream file to '{}': {}", path, w.error().text));
      }
    }
    if (auto fl = dest.flush(); !fl) {
      return make_error(fmt::format("Failed to flush remote file '{}': {}", path, fl.error().text));
    }
    if (auto cl = dest.close(); !cl) {
      return make_error(fmt::format("Failed to close remote file '{}': {}", path, cl.error().text));
    }
    return ok();
  }

  Result<void> replace(const std::string& from, const std::string& to) override {
    auto c = client();
    if (!c) return c.failure();
    // The replacement keeps the mode bits of the file it replaces.
    if (auto there = c.value()->stat(to); there && there.value().permissions) {
      sc::Attrs mode;
      mode.permissions = *there.value().permissions & 07777;
      (void)c.value()->setstat(from, mode);
    }
    auto r = c.value()->capabilities().posix_rename ? c.value()->posix_rename(from, to) : c.value()->rename(from, to);
    if (!r) return make_error(fmt::format("Failed to replace remote file '{}': {}", to, r.error().text));
    return ok();
  }

  bool same_server_as(const TransferEngine& other) const override {
    auto* o = dynamic_cast<const SftpEngine*>(&other);
    if (!o) return false;
    return session_ == o->session_ || same_ssh_server(*session_, *o->session_);
  }

  std::optional<std::string> comparable_path(const std::string& path) override {
    auto c = client();
    if (!c) return std::nullopt;
    auto real = c.value()->realpath(path);
    if (!real) return std::nullopt;
    return real.value();
  }
  bool paths_decide_sameness() const override { return false; }
  std::optional<std::string> file_identity(const std::string& path) override { return identity_by_shell(*session_, path); }

  Result<std::optional<uint64_t>> size_at(const std::string& path) override {
    auto c = client();
    if (!c) return c.failure();
    auto attrs = c.value()->stat(path);
    if (!attrs) {
      if (attrs.error().no_such_file()) return std::optional<uint64_t>();
      return make_error(fmt::format("Failed to check remote path '{}': {}", path, attrs.error().text));
    }
    return std::optional<uint64_t>(attrs.value().size.value_or(0));
  }

  ServerCopyResult server_side_copy(ProgressReporter& progress, const std::string& src_path,
                                    const std::string& dest_path, uint64_t total,
                                    std::chrono::milliseconds timeout) override {
    return try_server_side_copy(*session_, progress, src_path, dest_path, total, timeout);
  }

  bool streams_to(const TransferEngine& dest) const override { return dynamic_cast<const SftpEngine*>(&dest) != nullptr; }

  Result<void> streamed_copy(const CancelTest& cancelled, ProgressReporter& progress, TransferEngine& dest_engine,
                               const std::string& src_path, const std::string& dest_path, ConflictAction action,
                               uint64_t total, bool may_be_source) override {
    auto src_sftp = client();
    if (!src_sftp) return make_error(src_sftp.error());
    auto dest_sftp = static_cast<SftpEngine&>(dest_engine).client();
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

  // The primary SFTP client: the one given, else the session's.
  Result<ssh::SftpSession> client() {
    if (client_) return client_;
    return ssh::get_sftp(*session_);
  }

 private:
  std::shared_ptr<ssh::ActiveSession> session_;
  ssh::SftpSession client_;
};

}  // namespace

std::shared_ptr<TransferEngine> sftp_engine(std::shared_ptr<ssh::ActiveSession> session, ssh::SftpSession client) {
  return std::make_shared<SftpEngine>(std::move(session), std::move(client));
}

}  // namespace tarnvale::transfer

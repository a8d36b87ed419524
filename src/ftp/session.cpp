// Life cycle, listing and contents of an FTP session.
#include "ftp/session.hpp"


#include <thread>

#include <fmt/format.h>

#include "files/listing_order.hpp"
#include "ftp/listing.hpp"
#include "ftp/whole_file.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/task_pool.hpp"
#include "platform/text/text.hpp"

namespace tarnvale::ftp {
namespace {

constexpr const char* LOG_TARGET = "app_lib::ftp";
// Size of the read buffer on the stack, and so the most a read can overshoot its limit before the
// check stops it.
constexpr std::size_t DATA_CHUNK = 65536;

// Made by io_error, so it has the kind Lost: a session without a primary connection looks to the
// retry rule like one whose connection dropped.
Error not_connected() { return io_error("not connected"); }

}  // namespace

// Leaves primary_ null, so connected() and ping() return false and a listing fails with "not
// connected".
ActiveFtpSession::ActiveFtpSession(std::string session_id, std::string host, uint16_t port, std::string username,
                                   bool secure)
    : session_id(std::move(session_id)), host(std::move(host)), port(port), username(std::move(username)),
      secure(secure), allow_invalid_certs(false) {}

// The flag in plain_ascii_type_ is shared with the given parameters, not copied, and params()
// hands the same one on to later connections. An empty password is stored as none and comes back
// from params() as an empty string.
ActiveFtpSession::ActiveFtpSession(std::string session_id, FtpConnectParams params, ConnectedStream connected)
    : session_id(std::move(session_id)), host(params.host), port(params.port), username(params.username),
      secure(params.secure), allow_invalid_certs(params.allow_invalid_certs),
      password_(params.password.empty() ? std::nullopt : std::optional<std::string>(params.password)),
      plain_ascii_type_(params.plain_ascii_type), primary_(std::move(connected.stream)), features_(connected.features),
      await_ticket_(connected.ticket_seen),
      working_dir_(connected.initial_dir.empty() ? std::string("/") : std::move(connected.initial_dir)) {
  // A server that answered FEAT without MLST is not asked for MLSD.
  if (features_.known && !features_.mlsd) mlsd_state_->store(MLSD_UNSUPPORTED);
}

FtpConnectParams ActiveFtpSession::params() const {
  return FtpConnectParams{host, port, username, password_.value_or(""), secure, allow_invalid_certs, plain_ascii_type_,
                          features_, await_ticket_};
}

// Returns a copy, since a listing on another thread may replace the string once the lock is
// released.
std::string ActiveFtpSession::working_dir() const {
  std::shared_lock l(wd_mutex_);
  return working_dir_;
}

// --- Life cycle ------------------------------------------------------------------------------

Result<void> ActiveFtpSession::close() {
  // Set before any lock is taken. A reconnect checks this flag under primary_swap_mutex_, so
  // either it sees the flag or the code below sees the stream it has registered or installed.
  closed_ = true;
  std::vector<std::unique_ptr<FtpClientStream>> idle;
  // The streams move into idle, which owns them until the function returns; to_quit holds plain
  // pointers into it.
  for (auto& pooled : pool_->drain_all()) {
    if (pooled.stream) idle.push_back(std::move(pooled.stream));
  }
  std::vector<FtpClientStream*> to_quit;
  for (auto& stream : idle) to_quit.push_back(stream.get());
  // The primary connection stays in place (held until its QUIT is done); a busy one is cut instead.
  std::unique_lock busy(*primary_mutex_, std::try_to_lock);
  {
    std::lock_guard swap(primary_swap_mutex_);
    if (primary_ && busy.owns_lock()) {
      to_quit.push_back(primary_.get());
    } else if (primary_) {
      primary_->interrupt();  // its operation fails at once
    }
    if (reconnecting_) reconnecting_->interrupt();  // a log-in under way ends too
  }
  // Every QUIT at once, each within its own limit: a frozen server costs that limit once.
  const auto limit = ftp_limits().quit;
  std::vector<std::thread> quits;
  quits.reserve(to_quit.size());
  for (FtpClientStream* stream : to_quit) quits.emplace_back([stream, limit] { (void)stream->quit_within(limit); });
  // All threads must be joined before idle and the lock on the primary connection go out of scope,
  // because they use those streams through raw pointers.
  for (auto& t : quits) t.join();
  return ok();
}

// Logs in while holding primary_mutex_, so no operation can use the old connection meanwhile. The
// swap lock is taken only for short steps, which lets close() reach the log-in and interrupt it.
// If the log-in fails, the old connection stays in place.
Result<void> ActiveFtpSession::reconnect() {
  std::lock_guard l(*primary_mutex_);
  if (closed_) return fail(fmt::format("Failed to reconnect: {}", not_connected().message), not_connected());
  auto c = connect_ftp_stream(params(), [this](FtpClientStream* s) {
    std::lock_guard swap(primary_swap_mutex_);
    reconnecting_ = s;
    // Covers a close() that ran after the check above but before this stream was registered, and
    // so found nothing to interrupt.
    if (s && closed_) s->interrupt();
  });
  const std::string remembered = working_dir();
  {
    std::lock_guard swap(primary_swap_mutex_);
    // A disconnect that answered meanwhile wins: the new connection is dropped unused.
    if (closed_) return fail(fmt::format("Failed to reconnect: {}", not_connected().message), not_connected());
    if (!c) return c.failure();
    primary_ = std::move(c.value().stream);  // the old connection is dropped without QUIT
  }
  // A new log-in does not start in the remembered folder. The result is ignored, because
  // try_list_dir asks PWD before it relies on the current folder.
  if (!remembered.empty() && remembered != "/") (void)primary_->cwd(remembered);
  return {};
}

void ActiveFtpSession::open_transfer_connection_in_background() {
  if (closed_ || !pool_->begin_opening()) return;
  // The task captures the pool and a copy of the parameters but not the session, so it may outlive
  // the session. Both a failed log-in and an exception still reach end_opening, with an empty
  // stream, which ends what begin_opening started.
  platform::runtime::global_pool().spawn([pool = pool_, params = params()] {
    std::optional<PooledFtpStream> opened;
    try {
      auto c = connect_ftp_stream(params, [&](FtpClientStream* s) { pool->set_opening_stream(s); });
      if (c) {
        opened = PooledFtpStream{std::move(c.value().stream), FtpFileType::Image};
      } else {
        log::debug(LOG_TARGET, "[ftp] No transfer connection opened ahead: {}", c.error());
      }
    } catch (const std::exception& e) {
      log::debug(LOG_TARGET, "[ftp] No transfer connection opened ahead: {}", e.what());
    }
    // Closed meanwhile (or the pool is full): a polite QUIT, its reply ignored.
    if (auto back = pool->end_opening(std::move(opened)); back && back->stream) {
      (void)back->stream->quit_within(ftp_limits().quit);
    }
  });
}

bool ActiveFtpSession::ping() {
  std::unique_lock l(*primary_mutex_, std::try_to_lock);
  if (!l.owns_lock()) return true;  // a busy connection counts as alive
  if (!primary_) return false;
  return primary_->noop().ok();
}

// --- Listing ---------------------------------------------------------------------------------

Result<FtpListing> ActiveFtpSession::try_list_dir(const std::string& path, bool remember) {
  // Held from CWD to LIST, so no other operation can change the connection's folder in between.
  // The working folder lock is only taken inside it, never the other way round.
  std::lock_guard l(*primary_mutex_);
  if (!primary_) return fail(fmt::format("Failed to list directory: {}", not_connected().message), not_connected());
  FtpClientStream& c = *primary_;
  const std::string remembered = working_dir();
  std::string folder;
  if (!path.empty() && path != "." && path != remembered) {
    if (auto r = c.cwd(path); !r) {
      return fail(fmt::format("Failed to change directory to '{}': {}", path, r.error()), r.failure());
    }
    auto p = c.pwd();
    // PWD gives the server's own form of the path; the caller's spelling serves only when PWD
    // fails.
    folder = p ? p.value() : path;
  } else {
    // A walk with remember false may have left the connection elsewhere. With /a remembered and
    // the connection in /b, listing "." sees /b here and goes back to /a first; when the two
    // agree, the CWD is saved.
    auto p = c.pwd();
    if (p && p.value() == remembered) {
      folder = remembered;
    } else {
      (void)c.cwd(path.empty() || path == "." ? remembered : path);
      // Asked again because the CWD result is not checked: the listing is labelled with the folder
      // the server reports.
      auto again = c.pwd();
      folder = again ? again.value() : remembered;
    }
  }
  auto lines = c.list();
  if (!lines) {
    const std::string text = lines.error();
    // Only the message changes here. The original failure is passed on with it, so the retry
    // decision is the same as for any other listing error.
    if (c.kind() == FtpClientStream::Kind::Tls &&
        (text.find("invalid syntax") != std::string::npos || text.find("10053") != std::string::npos)) {
      return fail(fmt::format("Failed to list directory: {}. The server aborted the FTPS data connection. On vsFTPd "
                              "servers, this occurs when 'require_ssl_reuse=YES' is enabled (vsFTPd rejects TLS "
                              "data channels without session reuse). Please add 'require_ssl_reuse=NO' to "
                              "/etc/vsftpd.conf on the server and restart vsftpd.",
                              text),
                  lines.failure());
    }
    return fail(fmt::format("Failed to list directory: {}", text), lines.failure());
  }
  std::vector<RemoteEntry> entries;
  for (const auto& line : lines.value()) {
    if (auto e = parse_ftp_list_line(line, folder)) entries.push_back(std::move(*e));
  }
  files::sort_entries(entries);
  // Reached only after a successful LIST, so a failed listing keeps the old working folder. The
  // copy must come before folder is moved into the result.
  if (remember) {
    std::unique_lock w(wd_mutex_);
    working_dir_ = folder;
  }
  return FtpListing{std::move(folder), std::move(entries)};
}

// retry_once calls reconnect(), which takes primary_mutex_. That mutex is not recursive, so the
// lock has to stay inside the attempt and be released when it returns; taking it here would
// deadlock.
Result<FtpListing> ActiveFtpSession::list_dir(const std::string& path, bool remember) {
  return retry_once<FtpListing>("list_dir", [&] { return try_list_dir(path, remember); });
}

// Works on the connection it is given and takes no lock, so the caller must hold that connection
// for itself. The LIST path leaves it standing in the listed folder.
Result<std::vector<RemoteEntry>> list_ftp_dir_entries(FtpClientStream& conn, const std::string& folder,
                                                            std::atomic<uint8_t>& mlsd_state) {
  const uint8_t state = mlsd_state.load();
  if (state != MLSD_UNSUPPORTED) {
    auto lines = conn.mlsd(folder);
    if (lines) {
      if (state == MLSD_UNKNOWN) mlsd_state.store(MLSD_SUPPORTED);
      std::vector<RemoteEntry> out;
      for (const auto& line : lines.value()) {
        if (auto e = parse_ftp_mlsd_line(line, folder)) out.push_back(std::move(*e));
      }
      return out;
    }
    // No fallback on a dead connection.
    if (lines.failure().connection_lost()) return fail(lines.error(), lines.failure());
    // Only a first, undecided attempt settles the state. Once MLSD has worked, a refusal for one
    // folder falls back to LIST for that folder alone, and the next call tries MLSD again.
    if (state == MLSD_UNKNOWN) mlsd_state.store(MLSD_UNSUPPORTED);
  }
  if (auto r = conn.cwd(folder); !r) return fail(r.error(), r.failure());
  auto lines = conn.list();
  if (!lines) return fail(lines.error(), lines.failure());
  std::vector<RemoteEntry> out;
  for (const auto& line : lines.value()) {
    if (auto e = parse_ftp_list_line(line, folder)) out.push_back(std::move(*e));
  }
  return out;
}

// --- Contents --------------------------------------------------------------------------------

Result<std::string> ActiveFtpSession::try_read_file_binary(const std::string& path, uint64_t limit,
                                                            std::string_view too_big) {
  std::lock_guard l(*primary_mutex_);
  // Must come before SIZE and RETR, as both depend on the transfer type: in ASCII mode line
  // endings may be converted. The dereference below relies on this failing for a null pointer.
  if (auto t = set_binary_type(primary_.get()); !t) return t.failure();
  FtpClientStream& c = *primary_;
  // A size the server states is refused before any data moves.
  if (auto size = c.size(path); size && size.value() > limit) return fail(std::string(too_big));
  auto data = c.retr(path);
  if (!data) return fail(fmt::format("Failed to retrieve file '{}': {}", path, data.error()), data.failure());
  std::string out;
  char chunk[DATA_CHUNK];
  for (;;) {
    auto n = data.value()->read(chunk, sizeof chunk);
    if (!n) {
      c.abandon(std::move(data.value()));
      return fail(fmt::format("Failed to read file '{}': {}", path, n.error()), n.failure());
    }
    if (n.value() == 0) break;
    // Appended before the check: at the default limit of 26214400, 400 full chunks of 65536 just
    // fit and any further byte ends the read.
    out.append(chunk, n.value());
    // Past the limit the data connection is dropped; the control connection is renewed later.
    if (out.size() > limit) {
      c.abandon(std::move(data.value()));
      return fail(std::string(too_big));
    }
  }
  // The end of the data alone does not prove the file is whole, so the bytes are returned only
  // when finish succeeds.
  if (auto done = c.finish(std::move(data.value())); !done) {
    return fail(fmt::format("Failed to read file '{}': {}", path, done.error()), done.failure());
  }
  return out;
}

Result<void> ActiveFtpSession::try_write_file_binary(const std::string& path, std::string_view bytes) {
  std::lock_guard l(*primary_mutex_);
  if (auto t = set_binary_type(primary_.get()); !t) return t;
  FtpClientStream& c = *primary_;
  auto data = c.stor(path);
  if (!data) return fail(fmt::format("Failed to save file '{}': {}", path, data.error()), data.failure());
  // By now the transfer has begun, so the retry rule returns this failure instead of sending the
  // file a second time.
  if (auto w = data.value()->write(bytes); !w) {
    c.abandon(std::move(data.value()));
    return fail(fmt::format("Failed to stream save file '{}': {}", path, w.error()), w.failure());
  }
  return finish_upload(c, std::move(data.value()), path, "Failed to finalize FTP save file '{}': {}");
}

Result<std::string> ActiveFtpSession::read_file_binary(const std::string& path, uint64_t limit,
                                                      std::string_view too_big) {
  return retry_once<std::string>("read_file_binary", [&] { return try_read_file_binary(path, limit, too_big); });
}

// bytes is a view that a second attempt reads again from the start, so the caller's buffer must
// stay unchanged until this returns.
Result<void> ActiveFtpSession::write_file_binary(const std::string& path, std::string_view bytes) {
  return retry_once<void>("write_file_binary", [&] { return try_write_file_binary(path, bytes); });
}

// No data transfer is involved, so a lost connection alone decides the retry. Setting the same
// mode twice does no harm if the first command had already taken effect.
Result<void> ActiveFtpSession::set_permissions(const std::string& path, uint32_t mode) {
  return retry_once<void>("set_permissions", [&] { return try_set_permissions(path, mode); });
}

}  // namespace tarnvale::ftp

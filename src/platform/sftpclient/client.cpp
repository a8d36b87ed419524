/*
 * Speaks SFTP version 3 over a Transport with many requests outstanding at once. Client::start
 * does the version exchange on the caller's thread and then starts a reader thread, which matches
 * each reply by request id to an entry in pending_, stores the result there and wakes the waiter.
 * Callers send through send_request or dispatch, then wait for or abandon the Pending; when the
 * connection is lost, fail_all completes whatever is still pending. File adds read-ahead and
 * gathered writes on top, so a write's failure may surface only in a later write, flush or close.
 */
#include "platform/sftpclient/client.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace tarnvale::platform::sftpclient {

// Only a Status error breaks out of the first switch; the second then goes by the server's code,
// so FX_PERMISSION_DENIED gives Denied and FX_FAILURE gives Refused.
base::ErrorKind SftpError::shared_kind() const {
  switch (kind) {
    case Kind::TimedOut: return base::ErrorKind::TimedOut;
    case Kind::ConnectionLost: return base::ErrorKind::Lost;
    case Kind::Unsupported: return base::ErrorKind::Refused;
    case Kind::Protocol: return base::ErrorKind::Other;
    case Kind::Status: break;
  }
  switch (status) {
    case FX_NO_SUCH_FILE: return base::ErrorKind::NotFound;
    case FX_PERMISSION_DENIED: return base::ErrorKind::Denied;
    case FX_NO_CONNECTION:
    case FX_CONNECTION_LOST: return base::ErrorKind::Lost;
    case FX_FAILURE:
    case FX_OP_UNSUPPORTED: return base::ErrorKind::Refused;
    default: return base::ErrorKind::Other;
  }
}
namespace {

// Bytes of a DATA reply around its payload: length, type, id, data length.
constexpr uint32_t DATA_REPLY_OVERHEAD = 4 + 1 + 4 + 4;
// Bytes of a WRITE request around its data, without the handle: length, type, id, handle length,
// offset, data length.
constexpr uint32_t WRITE_REQUEST_OVERHEAD = 4 + 1 + 4 + 4 + 8 + 4;
// OpenSSH servers refuse reads over this length (their read cap).
constexpr uint32_t OPENSSH_MAX_READ = 261120;
// How long one wait of the reader thread lasts before it looks at the stop flag again.
constexpr auto READER_TICK = std::chrono::milliseconds(500);
// The read-ahead window a seek goes back to; read widens it as full replies come in.
constexpr uint32_t INITIAL_READ_WINDOW = 4;

SftpError timed_out_error() { return SftpError(SftpError::Kind::TimedOut, "Request timed out"); }
SftpError protocol_error(std::string what) { return SftpError(SftpError::Kind::Protocol, std::move(what)); }
SftpError unexpected_reply() { return protocol_error("Unexpected reply from the server"); }

}  // namespace

Client::Client(std::unique_ptr<Transport> t, Settings s) : transport_(std::move(t)), settings_(s) {}

// close comes before join because it sets closed_ and closes the transport, which is what lets
// reader_loop end. The thread works on a raw pointer to this client, so it must be gone before the
// members are. A start that failed early has no thread yet, hence the joinable test.
Client::~Client() {
  close();
  if (reader_.joinable()) reader_.join();
}

Outcome<std::shared_ptr<Client>> Client::start(std::unique_ptr<Transport> transport, Settings settings,
                                               Clock::time_point deadline) {
  std::shared_ptr<Client> c(new Client(std::move(transport), settings));
  auto init = PacketWriter(FXP_INIT).u32(SFTP_VERSION).finish();
  if (auto r = c->transport_->send(init); !r) {
    return SftpError(SftpError::Kind::ConnectionLost, r.error());
  }
  // The version reply is read here, before the reader thread exists.
  std::optional<std::string> body;
  // The framer gives nothing both when it needs more bytes and when the stream is malformed, so
  // broken is asked before receiving. Bytes that arrive behind the version packet stay in framer_,
  // where reader_loop picks them up.
  while (!(body = c->framer_.next())) {
    if (c->framer_.broken()) return protocol_error("Malformed version packet from the server");
    std::string reason;
    c->recv_buf_.clear();
    auto st = c->transport_->recv(c->recv_buf_, deadline, reason);
    if (st == Transport::RecvStatus::TimedOut) return timed_out_error();
    if (st == Transport::RecvStatus::Closed) {
      return SftpError(SftpError::Kind::ConnectionLost,
                       reason.empty() ? "The server closed the channel" : reason);
    }
    c->framer_.feed(c->recv_buf_);
  }
  auto version = decode_version(*body);
  if (!version) return protocol_error("The server did not answer the SFTP version exchange");
  if (version->version < SFTP_VERSION) {
    return protocol_error(fmt::format("The server speaks SFTP version {}, version 3 is needed", version->version));
  }
  c->server_version_ = version->version;
  for (const auto& [name, data] : version->extensions) {
    if (name == EXT_LIMITS) c->caps_.limits = true;
    if (name == EXT_POSIX_RENAME) c->caps_.posix_rename = true;
    if (name == EXT_FSYNC) c->caps_.fsync = true;
    // The suffix alone is 12 characters, so the length test asks for a name in front of it. One
    // such extension marks the server as OpenSSH, which turns on the read cap and several READDIRs
    // at once.
    if (name.size() > 12 && name.ends_with("@openssh.com")) c->caps_.openssh = true;
  }
  // A first set of sizes from the settings alone; it stands when the server offers no limits, and
  // is worked out again once its limits are known.
  c->compute_sizes();
  // Captures a raw pointer on purpose: a shared_ptr held by the loop would keep the client alive,
  // and the destructor that stops the loop would not run.
  c->reader_ = std::thread([raw = c.get()] { raw->reader_loop(); });

  if (c->caps_.limits) {
    auto p = c->send_request(FXP_EXTENDED, [](PacketWriter& w) { w.str(EXT_LIMITS); });
    auto r = c->wait(p, deadline);
    // Only a time-out or a lost connection ends the start. A refusal or an unreadable answer
    // leaves server_limits empty, and the client works with its own settings.
    if (!r) {
      if (r.error().timed_out()) return r.error();
      if (r.error().kind == SftpError::Kind::ConnectionLost) return r.error();
    } else if (auto* ext = std::get_if<ExtendedReply>(&r.value())) {
      if (auto lim = decode_limits(ext->payload)) c->caps_.server_limits = *lim;
    }
    c->compute_sizes();
  }
  return c;
}

// Each size is the smaller of the client's setting and the server's limit, where a limit of zero
// counts as none given. The floor of 1024 keeps the subtraction of the 13 overhead bytes from
// wrapping. With a packet size of 34000 and no limits, read_chunk_ becomes 33987.
void Client::compute_sizes() {
  uint64_t packet = settings_.max_packet_length;
  const auto& lim = caps_.server_limits;
  if (lim && lim->max_packet_length > 0) packet = std::min<uint64_t>(packet, lim->max_packet_length);
  max_packet_ = static_cast<uint32_t>(std::max<uint64_t>(packet, 1024));
  uint64_t read = max_packet_ - DATA_REPLY_OVERHEAD;
  if (lim && lim->max_read_length > 0) {
    read = std::min<uint64_t>(read, lim->max_read_length);
  } else if (caps_.openssh) {
    read = std::min<uint64_t>(read, OPENSSH_MAX_READ);
  }
  read_chunk_ = static_cast<uint32_t>(read);
}

// Gives the payload that fits in one WRITE together with its header and handle. A limit of 32768
// and a 4-byte handle leave 32768 - 29 = 32739 bytes. If the header takes up the whole limit the
// result is 1, so that a write still moves forward.
uint32_t Client::write_chunk(std::size_t handle_length) const {
  uint64_t limit = std::min<uint64_t>(settings_.max_write_length, max_packet_);
  uint64_t overhead = WRITE_REQUEST_OVERHEAD + handle_length;
  uint64_t chunk = limit > overhead + 1 ? limit - overhead : 1;
  const auto& lim = caps_.server_limits;
  if (lim && lim->max_write_length > 0) chunk = std::min<uint64_t>(chunk, lim->max_write_length);
  return static_cast<uint32_t>(chunk);
}

// A failed exchange reloads seen, so the loop ends either when this value is stored or when
// another thread has stored one at least as large.
void Client::note_write_in_flight(uint64_t bytes) {
  uint64_t seen = max_write_in_flight_.load();
  while (bytes > seen && !max_write_in_flight_.compare_exchange_weak(seen, bytes)) {
  }
}

// The exchange lets a repeated call skip the transport. fail_all runs each time, and with nothing
// pending it has no effect beyond keeping the first reason.
void Client::close() {
  bool was = closed_.exchange(true);
  if (!was) transport_->close();
  fail_all("The SFTP channel was closed");
}

// Swaps the map out under map_mutex_ and completes the entries after releasing it, so that
// map_mutex_ and a state's own mutex are not held together. The first reason given stays in
// close_reason_, and dispatch reports it for requests made afterwards.
void Client::fail_all(const std::string& reason) {
  std::unordered_map<uint32_t, std::shared_ptr<detail::PendingState>> taken;
  {
    std::lock_guard l(map_mutex_);
    if (close_reason_.empty()) close_reason_ = reason;
    taken.swap(pending_);
  }
  for (auto& [id, st] : taken) {
    std::lock_guard l(st->m);
    if (!st->done) {
      st->result.emplace(SftpError(SftpError::Kind::ConnectionLost, reason));
      st->done = true;
      st->cv.notify_all();
    }
  }
}

// Handles every complete packet in the framer before receiving more. body is a view, and the next
// receive writes into the framer's buffer, so nothing may keep hold of it past its turn of the
// loop.
void Client::reader_loop() {
  std::string reason;
  for (;;) {
    std::optional<std::string_view> body;
    while ((body = framer_.next_view())) {
      auto decoded = decode_reply(*body);
      if (!decoded) {
        // A reply we cannot read: fail its request when the id is readable, else drop it.
        PacketReader r(*body);
        // A reply body starts with the type byte and the request id, which is all that is needed
        // to find the waiting request.
        auto type = r.u8();
        auto id = r.u32();
        if (!type || !id) continue;
        std::shared_ptr<detail::PendingState> st;
        {
          std::lock_guard l(map_mutex_);
          auto it = pending_.find(*id);
          if (it == pending_.end()) continue;
          st = std::move(it->second);
          pending_.erase(it);
        }
        std::lock_guard l(st->m);
        st->result.emplace(protocol_error("Malformed reply from the server"));
        st->done = true;
        st->cv.notify_all();
        continue;
      }
      std::shared_ptr<detail::PendingState> st;
      {
        std::lock_guard l(map_mutex_);
        auto it = pending_.find(decoded->request_id);
        if (it == pending_.end()) continue;  // late reply of an abandoned request
        // Whoever takes an entry out of pending_ under the lock is the one to deal with it, so the
        // reader and fail_all cannot both complete the same request.
        st = std::move(it->second);
        pending_.erase(it);
      }
      {
        std::lock_guard l(st->m);
        st->result.emplace(std::move(decoded->reply));
        st->done = true;
      }
      // Notified after the unlock, so the waiter does not wake into a held mutex. The local st
      // keeps the state alive even if the waiter has already returned.
      st->cv.notify_all();
    }
    if (framer_.broken()) {
      reason = "Malformed packet from the server";
      break;
    }
    if (closed_.load()) {
      reason = "The SFTP channel was closed";
      break;
    }
    // Received bytes go straight into the framer's buffer.
    auto st = transport_->recv(framer_.input(), Clock::now() + READER_TICK, reason);
    // A time-out is no failure here: it only brings the loop round to look at closed_ again, so a
    // silent server does not end the connection.
    if (st == Transport::RecvStatus::Closed) break;
  }
  // Must be set before fail_all takes the map. dispatch tests closed_ under map_mutex_, so a
  // request either got into the map before the swap and is failed there, or sees the flag and
  // fails at once; none is left waiting without a reader.
  closed_.store(true);
  fail_all(reason.empty() ? "Connection to the SFTP server was lost"
                          : fmt::format("Connection to the SFTP server was lost: {}", reason));
}

// body adds only the fields that follow the type and the id.
Pending Client::send_request(uint8_t type, const std::function<void(PacketWriter&)>& body) {
  const uint32_t id = next_id_.fetch_add(1);
  PacketWriter w(type);
  w.u32(id);
  body(w);
  return dispatch(id, w.finish());
}

Pending Client::dispatch(uint32_t id, std::string packet) {
  Pending p;
  p.id_ = id;
  // The time limit runs from the sending, not from the call to wait, so a request in a read-ahead
  // queue is already using up its time. A reply that is in by then still counts, since wait tests
  // done even when the deadline has passed.
  p.deadline_ = Clock::now() + settings_.request_timeout;
  p.state_ = std::make_shared<detail::PendingState>();
  {
    std::lock_guard l(map_mutex_);
    if (closed_.load()) {
      p.state_->result.emplace(SftpError(SftpError::Kind::ConnectionLost,
                                         close_reason_.empty() ? "The SFTP channel was closed" : close_reason_));
      p.state_->done = true;
      return p;
    }
    // Registered before the packet is sent: the reply can reach the reader thread before
    // send_owned returns, and would be dropped as unknown.
    pending_.emplace(p.id_, p.state_);
  }
  Result<void> sent;
  {
    // A mutex of its own keeps packets from mixing on the wire, while a send that blocks does not
    // stop the reader from looking up replies.
    std::lock_guard l(send_mutex_);
    sent = transport_->send_owned(std::move(packet));
  }
  // The failure is not returned from here. fail_all puts it into this request's state as well, so
  // the caller meets it in wait.
  if (!sent) {
    closed_.store(true);
    transport_->close();
    fail_all(fmt::format("Connection to the SFTP server was lost: {}", sent.error()));
  }
  return p;
}

// Uses up the Pending: the state is moved out, so a second wait on it gives "No request". The
// earlier of the request's own deadline and the caller's applies. On a time-out the id is
// forgotten, and the reader drops a reply that comes later.
Outcome<Reply> Client::wait(Pending& p, Deadline deadline) {
  if (!p.state_) return protocol_error("No request");
  auto until = p.deadline_;
  if (deadline && *deadline < until) until = *deadline;
  auto state = std::move(p.state_);  // released after the lock below
  {
    std::unique_lock l(state->m);
    if (state->cv.wait_until(l, until, [&] { return state->done; })) return std::move(*state->result);
  }
  {
    std::lock_guard l(map_mutex_);
    pending_.erase(p.id_);
  }
  // A reply that arrived while the id was being forgotten still counts.
  std::lock_guard l(state->m);
  if (state->done && state->result) return std::move(*state->result);
  return timed_out_error();
}

// True means that wait would not block, which also holds for a failed request and for a Pending
// without state.
bool Client::is_ready(const Pending& p) const {
  if (!p.state_) return true;
  std::lock_guard l(p.state_->m);
  return p.state_->done;
}

// Gives up the answer only. The packet has been sent, so the server may still carry the request
// out, and its reply finds no entry and is dropped.
void Client::abandon(Pending& p) {
  if (!p.state_) return;
  {
    std::lock_guard l(map_mutex_);
    pending_.erase(p.id_);
  }
  p.state_.reset();
}

Outcome<void> Client::expect_ok(Outcome<Reply> r) {
  if (!r) return r.error();
  if (auto* s = std::get_if<StatusReply>(&r.value())) {
    if (s->code == FX_OK) return {};
    return SftpError::from_status(s->code);
  }
  return unexpected_reply();
}

Outcome<std::string> Client::expect_handle(Outcome<Reply> r) {
  if (!r) return r.error();
  if (auto* h = std::get_if<HandleReply>(&r.value())) return std::move(h->handle);
  if (auto* s = std::get_if<StatusReply>(&r.value())) {
    // A status of OK is no handle. It is turned into FX_FAILURE so that the error does not carry a
    // success code; the other replies that must bring data are treated the same way.
    return SftpError::from_status(s->code == FX_OK ? FX_FAILURE : s->code);
  }
  return unexpected_reply();
}

Outcome<Attrs> Client::expect_attrs(Outcome<Reply> r) {
  if (!r) return r.error();
  if (auto* a = std::get_if<AttrsReply>(&r.value())) return std::move(a->attrs);
  if (auto* s = std::get_if<StatusReply>(&r.value())) {
    return SftpError::from_status(s->code == FX_OK ? FX_FAILURE : s->code);
  }
  return unexpected_reply();
}

Outcome<std::string> Client::expect_single_name(Outcome<Reply> r) {
  if (!r) return r.error();
  if (auto* n = std::get_if<NameReply>(&r.value())) {
    // A name reply without entries gives an empty string, not an error, so callers of realpath and
    // readlink must be ready for one.
    if (n->entries.empty()) return std::string();
    return std::move(n->entries.front().filename);
  }
  if (auto* s = std::get_if<StatusReply>(&r.value())) {
    return SftpError::from_status(s->code == FX_OK ? FX_FAILURE : s->code);
  }
  return unexpected_reply();
}

Outcome<void> Client::simple(uint8_t type, std::string_view path, Deadline d) {
  auto p = send_request(type, [&](PacketWriter& w) { w.str(path); });
  return expect_ok(wait(p, d));
}

Outcome<std::string> Client::realpath(std::string_view path, Deadline d) {
  auto p = send_request(FXP_REALPATH, [&](PacketWriter& w) { w.str(path); });
  return expect_single_name(wait(p, d));
}

Outcome<Attrs> Client::stat(std::string_view path, Deadline d) {
  auto p = send_stat(path);
  return stat_reply(p, d);
}

// The first half of stat. A caller can send several of these and collect each with stat_reply,
// instead of paying a round trip for each in turn.
Pending Client::send_stat(std::string_view path) {
  return send_request(FXP_STAT, [&](PacketWriter& w) { w.str(path); });
}

Outcome<Attrs> Client::stat_reply(Pending& p, Deadline d) { return expect_attrs(wait(p, d)); }

Outcome<Attrs> Client::lstat(std::string_view path, Deadline d) {
  auto p = send_request(FXP_LSTAT, [&](PacketWriter& w) { w.str(path); });
  return expect_attrs(wait(p, d));
}

Outcome<void> Client::setstat(std::string_view path, const Attrs& attrs, Deadline d) {
  auto p = send_request(FXP_SETSTAT, [&](PacketWriter& w) { w.str(path).attrs(attrs); });
  return expect_ok(wait(p, d));
}

Outcome<std::string> Client::readlink(std::string_view path, Deadline d) {
  auto p = send_request(FXP_READLINK, [&](PacketWriter& w) { w.str(path); });
  return expect_single_name(wait(p, d));
}

Outcome<void> Client::mkdir(std::string_view path, const Attrs& attrs, Deadline d) {
  auto p = send_request(FXP_MKDIR, [&](PacketWriter& w) { w.str(path).attrs(attrs); });
  return expect_ok(wait(p, d));
}

Outcome<void> Client::rmdir(std::string_view path, Deadline d) { return simple(FXP_RMDIR, path, d); }
Outcome<void> Client::remove(std::string_view path, Deadline d) { return simple(FXP_REMOVE, path, d); }

// In SFTP version 3 it is an error if the new name already exists; posix_rename is the call that
// replaces the target.
Outcome<void> Client::rename(std::string_view from, std::string_view to, Deadline d) {
  auto p = send_request(FXP_RENAME, [&](PacketWriter& w) { w.str(from).str(to); });
  return expect_ok(wait(p, d));
}

Outcome<void> Client::posix_rename(std::string_view from, std::string_view to, Deadline d) {
  if (!caps_.posix_rename) {
    return SftpError(SftpError::Kind::Unsupported, "The server cannot replace a file by renaming");
  }
  auto p = send_request(FXP_EXTENDED, [&](PacketWriter& w) { w.str(EXT_POSIX_RENAME).str(from).str(to); });
  return expect_ok(wait(p, d));
}

Outcome<void> Client::close_handle(const std::string& handle, Deadline d) {
  auto p = send_request(FXP_CLOSE, [&](PacketWriter& w) { w.str(handle); });
  return expect_ok(wait(p, d));
}

// For ways out where nobody could act on the result: the CLOSE is sent and its reply ignored.
void Client::close_handle_no_wait(const std::string& handle) {
  auto p = send_request(FXP_CLOSE, [&](PacketWriter& w) { w.str(handle); });
  abandon(p);
}

Outcome<std::vector<NameEntry>> Client::read_dir(std::string_view path, Deadline d) {
  // Without a caller's limit the whole listing gets the request limit: a server that never sends
  // EOF cannot keep a crawl listing forever.
  if (!d) d = Clock::now() + settings_.request_timeout;
  auto p = send_request(FXP_OPENDIR, [&](PacketWriter& w) { w.str(path); });
  auto h = expect_handle(wait(p, d));
  if (!h) return h.error();
  const std::string handle = std::move(h.value());
  // OpenSSH's server answers the requests of one handle strictly in turn, so several READDIRs can
  // be on the way at once and their batches still arrive in order; other servers get one at a time.
  const std::size_t depth = caps_.openssh ? std::max<uint32_t>(1, settings_.max_readdirs_in_flight) : 1;
  std::deque<Pending> ahead;
  auto send_readdir = [&] { ahead.push_back(send_request(FXP_READDIR, [&](PacketWriter& w) { w.str(handle); })); };
  // Once the directory is open, every way out goes through here, so the READDIRs still on the way
  // are forgotten and the handle is closed.
  auto finish = [&](auto outcome) -> Outcome<std::vector<NameEntry>> {
    for (auto& rest : ahead) abandon(rest);
    close_handle_no_wait(handle);
    return outcome;
  };
  std::vector<NameEntry> out;
  while (ahead.size() < depth) send_readdir();
  for (;;) {
    // ahead is not empty here: depth is at least 1, and each batch that continues the loop sends
    // one more request. At a depth of 3, the first batch leaves two on the way and brings a fourth
    // READDIR; an EOF abandons the two that remain.
    Pending next = std::move(ahead.front());
    ahead.pop_front();
    auto r = wait(next, d);
    if (!r) return finish(r.error());
    if (auto* n = std::get_if<NameReply>(&r.value())) {
      for (auto& e : n->entries) out.push_back(std::move(e));
      send_readdir();
      continue;
    }
    if (auto* s = std::get_if<StatusReply>(&r.value())) {
      // The listing is complete at EOF; the answers still on the way and the CLOSE change nothing.
      if (s->code == FX_EOF) return finish(std::move(out));
      return finish(SftpError::from_status(s->code == FX_OK ? FX_FAILURE : s->code));
    }
    return finish(unexpected_reply());
  }
}

Outcome<std::unique_ptr<File>> Client::open(std::string_view path, uint32_t flags, const Attrs& attrs, Deadline d) {
  auto p = send_open(path, flags, attrs);
  return open_reply(p, d);
}

Pending Client::send_open(std::string_view path, uint32_t flags, const Attrs& attrs) {
  return send_request(FXP_OPEN, [&](PacketWriter& w) { w.str(path).u32(flags).attrs(attrs); });
}

Outcome<std::unique_ptr<File>> Client::open_reply(Pending& p, Deadline d) {
  auto h = expect_handle(wait(p, d));
  if (!h) return h.error();
  // The file shares ownership of the client, so an open file keeps the connection object alive.
  // This needs a client held by a shared_ptr, as start makes it.
  return std::unique_ptr<File>(new File(shared_from_this(), std::move(h.value())));
}

// --- File --------------------------------------------------------------------------------------

File::~File() {
  // Gives up without waiting: gathered bytes are not sent, and the results of writes on the way
  // are not looked at. A writer that needs to know the outcome must call close first.
  if (closed_) return;
  drop_reads();
  for (auto& w : writes_) client_->abandon(w.pending);
  if (attrs_ahead_) client_->abandon(*attrs_ahead_);
  client_->close_handle_no_wait(handle_);
}

// Nothing is lost by dropping leftover_, since read_pos_ counts only bytes handed to the caller.
// With 100 bytes handed out and requests sent up to 500, the next request starts at 100 again.
void File::drop_reads() {
  for (auto& r : reads_) client_->abandon(r.pending);
  reads_.clear();
  leftover_.clear();
  leftover_pos_ = 0;
  // Whatever was asked for but not handed out is asked for again by the next read.
  request_pos_ = read_pos_;
}

void File::seek(uint64_t offset) {
  (void)send_buffered({});  // gathered bytes belong to the old position
  drop_reads();
  // acked_end_ moves too, so the acknowledged prefix is counted from the new offset. Writes
  // already sent stay in writes_ and are still reaped later.
  read_pos_ = request_pos_ = write_pos_ = acked_end_ = offset;
  eof_ = false;
  window_ = INITIAL_READ_WINDOW;
}

void File::issue_read(uint64_t offset, uint32_t length, bool front) {
  auto p = client_->send_request(FXP_READ, [&](PacketWriter& w) { w.str(handle_).u64(offset).u32(length); });
  ReadReq req{offset, length, std::move(p)};
  if (front) {
    reads_.push_front(std::move(req));
  } else {
    reads_.push_back(std::move(req));
  }
}

// Hands out what is left of one reply at a time, so it may give fewer than n bytes before the end.
// For a nonzero n, a result of zero means the end of the file or the read limit. A fresh reply is
// put in leftover_ and copied on the next turn of the loop.
Outcome<std::size_t> File::read(char* buf, std::size_t n, Deadline d) {
  if (n == 0) return std::size_t(0);
  for (;;) {
    if (leftover_pos_ < leftover_.size()) {
      std::size_t take = std::min(n, leftover_.size() - leftover_pos_);
      std::memcpy(buf, leftover_.data() + leftover_pos_, take);
      leftover_pos_ += take;
      read_pos_ += take;
      if (leftover_pos_ == leftover_.size()) {
        leftover_.clear();
        leftover_pos_ = 0;
      }
      return take;
    }
    // Keep the read-ahead window full, never past end of file or the read limit.
    const uint32_t chunk = client_->read_chunk();
    while (!eof_ && reads_.size() < window_) {
      uint64_t end = read_limit_.value_or(UINT64_MAX);
      if (request_pos_ >= end) break;
      // The request past the expected size is on its way: it tells the end, or that the file grew.
      if (expected_size_ && !reads_.empty() && reads_.back().offset >= *expected_size_) break;
      // Requests stop exactly at the expected size, and one more goes past it. With a chunk of
      // 32768, an expected size of 40000 and no limit they are 32768 bytes at 0, 7232 at 32768 and
      // a last 32768 at 40000.
      const uint64_t cut = expected_size_ && request_pos_ < *expected_size_ ? std::min(end, *expected_size_) : end;
      uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(chunk, cut - request_pos_));
      issue_read(request_pos_, len, false);
      request_pos_ += len;
    }
    if (reads_.empty()) return std::size_t(0);

    // Replies are taken in the order of the requests, whatever order they arrive in; that keeps
    // the bytes in sequence.
    ReadReq req = std::move(reads_.front());
    reads_.pop_front();
    auto r = client_->wait(req.pending, d);
    if (!r) {
      // Puts request_pos_ back to read_pos_, so that a read after a failure asks again from the
      // same place and leaves no gap.
      drop_reads();
      return r.error();
    }
    if (auto* s = std::get_if<StatusReply>(&r.value())) {
      if (s->code == FX_EOF) {
        eof_ = true;
        drop_reads();
        return std::size_t(0);
      }
      drop_reads();
      return SftpError::from_status(s->code == FX_OK ? FX_FAILURE : s->code);
    }
    auto* data = std::get_if<DataReply>(&r.value());
    // More bytes than were asked for would overlap the range of the next request.
    if (!data || data->data.size() > req.length) {
      drop_reads();
      return unexpected_reply();
    }
    // An empty reply counts as the end; treated as a short read, it would ask for the same range
    // over and over.
    if (data->data.empty()) {
      eof_ = true;
      drop_reads();
      return std::size_t(0);
    }
    // Data past the expected size: the file grew, and is read on as one of unknown size.
    if (expected_size_ && req.offset >= *expected_size_) expected_size_.reset();
    if (data->data.size() < req.length) {
      // Short read: ask for the gap before anything already queued, so order is kept.
      uint32_t got = static_cast<uint32_t>(data->data.size());
      // If 32768 bytes at 0 bring only 10000, this asks for 22768 at 10000. request_pos_ stays,
      // since it already lies beyond this range.
      issue_read(req.offset + got, req.length - got, true);
    } else if (window_ < client_->settings().max_reads_in_flight) {
      // Only a full reply widens the window; with a limit of 20 it goes 4, 8, 16, 20.
      window_ = std::min(window_ * 2, client_->settings().max_reads_in_flight);
    }
    leftover_ = std::move(data->data);
    leftover_pos_ = 0;
  }
}

// Leaves it to the caller to take the entry off writes_ and to record the error. If the write at 0
// fails and the one at 100 succeeds, acked_end_ stays at 0.
Outcome<void> File::reap_write(WriteReq& w, Deadline d) {
  auto r = client_->expect_ok(client_->wait(w.pending, d));
  in_flight_bytes_ -= std::min<uint64_t>(in_flight_bytes_, w.length);
  // The acknowledged prefix grows only while every earlier write succeeded, in offset order.
  if (r && !write_error_ && w.offset == acked_end_) acked_end_ = w.offset + w.length;
  return r;
}

std::size_t File::write_header_size() const { return WRITE_REQUEST_OVERHEAD + handle_.size(); }

// A wpkt_ that is not empty starts with room for the header, so the subtraction cannot wrap.
std::size_t File::gathered() const { return wpkt_.empty() ? 0 : wpkt_.size() - write_header_size(); }

Outcome<void> File::send_write(uint64_t offset, std::string packet, Deadline d) {
  // At most max_writes_in_flight requests outstanding: a further write waits for the oldest.
  while (writes_.size() >= client_->settings().max_writes_in_flight) {
    auto r = reap_write(writes_.front(), d);
    writes_.pop_front();
    // The packet in hand is not sent. write_error_ stays set, and later writes return it at once.
    if (!r) {
      write_error_ = r.error();
      return r.error();
    }
  }
  // The header in the room left at the front: length, type, id, handle, offset, data length.
  const std::size_t h = handle_.size();
  const uint32_t length = static_cast<uint32_t>(packet.size() - write_header_size());
  const uint32_t id = client_->next_request_id();
  // SFTP integers go out with the highest byte first, so 258 becomes 0, 0, 1, 2.
  auto put32 = [&](std::size_t at, uint32_t v) {
    packet[at] = char(v >> 24);
    packet[at + 1] = char(v >> 16);
    packet[at + 2] = char(v >> 8);
    packet[at + 3] = char(v);
  };
  // The length field does not count its own four bytes.
  put32(0, static_cast<uint32_t>(packet.size() - 4));
  packet[4] = static_cast<char>(FXP_WRITE);
  put32(5, id);
  put32(9, static_cast<uint32_t>(h));
  // With a 4-byte handle, the handle fills bytes 13 to 16, the offset 17 to 24 and the data length
  // 25 to 28; the data starts at 29, which is write_header_size().
  std::memcpy(packet.data() + 13, handle_.data(), h);
  put32(13 + h, static_cast<uint32_t>(offset >> 32));
  put32(17 + h, static_cast<uint32_t>(offset));
  put32(21 + h, length);
  auto p = client_->dispatch(id, std::move(packet));
  writes_.push_back(WriteReq{std::move(p), offset, length});
  in_flight_bytes_ += length;
  client_->note_write_in_flight(in_flight_bytes_);
  return {};
}

// Success means only that the bytes were gathered or sent, not that the server took them. With a
// chunk of 100, two pieces of 64 send one request of 100 bytes at offset 0 and leave 28 gathered
// for offset 100.
Outcome<void> File::write(std::string_view data, Deadline d) {
  if (write_error_) return *write_error_;
  const uint32_t chunk = client_->write_chunk(handle_.size());
  const std::size_t header = write_header_size();
  // Every request carries a full chunk: callers' pieces are gathered, so a 64 KiB piece never turns
  // into a full request and a sliver (which would halve the bytes the request limit keeps in flight).
  // They are gathered behind room for the request's header, so each byte is copied once on its way
  // to the channel.
  while (!data.empty()) {
    if (wpkt_.empty()) {
      // Each packet is moved away when it is sent, so the next one reserves its full size again
      // and the appends need not reallocate.
      wpkt_.reserve(header + chunk);
      wpkt_.resize(header);
    }
    std::size_t take = std::min<std::size_t>(chunk - gathered(), data.size());
    wpkt_.append(data.data(), take);
    write_pos_ += take;
    data.remove_prefix(take);
    if (gathered() >= chunk) {
      if (auto r = send_buffered(d); !r) return r;
    }
  }
  return {};
}

// Callers may ignore the result, because an error returned from here is also kept in write_error_.
// After such an error nothing more is sent. write_pos_ already counts the gathered bytes, so they
// begin len before it.
Outcome<void> File::send_buffered(Deadline d) {
  if (wpkt_.empty() || write_error_) return {};
  const std::size_t len = gathered();
  std::string packet = std::move(wpkt_);
  // A moved-from string has no guaranteed content, and an empty wpkt_ is the sign that nothing is
  // gathered.
  wpkt_.clear();
  if (len == 0) return {};
  return send_write(write_pos_ - len, std::move(packet), d);
}

Outcome<void> File::flush(Deadline d) {
  (void)send_buffered(d);
  while (!writes_.empty()) {
    // Goes on after a failure, so that every outstanding write is reaped and counted out of
    // in_flight_bytes_; only the first error is kept.
    auto r = reap_write(writes_.front(), d);
    writes_.pop_front();
    if (!r && !write_error_) write_error_ = r.error();
  }
  // Drops the bytes that send_buffered kept back because of an earlier error.
  wpkt_.clear();
  if (write_error_) return *write_error_;
  return {};
}

Outcome<void> File::fsync(Deadline d) {
  // The server can sync only what it has received, so the writes are finished first, even if it
  // turns out not to support the sync.
  if (auto f = flush(d); !f) return f;
  if (!client_->capabilities().fsync) {
    return SftpError(SftpError::Kind::Unsupported, "The server cannot sync files");
  }
  auto p = client_->send_request(FXP_EXTENDED, [&](PacketWriter& w) { w.str(EXT_FSYNC).str(handle_); });
  return client_->expect_ok(client_->wait(p, d));
}

// Sends the FSTAT early so that a later fstat finds its answer on the way. A second call replaces
// the first request.
void File::request_attrs() {
  if (attrs_ahead_) client_->abandon(*attrs_ahead_);
  attrs_ahead_ = client_->send_request(FXP_FSTAT, [&](PacketWriter& w) { w.str(handle_); });
}

// Sends reads without waiting and without regard to window_; read picks up the replies later.
// Without an expected size it sends a single request. With a chunk of 32768, an expected size of
// 40000 and 100000 bytes wanted, it asks for 32768 and 7232 and returns 40000.
uint64_t File::prefetch(uint64_t bytes) {
  if (eof_ || bytes == 0) return 0;
  const uint32_t chunk = client_->read_chunk();
  const uint64_t end = read_limit_.value_or(UINT64_MAX);
  uint64_t asked = 0;
  if (!expected_size_) {
    if (request_pos_ >= end) return 0;
    uint32_t len = static_cast<uint32_t>(std::min<uint64_t>({chunk, bytes, end - request_pos_}));
    issue_read(request_pos_, len, false);
    request_pos_ += len;
    return len;
  }
  const uint64_t stop = std::min(end, *expected_size_);
  while (request_pos_ < stop && asked < bytes) {
    uint32_t len = static_cast<uint32_t>(std::min<uint64_t>({chunk, stop - request_pos_, bytes - asked}));
    issue_read(request_pos_, len, false);
    request_pos_ += len;
    asked += len;
  }
  // The request that finds the end is not counted in the result. It moves request_pos_ past the
  // expected size, so another prefetch does not send it again.
  if (request_pos_ == *expected_size_ && request_pos_ < end) {
    uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(chunk, end - request_pos_));
    issue_read(request_pos_, len, false);
    request_pos_ += len;
  }
  return asked;
}

Outcome<Attrs> File::fstat(Deadline d) {
  Pending p;
  // An answer asked for ahead is used once; the next fstat sends a request of its own.
  if (attrs_ahead_) {
    p = std::move(*attrs_ahead_);
    attrs_ahead_.reset();
  } else {
    (void)send_buffered(d);  // the server answers in order: it sees the gathered bytes first
    p = client_->send_request(FXP_FSTAT, [&](PacketWriter& w) { w.str(handle_); });
  }
  auto r = client_->wait(p, d);
  if (!r) return r.error();
  if (auto* a = std::get_if<AttrsReply>(&r.value())) return std::move(a->attrs);
  if (auto* s = std::get_if<StatusReply>(&r.value())) return SftpError::from_status(s->code == FX_OK ? FX_FAILURE : s->code);
  return unexpected_reply();
}

// The gathered bytes go out first: a write handled after the new attributes could change the
// modification time again.
Outcome<void> File::fsetstat(const Attrs& attrs, Deadline d) {
  (void)send_buffered(d);
  auto p = client_->send_request(FXP_FSETSTAT, [&](PacketWriter& w) { w.str(handle_).attrs(attrs); });
  return client_->expect_ok(client_->wait(p, d));
}

// The handle is closed even when the flush failed, and the flush's error is the one returned,
// since it concerns the data.
Outcome<void> File::close(Deadline d) {
  if (closed_) return {};
  auto f = flush(d);
  drop_reads();
  // Set before the CLOSE is sent, so that the destructor does not send another one if it fails.
  closed_ = true;
  auto c = client_->close_handle(handle_, d);
  if (!f) return f;
  return c;
}

}  // namespace tarnvale::platform::sftpclient

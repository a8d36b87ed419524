#pragma once
// SFTP version 3 client over a Transport, usable from any number of threads at once.
//
// Every request carries an id and gets one pending reply with its own deadline (the request
// time-out, or an earlier deadline of the caller). One reader thread pairs replies with requests;
// the reply of a request that nobody waits for any more is dropped by its id. Open files stream
// with read-ahead and write-behind (File).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "platform/sftpclient/protocol.hpp"
#include "platform/sftpclient/transport.hpp"

namespace tarnvale::platform::sftpclient {

using Clock = std::chrono::steady_clock;
// An optional bound on one call; nothing leaves only the per-request time-out.
using Deadline = std::optional<Clock::time_point>;

inline Deadline deadline_in(std::chrono::milliseconds d) { return Clock::now() + d; }

struct Settings {
  uint32_t max_reads_in_flight = 32;
  uint32_t max_writes_in_flight = 32;
  uint32_t max_readdirs_in_flight = 8;  // READDIRs of one listing on the way at once
  std::chrono::milliseconds request_timeout{30000};
  uint32_t max_packet_length = 262144;
  // Largest WRITE packet. 65,516 bytes is exactly two SSH channel packets on OpenSSH servers (their
  // 32 KiB packet limit less the 10 bytes libssh keeps for headers); 65,536 left a third packet of
  // 20 bytes per request, which cost both ends a packet each time.
  uint32_t max_write_length = 65516;
};

// Extensions the server announced, detected once at start-up.
struct Capabilities {
  bool limits = false;
  bool posix_rename = false;
  bool fsync = false;
  bool openssh = false;  // some "@openssh.com" extension was announced
  std::optional<LimitsReply> server_limits;
};

class SftpError {
 public:
  enum class Kind { Status, TimedOut, ConnectionLost, Protocol, Unsupported };
  SftpError(Kind kind, std::string text, uint32_t status = 0) : kind(kind), status(status), text(std::move(text)) {}
  static SftpError from_status(uint32_t code) { return SftpError(Kind::Status, status_text(code), code); }

  bool is_status(uint32_t code) const { return kind == Kind::Status && status == code; }
  bool no_such_file() const { return is_status(FX_NO_SUCH_FILE); }
  bool timed_out() const { return kind == Kind::TimedOut; }
  // The shared kind of this failure: the one place SFTP status codes become kinds.
  base::ErrorKind shared_kind() const;

  Kind kind;
  uint32_t status;
  std::string text;  // display text
};

// A display text around an SFTP failure, keeping its shared kind.
inline base::Error make_error(std::string message, const SftpError& cause) {
  return base::make_error(std::move(message), cause.shared_kind());
}

// Outcome, not Result: callers need the error's kind (no such file, timed out, connection lost).
template <class T>
class [[nodiscard]] Outcome {
 public:
  Outcome(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  Outcome(SftpError e) : v_(std::in_place_index<1>, std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const SftpError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, SftpError> v_;
};

template <>
class [[nodiscard]] Outcome<void> {
 public:
  Outcome() = default;
  Outcome(SftpError e) : e_(std::move(e)) {}
  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const SftpError& error() const { return *e_; }

 private:
  std::optional<SftpError> e_;
};

class Client;

namespace detail {
struct PendingState {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::optional<Outcome<Reply>> result;
};
}  // namespace detail

// One request in flight.
class Pending {
 public:
  Pending() = default;
  uint32_t id() const { return id_; }
  bool valid() const { return state_ != nullptr; }

 private:
  friend class Client;
  uint32_t id_ = 0;
  Clock::time_point deadline_{};
  std::shared_ptr<detail::PendingState> state_;
};

class File;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Version exchange and extension detection, finished before `deadline`.
  static Outcome<std::shared_ptr<Client>> start(std::unique_ptr<Transport> transport, Settings settings,
                                                Clock::time_point deadline);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Capabilities& capabilities() const { return caps_; }
  const Settings& settings() const { return settings_; }
  uint32_t server_version() const { return server_version_; }
  // Upper bound of the length asked for by one READ.
  uint32_t read_chunk() const { return read_chunk_; }
  // Upper bound of the data carried by one WRITE on a handle of this length.
  uint32_t write_chunk(std::size_t handle_length) const;
  // Largest packet this client sends.
  uint32_t max_packet() const { return max_packet_; }

  bool is_closed() const { return closed_.load(); }
  const Transport& transport() const { return *transport_; }
  // Most write bytes one File of this client had in flight at once (for benchmarks).
  uint64_t max_write_bytes_in_flight() const { return max_write_in_flight_.load(); }
  void note_write_in_flight(uint64_t bytes);
  // Ends the stream; every request in flight fails with the connection-lost error.
  void close();

  // --- Requests ----------------------------------------------------------------------------
  // A raw request: `body` writes the fields after the request id.
  Pending send_request(uint8_t type, const std::function<void(PacketWriter&)>& body);
  // Sends a packet built by the caller: length, type and request id filled in (the id from
  // next_request_id()), handed to the transport without a copy.
  Pending dispatch(uint32_t id, std::string packet);
  uint32_t next_request_id() { return next_id_.fetch_add(1); }
  // Waits for the reply until its own deadline or `deadline`, whichever is first. A request
  // that times out is forgotten: its late reply is dropped.
  Outcome<Reply> wait(Pending& p, Deadline deadline = {});
  // Forgets a request without waiting.
  void abandon(Pending& p);
  // True when the reply (or the request's failure) is there: wait() then returns at once.
  bool is_ready(const Pending& p) const;

  Outcome<std::string> realpath(std::string_view path, Deadline d = {});
  Outcome<Attrs> stat(std::string_view path, Deadline d = {});
  Outcome<Attrs> lstat(std::string_view path, Deadline d = {});
  Outcome<void> setstat(std::string_view path, const Attrs& attrs, Deadline d = {});
  Outcome<std::string> readlink(std::string_view path, Deadline d = {});
  Outcome<void> mkdir(std::string_view path, const Attrs& attrs = {}, Deadline d = {});
  Outcome<void> rmdir(std::string_view path, Deadline d = {});
  Outcome<void> remove(std::string_view path, Deadline d = {});
  Outcome<void> rename(std::string_view from, std::string_view to, Deadline d = {});
  // posix-rename@openssh.com (replaces the target); Unsupported when the server lacks it.
  Outcome<void> posix_rename(std::string_view from, std::string_view to, Deadline d = {});
  // OPENDIR, READDIR until end, CLOSE; `d` (by default the request limit) bounds the whole.
  Outcome<std::vector<NameEntry>> read_dir(std::string_view path, Deadline d = {});
  Outcome<std::unique_ptr<File>> open(std::string_view path, uint32_t flags, const Attrs& attrs = {},
                                      Deadline d = {});
  // The two halves of stat() and open(), for callers that keep several requests on the way.
  Pending send_stat(std::string_view path);
  Outcome<Attrs> stat_reply(Pending& p, Deadline d = {});
  Pending send_open(std::string_view path, uint32_t flags, const Attrs& attrs = {});
  Outcome<std::unique_ptr<File>> open_reply(Pending& p, Deadline d = {});

  // Closes a handle (awaited), or sends CLOSE and forgets the answer.
  Outcome<void> close_handle(const std::string& handle, Deadline d = {});
  void close_handle_no_wait(const std::string& handle);

 private:
  friend class File;
  explicit Client(std::unique_ptr<Transport> t, Settings s);
  void reader_loop();
  void fail_all(const std::string& reason);
  Outcome<void> expect_ok(Outcome<Reply> r);
  Outcome<std::string> expect_handle(Outcome<Reply> r);
  Outcome<Attrs> expect_attrs(Outcome<Reply> r);
  Outcome<std::string> expect_single_name(Outcome<Reply> r);
  Outcome<void> simple(uint8_t type, std::string_view path, Deadline d);
  void compute_sizes();

  std::unique_ptr<Transport> transport_;
  Settings settings_;
  Capabilities caps_;
  uint32_t server_version_ = 0;
  uint32_t max_packet_ = 0;
  uint32_t read_chunk_ = 0;
  Framer framer_;
  std::string recv_buf_;

  std::mutex send_mutex_;
  std::mutex map_mutex_;
  std::unordered_map<uint32_t, std::shared_ptr<detail::PendingState>> pending_;
  std::atomic<uint32_t> next_id_{1};
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> max_write_in_flight_{0};
  std::string close_reason_;  // under map_mutex_
  std::thread reader_;
};

// An open remote file. One thread at a time uses a File; many Files may share a Client.
// Reads are sequential from the current position with read-ahead; writes are sequential from the
// current position with write-behind: a failed write is reported by the next write, flush or close.
class File {
 public:
  ~File();  // releases the handle without waiting (pending writes are abandoned)
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  const std::string& handle() const { return handle_; }
  uint64_t read_position() const { return read_pos_; }
  uint64_t write_position() const { return write_pos_; }
  // End of the bytes the server acknowledged without a gap from the first write position: after a
  // failed write, later writes may have landed past a hole; nothing at or after this mark is vouched for.
  uint64_t acknowledged_end() const { return acked_end_; }
  // Moves the read and write position; requests in flight are dropped.
  void seek(uint64_t offset);
  // No read request goes past this offset (a bounded read never transfers more).
  void set_read_limit(uint64_t end_offset) { read_limit_ = end_offset; }
  // The size the file is expected to have. Reads are cut at it, so such a file ends on a request's
  // end and the request after it, already on the way, confirms the end: no further round trip for
  // the gap a short read leaves. Any other size is still read whole.
  void set_expected_size(uint64_t size) { expected_size_ = size; }
  // Sends FSTAT now; the next fstat() takes this answer (the attributes as they were at this call).
  void request_attrs();
  // Asks now for up to `bytes` from the read position (not past the read limit nor the expected
  // size; reaching the expected size adds the request that confirms the end), so that the
  // answers are on their way before the first read(). Returns the bytes asked for.
  uint64_t prefetch(uint64_t bytes);

  // Up to `n` bytes at the position; 0 at end of file (or at the read limit).
  Outcome<std::size_t> read(char* buf, std::size_t n, Deadline d = {});
  // Queues `data` at the position, waiting only while 32 writes are in flight. Bytes are gathered
  // into requests of the full write length; flush() (or close) sends the rest.
  Outcome<void> write(std::string_view data, Deadline d = {});
  // Waits for every write in flight.
  Outcome<void> flush(Deadline d = {});
  // fsync@openssh.com after flush; Unsupported when the server lacks it.
  Outcome<void> fsync(Deadline d = {});
  Outcome<Attrs> fstat(Deadline d = {});
  Outcome<void> fsetstat(const Attrs& attrs, Deadline d = {});
  // Flush, then CLOSE awaited. The handle is released even when the flush failed.
  Outcome<void> close(Deadline d = {});

 private:
  friend class Client;
  File(std::shared_ptr<Client> c, std::string handle) : client_(std::move(c)), handle_(std::move(handle)) {}
  struct ReadReq {
    uint64_t offset;
    uint32_t length;
    Pending pending;
  };
  struct WriteReq {
    Pending pending;
    uint64_t offset = 0;
    uint32_t length = 0;
  };
  void issue_read(uint64_t offset, uint32_t length, bool front);
  void drop_reads();
  Outcome<void> reap_write(WriteReq& w, Deadline d);
  // Sends one WRITE at `offset` of the data in `packet` after write_header_size() bytes of room,
  // first waiting while the request limit is reached.
  Outcome<void> send_write(uint64_t offset, std::string packet, Deadline d);
  std::size_t write_header_size() const;
  std::size_t gathered() const;  // bytes in wpkt_
  Outcome<void> send_buffered(Deadline d);

  std::shared_ptr<Client> client_;
  std::string handle_;
  bool closed_ = false;

  uint64_t read_pos_ = 0;      // next byte handed to the caller
  uint64_t request_pos_ = 0;   // next offset to ask for
  std::optional<uint64_t> read_limit_;
  std::optional<uint64_t> expected_size_;
  std::optional<Pending> attrs_ahead_;
  bool eof_ = false;
  uint32_t window_ = 4;        // read-ahead grows from here to max_reads_in_flight
  std::deque<ReadReq> reads_;
  std::string leftover_;
  std::size_t leftover_pos_ = 0;

  uint64_t write_pos_ = 0;   // next byte accepted by write()
  std::string wpkt_;         // the next WRITE: header room, then accepted bytes not yet sent
  uint64_t acked_end_ = 0;
  uint64_t in_flight_bytes_ = 0;
  std::deque<WriteReq> writes_;
  std::optional<SftpError> write_error_;
};

}  // namespace tarnvale::platform::sftpclient

#pragma once
// The per-session pool of extra logged-in connections for transfers: idle connections with their
// known transfer type, at most MAX_IDLE kept; a count of those checked out; a condition variable on
// which transfers wait for a connection to come back; and at most one connection being opened in
// the background, which one taker may wait for.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "ftp/client.hpp"
#include "ftp/transfer_type.hpp"

namespace tarnvale::ftp {

struct PooledFtpStream {
  std::unique_ptr<FtpClientStream> stream;
  FtpKnownType known_type = FtpFileType::Image;  // a fresh connection is in image type after its log-in
};

class FtpTransferPool {
 public:
  static constexpr std::size_t MAX_IDLE = 12;
  // How often a waiter looks at its cancellation test.
  static constexpr std::chrono::milliseconds WAIT_POLL{200};

  // The most recently returned idle connection, now counted as checked out.
  std::optional<PooledFtpStream> take_idle();
  // A connection opened for the pool's user, counted as checked out.
  void register_checked_out();
  // A checked-out connection comes back and wakes one waiter; beyond MAX_IDLE idle it wakes all
  // and is closed with QUIT (sent after the lock is released).
  void checkin(PooledFtpStream s);
  // A checked-out connection failed and is dropped (closed without QUIT). Wakes all waiters once
  // none is out or idle, since no connection can come back any more.
  void discard_checked_out();
  // Every idle connection, taken out; the count of checked-out ones is cleared, waiters woken, a
  // connection being opened is interrupted and none is opened ahead from then on.
  std::vector<PooledFtpStream> drain_all();

  // --- A connection opened in the background ----------------------------------------------------
  // Marks one as being opened; false after drain_all or while another one is.
  bool begin_opening();
  // The connection being opened once its socket exists, null before it is handed out or dropped;
  // drain_all interrupts it meanwhile (at once when it already ran).
  void set_opening_stream(FtpClientStream* stream);
  // The opening ended: a logged-in connection becomes idle and wakes the waiters. It comes back to
  // the caller, to be closed, after drain_all or beyond MAX_IDLE.
  std::optional<PooledFtpStream> end_opening(std::optional<PooledFtpStream> s);
  bool opening() const;
  // An idle connection now, else the one being opened as soon as it is idle, when no other caller
  // waits for it; nothing when neither comes, or when `cancelled` answers true (asked under the
  // pool's lock at least every `poll`).
  std::optional<PooledFtpStream> take_idle_or_opening(const std::function<bool()>& cancelled,
                                                      std::chrono::milliseconds poll = WAIT_POLL);
  // An idle connection as soon as one is checked in, until `timeout`; nothing when `cancelled`
  // answers true (asked under the pool's lock at least every `poll`), or when none is checked out.
  std::optional<PooledFtpStream> wait_for_checked_in_stream(std::chrono::milliseconds timeout,
                                                            const std::function<bool()>& cancelled,
                                                            std::chrono::milliseconds poll = WAIT_POLL);

  std::size_t idle_count() const;
  std::size_t checked_out() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<PooledFtpStream> idle_;
  std::size_t checked_out_ = 0;
  bool closed_ = false;
  bool opening_ = false;
  bool opening_claimed_ = false;  // a taker waits for the connection being opened
  FtpClientStream* opening_stream_ = nullptr;
};

}  // namespace tarnvale::ftp

#pragma once
// The per-session pool of extra logged-in connections for transfers: idle connections with their
// binary-type flag, at most MAX_IDLE kept; a count of those checked out.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "ftp/client.hpp"

namespace tarnvale::ftp {

struct PooledFtpStream {
  std::unique_ptr<FtpClientStream> stream;
  bool binary_mode = true;  // a fresh connection is in image type after its log-in
};

class FtpTransferPool {
 public:
  static constexpr std::size_t MAX_IDLE = 12;

  // The most recently returned idle connection, now counted as checked out.
  std::optional<PooledFtpStream> take_idle();
  // A connection opened for the pool's user, counted as checked out.
  void register_checked_out();
  // A checked-out connection comes back; beyond MAX_IDLE idle it is closed without QUIT.
  void checkin(PooledFtpStream s);
  // A checked-out connection failed and is dropped (closed without QUIT).
  void discard_checked_out();
  // Every idle connection, taken out.
  std::vector<PooledFtpStream> drain_all();

  std::size_t idle_count() const;
  std::size_t checked_out() const;

 private:
  mutable std::mutex mutex_;
  std::vector<PooledFtpStream> idle_;
  std::size_t checked_out_ = 0;
};

}  // namespace tarnvale::ftp

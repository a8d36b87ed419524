// The listings of a tree walk over an FTP session: each on a connection of its own from the
// session's transfer pool (at most five at once), so the primary connection stays free for the
// user. Without any extra connection the walk lists on the primary one, one folder at a time, and
// puts its working folder and type back at the end.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "ftp/pool.hpp"
#include "ftp/retry.hpp"
#include "ftp/session.hpp"
#include "remote/fs.hpp"

namespace tarnvale::remote {
namespace {

using ftp::FtpClientStream;
using ftp::FtpFileType;
using ftp::PooledFtpStream;

constexpr std::size_t FTP_WALK_CONNECTIONS = 5;

// A connection for one listing: the newest idle pooled connection that answers NOOP, else a new
// one counted as checked out; nothing when neither can be had.
std::optional<PooledFtpStream> acquire_walk_stream(const ftp::FtpConnectParams& params, ftp::FtpTransferPool& pool) {
  if (auto idle = pool.take_idle()) {
    if (idle->stream && idle->stream->noop()) return idle;
    pool.discard_checked_out();  // closed without QUIT as `idle` goes
  }
  auto connected = ftp::connect_ftp_stream(params);
  if (!connected) return std::nullopt;
  pool.register_checked_out();
  // The log-in left it in image type; its working folder is not needed.
  return PooledFtpStream{std::move(connected.value().stream), FtpFileType::Image};
}

std::string inaccessible(const std::string& p, const std::string& cwd_error, const std::string& size_error) {
  return fmt::format("Failed to access remote path '{}' (CWD: {}, SIZE: {})", p, cwd_error, size_error);
}

class FtpWalkLister final : public WalkLister {
 public:
  FtpWalkLister(std::shared_ptr<ftp::ActiveFtpSession> session, std::size_t most)
      : session_(std::move(session)), params_(session_->params()), pool_(session_->pool()),
        mlsd_(session_->mlsd_state()) {
    if (auto own = acquire_walk_stream(params_, pool_)) {
      free_.push_back(std::move(*own));
      open_ = 1;
      width_ = std::clamp<std::size_t>(most, 1, FTP_WALK_CONNECTIONS);
    } else {
      remember_primary();
    }
  }

  std::size_t width() const override { return width_; }

  Result<WalkRoot> root(const std::string& p) override {
    std::optional<PooledFtpStream> own;
    {
      std::lock_guard l(m_);
      if (!free_.empty()) {
        own = std::move(free_.front());
        free_.pop_front();
        ++out_;
      }
    }
    if (!own) return root_on_primary(p);
    FtpClientStream& c = *own->stream;
    auto entered = c.cwd(p);
    if (entered) {
      auto pwd = c.pwd();
      give_back(std::move(own));
      return WalkRoot{true, pwd ? pwd.value() : p, 0, std::nullopt};
    }
    const std::string cwd_error = entered.error();
    // Some servers answer SIZE only in image type.
    if (own->known_type != FtpFileType::Image) {
      if (auto t = c.type_binary(); !t) {
        lose(own);
        return make_error(fmt::format("FTP failed to set transfer mode: {}", t.error()));
      }
      own->known_type = FtpFileType::Image;
    }
    auto size = c.size(p);
    give_back(std::move(own));
    if (!size) return make_error(inaccessible(p, cwd_error, size.error()));
    return WalkRoot{false, p, size.value(), std::nullopt};
  }

  Result<std::vector<files::RemoteEntry>> list(const std::string& folder) override {
    auto conn = take();
    if (!conn) return list_on_primary(folder);
    try {
      // A listing leaves the connection in whatever type the server chose for it.
      conn->known_type.reset();
      ftp::FtpAttempt attempt;
      auto listing = ftp::list_ftp_dir_entries(*conn->stream, folder, mlsd_);
      if (attempt.may_retry(listing)) {
        pool_.discard_checked_out();
        conn.reset();
        conn = acquire_walk_stream(params_, pool_);
        if (conn) {
          conn->known_type.reset();
          listing = ftp::list_ftp_dir_entries(*conn->stream, folder, mlsd_);
        }
      }
      if (conn) {
        give_back(std::move(conn));
      } else {
        lose(conn);  // no replacement: one lane less, and no more are opened
      }
      return listing;
    } catch (...) {
      if (conn) pool_.discard_checked_out();
      conn.reset();
      lose(conn);
      throw;
    }
  }

  void finish(bool dropped) override {
    std::deque<PooledFtpStream> keep;
    {
      std::unique_lock l(m_);
      ended_ = true;
      cv_.wait(l, [&] { return out_ == 0; });
      keep.swap(free_);
    }
    for (auto& c : keep) {
      if (dropped) {
        pool_.discard_checked_out();  // closed without QUIT as it goes
      } else {
        pool_.checkin(std::move(c));
      }
    }
    keep.clear();
    std::lock_guard one(primary_m_);
    if (primary_dir_ && session_->connected()) {
      session_->with_primary([&](FtpClientStream& c) {
        (void)c.cwd(*primary_dir_);
        (void)c.type_binary();
      });
    }
  }

 private:
  bool ended() {
    std::lock_guard l(m_);
    return ended_;
  }

  // The primary connection's working folder, to put back when the walk is over.
  void remember_primary() {
    std::lock_guard l(primary_m_);
    if (primary_dir_) return;
    primary_dir_ = "/";
    if (!session_->connected()) return;
    session_->with_primary([&](FtpClientStream& c) {
      if (auto pwd = c.pwd()) primary_dir_ = pwd.value();
    });
  }

  Result<WalkRoot> root_on_primary(const std::string& p) {
    remember_primary();
    if (!session_->connected()) return make_error(inaccessible(p, "not connected", "not connected"));
    std::optional<std::string> folder;
    std::optional<uint64_t> size;
    std::string cwd_error;
    std::string size_error;
    session_->with_primary([&](FtpClientStream& c) {
      auto entered = c.cwd(p);
      if (entered) {
        auto pwd = c.pwd();
        folder = pwd ? pwd.value() : p;
        return;
      }
      cwd_error = entered.error();
      (void)c.type_binary();
      auto s = c.size(p);
      if (s) {
        size = s.value();
      } else {
        size_error = s.error();
      }
    });
    if (folder) return WalkRoot{true, *folder, 0, std::nullopt};
    if (size) return WalkRoot{false, p, *size, std::nullopt};
    return make_error(inaccessible(p, cwd_error, size_error));
  }

  // One folder on the primary connection, locked for that listing only so the session's other
  // operations can run in between.
  Result<std::vector<files::RemoteEntry>> list_on_primary(const std::string& folder) {
    remember_primary();
    std::lock_guard one(primary_m_);
    if (ended()) return make_error("the walk has ended");
    if (!session_->connected()) return make_error("not connected");
    return session_->with_primary([&](FtpClientStream& c) { return ftp::list_ftp_dir_entries(c, folder, mlsd_); });
  }

  // A free connection, else a new one while fewer than width() are open, else the next one given
  // back; nothing once every connection is lost (or the walk has ended).
  std::optional<PooledFtpStream> take() {
    std::unique_lock l(m_);
    for (;;) {
      if (ended_) return std::nullopt;
      if (!free_.empty()) {
        auto c = std::move(free_.front());
        free_.pop_front();
        ++out_;
        return c;
      }
      if (open_ == 0) return std::nullopt;
      if (open_ < width_ && !no_more_) {
        ++open_;
        ++out_;
        l.unlock();
        auto c = acquire_walk_stream(params_, pool_);  // connects only once a listing waits for it
        if (c) return c;
        l.lock();
        --open_;
        --out_;
        no_more_ = true;
        cv_.notify_all();
        continue;
      }
      cv_.wait(l);
    }
  }

  void give_back(std::optional<PooledFtpStream> c) {
    std::lock_guard l(m_);
    free_.push_back(std::move(*c));
    if (out_ > 0) --out_;
    cv_.notify_all();
  }

  // A connection that failed: dropped from the pool's count (when still held) and from the walk's.
  void lose(std::optional<PooledFtpStream>& c) {
    if (c) pool_.discard_checked_out();
    c.reset();
    std::lock_guard l(m_);
    if (open_ > 0) --open_;
    if (out_ > 0) --out_;
    no_more_ = true;
    cv_.notify_all();
  }

  std::shared_ptr<ftp::ActiveFtpSession> session_;
  const ftp::FtpConnectParams params_;
  ftp::FtpTransferPool& pool_;
  std::atomic<uint8_t>& mlsd_;
  std::size_t width_ = 1;

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<PooledFtpStream> free_;
  std::size_t open_ = 0;  // connections of the walk, free or in use (or being opened)
  std::size_t out_ = 0;   // taken by a listing (or being opened)
  bool no_more_ = false;  // a connection could not be had: no more are opened
  bool ended_ = false;

  std::mutex primary_m_;
  std::optional<std::string> primary_dir_;
};

}  // namespace

std::shared_ptr<WalkLister> ftp_walk_lister(std::shared_ptr<ftp::ActiveFtpSession> session, std::size_t most) {
  return std::make_shared<FtpWalkLister>(std::move(session), most);
}

}  // namespace tarnvale::remote

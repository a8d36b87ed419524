// Keep-alive on the connection thread: a request after each silent interval, and the connection
// declared dead after `keepalive_max_missed` unanswered ones.
#include <libssh/server.h>  // ssh_send_keepalive

#include "platform/sshconn/channel_core.hpp"

namespace tarnvale::platform::sshconn {

void Connection::handle_keepalive(ssh_session s) {
  auto now = Clock::now();
  if (rx_counter_.in_bytes != last_rx_bytes_) {
    last_rx_bytes_ = rx_counter_.in_bytes;
    last_rx_ = now;
  }
  auto silent = now - last_rx_;
  auto interval = settings_.keepalive_interval;
  if (interval.count() <= 0) return;
  if (silent >= interval * (settings_.keepalive_max_missed + 1)) {
    mark_closed("connection timed out (no answer to keep-alive)");
    return;
  }
  if (silent >= interval && now - last_keepalive_ >= interval) {
    // libssh keeps one global-request state: the first call collects an earlier answer, the second
    // sends (at most one request goes out).
    ssh_send_keepalive(s);
    ssh_send_keepalive(s);
    last_keepalive_ = now;
  }
}

}  // namespace tarnvale::platform::sshconn

// Connection::handshake: TCP connect and key exchange on the connection thread, without any host-key
// judgement (the caller judges the key it returns).
#include "platform/sshconn/channel_core.hpp"

namespace tarnvale::platform::sshconn {

// Opens the libssh session and waits until its key exchange has ended. A job given to post does
// the libssh work while the calling thread sleeps on a condition variable; the two meet in one
// shared State. The job returns false while ssh_connect needs another turn, and started keeps the
// session setup to a single run. On an error, timeout or cancellation the caller marks the
// connection closed, sets stop_ and calls wake; success returns the host key and banner.
Result<HandshakeInfo> Connection::handshake(const std::string& host, uint16_t port, Deadline deadline,
                                           const std::atomic<bool>* abandon) {
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::string> error;
    HandshakeInfo info;
    // Atomic because the job reads it without holding m.
    std::atomic<bool> abandoned{false};
    bool started = false;
  };
  // Shared ownership: after a timeout or cancellation this call returns while the job may still
  // hold the state.
  auto st = std::make_shared<State>();
  const ConnectionSettings& cfg = settings_;
  post([this, st, host, port, &cfg](ssh_session, bool alive) -> bool {
    auto finish = [&](std::optional<std::string> err) {
      std::lock_guard l(st->m);
      st->done = true;
      st->error = std::move(err);
      st->cv.notify_all();
      return true;
    };
    if (!alive) return finish(close_reason().empty() ? std::string("connection closed") : close_reason());
    if (st->abandoned) return finish(std::string("cancelled"));
    if (!st->started) {
      st->started = true;
      session_ = ssh_new();
      if (!session_) return finish(std::string("out of memory"));
      int no = 0, yes = 1;
      // libssh reads the port through an untyped pointer as an unsigned int, so the 16-bit value
      // is widened first.
      unsigned int p = port;
      ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
      ssh_options_set(session_, SSH_OPTIONS_NODELAY, &yes);
      // libssh also consults known-hosts files when it orders host-key algorithms; an empty file
      // keeps such entries out of the negotiation.
      ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
      ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
      uint64_t rekey_data = cfg.rekey_data;
      uint32_t rekey_time = cfg.rekey_time_s;
      ssh_options_set(session_, SSH_OPTIONS_REKEY_DATA, &rekey_data);
      ssh_options_set(session_, SSH_OPTIONS_REKEY_TIME, &rekey_time);
      long timeout_s = 5;  // bounds libssh's own flushes; the session is non-blocking otherwise
      ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout_s);
      if (ssh_options_set(session_, SSH_OPTIONS_HOST, host.c_str()) != SSH_OK) {
        return finish(std::string(ssh_get_error(session_)));
      }
      ssh_options_set(session_, SSH_OPTIONS_PORT, &p);
      if (!cfg.host_key_algorithms.empty()) {
        ssh_options_set(session_, SSH_OPTIONS_HOSTKEYS, cfg.host_key_algorithms.c_str());
      }
      if (!cfg.ciphers.empty()) {
        // A cipher list that libssh rejects ends the handshake here; going on would offer other
        // ciphers than the configured ones.
        if (ssh_options_set(session_, SSH_OPTIONS_CIPHERS_C_S, cfg.ciphers.c_str()) != SSH_OK ||
            ssh_options_set(session_, SSH_OPTIONS_CIPHERS_S_C, cfg.ciphers.c_str()) != SSH_OK) {
          return finish(std::string(ssh_get_error(session_)));
        }
      }
      ssh_options_set(session_, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, detail::DEFAULT_PUBKEY_TYPES);
      ssh_set_counters(session_, &socket_counter_, &rx_counter_);
      ssh_set_blocking(session_, 0);
    }
    int rc = ssh_connect(session_);
    if (rc == SSH_AGAIN) return false;
    if (rc != SSH_OK) return finish(std::string(ssh_get_error(session_)));
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session_, &key) != SSH_OK || !key) {
      return finish(std::string("the server sent no host key: ") + ssh_get_error(session_));
    }
    st->info.host_key = key;
    const char* banner = ssh_get_serverbanner(session_);
    st->info.server_banner = banner ? banner : "";
    event_ = ssh_event_new();
    ssh_event_add_session(event_, session_);
    connected_ = true;
    last_rx_ = Clock::now();
    // The bytes of the key exchange are already counted; handle_keepalive compares against this
    // mark, so only later traffic counts as new.
    last_rx_bytes_ = rx_counter_.in_bytes;
    return finish(std::nullopt);
  });
  std::unique_lock l(st->m);
  while (!st->done) {
    // Nothing signals cv when abandon changes, so it is polled: with 120 ms left, the waits end at
    // about 50, 100 and 120 ms.
    auto step = std::min(deadline, Clock::now() + std::chrono::milliseconds(50));
    st->cv.wait_until(l, step, [&] { return st->done; });
    if (st->done) break;
    if ((abandon && abandon->load()) || Clock::now() >= deadline) {
      st->abandoned = true;
      l.unlock();
      mark_closed(Clock::now() >= deadline ? "timed out" : "cancelled");
      stop_ = true;
      wake();
      return make_error(Clock::now() >= deadline ? "timed out" : "cancelled");
    }
  }
  if (st->error) {
    mark_closed(*st->error);
    stop_ = true;
    wake();
    return make_error(*st->error);
  }
  return std::move(st->info);
}

}  // namespace tarnvale::platform::sshconn

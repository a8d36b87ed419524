// Connection: ownership of the thread, the job queue between callers and the thread, and the
// thread's loop.
#include "platform/sshconn/connection.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "platform/sshconn/channel_core.hpp"

namespace tarnvale::platform::sshconn {

namespace {

constexpr int JOB_POLL_MS = 10;  // poll interval while a job waits for libssh
constexpr int MAX_POLL_MS = 1000;

}  // namespace

// The callers' reference: when the last one goes, the thread is stopped. The thread holds its own
// reference to the Connection, so the object is freed only after the thread's last read of it,
// whichever thread lets go last.
struct Connection::Owner {
  std::shared_ptr<Connection> conn;
  ~Owner() {
    if (conn) conn->stop_thread();
  }
};

std::shared_ptr<Connection> Connection::start(ConnectionSettings settings) {
  std::shared_ptr<Connection> inner(new Connection(std::move(settings)));
  std::shared_ptr<Owner> owner(new Owner{inner});
  std::shared_ptr<Connection> outer(owner, inner.get());
  inner->outer_ = outer;
  std::lock_guard l(inner->join_m_);
  inner->thread_ = std::thread([self = inner] { self->thread_main(); });
  return outer;
}

Connection::Connection(ConnectionSettings settings) : settings_(std::move(settings)) {
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Connection::~Connection() {
  // Runs after the thread's last use of this object: either its joiner dropped the last reference,
  // or the thread itself did on its way out.
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Connection::stop_thread() {
  stop_ = true;
  wake();
  if (on_thread()) return;  // the loop sees stop_ and ends by itself
  std::lock_guard l(join_m_);
  if (thread_.joinable()) thread_.join();
}

void Connection::disconnect() { stop_thread(); }

void Connection::wake() {
  uint64_t one = 1;
  ssize_t r = ::write(wake_fd_, &one, sizeof one);
  (void)r;
}

void Connection::post(std::function<bool(ssh_session, bool)> step) {
  {
    std::lock_guard l(m_);
    if (!thread_done_) {
      incoming_.push_back(std::move(step));
      step = nullptr;
    }
  }
  if (step) {
    step(nullptr, false);  // the thread has gone: the job fails at once
    return;
  }
  wake();
}

std::string Connection::close_reason() const {
  std::lock_guard l(m_);
  return close_reason_;
}

void Connection::mark_closed(const std::string& reason) {
  {
    std::lock_guard l(m_);
    if (close_reason_.empty()) close_reason_ = reason;
  }
  closed_ = true;
}

int Connection::run_step(std::function<int(ssh_session)> step, Deadline deadline) {
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int rc = SSH_ERROR;
    std::mutex running;  // held by the thread while `step` runs
    bool abandoned = false;  // under running
  };
  auto st = std::make_shared<State>();
  if (closed_) return SSH_ERROR;
  post([st, step = std::move(step)](ssh_session s, bool alive) -> bool {
    int rc = SSH_ERROR;
    {
      std::lock_guard r(st->running);
      if (st->abandoned) return true;  // the caller has gone: `step` may refer to its stack
      if (alive && s) {
        rc = step(s);
        if (rc == SSH_AGAIN || rc == SSH_AUTH_AGAIN) return false;
      }
    }
    std::lock_guard l(st->m);
    st->done = true;
    st->rc = rc;
    st->cv.notify_all();
    return true;
  });
  {
    std::unique_lock l(st->m);
    if (st->cv.wait_until(l, deadline, [&] { return st->done; })) return st->rc;
  }
  // The deadline passed first. Once `running` is ours the step is not running and never runs again.
  std::lock_guard r(st->running);
  st->abandoned = true;
  std::lock_guard l(st->m);
  return st->done ? st->rc : SSH_AGAIN;
}

void Connection::run_on_thread(std::function<void(ssh_session)> fn) {
  if (on_thread()) {
    fn(session_);
    return;
  }
  run_step([&fn](ssh_session s) {
    fn(s);
    return SSH_OK;
  });
}

std::string Connection::step_error(const std::string& fallback) {
  std::string err;
  run_on_thread([&](ssh_session s) {
    if (s) err = ssh_get_error(s);
  });
  if (err.empty() && closed_) err = close_reason();
  if (err.empty() && closed_) err = "connection closed";
  return err.empty() ? fallback : err;
}

Result<std::shared_ptr<Channel>> Connection::open_session_channel(Deadline deadline) {
  if (deadline == Deadline::max()) deadline = Clock::now() + settings_.request_timeout;
  auto core = std::make_shared<detail::ChannelCore>();
  auto err_box = std::make_shared<std::string>();
  int rc = run_step(
      [this, core, err_box](ssh_session s) -> int {
        if (!core->ch) {
          core->ch = ssh_channel_new(s);
          if (!core->ch) {
            *err_box = ssh_get_error(s);
            return SSH_ERROR;
          }
          detail::install_callbacks(*core);
          channels_.push_back(core);  // the thread owns it from now on (freed by pump_channels)
        }
        int r = ssh_channel_open_session(core->ch);
        if (r == SSH_ERROR) *err_box = ssh_get_error(s);
        return r;
      },
      deadline);
  if (rc != SSH_OK) {
    {
      std::lock_guard l(core->m);
      core->abandoned = true;
      core->close_requested = true;
    }
    wake();
    std::string err;
    run_on_thread([&](ssh_session) { err = *err_box; });
    if (err.empty() && closed_) err = close_reason();
    if (err.empty()) err = rc == SSH_AGAIN ? "timed out waiting for the server to open the channel" : "connection closed";
    return make_error(err);
  }
  auto self = outer_.lock();
  if (!self) return make_error("connection closed");
  return std::shared_ptr<Channel>(new Channel(std::move(self), core));
}

// libssh reads at most 4 KiB from the socket per poll event: take what is there (up to the pass's
// budget) before the channels are served, instead of one read per pass.
void Connection::read_socket() {
  for (int i = 0; i < std::max(1, settings_.reads_per_pass); ++i) {
    const uint64_t before = socket_counter_.in_bytes + socket_counter_.out_bytes;
    if (ssh_event_dopoll(event_, 0) != SSH_OK) break;
    if (socket_counter_.in_bytes + socket_counter_.out_bytes == before) break;
    if (!ssh_is_connected(session_)) break;
  }
}

void Connection::hold_notifications() {
  for (auto& c : channels_) {
    std::lock_guard l(c->m);
    c->hold_notify = true;
  }
}

void Connection::release_notifications() {
  // A consumer's notify may drop its references; channels_ keeps the cores alive.
  for (auto& c : channels_) c->release();
}

TrafficStats Connection::traffic() {
  TrafficStats t;
  run_on_thread([&](ssh_session) {
    t.in_packets = rx_counter_.in_packets;
    t.out_packets = rx_counter_.out_packets;
    t.in_bytes = socket_counter_.in_bytes;
    t.out_bytes = socket_counter_.out_bytes;
  });
  return t;
}

std::string Connection::cipher() {
  std::string out;
  run_on_thread([&](ssh_session s) {
    if (!s || !connected_) return;
    const char* in = ssh_get_cipher_in(s);
    const char* o = ssh_get_cipher_out(s);
    std::string a = in ? in : "", b = o ? o : "";
    out = a == b ? a : a + "/" + b;
  });
  return out;
}

void Connection::fail_all(const std::string& reason) {
  // Jobs see a null session and finish with an error.
  std::deque<std::function<bool(ssh_session, bool)>> jobs;
  {
    std::lock_guard l(m_);
    thread_done_ = true;
    jobs.swap(incoming_);
  }
  for (auto& j : active_) j(nullptr, false);
  active_.clear();
  for (auto& j : jobs) j(nullptr, false);
  for (auto& c : channels_) c->end(reason);
}

void Connection::thread_main() {
  thread_id_ = std::this_thread::get_id();
  detail::install_log_callback(this);

  while (true) {
    {
      std::lock_guard l(m_);
      while (!incoming_.empty()) {
        active_.push_back(std::move(incoming_.front()));
        incoming_.pop_front();
      }
    }
    if (stop_ || closed_) break;

    // Run jobs (each until it says it is done).
    for (size_t i = 0; i < active_.size();) {
      auto job = active_[i];
      if (job(session_, true)) {
        active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    if (connected_) {
      hold_notifications();
      read_socket();
      pump_channels(session_);
      release_notifications();
      handle_keepalive(session_);
      if (!ssh_is_connected(session_) || (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR))) {
        const char* e = ssh_get_error(session_);
        mark_closed(e && *e ? e : "connection closed by the server");
      }
      if (closed_) break;
    }

    {
      std::lock_guard l(m_);
      if (!incoming_.empty()) continue;
    }
    // Sleep on the socket and the eventfd. A window adjust arrives on the socket, so POLLIN also
    // wakes writes that wait for window.
    pollfd fds[2];
    int nfds = 0;
    fds[nfds++] = {wake_fd_, POLLIN, 0};
    int sock = session_ ? ssh_get_fd(session_) : -1;
    if (sock >= 0) {
      short ev = POLLIN;
      if (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) ev |= POLLOUT;
      fds[nfds++] = {sock, ev, 0};
    }
    int timeout = MAX_POLL_MS;
    if (connected_) {
      auto interval = settings_.keepalive_interval;
      if (interval.count() > 0) {
        auto next = std::max(last_rx_, last_keepalive_) + interval;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() + 1;
        timeout = static_cast<int>(std::clamp<long long>(ms, 1, MAX_POLL_MS));
      }
    }
    if (!active_.empty()) timeout = std::min(timeout, JOB_POLL_MS);
    ::poll(fds, static_cast<nfds_t>(nfds), timeout);
    pass_woke_ = Clock::now();
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      ssize_t r = ::read(wake_fd_, &v, sizeof v);
      (void)r;
    }
  }

  // Shutting down.
  std::string reason = close_reason();
  if (reason.empty()) reason = "connection closed";
  mark_closed(reason);
  fail_all(reason);
  for (auto& c : channels_) {
    if (c->ch) {
      ssh_remove_channel_callbacks(c->ch, &c->cb);
      c->ch = nullptr;  // freed with the session
    }
  }
  channels_.clear();
  if (session_) {
    if (connected_ && ssh_is_connected(session_)) {
      ssh_session_set_disconnect_message(session_, "");
      ssh_disconnect(session_);
    }
    if (event_) {
      ssh_event_remove_session(event_, session_);
      ssh_event_free(event_);
      event_ = nullptr;
    }
    ssh_free(session_);
    session_ = nullptr;
  }
  connected_ = false;
  detail::remove_log_callback();
}

}  // namespace tarnvale::platform::sshconn

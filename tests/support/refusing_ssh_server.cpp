/*
 * Runs a small SSH server on a background thread, one client at a time. The constructor gets the
 * bind listening and only then starts the thread, which waits for a connection, does the key
 * exchange and answers messages until the client goes. The destructor reaches that loop through
 * two atomics, the stop flag and the current socket, and frees the bind only after the thread has
 * ended.
 */
#include "support/refusing_ssh_server.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <stdexcept>
#include <vector>

#include <libssh/libssh.h>
#include <libssh/server.h>

#include "support/sshd_fixture.hpp"

namespace tarnvale::support {

namespace {
constexpr int ACCEPT_POLL_MS = 50;
}

RefusingSshServer::RefusingSshServer() {
  ssh_bind b = ssh_bind_new();
  ssh_key key = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) {
    ssh_bind_free(b);
    throw std::runtime_error("cannot make a host key");
  }
  ssh_bind_options_set(b, SSH_BIND_OPTIONS_IMPORT_KEY, key);  // the bind owns the key now
  ssh_bind_options_set(b, SSH_BIND_OPTIONS_BINDADDR, "127.0.0.1");
  // free_tcp_port() gives the port up before returning it, so another process can take it first; a
  // failed listen picks a new one, up to five times.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_tcp_port();
    unsigned int p = port_;
    ssh_bind_options_set(b, SSH_BIND_OPTIONS_BINDPORT, &p);
    if (ssh_bind_listen(b) == SSH_OK) {
      bind_ = b;
      break;
    }
  }
  if (!bind_) {
    ssh_bind_free(b);
    throw std::runtime_error("cannot listen");
  }
  thread_ = std::thread([this] { serve(); });
}

RefusingSshServer::~RefusingSshServer() {
  stop_ = true;
  if (int fd = session_fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);  // ends a blocked ssh_message_get
  thread_.join();
  ssh_bind_free(static_cast<ssh_bind>(bind_));
}

void RefusingSshServer::serve() {
  auto b = static_cast<ssh_bind>(bind_);
  while (!stop_) {
    // Waiting with a limit, not in a blocking accept, lets an idle loop notice stop_ after about
    // 50 ms.
    pollfd pfd{ssh_bind_get_fd(b), POLLIN, 0};
    if (::poll(&pfd, 1, ACCEPT_POLL_MS) <= 0) continue;
    ssh_session s = ssh_new();
    if (ssh_bind_accept(b, s) != SSH_OK || ssh_handle_key_exchange(s) != SSH_OK) {
      ssh_free(s);
      continue;
    }
    session_fd_ = ssh_get_fd(s);
    // If the destructor ran before the socket was stored, it saw -1 and shut nothing down; this
    // check does it in its place.
    if (stop_) ::shutdown(session_fd_, SHUT_RDWR);
    std::vector<ssh_channel> channels;  // kept open until the client goes
    while (ssh_message m = ssh_message_get(s)) {
      int type = ssh_message_type(m);
      int subtype = ssh_message_subtype(m);
      if (type == SSH_REQUEST_AUTH && subtype == SSH_AUTH_METHOD_PASSWORD) {
        ssh_message_auth_reply_success(m, 0);
      } else if (type == SSH_REQUEST_AUTH) {
        ssh_message_auth_set_methods(m, SSH_AUTH_METHOD_PASSWORD);
        ssh_message_reply_default(m);
      } else if (type == SSH_REQUEST_CHANNEL_OPEN && subtype == SSH_CHANNEL_SESSION) {
        if (ssh_channel ch = ssh_message_channel_request_open_reply_accept(m)) channels.push_back(ch);
      } else {
        // Counted before the reply goes out, so a test whose client has seen the refusal finds the
        // count already raised.
        if (type == SSH_REQUEST_CHANNEL && subtype == SSH_CHANNEL_REQUEST_EXEC) ++refused_;
        ssh_message_reply_default(m);  // a failure answer; the channel stays open
      }
      ssh_message_free(m);
    }
    session_fd_ = -1;
    for (auto ch : channels) ssh_channel_free(ch);
    ssh_disconnect(s);
    ssh_free(s);
  }
}

}  // namespace tarnvale::support

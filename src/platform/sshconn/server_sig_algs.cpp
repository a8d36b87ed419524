// The server-sig-algs extension, read from libssh's packet-level log on the connection thread
// (libssh 0.10 has no API for it).
#include <cstring>

#include "platform/sshconn/channel_core.hpp"

namespace tarnvale::platform::sshconn {

namespace {

constexpr std::string_view SIG_ALGS_MARK = "Extension: server-sig-algs=<";

thread_local Connection* tls_connection = nullptr;

void log_callback(int, const char*, const char* buffer, void*) {
  if (!buffer || !tls_connection) return;
  std::string_view b(buffer);
  // libssh writes "<function>: Extension: server-sig-algs=<...>" at packet level.
  auto pos = b.find(SIG_ALGS_MARK);
  if (pos == std::string_view::npos) return;
  auto v = b.substr(pos + SIG_ALGS_MARK.size());
  auto end = v.find('>');
  if (end != std::string_view::npos) v = v.substr(0, end);
  tls_connection->note_server_sig_algs(v);
}

bool list_has(std::string_view list, std::string_view name) {
  size_t start = 0;
  while (start <= list.size()) {
    auto comma = list.find(',', start);
    auto item = list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (item == name) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

}  // namespace

namespace detail {

void install_log_callback(Connection* conn) {
  tls_connection = conn;
  ssh_set_log_userdata(conn);
  ssh_set_log_callback(log_callback);
  ssh_set_log_level(SSH_LOG_PACKET);  // thread-local in libssh; needed to see server-sig-algs
}

void remove_log_callback() {
  ssh_set_log_level(SSH_LOG_NOLOG);
  ssh_set_log_callback(nullptr);
  tls_connection = nullptr;
}

}  // namespace detail

void Connection::note_server_sig_algs(std::string_view value) {
  int flags = 0;
  if (list_has(value, "rsa-sha2-256")) flags |= 1;
  if (list_has(value, "rsa-sha2-512")) flags |= 2;
  server_sig_flags_ = flags;
}

}  // namespace tarnvale::platform::sshconn

/*
 * Speaks the SSH agent protocol from both ends: as a client of a real agent on a Unix socket, and
 * as a one-identity agent on a socket pair meant for libssh. Both ends use the same framing, a
 * 32-bit length and then a body. A request from libssh passes through serve() to handle(), which
 * answers a listing from the exposed identity and sends a matching sign request on to
 * AgentClient::sign() and transact(). The exposed identity, its hash and the last sign error are
 * shared between threads under the proxy's mutex. expose() must come before libssh asks, or the
 * listing is empty.
 */
#include "ssh/agent.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/text/text.hpp"
#include "ssh/wire.hpp"

namespace tarnvale::ssh::agent {
namespace {

constexpr std::string_view CERT_SUFFIX = "-cert-v01@openssh.com";

using wire::put_str;
using wire::put_u32;

// Number of wire strings of the public part of a certified key, by certificate base type.
int cert_key_fields(std::string_view base) {
  // The counts leave out the type name and the nonce, which parses_as_certificate() skips before
  // it uses them. A wrong count would shift the later fields, and the certificate would then be
  // taken for a plain key.
  if (base == "ssh-rsa") return 2;                                   // e, n
  if (base == "ssh-dss") return 4;                                   // p, q, g, y
  if (base.starts_with("ecdsa-sha2-nistp")) return 2;                // curve, Q
  if (base == "ssh-ed25519") return 1;                               // pk
  if (base == "sk-ecdsa-sha2-nistp256@openssh.com") return 3;        // curve, Q, application
  if (base == "sk-ssh-ed25519@openssh.com") return 2;                // pk, application
  return -1;
}

// "ssh-rsa-cert-v01@openssh.com" -> "ssh-rsa"; "sk-ssh-ed25519-cert-v01@openssh.com" -> "sk-ssh-ed25519@openssh.com".
std::optional<std::string> cert_base_type(std::string_view type) {
  // The suffix must end the name: text after it gives nullopt, and so does a base that
  // cert_key_fields() does not know. For security keys the cut also removes the "@openssh.com"
  // that belongs to the base name, so it is put back before the lookup.
  auto pos = type.find(CERT_SUFFIX);
  if (pos == std::string_view::npos) return std::nullopt;
  std::string base(type.substr(0, pos));
  std::string_view rest = type.substr(pos + CERT_SUFFIX.size());
  if (!rest.empty()) return std::nullopt;
  if (base.starts_with("sk-")) base += "@openssh.com";
  if (cert_key_fields(base) < 0) return std::nullopt;
  return base;
}

// Whether the blob is a complete OpenSSH v01 certificate of its base type.
bool parses_as_certificate(std::string_view blob, std::string_view base) {
  // Walks the fields in their fixed order without checking the signature or the validity times.
  // Bytes left over at the end make it fail, as does a certificate type other than 1 (user) or 2
  // (host).
  wire::Reader w(blob);
  std::string_view type;
  uint32_t cert_type;
  if (!w.str(type) || !w.skip_strings(1)) return false;  // type, nonce
  if (!w.skip_strings(cert_key_fields(base))) return false;
  if (!w.u64() || !w.u32(cert_type)) return false;        // serial, type
  if (!w.skip_strings(2)) return false;                    // key id, principals
  if (!w.u64() || !w.u64()) return false;                  // valid after, valid before
  if (!w.skip_strings(5)) return false;                    // critical options, extensions, reserved, CA key, signature
  return w.empty() && (cert_type == 1 || cert_type == 2);
}

// Loops because send() may take only part of the data. MSG_NOSIGNAL turns a vanished peer into an
// EPIPE error instead of a SIGPIPE that would end the process. On failure errno is still that of
// send(), and transact() puts it into its message.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads exactly n bytes. With stop_fd >= 0, gives up when it becomes readable; with a deadline, when
// it passes (2). 0: ok, 1: EOF, -1: error/stop, 2: timed out.
int read_exact(int fd, char* buf, size_t n, int stop_fd,
               std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
  size_t got = 0;
  while (got < n) {
    // Without a stop descriptor or a deadline the poll is skipped and recv() simply blocks.
    if (stop_fd >= 0 || deadline) {
      int timeout = -1;
      if (deadline) {
        // Worked out anew on each pass, so interrupted calls and partial reads do not extend the
        // deadline. The cast drops fractions: 2.7 ms left becomes 2, and the added 1 makes poll()
        // wait 3 ms rather than wake too early. Less than 1 ms left counts as timed out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 2;
        timeout = static_cast<int>(std::min<long long>(left.count() + 1, INT32_MAX));
      }
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      // When there is no stop descriptor the second entry holds -1 and is left out of the count.
      int r = ::poll(fds, stop_fd >= 0 ? 2 : 1, timeout);
      if (r < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (r == 0) continue;  // the deadline is checked above
      // Checked before the data, so a stop request wins even when more bytes are waiting.
      if (stop_fd >= 0 && fds[1].revents) return -1;
    }
    ssize_t k = ::recv(fd, buf + got, n - got, 0);
    if (k < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // An end of stream is a clean close (1) only before the first byte. After 2 of 4 length bytes,
    // for example, it is an error (-1).
    if (k == 0) return got == 0 ? 1 : -1;
    got += static_cast<size_t>(k);
  }
  return 0;
}

// Turns a nonzero result of read_exact() into text for the user. The strings are literals, so the
// pointer stays valid.
const char* read_failure(int r) {
  switch (r) {
    case 1:
      return "agent closed the connection";
    case 2:
      return "timed out waiting for the SSH agent";
    default:
      return "failed to read from agent";
  }
}

std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

}  // namespace

// RsaHash::None gives 0, which asks the agent for the key's own algorithm, "ssh-rsa" for an RSA
// key.
uint32_t sign_flags_for(RsaHash h) {
  switch (h) {
    case RsaHash::Sha256:
      return SSH_AGENT_RSA_SHA2_256;
    case RsaHash::Sha512:
      return SSH_AGENT_RSA_SHA2_512;
    default:
      return 0;
  }
}

const char* rsa_signature_name(RsaHash h) {
  switch (h) {
    case RsaHash::Sha256:
      return "rsa-sha2-256";
    case RsaHash::Sha512:
      return "rsa-sha2-512";
    default:
      return "ssh-rsa";
  }
}

// libssh imports the base64 form of the blob, and certificates have an import call of their own.
// The type comes from blob_type, not key_algorithm, because a certificate must be imported under
// its certificate type name.
Result<ssh_key> Identity::to_ssh_key() const {
  ssh_key key = nullptr;
  enum ssh_keytypes_e type = ssh_key_type_from_name(blob_type.c_str());
  if (type == SSH_KEYTYPE_UNKNOWN) return make_error(fmt::format("unsupported agent key type '{}'", blob_type));
  const std::string b64 = platform::text::base64_encode(key_blob);
  int rc = is_certificate() ? ssh_pki_import_cert_base64(b64.c_str(), type, &key)
                            : ssh_pki_import_pubkey_base64(b64.c_str(), type, &key);
  if (rc != SSH_OK || !key) return make_error(fmt::format("unreadable agent key of type '{}'", blob_type));
  return key;
}

Result<Identity> parse_identity(std::string key_blob, std::string comment) {
  wire::Reader w(key_blob);
  std::string_view type;
  if (!w.str(type) || type.empty()) return make_error("agent identity without a key type");
  Identity id;
  id.blob_type = std::string(type);
  id.key_algorithm = id.blob_type;
  if (auto base = cert_base_type(type); base && parses_as_certificate(key_blob, *base)) {
    id.kind = Identity::Kind::Certificate;
    id.key_algorithm = *base;
  }
  // Must stay after the last use of `type`, which is a view into key_blob.
  id.key_blob = std::move(key_blob);
  id.comment = std::move(comment);
  return id;
}

std::string attempt_label(std::string_view algorithm, std::string_view comment) {
  // trim() works on valid UTF-8; the lossy copy keeps it so whatever bytes the agent stored.
  const std::string lossy = platform::text::utf8_lossy(comment);
  // A view into `lossy`, which therefore has to live until the label is formatted. A comment of "
  // work " with algorithm "ssh-ed25519" gives "ssh-ed25519 (work)".
  std::string_view c = platform::text::trim(lossy);
  if (c.empty()) return std::string(algorithm);
  return fmt::format("{} ({})", algorithm, c);
}

Result<std::shared_ptr<AgentClient>> AgentClient::connect(const std::string& socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.empty()) return make_error("empty agent socket path");
  // Using >= keeps one byte for the terminating NUL, which the zeroed `addr` already supplies.
  if (socket_path.size() >= sizeof(addr.sun_path)) return make_error("agent socket path is too long");
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_error(os_error(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, because close() may overwrite errno.
    int e = errno;
    ::close(fd);
    return make_error(os_error(e));
  }
  return std::shared_ptr<AgentClient>(new AgentClient(fd));
}

std::shared_ptr<AgentClient> AgentClient::adopt(int fd) { return std::shared_ptr<AgentClient>(new AgentClient(fd)); }

AgentClient::~AgentClient() { close(); }

// Waits for a running transact(), which holds the same mutex, so the descriptor is not closed
// under it. Setting fd_ to -1 makes a second call harmless, such as the one from the destructor,
// and makes later requests fail with "agent connection is closed".
void AgentClient::close() {
  std::lock_guard l(m_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void AgentClient::set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Also waits for a running request, so a new deadline takes effect from the next one.
  std::lock_guard l(m_);
  deadline_ = deadline;
}

bool AgentClient::is_open() const {
  std::lock_guard l(m_);
  return fd_ >= 0;
}

Result<std::string> AgentClient::transact(std::string_view message) {
  // Held from the first byte sent to the last byte read. The protocol has no request numbers, so
  // an answer can be matched to its request only by order.
  std::lock_guard l(m_);
  if (fd_ < 0) return make_error("agent connection is closed");
  std::string frame;
  // The length counts the body alone, not its own 4 bytes. A listing request is a body of 1 byte,
  // so the frame is 5 bytes long.
  put_u32(frame, static_cast<uint32_t>(message.size()));
  frame.append(message);
  if (!write_all(fd_, frame)) return make_error(fmt::format("failed to write to agent: {}", os_error(errno)));
  char len_buf[4];
  int r = read_exact(fd_, len_buf, 4, -1, deadline_);
  if (r != 0) return make_error(read_failure(r));
  uint32_t len = 0;
  wire::Reader(std::string_view(len_buf, 4)).u32(len);
  // Checked before the buffer is allocated, so a bad length cannot cause a huge allocation. It
  // also guarantees callers at least one byte, the message number.
  if (len == 0 || len > MAX_AGENT_MESSAGE) return make_error(fmt::format("invalid agent answer length {}", len));
  std::string body(len, '\0');
  // The same deadline_ covers the length and the body; it does not start again for the second
  // read.
  if (int rb = read_exact(fd_, body.data(), len, -1, deadline_); rb != 0) {
    return make_error(rb == 2 ? read_failure(rb) : "agent answer was cut short");
  }
  return body;
}

Result<std::vector<Identity>> AgentClient::list_identities() {
  auto answer = transact(std::string(1, char(SSH_AGENTC_REQUEST_IDENTITIES)));
  if (!answer) return make_error(answer.error());
  wire::Reader w(answer.value());
  uint8_t kind = 0;
  w.u8(kind);
  std::vector<Identity> out;
  if (kind != SSH_AGENT_IDENTITIES_ANSWER) return out;
  uint32_t count = 0;
  if (!w.u32(count)) return make_error("malformed identities answer");
  // `count` comes from the agent and is not used to reserve memory. If it is larger than the
  // entries present, the next str() fails and the whole listing becomes an error. One identity
  // without a type name has the same effect.
  for (uint32_t i = 0; i < count; ++i) {
    std::string_view blob, comment;
    if (!w.str(blob) || !w.str(comment)) return make_error("malformed identities answer");
    auto id = parse_identity(std::string(blob), std::string(comment));
    if (!id) return make_error(id.error());
    out.push_back(std::move(id.value()));
  }
  return out;
}

Result<std::string> AgentClient::sign(std::string_view key_blob, std::string_view data, uint32_t flags) {
  // Fields follow the protocol's order: message number, key blob, data, flags. The blob must match
  // one the agent listed, which is why Identity keeps it byte for byte.
  std::string msg(1, char(SSH_AGENTC_SIGN_REQUEST));
  put_str(msg, key_blob);
  put_str(msg, data);
  put_u32(msg, flags);
  auto answer = transact(msg);
  if (!answer) return make_error(answer.error());
  wire::Reader w(answer.value());
  uint8_t kind = 0;
  w.u8(kind);
  if (kind == SSH_AGENT_FAILURE) return make_error("the SSH agent refused to sign");
  if (kind != SSH_AGENT_SIGN_RESPONSE) return make_error(fmt::format("unexpected agent answer {}", kind));
  std::string_view sig;
  if (!w.str(sig)) return make_error("malformed sign answer");
  // Copied, because `sig` points into `answer`, which ends with this function.
  return std::string(sig);
}

Result<std::shared_ptr<AgentClient>> connect_agent_from_env() {
  const char* path = std::getenv("SSH_AUTH_SOCK");
  if (!path || !*path) return make_error("environment variable SSH_AUTH_SOCK is not set");
  auto c = AgentClient::connect(path);
  // Puts the socket path in front of the cause. connect_system_ssh_agent() then wraps the whole
  // text in its advice to the user.
  if (!c) return make_error(fmt::format("{}: {}", path, c.error()));
  return c;
}

Result<std::shared_ptr<AgentClient>> connect_system_ssh_agent() {
  auto c = connect_agent_from_env();
  if (!c) {
    return make_error(fmt::format(
        "Could not connect to SSH agent ({}). Ensure ssh-agent (or 1Password/Bitwarden SSH agent) is running and "
        "SSH_AUTH_SOCK is set.",
        c.error()));
  }
  return c;
}

// ---- proxy -------------------------------------------------------------------------------

ProxyAgent::ProxyAgent(std::shared_ptr<AgentClient> upstream, int serve_fd, int libssh_fd, int stop_fd)
    : upstream_(std::move(upstream)), serve_fd_(serve_fd), libssh_fd_(libssh_fd), stop_fd_(stop_fd) {}

Result<std::unique_ptr<ProxyAgent>> ProxyAgent::start(std::shared_ptr<AgentClient> upstream) {
  if (!upstream) return make_error("no agent connection");
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return make_error(os_error(errno));
  // Gives the destructor a way to wake the thread while it waits in poll() for libssh.
  int stop = ::eventfd(0, EFD_CLOEXEC);
  if (stop < 0) {
    int e = errno;
    ::close(sv[0]);
    ::close(sv[1]);
    return make_error(os_error(e));
  }
  std::unique_ptr<ProxyAgent> p(new ProxyAgent(std::move(upstream), sv[0], sv[1], stop));
  // Started once the object is complete, since serve() uses its members. The raw pointer stays
  // valid because the destructor joins the thread before any member goes away.
  p->thread_ = std::thread([raw = p.get()] { raw->serve(); });
  return p;
}

// The order matters: signal the eventfd, join, then close, so the thread never works on a closed
// or reused descriptor. The stop signal is noticed only while serve() is reading, so the join
// waits for a sign request still running at the real agent.
ProxyAgent::~ProxyAgent() {
  uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(stop_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(serve_fd_);
  ::close(stop_fd_);
  if (libssh_fd_owned_ && libssh_fd_ >= 0) ::close(libssh_fd_);
}

bool ProxyAgent::attach_to(ssh_session session) {
  if (!libssh_fd_owned_ || libssh_fd_ < 0) return false;
  if (ssh_set_agent_socket(session, libssh_fd_) != SSH_OK) return false;
  // Ownership moves only after libssh has accepted the descriptor. On refusal the proxy keeps it,
  // and the destructor closes it.
  libssh_fd_owned_ = false;  // libssh closes it when the session is freed
  libssh_fd_ = -1;
  return true;
}

void ProxyAgent::expose(const Identity& identity, RsaHash hash) {
  // Identity and hash change together under the lock, so handle() cannot pair a new key with the
  // hash of the previous attempt.
  std::lock_guard l(m_);
  exposed_ = identity;
  hash_ = hash;
}

void ProxyAgent::expose_none() {
  std::lock_guard l(m_);
  exposed_.reset();
}

std::optional<std::string> ProxyAgent::take_sign_error() {
  std::lock_guard l(m_);
  auto e = std::move(sign_error_);
  // A moved-from optional still counts as holding a value, so without the reset the next call
  // would report an empty error.
  sign_error_.reset();
  return e;
}

// Answers one request at a time until the stop event, the end of the stream, a read or write
// error, or a bad length. A bad length ends the loop because the start of the next message can no
// longer be found.
void ProxyAgent::serve() {
  for (;;) {
    char len_buf[4];
    if (read_exact(serve_fd_, len_buf, 4, stop_fd_) != 0) return;
    uint32_t len = 0;
    wire::Reader(std::string_view(len_buf, 4)).u32(len);
    if (len == 0 || len > MAX_AGENT_MESSAGE) return;
    std::string body(len, '\0');
    if (read_exact(serve_fd_, body.data(), len, stop_fd_) != 0) return;
    std::string answer = handle(body);
    std::string frame;
    put_u32(frame, static_cast<uint32_t>(answer.size()));
    frame.append(answer);
    if (!write_all(serve_fd_, frame)) return;
  }
}

std::string ProxyAgent::handle(std::string_view request) {
  const std::string failure(1, char(SSH_AGENT_FAILURE));
  wire::Reader w(request);
  uint8_t kind = 0;
  if (!w.u8(kind)) return failure;

  std::optional<Identity> exposed;
  RsaHash hash;
  {
    // Copies the state and releases the lock before calling the agent. A signature may wait for
    // the user's approval, and expose() or take_sign_error() should not block for that long.
    std::lock_guard l(m_);
    exposed = exposed_;
    hash = hash_;
  }

  if (kind == SSH_AGENTC_REQUEST_IDENTITIES) {
    std::string out(1, char(SSH_AGENT_IDENTITIES_ANSWER));
    put_u32(out, exposed ? 1 : 0);
    if (exposed) {
      put_str(out, exposed->key_blob);
      put_str(out, exposed->comment);
    }
    return out;
  }
  if (kind == SSH_AGENTC_SIGN_REQUEST) {
    std::string_view blob, data;
    uint32_t flags = 0;
    if (!w.str(blob) || !w.str(data) || !w.u32(flags)) return failure;
    if (!exposed || blob != exposed->key_blob) return failure;  // only the chosen identity signs
    // The hash is the one this attempt is about, whatever libssh asked for.
    uint32_t forwarded = exposed->is_rsa() ? sign_flags_for(hash) : 0;
    // Counted before the agent answers, so refused signatures are included, while requests for
    // another key are not.
    sign_requests_.fetch_add(1);
    last_flags_.store(forwarded);
    auto sig = upstream_->sign(blob, data, forwarded);
    if (!sig) {
      std::lock_guard l(m_);
      // Kept for take_sign_error(), since the failure message sent to libssh carries no reason.
      sign_error_ = sig.error();
      return failure;
    }
    std::string out(1, char(SSH_AGENT_SIGN_RESPONSE));
    put_str(out, sig.value());
    return out;
  }
  // Other message kinds get the protocol's failure answer, and the connection stays usable.
  return failure;
}

}  // namespace tarnvale::ssh::agent

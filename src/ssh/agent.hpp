#pragma once
// SSH agent protocol client (over the Unix socket named by SSH_AUTH_SOCK) and an in-process proxy
// agent that libssh talks to instead of the real agent.
//
// The proxy lets the authentication loop steer libssh one identity and one RSA hash at a time:
// it answers the identity listing with the single identity chosen by expose(), and forwards sign
// requests for it to the real agent with the flags rewritten to the hash being tried
// (SSH_AGENT_RSA_SHA2_256 / SSH_AGENT_RSA_SHA2_512 / 0). Hand libssh its socket with
// ssh_set_agent_socket(session, proxy->libssh_fd()) before ssh_userauth_agent().
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <libssh/libssh.h>

#include "base/result.hpp"

namespace tarnvale::ssh::agent {

// Message numbers of the agent protocol.
inline constexpr uint8_t SSH_AGENT_FAILURE = 5;
inline constexpr uint8_t SSH_AGENTC_REQUEST_IDENTITIES = 11;
inline constexpr uint8_t SSH_AGENT_IDENTITIES_ANSWER = 12;
inline constexpr uint8_t SSH_AGENTC_SIGN_REQUEST = 13;
inline constexpr uint8_t SSH_AGENT_SIGN_RESPONSE = 14;
// Sign request flags.
inline constexpr uint32_t SSH_AGENT_RSA_SHA2_256 = 2;
inline constexpr uint32_t SSH_AGENT_RSA_SHA2_512 = 4;
// Largest agent message accepted (the agent's own limit is 256 KiB).
inline constexpr uint32_t MAX_AGENT_MESSAGE = 256 * 1024;

// Hash of one RSA signature attempt: SHA-512 ("rsa-sha2-512"), SHA-256 ("rsa-sha2-256") or none
// (the key's own algorithm, "ssh-rsa" for RSA).
enum class RsaHash { None, Sha256, Sha512 };
uint32_t sign_flags_for(RsaHash hash);
// "rsa-sha2-512", "rsa-sha2-256" or "ssh-rsa".
const char* rsa_signature_name(RsaHash hash);

struct Identity {
  enum class Kind { PublicKey, Certificate };
  Kind kind = Kind::PublicKey;
  std::string key_blob;  // wire-encoded key or certificate, as the agent sent it
  std::string comment;
  std::string blob_type;      // type name in the blob, e.g. "ssh-ed25519-cert-v01@openssh.com"
  std::string key_algorithm;  // algorithm of the key (of the certified key for a certificate), e.g. "ssh-rsa"

  bool is_rsa() const { return key_algorithm == "ssh-rsa"; }
  bool is_certificate() const { return kind == Kind::Certificate; }
  // The blob as a libssh public key (caller frees with ssh_key_free).
  Result<ssh_key> to_ssh_key() const;
};

// Parses one identity's key blob: its type, whether it is an OpenSSH (v01) certificate, its key algorithm.
// Fails when the blob has no readable type name.
Result<Identity> parse_identity(std::string key_blob, std::string comment);

// Builds attempt labels: "{algorithm} ({trimmed comment})", or the algorithm alone for a blank comment.
std::string attempt_label(std::string_view algorithm, std::string_view comment);

// One connection to an agent. Thread-safe: each request/answer pair runs under a lock.
class AgentClient {
 public:
  // Connects to the Unix socket. The error text describes the failure (for the user's message).
  static Result<std::shared_ptr<AgentClient>> connect(const std::string& socket_path);
  // Adopts an already-connected stream socket (closed by the client).
  static std::shared_ptr<AgentClient> adopt(int fd);
  ~AgentClient();
  AgentClient(const AgentClient&) = delete;
  AgentClient& operator=(const AgentClient&) = delete;

  // Request identities (11). An answer other than 12 gives an empty list; a malformed answer an error.
  Result<std::vector<Identity>> list_identities();
  // Sign request (13); the signature blob of the sign response (14). Failure answer: an error.
  Result<std::string> sign(std::string_view key_blob, std::string_view data, uint32_t flags);
  // One raw transaction: sends the message body (without the length) and returns the answer body.
  Result<std::string> transact(std::string_view message);

  void close();
  bool is_open() const;
  // Answers that have not arrived by then fail with "timed out waiting for the SSH agent" (none: no limit).
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  explicit AgentClient(int fd) : fd_(fd) {}
  mutable std::mutex m_;
  int fd_ = -1;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// Connects to the agent named by SSH_AUTH_SOCK. Error: "Could not connect to SSH agent ({}). Ensure
// ssh-agent (or 1Password/Bitwarden SSH agent) is running and SSH_AUTH_SOCK is set."
Result<std::shared_ptr<AgentClient>> connect_system_ssh_agent();
// The agent client's own description of a failed connect (filling the "{}" above).
Result<std::shared_ptr<AgentClient>> connect_agent_from_env();

// The proxy agent on a socket pair. libssh gets one end; a thread serves the other.
class ProxyAgent {
 public:
  static Result<std::unique_ptr<ProxyAgent>> start(std::shared_ptr<AgentClient> upstream);
  ~ProxyAgent();  // stops the thread and closes the proxy's ends
  ProxyAgent(const ProxyAgent&) = delete;
  ProxyAgent& operator=(const ProxyAgent&) = delete;

  // Hands libssh its end (ssh_set_agent_socket) on the thread that owns the session. libssh then owns
  // that descriptor and closes it in ssh_free(). False when libssh refused it or it was handed over already.
  bool attach_to(ssh_session session);
  // The end meant for libssh (-1 once handed over through attach_to). When it is handed over by other
  // means, call release_libssh_fd() so the proxy does not close it too.
  int libssh_fd() const { return libssh_fd_; }
  void release_libssh_fd() { libssh_fd_owned_ = false; }

  // From now on the listing holds only this identity, and its sign requests carry the flags of `hash`
  // (RSA keys and RSA certificates; other keys get flags 0).
  void expose(const Identity& identity, RsaHash hash);
  // The listing is empty until the next expose().
  void expose_none();

  // The description of the last sign attempt that failed at the agent (refused, unreachable), if any; cleared.
  std::optional<std::string> take_sign_error();
  // Counters for tests and diagnostics.
  int sign_requests() const { return sign_requests_.load(); }
  uint32_t last_forwarded_flags() const { return last_flags_.load(); }

 private:
  ProxyAgent(std::shared_ptr<AgentClient> upstream, int serve_fd, int libssh_fd, int stop_fd);
  void serve();
  std::string handle(std::string_view request);

  std::shared_ptr<AgentClient> upstream_;
  int serve_fd_ = -1;
  int libssh_fd_ = -1;
  bool libssh_fd_owned_ = true;
  int stop_fd_ = -1;  // eventfd that ends the thread
  std::thread thread_;

  mutable std::mutex m_;
  std::optional<Identity> exposed_;
  RsaHash hash_ = RsaHash::None;
  std::optional<std::string> sign_error_;
  std::atomic<int> sign_requests_{0};
  std::atomic<uint32_t> last_flags_{0};
};

}  // namespace tarnvale::ssh::agent

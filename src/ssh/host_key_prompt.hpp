#pragma once
// Host-key judgement for SSH connections and the prompt that asks the user about unknown or
// changed keys.
//
// The connection code calls SshClientHandler::check_server_key right after the key exchange and
// before any credential is sent. A key the store trusts is accepted silently; an unknown or changed
// key is put to the user through the event "ssh:host_key_prompt" and the check blocks (on the caller's
// thread) until `ssh_host_key_respond` answers through the process-wide registry pending(), or the
// prompt times out (120 s). While a question is open prompt_pending is true (and on_prompt_state, if set,
// is told), so the caller's connect budget can pause. A refusal records failure_message.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <libssh/libssh.h>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "platform/runtime/oneshot.hpp"
#include "base/app_handle.hpp"

namespace tarnvale::ssh {

inline constexpr const char* HOST_KEY_PROMPT_EVENT = "ssh:host_key_prompt";
inline constexpr std::chrono::milliseconds HOST_KEY_PROMPT_TIMEOUT{120'000};

// Payload of "ssh:host_key_prompt".
struct HostKeyPrompt {
  std::string request_id;  // random v4 UUID
  std::string host;        // as the user typed it (not lower-cased)
  uint16_t port = 0;
  std::string algorithm;
  std::string fingerprint;
  std::string status;                         // "unknown" or "changed"
  std::optional<std::string> old_fingerprint;  // set when "changed"

  nlohmann::ordered_json to_json() const;
};

// Algorithm name and SHA-256 fingerprint of a presented host key (for a certificate: the certificate's
// type name, and the fingerprint of the certified public key).
struct HostKeyDescription {
  std::string algorithm;
  std::string fingerprint;  // "SHA256:" + 43 characters of unpadded base64
};
Result<HostKeyDescription> describe_host_key(ssh_key key);
// "SHA256:" + unpadded standard base64 of SHA-256(blob).
std::string sha256_fingerprint(const uint8_t* blob, size_t len);

// A lock-protected optional text shared between the handler and the connection set-up.
class FailureMessage {
 public:
  void set(std::string m);
  std::optional<std::string> take();  // reads and clears
  std::optional<std::string> peek() const;

 private:
  mutable std::mutex m_;
  std::optional<std::string> text_;
};

// PENDING: open questions by request id.
class PendingPrompts {
 public:
  // Registers a question; an entry already under the id is replaced (its sender dropped).
  void insert(const std::string& id, platform::runtime::OneShotSender<bool> tx);
  // Removes and returns the entry, if any.
  std::optional<platform::runtime::OneShotSender<bool>> take(const std::string& id);
  size_t size() const;

 private:
  mutable std::mutex m_;
  std::map<std::string, platform::runtime::OneShotSender<bool>> entries_;
};
PendingPrompts& pending();

// Delivers the user's answer; true when a waiting question received it.
bool resolve_host_key_prompt(const std::string& request_id, bool accept);

class SshClientHandler {
 public:
  // The store lives in app.app_data_dir(); `prompt_timeout` bounds the wait for an answer.
  SshClientHandler(base::AppHandle& app, std::string host, uint16_t port,
                   std::chrono::milliseconds prompt_timeout = HOST_KEY_PROMPT_TIMEOUT);

  // The host-key check. Blocks while a question is open. Never throws; a refusal sets failure_message.
  bool check_server_key(ssh_key key);
  bool check_server_key(const std::string& algorithm, const std::string& fingerprint);

  void fail(std::string message);
  // Registers, emits and waits for the answer (false on time-out, dropped sender, failed emit).
  bool ask_user(const HostKeyPrompt& prompt);

  base::AppHandle& app() const { return *app_; }
  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }

  // Shared with the connection set-up.
  std::shared_ptr<std::atomic<bool>> prompt_pending = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<FailureMessage> failure_message = std::make_shared<FailureMessage>();
  // Optional: called with true when a question opens and false when it closes (on the checking thread).
  std::function<void(bool open)> on_prompt_state;

 private:
  base::AppHandle* app_;
  std::string host_;
  uint16_t port_;
  std::chrono::milliseconds prompt_timeout_;
};

}  // namespace tarnvale::ssh

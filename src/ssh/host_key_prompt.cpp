/*
 * Judges a server's host key against the known-hosts store and, when the store does not vouch for
 * it, blocks until the user decides. check_server_key reduces the key to algorithm and
 * fingerprint, looks them up, and hands an unknown or changed key to ask_user. That registers a
 * one-shot sender in pending(), emits the event and waits, while resolve_host_key_prompt takes the
 * sender out by request id and sends the answer. An accepted key is passed to the store; a refusal
 * or error leaves its text in failure_message.
 */
#include "ssh/host_key_prompt.hpp"

#include <openssl/sha.h>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "ssh/known_hosts.hpp"

namespace tarnvale::ssh {
namespace {

constexpr const char* LOG_TARGET = "app_lib::ssh::client";
constexpr const char* CHANGED_REFUSED = "Host key verification failed: the server's key has changed and was not accepted.";
constexpr const char* UNKNOWN_REFUSED = "Host key verification failed: the server's key was not accepted.";

}  // namespace

nlohmann::ordered_json HostKeyPrompt::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["request_id"] = request_id;
  j["host"] = host;
  j["port"] = port;
  j["algorithm"] = algorithm;
  j["fingerprint"] = fingerprint;
  j["status"] = status;
  // The member is present either way, null when there is no earlier key, so the payload keeps one
  // shape.
  j["old_fingerprint"] = old_fingerprint ? nlohmann::ordered_json(*old_fingerprint) : nlohmann::ordered_json(nullptr);
  return j;
}

std::string sha256_fingerprint(const uint8_t* blob, size_t len) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(blob, len, digest);
  // The 32 digest bytes encode to 44 base64 characters, the last a '='; leaving that off gives 43.
  return "SHA256:" + platform::text::base64_encode(std::span<const uint8_t>(digest, sizeof digest), false);
}

Result<HostKeyDescription> describe_host_key(ssh_key key) {
  if (!key) return make_error("no host key");
  enum ssh_keytypes_e type = ssh_key_type(key);
  const char* name = ssh_key_type_to_char(type);
  if (!name) return make_error("unsupported host key type");
  HostKeyDescription d;
  d.algorithm = name;
  unsigned char* hash = nullptr;
  size_t hlen = 0;
  // For a certificate libssh hashes the certified public key.
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen) != SSH_OK || !hash) {
    return make_error("could not compute the host key fingerprint");
  }
  d.fingerprint = "SHA256:" + platform::text::base64_encode(std::span<const uint8_t>(hash, hlen), false);
  // libssh allocated hash, so it is released here, after the encoding has read it.
  ssh_clean_pubkey_hash(&hash);
  return d;
}

void FailureMessage::set(std::string m) {
  std::lock_guard l(m_);
  text_ = std::move(m);
}
std::optional<std::string> FailureMessage::take() {
  std::lock_guard l(m_);
  auto t = std::move(text_);
  // Moving from an optional leaves it engaged with a moved-from string, so without the reset a
  // second take() would still return a text.
  text_.reset();
  return t;
}
std::optional<std::string> FailureMessage::peek() const {
  std::lock_guard l(m_);
  return text_;
}

void PendingPrompts::insert(const std::string& id, platform::runtime::OneShotSender<bool> tx) {
  // Declared outside the locked block so that it outlives the lock: a waiter woken by the drop
  // goes on to call take(), which needs m_.
  std::optional<platform::runtime::OneShotSender<bool>> replaced;
  {
    std::lock_guard l(m_);
    auto it = entries_.find(id);
    if (it != entries_.end()) {
      replaced.emplace(std::move(it->second));
      entries_.erase(it);
    }
    entries_.emplace(id, std::move(tx));
  }
  // `replaced` is dropped here, outside the lock, which tells its waiter the channel is gone.
}

// Look-up and removal happen under one lock, so an answer and the clean-up in ask_user cannot both
// get the same sender.
std::optional<platform::runtime::OneShotSender<bool>> PendingPrompts::take(const std::string& id) {
  std::lock_guard l(m_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  std::optional<platform::runtime::OneShotSender<bool>> tx;
  tx.emplace(std::move(it->second));
  entries_.erase(it);
  return tx;
}

size_t PendingPrompts::size() const {
  std::lock_guard l(m_);
  return entries_.size();
}

PendingPrompts& pending() {
  static PendingPrompts PENDING;
  return PENDING;
}

bool resolve_host_key_prompt(const std::string& request_id, bool accept) {
  // Finds nothing for an id already answered, timed out or never registered. The registry's lock
  // is free again before the send.
  auto tx = pending().take(request_id);
  if (!tx) return false;
  return tx->send(accept);
}

SshClientHandler::SshClientHandler(base::AppHandle& app, std::string host, uint16_t port,
                                   std::chrono::milliseconds prompt_timeout)
    : app_(&app), host_(std::move(host)), port_(port), prompt_timeout_(prompt_timeout) {}

void SshClientHandler::fail(std::string message) { failure_message->set(std::move(message)); }

bool SshClientHandler::check_server_key(ssh_key key) {
  auto d = describe_host_key(key);
  if (!d) {
    fail(fmt::format("Could not verify host key: {}", d.error()));
    return false;
  }
  return check_server_key(d->algorithm, d->fingerprint);
}

bool SshClientHandler::check_server_key(const std::string& algorithm, const std::string& fingerprint) {
  // An exception from the store or the prompt becomes a refusal, so a key that could not be judged
  // is not accepted.
  try {
    const std::string id = known_hosts::host_id(host_, port_);
    auto status = known_hosts::check(*app_, id, algorithm, fingerprint);
    if (!status) {
      log::error(LOG_TARGET, "Host key store unavailable for {}: {}", id, status.error());
      fail(fmt::format("Could not verify host key: {}", status.error()));
      return false;
    }
    HostKeyPrompt prompt;
    switch (status->kind) {
      case known_hosts::HostKeyStatus::Kind::Trusted:
        return true;
      case known_hosts::HostKeyStatus::Kind::Unknown:
        prompt.status = "unknown";
        break;
      case known_hosts::HostKeyStatus::Kind::Changed:
        prompt.status = "changed";
        prompt.old_fingerprint = status->old_fingerprint;
        break;
    }
    log::warn(LOG_TARGET, "Host key {} for {} ({} {})", prompt.status, id, algorithm, fingerprint);
    prompt.request_id = platform::text::uuid_v4();
    prompt.host = host_;
    prompt.port = port_;
    prompt.algorithm = algorithm;
    prompt.fingerprint = fingerprint;

    if (ask_user(prompt)) {
      // A failed save is only logged, because the user has accepted this key: the connection goes
      // on, and a later check asks again.
      if (auto t = known_hosts::trust(*app_, id, algorithm, fingerprint); !t) {
        log::error(LOG_TARGET, "Failed to persist trusted host key for {}: {}", id, t.error());
      }
      return true;
    }
    fail(prompt.status == "changed" ? CHANGED_REFUSED : UNKNOWN_REFUSED);
    return false;
  } catch (const std::exception& e) {
    fail(fmt::format("Could not verify host key: {}", e.what()));
    return false;
  }
}

bool SshClientHandler::ask_user(const HostKeyPrompt& prompt) {
  auto [tx, rx] = platform::runtime::make_oneshot<bool>();
  // Registered before the event goes out, so an answer that comes at once finds its sender.
  pending().insert(prompt.request_id, std::move(tx));
  try {
    app_->emit(HOST_KEY_PROMPT_EVENT, prompt.to_json());
  } catch (...) {
    pending().take(prompt.request_id);
    return false;
  }
  prompt_pending->store(true);
  if (on_prompt_state) on_prompt_state(true);
  auto waited = rx.wait_for(prompt_timeout_);
  prompt_pending->store(false);
  if (on_prompt_state) on_prompt_state(false);
  pending().take(prompt.request_id);  // drops a sender still registered (time-out)
  // A time-out, a dropped sender and an explicit no all count as a refusal.
  if (waited != platform::runtime::WaitStatus::Ready) return false;
  auto answer = rx.get();
  return answer.ok() && answer.value();
}

}  // namespace tarnvale::ssh

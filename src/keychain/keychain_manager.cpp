/*
 * Each operation opens the platform's entry for an id, acts on it and turns a failure into an
 * error whose text names the failed step; no state is kept between calls.
 */
#include "keychain/keychain_manager.hpp"

#include <fmt/format.h>

#include "platform/secrets/secrets.hpp"

namespace tarnvale::keychain {

namespace {

using platform::secrets::Entry;

// Gives a failed open its own prefix. The callers pass that text on unchanged, so it can be told
// from a failure of the read, store or delete that would have followed.
Result<Entry> open_entry(const std::string& id) {
  auto entry = Entry::open(std::string(KEYCHAIN_SERVICE), id);
  if (!entry.ok()) return make_error(fmt::format("Keyring error: {}", entry.error()));
  return entry;
}

}  // namespace

Result<std::optional<std::string>> KeychainManager::get_secret(const std::string& id) {
  auto entry = open_entry(id);
  if (!entry.ok()) return make_error(entry.error());
  auto value = entry->get_password();
  if (!value.ok()) return make_error(fmt::format("Failed to read secret: {}", value.error()));
  return value;
}

Result<void> KeychainManager::set_secret(const std::string& id, const std::string& secret) {
  auto entry = open_entry(id);
  if (!entry.ok()) return make_error(entry.error());
  auto r = entry->set_password(secret);
  if (!r.ok()) return make_error(fmt::format("Failed to store secret: {}", r.error()));
  return {};
}

Result<void> KeychainManager::delete_secret(const std::string& id) {
  auto entry = open_entry(id);
  if (!entry.ok()) return make_error(entry.error());
  auto r = entry->delete_entry();
  if (!r.ok()) return make_error(fmt::format("Failed to delete secret: {}", r.error()));
  return {};
}

}  // namespace tarnvale::keychain

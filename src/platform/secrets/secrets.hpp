#pragma once
// The desktop's credential store (the Secret Service, through libsecret). An entry is addressed by
// a service name and an account name; its value is a text. Nothing here logs anything.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tarnvale::platform::secrets {

// One entry handle: a fresh connection to the Secret Service for one (service, account) pair,
// released when the handle goes. Failures carry the store's own description text.
class Entry {
 public:
  // Connects to the Secret Service and opens a session with it.
  static Result<Entry> open(std::string service, std::string account);

  Entry(Entry&& other) noexcept;
  Entry& operator=(Entry&& other) noexcept;
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  ~Entry();

  // The stored text; nothing when no entry exists for the pair.
  Result<std::optional<std::string>> get_password();
  // Creates the entry or replaces its value.
  Result<void> set_password(std::string_view password);
  // True when an entry was deleted, false when none existed.
  Result<bool> delete_entry();

 private:
  Entry(void* service, std::string service_name, std::string account);
  void* service_ = nullptr;  // SecretService*
  std::string service_name_;
  std::string account_;
};

}  // namespace tarnvale::platform::secrets

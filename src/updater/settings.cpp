/*
 * Holds the updater's settings for the whole process. The record is built from the compiled-in
 * values on first use, and one mutex guards both reading and replacing it. Readers get a plain
 * reference that outlasts the lock, so a replaced record is kept rather than freed.
 */
#include "updater/settings.hpp"

#include <memory>
#include <mutex>
#include <sstream>

#ifndef TARNVALE_UPDATE_ENDPOINT
#error "TARNVALE_UPDATE_ENDPOINT must be defined by the build"
#endif

namespace tarnvale::updater {

namespace {

// Empty items are dropped but spaces are kept: "a,,b" gives a and b, while "a, b" gives "a" and "
// b".
std::vector<std::string> split_list(const std::string& list) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(list);
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}

// Callers must hold settings_mutex, since the pointer returned by reference can be swapped.
std::shared_ptr<const UpdateSettings>& current() {
  static std::shared_ptr<const UpdateSettings> s = std::make_shared<const UpdateSettings>(build_settings());
  return s;
}

}  // namespace

UpdateSettings build_settings() {
  UpdateSettings s;
  s.endpoint = TARNVALE_UPDATE_ENDPOINT;
  s.trusted_hosts = split_list(TARNVALE_TRUSTED_UPDATE_HOSTS);
  s.trusted_domain = TARNVALE_TRUSTED_UPDATE_DOMAIN;
  s.public_key = TARNVALE_UPDATE_PUBLIC_KEY;
  return s;
}

const UpdateSettings& settings() {
  std::lock_guard l(settings_mutex());
  return *current();
}

void replace_settings(UpdateSettings s) {
  std::lock_guard l(settings_mutex());
  // The previous record stays alive: callers may still hold a reference to it.
  static std::vector<std::shared_ptr<const UpdateSettings>> retired;
  // Each call adds one record that stays until the process ends.
  retired.push_back(current());
  current() = std::make_shared<const UpdateSettings>(std::move(s));
}

}  // namespace tarnvale::updater

// Linked only into the test builds of the harness and the window: before main() runs, replaces the
// updater's compiled-in settings with those of the local test service, read from the JSON file
// named by TARNVALE_TEST_UPDATE_SETTINGS.
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "updater/settings.hpp"

namespace {

bool apply_test_settings() {
  const char* file = std::getenv("TARNVALE_TEST_UPDATE_SETTINGS");
  if (!file || !*file) return false;
  std::ifstream in(file);
  auto j = nlohmann::json::parse(in, nullptr, false);
  if (!j.is_object()) return false;
  tarnvale::updater::UpdateSettings s;
  s.endpoint = j.value("endpoint", "");
  s.trusted_hosts = j.value("trusted_hosts", std::vector<std::string>{});
  s.trusted_domain = j.value("trusted_domain", "");
  s.public_key = j.value("public_key", "");
  if (j.contains("ca_file")) s.ca_file = j["ca_file"].get<std::string>();
  tarnvale::updater::replace_settings(std::move(s));
  return true;
}

const bool applied = apply_test_settings();

}  // namespace

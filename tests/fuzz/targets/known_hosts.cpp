// The known-hosts reader: any text either fails or parses into a store whose written form reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ssh/known_hosts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace kh = tarnvale::ssh::known_hosts;
  auto parsed = kh::KnownHosts::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  const std::string written = parsed->to_pretty_json();
  auto again = kh::KnownHosts::parse(written);
  if (!again || again->hosts != parsed->hosts) std::abort();
  for (const auto& [id, entries] : parsed->hosts) {
    for (const auto& e : entries) (void)kh::lookup(*parsed, id, e.algorithm, e.fingerprint);
  }
  return 0;
}

// Host input parsing of the connect request.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ssh/client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [host, port] = tarnvale::ssh::parse_host_and_port(text, 22);
  if (host.size() > text.size()) std::abort();  // the host is always taken from the input
  (void)port;
  return 0;
}

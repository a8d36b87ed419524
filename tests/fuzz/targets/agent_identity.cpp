// Key blobs from an agent's identities answer.
#include <cstdint>
#include <string>

#include "ssh/agent.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace agent = tarnvale::ssh::agent;
  // The blob is the fuzzer's input while the comment stays fixed, so only the key parsing sees
  // varied bytes.
  auto id = agent::parse_identity(std::string(reinterpret_cast<const char*>(data), size), "comment");
  if (id) (void)agent::attempt_label(id->key_algorithm, id->comment);
  return 0;
}

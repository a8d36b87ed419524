// The PuTTY key reader. Encrypted version-2 files are also tried with a passphrase (cheap key
// derivation); version-3 key derivation is left out so mutated Argon2 costs cannot stall the run.
#include <cstdint>
#include <string_view>

#include "ssh/ppk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ppk = tarnvale::ssh::ppk;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ppk::inspect_ppk(text);
  (void)ppk::ppk_to_openssh(text, std::nullopt);
  if (text.starts_with("PuTTY-User-Key-File-2:")) (void)ppk::ppk_to_openssh(text, "fuzz");
  return 0;
}

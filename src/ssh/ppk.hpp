#pragma once
// Reader of PuTTY private key files (PPK versions 2 and 3, encrypted or not). The key is decrypted,
// its MAC checked, and it is rewritten as an unencrypted OpenSSH private key text that libssh imports.
// Supported key types: ssh-rsa, ssh-dss, ecdsa-sha2-nistp256/384/521, ssh-ed25519.
// Version 2: AES-256-CBC, key from SHA-1 of the passphrase, HMAC-SHA-1 MAC.
// Version 3: AES-256-CBC, key/IV/MAC key from Argon2 (id, i or d), HMAC-SHA-256 MAC.
// Texts holding key material are wiped when freed; nothing here logs.
#include <optional>
#include <string>
#include <string_view>

#include <libssh/libssh.h>

#include "base/result.hpp"

namespace tarnvale::ssh::ppk {

// Whether the text starts like a PPK file ("PuTTY-User-Key-File-").
bool looks_like_ppk(std::string_view text);

// A parsed PPK file (public part only; for tests and callers that want the comment or type).
struct PpkInfo {
  int version = 0;
  std::string algorithm;   // e.g. "ssh-ed25519"
  std::string encryption;  // "none" or "aes256-cbc"
  std::string comment;
};
Result<PpkInfo> inspect_ppk(std::string_view text);

// Converts the PPK text into an OpenSSH private key ("-----BEGIN OPENSSH PRIVATE KEY-----"), unencrypted.
// An absent or empty passphrase is accepted for an unencrypted file.
// Errors (texts of the key reader): "not a PuTTY key file", "unsupported PuTTY key file version {}",
// "unsupported key type '{}'", "unsupported encryption '{}'", "the key is encrypted and needs a passphrase",
// "wrong passphrase or corrupted key file (MAC check failed)", "malformed PuTTY key file: {}".
Result<std::string> ppk_to_openssh(std::string_view ppk_text, std::optional<std::string_view> passphrase);

// Converts and imports the key into libssh. The caller owns the returned key (ssh_key_free).
Result<ssh_key> import_ppk_private_key(std::string_view ppk_text, std::optional<std::string_view> passphrase);

}  // namespace tarnvale::ssh::ppk

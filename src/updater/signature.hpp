#pragma once
// Ed25519 signatures of update packages (OpenSSL).
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace tarnvale::updater {

// Checks `signature` (base64 of 64 bytes) over the whole file against `public_key` (base64 of the
// 32-byte raw key). Error: a short reason ("the package is not signed", ...).
Result<void> verify_package_signature(const std::filesystem::path& file, const std::optional<std::string>& signature,
                                      const std::string& public_key);

}  // namespace tarnvale::updater

#pragma once
// MD5 or SHA-256 of one remote file: the server's own tool when it answers, else the file read
// through the session's engine and digested here.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/sftpclient/client.hpp"

namespace tarnvale::remote {
struct Target;
}

namespace tarnvale::tools {

inline constexpr const char* CHECKSUM_FAILED = "Failed to calculate remote file checksum";

// "md5" in any ASCII case; everything else is SHA-256.
bool is_md5(std::string_view algorithm);
std::string checksum_command(std::string_view normalized_path, bool md5);
// The digest the tool printed on standard output (first word, md5sum's leading backslash dropped) in
// lower case, or none unless it is hex of the algorithm's length (32 for MD5, 64 for SHA-256).
std::optional<std::string> shell_checksum_answer(std::string_view output, bool md5);

Result<std::string> calculate_remote_checksum(const remote::Target& target, std::string_view path,
                                              std::string_view algorithm);

}  // namespace tarnvale::tools

#pragma once
// The FTP transfer types a connection can be in, and the command that sets one.
#include <optional>
#include <string_view>

namespace tarnvale::ftp {

// The type a transfer is moved in.
enum class FtpFileType { Image, Ascii };

// The type a connection is known to be in; nothing when not known (after a listing or a refused TYPE).
using FtpKnownType = std::optional<FtpFileType>;

// The command that sets the type: "TYPE I" or "TYPE A N".
inline std::string_view type_command(FtpFileType type) { return type == FtpFileType::Image ? "TYPE I" : "TYPE A N"; }

}  // namespace tarnvale::ftp

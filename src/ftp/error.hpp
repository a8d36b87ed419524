#pragma once
// Failures of the FTP client, in the one error type: whether the connection is lost is decided from
// the error's kind, never from words inside a path or a server's message.
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace tarnvale::ftp {

constexpr int REPLY_SERVICE_CLOSING = 421;
constexpr int REPLY_FILE_BUSY = 450;
constexpr int REPLY_NOT_LOGGED_IN = 530;
constexpr int REPLY_FILE_UNAVAILABLE = 550;

// The kind of a reply code the operation did not accept: the one place FTP codes become kinds.
ErrorKind reply_kind(int code);

// "Connection error: <detail>": an input/output failure on the control or a data connection.
Error io_error(std::string detail);
// The same text for a wait that ran out.
Error timeout_error(std::string detail);
// "Secure error: <detail>": the TLS layer could not be set up.
Error secure_error(std::string detail);
// "Invalid address: <reply text>": an address in a reply that cannot be parsed.
Error invalid_address(std::string reply_text);
// "Response contains an invalid syntax": a reply that cannot be read as an FTP reply.
Error syntax_error();

// A failure of an FTP operation: its message alone, or around the client error that caused it.
inline Error fail(std::string message) { return make_error(std::move(message)); }
inline Error fail(std::string message, const Error& cause) { return make_error(std::move(message), cause); }

// Whether an error text shows a lost connection (markers of lost connections in any case). The
// session's own retries use the error kind; this serves texts that arrive without one.
bool is_connection_error(std::string_view text);

// CR, LF and NUL in a command argument would split or cut the command line.
bool has_control_chars(std::string_view arg);
constexpr const char* CONTROL_CHARS_TEXT = "Invalid path: contains control characters";
// The refusal of such an argument before anything is sent.
inline Error invalid_argument() { return make_error(CONTROL_CHARS_TEXT); }

}  // namespace tarnvale::ftp

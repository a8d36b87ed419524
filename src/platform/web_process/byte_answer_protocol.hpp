#pragma once
// What the window shell and its web process extension agree on for byte answers handed to the
// page as shared memory.

namespace tarnvale::platform::web_process {

// The message the shell sends to the page: parameters "(t)" (the request id), one sealed memfd
// holding the answer's bytes. The extension replies with a message of the same name once the
// page's bridge has the bytes; an error reply (or none) means the page did not get them.
inline constexpr const char* BYTE_ANSWER_MESSAGE = "tarnvale.byte-answer";
// The bridge's method the extension calls in the top frame: (request id, ArrayBuffer).
inline constexpr const char* BRIDGE_OBJECT = "__TARNVALE_IPC__";
inline constexpr const char* BRIDGE_BYTES_METHOD = "__bytes";

}  // namespace tarnvale::platform::web_process

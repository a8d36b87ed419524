#pragma once
// The script injected at document start into the application's page. It defines
// window.__TARNVALE_IPC__: invoke, listen/unlisten, createChannel/dropChannel, window, appVersion,
// and the back end's delivery entry points __event, __channel and __reply.
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnvale::platform::shell {

// token: the per-run secret every message must carry (the script is injected into the top
// frame only, so subframes cannot learn it).
std::string bridge_script(std::string_view token, std::string_view version);

// The script that answers the page's call `request_id` with `text`, passed as a string: the
// answer's JSON text for kind 'j', base64 for kind 'b'.
std::string reply_script(uint64_t request_id, char kind, std::string_view text);

}  // namespace tarnvale::platform::shell

// get_system_fonts.
#include "commands/families.hpp"
#include "lib/fonts.hpp"
#include "platform/runtime/task_pool.hpp"

namespace tarnvale::commands {

void register_fonts_commands(lib::Registry& r) {
  r.add("get_system_fonts", [](lib::Context&) {
    // The fetch runs on the blocking pool, and this handler waits here for its result.
    auto fonts = platform::runtime::run_blocking([] { return lib::fonts::fetch_system_fonts(); });
    // A failed fetch answers with this prefix and the fetch's own error text, never with an empty
    // list.
    if (!fonts.ok()) return lib::Reply::error(fmt::format("Failed to fetch system fonts: {}", fonts.error()));
    lib::OrderedJson out = lib::OrderedJson::array();
    for (const auto& f : fonts.value()) out.push_back(f);
    return lib::Reply::value(std::move(out));
  });
}

}  // namespace tarnvale::commands

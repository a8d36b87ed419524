#pragma once
// The installed font families (from fc-list) with a monospace guess by name.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnvale::lib::fonts {

struct SystemFont {
  std::string name;
  bool is_monospace = false;
};

inline void to_json(nlohmann::ordered_json& j, const SystemFont& f) {
  j = nlohmann::ordered_json{{"name", f.name}, {"is_monospace", f.is_monospace}};
}

// Always offered, whatever fc-list says.
inline constexpr std::string_view FIXED_FAMILIES[] = {"DejaVu Sans Mono", "Ubuntu Mono", "Liberation Mono",
                                                      "Monospace"};

// Guessed from the name alone (full Unicode lower case, then a list of telling words).
bool is_monospace_font(std::string_view name);

// The family names in fc-list output: comma-separated per line, trimmed, empty pieces skipped.
std::vector<std::string> parse_family_lines(std::string_view output);

// Runs `fc-list : family` (found through PATH; no time limit) and returns the sorted, de-duplicated
// families plus the fixed ones. Never fails: without usable output only the fixed families remain.
std::vector<SystemFont> fetch_system_fonts();

}  // namespace tarnvale::lib::fonts

#pragma once
// A nesting limit for JSON that arrives from outside (the page, the harness): deeper input is
// refused before it is parsed, so no recursive walk (copy, dump, compare) can exhaust the stack.
#include <cstddef>
#include <string_view>

namespace tarnvale::base {

inline constexpr std::size_t MAX_JSON_DEPTH = 512;
inline constexpr const char* JSON_TOO_DEEP = "Message refused: JSON nested deeper than 512 levels";

// True when arrays and objects in `text` nest deeper than `limit`. Brackets inside strings do not
// count; the text need not be valid JSON (the parser judges that afterwards).
inline bool json_nesting_exceeds(std::string_view text, std::size_t limit = MAX_JSON_DEPTH) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace tarnvale::base

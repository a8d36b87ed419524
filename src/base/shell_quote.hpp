#pragma once
// Quoting for a POSIX shell: the text as one single-quoted word, each embedded quote written as
// '\'' (close, escaped quote, reopen). Every byte but the quote stands for itself inside it.
//
//   shell_quote("it's")   // 'it'\''s'
#include <string>
#include <string_view>

namespace tarnvale::base {

inline std::string shell_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace tarnvale::base

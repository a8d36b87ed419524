// LIST lines: input is a folder path, a line feed, then the line. Any entry has a usable name and a
// path that ends with it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ftp/listing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t nl = input.find('\n');
  std::string_view folder = nl == std::string_view::npos ? std::string_view("/") : input.substr(0, nl);
  std::string_view line = nl == std::string_view::npos ? input : input.substr(nl + 1);
  auto e = tarnvale::ftp::parse_ftp_list_line(line, folder);
  if (e) {
    if (e->name.empty() || e->name == "." || e->name == "..") std::abort();
    if (!e->path.ends_with("/" + e->name)) std::abort();
    if (e->modified != 0 || (e->is_dir && e->is_symlink)) std::abort();
    if (e->permissions & ~0777u) std::abort();
  }
  for (std::size_t n = 0; n < 12; ++n) {
    auto rest = tarnvale::ftp::slice_after_nth_whitespace_token(line, n);
    if (rest && (rest->empty() || rest->data() + rest->size() != line.data() + line.size())) std::abort();
  }
  return 0;
}

// MLSD lines: input is a folder path, a line feed, then the line. Any entry has a usable name, a
// path that ends with it, no size for a folder and no more than the permission and mode bits.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ftp/listing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t nl = input.find('\n');
  std::string_view folder = nl == std::string_view::npos ? std::string_view("/") : input.substr(0, nl);
  std::string_view line = nl == std::string_view::npos ? input : input.substr(nl + 1);
  auto e = tarnvale::ftp::parse_ftp_mlsd_line(line, folder);
  if (e) {
    if (e->name.empty() || e->name == "." || e->name == "..") std::abort();
    if (!e->path.ends_with("/" + e->name)) std::abort();
    if (e->is_dir && (e->size != 0 || e->is_symlink)) std::abort();
    if (e->permissions & ~07777u) std::abort();
  }
  return 0;
}

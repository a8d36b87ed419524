// An asset table whose page shell is not a valid brotli stream: the program built with it must
// stop at start-up with status 101 and one line on standard error.
#include "platform/shell/embedded_assets.hpp"

namespace tarnvale::platform::shell::embedded {
namespace {
const unsigned char BLOB[] = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x11, 0x22, 0x33};
const Asset TABLE[] = {{"/index.html", 0, sizeof BLOB, 64}};
const char* const HASHES[] = {nullptr};
}  // namespace
const Asset* const ASSETS = TABLE;
const std::size_t ASSET_COUNT = 1;
const unsigned char* const ASSET_BLOB = BLOB;
const std::size_t ASSET_BLOB_SIZE = sizeof BLOB;
const char* const* const SCRIPT_HASHES = HASHES;
const std::size_t SCRIPT_HASH_COUNT = 0;
const char* const SOURCE_DIR = "";
}  // namespace tarnvale::platform::shell::embedded

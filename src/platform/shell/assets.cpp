/*
 * Serves front-end files out of the compressed blob built into the program and assembles the
 * context for the window. A request path goes through resolve() to a table entry, and decompress()
 * turns that entry into bytes. build_generated_context() uses the same lookup once to prove that
 * the page shell is readable before it fills in the policy and icon.
 */
#include "platform/shell/assets.hpp"

#include <stdexcept>

#include <brotli/decode.h>

namespace tarnvale::platform::shell {
namespace {
constexpr std::string_view PAGE_SHELL = "/index.html";
constexpr std::array<std::string_view, 4> PAGE_PATHS = {"/", "/index.html", "/200.html", "/404.html"};

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
}  // namespace

const embedded::Asset* AssetTable::find(std::string_view path) {
  // Paths are compared exactly, case included, so a path with a query string finds nothing.
  for (std::size_t i = 0; i < embedded::ASSET_COUNT; ++i) {
    if (path == embedded::ASSETS[i].path) return &embedded::ASSETS[i];
  }
  return nullptr;
}

const embedded::Asset* AssetTable::resolve(std::string_view request_path) {
  for (auto p : PAGE_PATHS) {
    if (request_path == p) return find(PAGE_SHELL);
  }
  return find(request_path);
}

std::optional<std::string> AssetTable::decompress(const embedded::Asset& asset) {
  if (asset.offset + asset.compressed_size > embedded::ASSET_BLOB_SIZE) return std::nullopt;
  std::string out(asset.size, '\0');
  // Carries the buffer's capacity in and the number of bytes written out. A stream that decodes to
  // fewer bytes than the entry declares therefore fails the check below.
  size_t decoded = asset.size;
  auto rc = BrotliDecoderDecompress(asset.compressed_size, embedded::ASSET_BLOB + asset.offset, &decoded,
                                    reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) return std::nullopt;
  return out;
}

std::vector<const char*> AssetTable::script_hashes() {
  // The two pointers form an iterator range, so the vector gets one pointer per hash; the texts
  // themselves are not copied.
  return {embedded::SCRIPT_HASHES, embedded::SCRIPT_HASHES + embedded::SCRIPT_HASH_COUNT};
}

std::string_view mime_type_for(std::string_view path) {
  struct Kind {
    std::string_view ext, mime;
  };
  static constexpr Kind KINDS[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".icns", "image/icns"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
  };
  // Only the end of the path counts, so "/app.js.map" is served as JSON. The match is
  // case-sensitive, and an unknown ending gets the generic binary type.
  for (const auto& k : KINDS) {
    if (ends_with(path, k.ext)) return k.mime;
  }
  return "application/octet-stream";
}

AppContext build_generated_context() {
  AppContext ctx{config::WINDOWS, std::string(config::PRODUCT_NAME), std::string(config::VERSION), {}, nullptr};
  if (ctx.windows.size() != 1 || ctx.windows[0].label != "main") {
    throw std::runtime_error("the configuration must hold exactly the window \"main\"");
  }
  const embedded::Asset* page = AssetTable::find(PAGE_SHELL);
  // The decompressed page is discarded here; only the success matters, so that bad data fails at
  // start-up and not at the first request.
  if (!page || !AssetTable::decompress(*page)) {
    throw std::runtime_error("the embedded page shell is missing or corrupt");
  }
  auto hashes = AssetTable::script_hashes();
  ctx.csp = config::content_security_policy(hashes);
  // Points to the shared icon data, which the context does not own.
  ctx.icon = &window_icon_rgba();
  return ctx;
}

}  // namespace tarnvale::platform::shell

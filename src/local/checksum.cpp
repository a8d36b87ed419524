/*
 * Computes a file's digest by streaming it through OpenSSL in fixed-size chunks, so memory use
 * does not grow with the file. The path is checked and opened before the digest is set up, and a
 * failure at any of these steps returns its own message.
 */
#include "local/checksum.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "platform/process/fd.hpp"
#include "platform/text/text.hpp"
#include "local/path.hpp"
#include "local/util.hpp"

namespace tarnvale::local {

namespace text = platform::text;
using namespace local_detail;

namespace {
// Lets unique_ptr free the OpenSSL context on the early error returns too.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using platform::process::Fd;
}  // namespace

Result<std::string> calculate_local_checksum(std::string_view path, std::string_view algorithm) {
  auto np = normalize_local_path_strict(path);
  if (!np.ok()) return make_error(np.error());
  if (!exists_follow(np->native)) return make_error(fmt::format("File '{}' does not exist", path));
  Fd fd(::open(np->native.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return make_error(fmt::format("Failed to open file: {}", errno_text()));

  const EVP_MD* md = text::ascii_iequals(algorithm, "md5") ? EVP_md5() : EVP_sha256();
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    return make_error("Failed to read file: digest unavailable");
  }
  std::vector<unsigned char> buf(CHECKSUM_BUFFER_SIZE);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before it delivered data, so trying again skips nothing.
      if (errno == EINTR) continue;
      return make_error(fmt::format("Failed to read file: {}", errno_text()));
    }
    // Zero means end of file; an empty file stops here at once and gets the digest of empty input.
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  // MD5 fills 16 bytes and SHA-256 32, giving 32 or 64 digits.
  return text::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace tarnvale::local

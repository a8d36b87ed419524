/*
 * Checks an update package against its Ed25519 signature with OpenSSL. The key and the signature
 * are decoded and measured first, then the package is mapped into memory and verified in a single
 * call. Each failure ends the check with a short reason, and owning types release the descriptor,
 * the mapping and the OpenSSL objects on every return.
 */
#include "updater/signature.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "platform/text/text.hpp"

namespace tarnvale::updater {

namespace text = platform::text;

namespace {

constexpr std::size_t ED25519_KEY_BYTES = 32;
constexpr std::size_t ED25519_SIGNATURE_BYTES = 64;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The file's bytes, mapped read-only (pure Ed25519 signs the whole message at once).
class MappedFile {
 public:
  // Each early return destroys `m`, which closes the descriptor. O_NOFOLLOW refuses a link as the
  // last part of the path, and the file type is checked on the open descriptor, so it describes
  // the very file that is mapped.
  static Result<MappedFile> open(const std::filesystem::path& path) {
    MappedFile m;
    m.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (m.fd_ < 0) return make_error(fmt::format("cannot read the package: {}", std::strerror(errno)));
    struct stat st {};
    if (::fstat(m.fd_, &st) != 0 || !S_ISREG(st.st_mode)) return make_error("the package is not a regular file");
    m.size_ = static_cast<std::size_t>(st.st_size);
    // mmap rejects a length of zero, so an empty file keeps a null pointer and size 0.
    if (m.size_ > 0) {
      m.data_ = ::mmap(nullptr, m.size_, PROT_READ, MAP_PRIVATE, m.fd_, 0);
      if (m.data_ == MAP_FAILED) {
        // MAP_FAILED is not null; without this reset the destructor would try to unmap it.
        m.data_ = nullptr;
        return make_error(fmt::format("cannot read the package: {}", std::strerror(errno)));
      }
    }
    return m;
  }
  // The source is left with -1 and null, so its destructor neither closes nor unmaps what the new
  // object now owns.
  MappedFile(MappedFile&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), data_(std::exchange(o.data_, nullptr)), size_(o.size_) {}
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile() {
    if (data_) ::munmap(data_, size_);
    if (fd_ >= 0) ::close(fd_);
  }
  const unsigned char* data() const { return static_cast<const unsigned char*>(data_); }
  std::size_t size() const { return size_; }

 private:
  MappedFile() = default;
  int fd_ = -1;
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

Result<void> verify_package_signature(const std::filesystem::path& file, const std::optional<std::string>& signature,
                                      const std::string& public_key) {
  auto key = text::base64_decode_bytes(text::trim(public_key));
  // The key is judged before the signature, so a build with an unusable key reports that even for
  // an unsigned package.
  if (!key || key->size() != ED25519_KEY_BYTES) return make_error("the update signing key of this build is invalid");
  if (!signature || text::trim(*signature).empty()) return make_error("the package is not signed");
  auto sig = text::base64_decode_bytes(text::trim(*signature));
  if (!sig || sig->size() != ED25519_SIGNATURE_BYTES) return make_error("the signature is malformed");

  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()));
  if (!pkey) return make_error("the update signing key of this build is invalid");

  auto mapped = MappedFile::open(file);
  if (!mapped.ok()) return make_error(mapped.error());

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The digest argument is null because Ed25519 does its own hashing; OpenSSL refuses a separate
  // digest for this key type.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return make_error("the signature cannot be checked");
  }
  static const unsigned char EMPTY = 0;
  // An empty file has no mapping, so a valid address is passed with length 0 instead of a null
  // pointer.
  const unsigned char* data = mapped->size() ? mapped->data() : &EMPTY;
  // Only 1 means a match. Zero and negative results are both refused, so an internal error never
  // passes as a valid signature.
  if (EVP_DigestVerify(ctx.get(), sig->data(), sig->size(), data, mapped->size()) != 1) {
    return make_error("the signature does not match the package");
  }
  return ok();
}

}  // namespace tarnvale::updater

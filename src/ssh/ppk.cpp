#include "ssh/ppk.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "platform/text/text.hpp"
#include "ssh/wire.hpp"

namespace tarnvale::ssh::ppk {
namespace {

constexpr std::string_view MAGIC = "PuTTY-User-Key-File-";
constexpr size_t MAX_BASE64_LINES = 4096;
constexpr uint32_t MAX_ARGON2_MEMORY_KIB = 1024 * 1024;  // 1 GiB
constexpr uint32_t MAX_ARGON2_PASSES = 1000;
constexpr uint32_t MAX_ARGON2_PARALLELISM = 64;
constexpr size_t AES_BLOCK = 16;
constexpr size_t OPENSSH_BLOCK = 8;
constexpr size_t BASE64_LINE = 70;

// A string whose bytes are wiped when it goes away (private key material, derived keys).
struct Secret {
  std::string s;
  Secret() = default;
  explicit Secret(std::string v) : s(std::move(v)) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& o) noexcept : s(std::move(o.s)) { o.s.clear(); }
  Secret& operator=(Secret&& o) noexcept {
    wipe();
    s = std::move(o.s);
    o.s.clear();
    return *this;
  }
  void wipe() {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  }
  ~Secret() { wipe(); }
};

using wire::put_str;
using wire::put_u32;

struct ParsedFile {
  int version = 0;
  std::string algorithm, encryption, comment;
  std::map<std::string, std::string> fields;  // other header fields
  std::string public_blob;
  std::string private_blob;  // still encrypted when encryption is not "none"
  std::string mac_hex;
};

std::string_view strip_cr(std::string_view l) {
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  return l;
}

Error malformed(std::string_view what) { return make_error(fmt::format("malformed PuTTY key file: {}", what)); }

Result<ParsedFile> parse_file(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    lines.push_back(strip_cr(text.substr(pos, nl - pos)));
    pos = nl + 1;
  }
  size_t i = 0;
  auto header = [&](std::string_view& key, std::string_view& value) {
    if (i >= lines.size()) return false;
    std::string_view l = lines[i];
    size_t c = l.find(": ");
    if (c == std::string_view::npos) return false;
    key = l.substr(0, c);
    value = l.substr(c + 2);
    ++i;
    return true;
  };
  auto base64_block = [&](std::string_view count_text, std::string& out) -> Result<void> {
    size_t count = 0;
    if (count_text.empty() || count_text.size() > 6) return malformed("bad line count");
    for (char ch : count_text) {
      if (ch < '0' || ch > '9') return malformed("bad line count");
      count = count * 10 + size_t(ch - '0');
    }
    if (count > MAX_BASE64_LINES || i + count > lines.size()) return malformed("truncated key data");
    std::string b64;
    for (size_t k = 0; k < count; ++k) b64.append(lines[i++]);
    auto decoded = platform::text::base64_decode(b64);
    OPENSSL_cleanse(b64.data(), b64.size());
    if (!decoded) return malformed("bad base64 key data");
    out = std::move(*decoded);
    return ok();
  };

  ParsedFile f;
  std::string_view key, value;
  if (!header(key, value) || !key.starts_with(MAGIC)) return make_error("not a PuTTY key file");
  std::string_view ver = key.substr(MAGIC.size());
  if (ver == "2") {
    f.version = 2;
  } else if (ver == "3") {
    f.version = 3;
  } else {
    return make_error(fmt::format("unsupported PuTTY key file version {}", platform::text::utf8_lossy(ver)));
  }
  f.algorithm = std::string(value);
  if (!header(key, value) || key != "Encryption") return malformed("missing Encryption");
  f.encryption = std::string(value);
  if (!header(key, value) || key != "Comment") return malformed("missing Comment");
  f.comment = std::string(value);
  if (!header(key, value) || key != "Public-Lines") return malformed("missing Public-Lines");
  if (auto r = base64_block(value, f.public_blob); !r) return make_error(r.error());
  for (;;) {
    if (!header(key, value)) return malformed("missing Private-Lines");
    if (key == "Private-Lines") break;
    f.fields[std::string(key)] = std::string(value);
  }
  if (auto r = base64_block(value, f.private_blob); !r) return make_error(r.error());
  if (!header(key, value) || key != "Private-MAC") return malformed("missing Private-MAC");
  f.mac_hex = std::string(value);
  return f;
}

std::optional<std::string> hex_decode(std::string_view h) {
  if (h.size() % 2) return std::nullopt;
  std::string out;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t k = 0; k < h.size(); k += 2) {
    int a = nib(h[k]), b = nib(h[k + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    out.push_back(char(a * 16 + b));
  }
  return out;
}

std::optional<uint32_t> parse_u32(const std::map<std::string, std::string>& fields, const char* name) {
  auto it = fields.find(name);
  if (it == fields.end() || it->second.empty() || it->second.size() > 10) return std::nullopt;
  uint64_t n = 0;
  for (char ch : it->second) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + uint64_t(ch - '0');
  }
  if (n > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<uint32_t>(n);
}

struct Keys {
  Secret cipher_key;  // 32 bytes
  Secret iv;          // 16 bytes
  Secret mac_key;
};

Result<Keys> derive_v2(std::string_view passphrase, bool encrypted) {
  Keys k;
  if (encrypted) {
    std::string material;
    for (uint32_t seq = 0; seq < 2; ++seq) {
      std::string in;
      put_u32(in, seq);
      in.append(passphrase);
      unsigned char d[SHA_DIGEST_LENGTH];
      SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
      OPENSSL_cleanse(in.data(), in.size());
      material.append(reinterpret_cast<char*>(d), sizeof d);
      OPENSSL_cleanse(d, sizeof d);
    }
    k.cipher_key.s = material.substr(0, 32);
    OPENSSL_cleanse(material.data(), material.size());
    k.iv.s = std::string(AES_BLOCK, '\0');
  }
  std::string in = "putty-private-key-file-mac-key";
  in.append(passphrase);
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
  OPENSSL_cleanse(in.data(), in.size());
  k.mac_key.s.assign(reinterpret_cast<char*>(d), sizeof d);
  OPENSSL_cleanse(d, sizeof d);
  return k;
}

Result<Keys> derive_v3(const ParsedFile& f, std::string_view passphrase, bool encrypted) {
  Keys k;
  if (!encrypted) return k;  // unencrypted v3: empty MAC key
  auto kdf = f.fields.find("Key-Derivation");
  if (kdf == f.fields.end()) return malformed("missing Key-Derivation");
  argon2_type type;
  if (kdf->second == "Argon2id") {
    type = Argon2_id;
  } else if (kdf->second == "Argon2i") {
    type = Argon2_i;
  } else if (kdf->second == "Argon2d") {
    type = Argon2_d;
  } else {
    return make_error(fmt::format("unsupported key derivation '{}'", platform::text::utf8_lossy(kdf->second)));
  }
  auto mem = parse_u32(f.fields, "Argon2-Memory");
  auto passes = parse_u32(f.fields, "Argon2-Passes");
  auto par = parse_u32(f.fields, "Argon2-Parallelism");
  auto salt_it = f.fields.find("Argon2-Salt");
  if (!mem || !passes || !par || salt_it == f.fields.end()) return malformed("incomplete Argon2 parameters");
  auto salt = hex_decode(salt_it->second);
  if (!salt) return malformed("bad Argon2 salt");
  if (*mem > MAX_ARGON2_MEMORY_KIB || *passes == 0 || *passes > MAX_ARGON2_PASSES || *par == 0 ||
      *par > MAX_ARGON2_PARALLELISM) {
    return malformed("Argon2 parameters out of range");
  }
  Secret out(std::string(80, '\0'));
  int rc = argon2_hash(*passes, *mem, *par, passphrase.data(), passphrase.size(), salt->data(), salt->size(),
                       out.s.data(), out.s.size(), nullptr, 0, type, ARGON2_VERSION_13);
  if (rc != ARGON2_OK) return make_error(fmt::format("key derivation failed: {}", argon2_error_message(rc)));
  k.cipher_key.s = out.s.substr(0, 32);
  k.iv.s = out.s.substr(32, 16);
  k.mac_key.s = out.s.substr(48, 32);
  return k;
}

Result<void> aes256_cbc_decrypt(const Keys& k, std::string& data) {
  if (data.empty() || data.size() % AES_BLOCK) return malformed("encrypted data is not a whole number of blocks");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return make_error("out of memory");
  std::string out(data.size() + AES_BLOCK, '\0');
  int n1 = 0, n2 = 0;
  bool okay = EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(k.cipher_key.s.data()),
                                 reinterpret_cast<const unsigned char*>(k.iv.s.data())) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n1,
                                reinterpret_cast<const unsigned char*>(data.data()), int(data.size())) == 1 &&
              EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!okay) {
    OPENSSL_cleanse(out.data(), out.size());
    return make_error("decryption failed");
  }
  out.resize(size_t(n1 + n2));
  OPENSSL_cleanse(data.data(), data.size());
  data.swap(out);
  return ok();
}

bool mac_matches(const ParsedFile& f, const Keys& k, std::string_view private_plain) {
  std::string mac_data;
  put_str(mac_data, f.algorithm);
  put_str(mac_data, f.encryption);
  put_str(mac_data, f.comment);
  put_str(mac_data, f.public_blob);
  put_str(mac_data, private_plain);
  const EVP_MD* md = f.version == 2 ? EVP_sha1() : EVP_sha256();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // HMAC with an empty key needs a non-null pointer.
  static const unsigned char EMPTY = 0;
  const unsigned char* key =
      k.mac_key.s.empty() ? &EMPTY : reinterpret_cast<const unsigned char*>(k.mac_key.s.data());
  unsigned char* r = HMAC(md, key, int(k.mac_key.s.size()), reinterpret_cast<const unsigned char*>(mac_data.data()),
                          mac_data.size(), mac, &mac_len);
  OPENSSL_cleanse(mac_data.data(), mac_data.size());
  if (!r) return false;
  auto expected = hex_decode(f.mac_hex);
  bool same = expected && expected->size() == mac_len && CRYPTO_memcmp(expected->data(), mac, mac_len) == 0;
  OPENSSL_cleanse(mac, sizeof mac);
  return same;
}

// The private section of the OpenSSH format for one key, from the PPK public and private blobs.
Result<void> openssh_key_fields(const ParsedFile& f, std::string_view priv, std::string& out) {
  wire::Reader pub(f.public_blob);
  wire::Reader pv(priv);
  std::string_view type;
  if (!pub.str(type) || type != f.algorithm) return malformed("public key does not match its header");
  auto bad = [] { return malformed("bad key data"); };
  put_str(out, type);
  if (type == "ssh-rsa") {
    std::string_view e, n, d, p, q, iqmp;
    if (!pub.str(e) || !pub.str(n) || !pv.str(d) || !pv.str(p) || !pv.str(q) || !pv.str(iqmp)) return bad();
    for (auto v : {n, e, d, iqmp, p, q}) put_str(out, v);
  } else if (type == "ssh-dss") {
    std::string_view p, q, g, y, x;
    if (!pub.str(p) || !pub.str(q) || !pub.str(g) || !pub.str(y) || !pv.str(x)) return bad();
    for (auto v : {p, q, g, y, x}) put_str(out, v);
  } else if (type == "ecdsa-sha2-nistp256" || type == "ecdsa-sha2-nistp384" || type == "ecdsa-sha2-nistp521") {
    std::string_view curve, point, d;
    if (!pub.str(curve) || !pub.str(point) || !pv.str(d)) return bad();
    for (auto v : {curve, point, d}) put_str(out, v);
  } else if (type == "ssh-ed25519") {
    std::string_view pk, seed;
    if (!pub.str(pk) || !pv.str(seed)) return bad();
    if (seed.size() == 33 && seed[0] == '\0') seed.remove_prefix(1);
    if (pk.size() != 32 || seed.size() != 32) return bad();
    put_str(out, pk);
    Secret sk(std::string(seed) + std::string(pk));
    put_str(out, sk.s);
  } else {
    return make_error(fmt::format("unsupported key type '{}'", platform::text::utf8_lossy(type)));
  }
  return ok();
}

constexpr std::string_view PEM_BEGIN = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
constexpr std::string_view PEM_END = "-----END OPENSSH PRIVATE KEY-----\n";

std::string wrap_pem(std::string_view body_b64) {
  // Sized once: a growing string would leave unwiped copies of the key behind.
  std::string out;
  out.reserve(PEM_BEGIN.size() + body_b64.size() + body_b64.size() / BASE64_LINE + 1 + PEM_END.size());
  out.append(PEM_BEGIN);
  for (size_t k = 0; k < body_b64.size(); k += BASE64_LINE) {
    out.append(body_b64.substr(k, BASE64_LINE));
    out.push_back('\n');
  }
  out.append(PEM_END);
  return out;
}

}  // namespace

bool looks_like_ppk(std::string_view text) { return text.starts_with(MAGIC); }

Result<PpkInfo> inspect_ppk(std::string_view text) {
  auto f = parse_file(text);
  if (!f) return make_error(f.error());
  OPENSSL_cleanse(f->private_blob.data(), f->private_blob.size());
  return PpkInfo{f->version, f->algorithm, f->encryption, f->comment};
}

Result<std::string> ppk_to_openssh(std::string_view text, std::optional<std::string_view> passphrase) {
  auto parsed = parse_file(text);
  if (!parsed) return make_error(parsed.error());
  ParsedFile& f = parsed.value();
  Secret priv(std::move(f.private_blob));

  bool encrypted;
  if (f.encryption == "none") {
    encrypted = false;
  } else if (f.encryption == "aes256-cbc") {
    encrypted = true;
  } else {
    return make_error(fmt::format("unsupported encryption '{}'", platform::text::utf8_lossy(f.encryption)));
  }
  std::string_view pass = passphrase.value_or(std::string_view{});
  if (encrypted && pass.empty()) return make_error("the key is encrypted and needs a passphrase");
  if (!encrypted) pass = {};  // an unencrypted file's MAC key ignores any passphrase given

  auto keys = f.version == 2 ? derive_v2(pass, encrypted) : derive_v3(f, pass, encrypted);
  if (!keys) return make_error(keys.error());
  if (encrypted) {
    if (auto d = aes256_cbc_decrypt(keys.value(), priv.s); !d) return make_error(d.error());
  }
  if (!mac_matches(f, keys.value(), priv.s)) {
    return make_error(encrypted ? "wrong passphrase or corrupted key file (MAC check failed)"
                                : "corrupted key file (MAC check failed)");
  }

  // The OpenSSH "openssh-key-v1" container, unencrypted.
  Secret section;
  uint32_t check = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check);
  put_u32(section.s, check);
  put_u32(section.s, check);
  if (auto r = openssh_key_fields(f, priv.s, section.s); !r) return make_error(r.error());
  put_str(section.s, f.comment);
  for (uint8_t pad = 1; section.s.size() % OPENSSH_BLOCK; ++pad) section.s.push_back(char(pad));

  Secret blob;
  blob.s.append("openssh-key-v1");
  blob.s.push_back('\0');
  put_str(blob.s, "none");
  put_str(blob.s, "none");
  put_str(blob.s, "");
  put_u32(blob.s, 1);
  put_str(blob.s, f.public_blob);
  put_str(blob.s, section.s);
  Secret b64(platform::text::base64_encode(blob.s));
  return wrap_pem(b64.s);
}

Result<ssh_key> import_ppk_private_key(std::string_view text, std::optional<std::string_view> passphrase) {
  auto converted = ppk_to_openssh(text, passphrase);
  if (!converted) return make_error(converted.error());
  Secret pem(std::move(converted.value()));
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(pem.s.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK || !key) {
    return make_error("the converted key was not accepted by the key reader");
  }
  return key;
}

}  // namespace tarnvale::ssh::ppk

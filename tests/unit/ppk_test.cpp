#include <gtest/gtest.h>

#include <cstdlib>

#include <libssh/libssh.h>

#include "ssh/ppk.hpp"
#include "support/sshd_fixture.hpp"

namespace ppk = tarnvale::ssh::ppk;
using tarnvale::support::read_text_file;
using tarnvale::support::TempDir;
using tarnvale::support::write_text_file;
namespace fs = std::filesystem;

namespace {

const std::string PASSPHRASE = "correct horse \xC3\xA9 battery";

void run(const std::string& cmd) { ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd; }

// Keys made by puttygen once for the whole suite: one base key per type, re-saved as v2/v3, plain/encrypted.
class PpkTest : public ::testing::Test {
 protected:
  struct KeyType {
    std::string name, gen_type;
    int bits;
    std::string algorithm;
  };
  static inline const std::vector<KeyType> TYPES = {
      {"rsa", "rsa", 2048, "ssh-rsa"},
      {"dsa", "dsa", 1024, "ssh-dss"},
      {"ed25519", "eddsa", 255, "ssh-ed25519"},
      {"ecdsa256", "ecdsa", 256, "ecdsa-sha2-nistp256"},
      {"ecdsa384", "ecdsa", 384, "ecdsa-sha2-nistp384"},
      {"ecdsa521", "ecdsa", 521, "ecdsa-sha2-nistp521"},
  };
  struct Variant {
    std::string suffix, params;
    bool encrypted;
  };
  static inline const std::vector<Variant> VARIANTS = {
      {"v2", "version=2", false},
      {"v2enc", "version=2", true},
      {"v3", "version=3", false},
      {"v3enc-id", "version=3,kdf=argon2id,memory=1024,passes=2", true},
      {"v3enc-i", "version=3,kdf=argon2i,memory=1024,passes=2,parallelism=2", true},
      {"v3enc-d", "version=3,kdf=argon2d,memory=1024,passes=2", true},
  };
  static inline TempDir* dir = nullptr;

  static void SetUpTestSuite() {
    dir = new TempDir("tarnvale-ppk");
    const fs::path d = dir->path();
    write_text_file(d / "pass", PASSPHRASE + "\n");
    write_text_file(d / "empty", "");
    for (const auto& t : TYPES) {
      const fs::path base = d / (t.name + ".base.ppk");
      run("puttygen -t " + t.gen_type + " -b " + std::to_string(t.bits) + " -C 'comment of " + t.name + "' -o " +
          base.string() + " --new-passphrase " + (d / "empty").string());
      run("puttygen " + base.string() + " -O private-openssh-new -o " + (d / (t.name + ".openssh")).string() +
          " --new-passphrase " + (d / "empty").string());
      run("puttygen " + base.string() + " -L -o " + (d / (t.name + ".pub")).string());
      for (const auto& v : VARIANTS) {
        // Re-saving a PPK as PPK is refused by puttygen as "no useful action"; start from the OpenSSH export.
        run("puttygen " + (d / (t.name + ".openssh")).string() + " -O private -o " + (d / (t.name + "." + v.suffix + ".ppk")).string() +
            " --ppk-param " + v.params + " --new-passphrase " + (d / (v.encrypted ? "pass" : "empty")).string());
      }
    }
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static std::string file(const std::string& name) { return read_text_file(dir->path() / name); }
};

TEST_F(PpkTest, EveryKindConvertsToTheSameKeyAsPuttygen) {
  for (const auto& t : TYPES) {
    ssh_key reference = nullptr;
    ASSERT_EQ(ssh_pki_import_privkey_base64(file(t.name + ".openssh").c_str(), nullptr, nullptr, nullptr, &reference),
              SSH_OK)
        << t.name;
    const std::string pub_line = file(t.name + ".pub");  // "<type> <base64> <comment>"
    for (const auto& v : VARIANTS) {
      const std::string label = t.name + "." + v.suffix;
      const std::string text = file(label + ".ppk");
      ASSERT_TRUE(ppk::looks_like_ppk(text));
      auto info = ppk::inspect_ppk(text);
      ASSERT_TRUE(info.ok()) << label << ": " << info.error();
      EXPECT_EQ(info->version, v.suffix[1] - '0');
      EXPECT_EQ(info->algorithm, t.algorithm);
      EXPECT_EQ(info->encryption, v.encrypted ? "aes256-cbc" : "none");
      EXPECT_EQ(info->comment, "comment of " + t.name);

      auto pem = ppk::ppk_to_openssh(text, v.encrypted ? std::optional<std::string_view>(PASSPHRASE) : std::nullopt);
      ASSERT_TRUE(pem.ok()) << label << ": " << pem.error();
      EXPECT_TRUE(pem->starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n")) << label;

      auto key = ppk::import_ppk_private_key(text, v.encrypted ? std::optional<std::string_view>(PASSPHRASE) : std::nullopt);
      ASSERT_TRUE(key.ok()) << label << ": " << key.error();
      EXPECT_EQ(ssh_key_cmp(key.value(), reference, SSH_KEY_CMP_PRIVATE), 0) << label;
      EXPECT_EQ(ssh_key_cmp(key.value(), reference, SSH_KEY_CMP_PUBLIC), 0) << label;
      char* b64 = nullptr;
      ASSERT_EQ(ssh_pki_export_pubkey_base64(key.value(), &b64), SSH_OK);
      EXPECT_NE(pub_line.find(std::string(" ") + b64 + " "), std::string::npos) << label << " " << pub_line;
      ssh_string_free_char(b64);
      ssh_key_free(key.value());
    }
    ssh_key_free(reference);
  }
}

TEST_F(PpkTest, ConvertedKeyIsReadByOpenSsh) {
  auto pem = ppk::ppk_to_openssh(file("ed25519.v3enc-id.ppk"), PASSPHRASE);
  ASSERT_TRUE(pem.ok());
  const fs::path out = dir->path() / "converted";
  write_text_file(out, pem.value());
  fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write);
  const std::string cmd = "ssh-keygen -y -f " + out.string() + " > " + (dir->path() / "converted.pub").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string derived = read_text_file(dir->path() / "converted.pub");
  const std::string expected = file("ed25519.pub");
  EXPECT_EQ(derived.substr(0, derived.find(' ', 12)), expected.substr(0, expected.find(' ', 12)));
}

TEST_F(PpkTest, PassphraseProblemsAreReported) {
  struct Case {
    std::string file;
    std::optional<std::string> passphrase;
    std::optional<std::string> error;  // nothing: loads
  };
  const Case cases[] = {
      {"rsa.v2enc.ppk", "wrong", "wrong passphrase or corrupted key file (MAC check failed)"},
      {"ed25519.v3enc-id.ppk", "wrong", "wrong passphrase or corrupted key file (MAC check failed)"},
      {"ecdsa256.v3enc-d.ppk", PASSPHRASE + " ", "wrong passphrase or corrupted key file (MAC check failed)"},
      {"ed25519.v3enc-id.ppk", std::nullopt, "the key is encrypted and needs a passphrase"},
      {"ed25519.v2enc.ppk", "", "the key is encrypted and needs a passphrase"},
      {"ed25519.v3.ppk", "", std::nullopt},           // an empty passphrase loads an unencrypted key
      {"ed25519.v2.ppk", "anything", std::nullopt},   // and so does any passphrase
  };
  for (const auto& c : cases) {
    auto r = ppk::ppk_to_openssh(file(c.file), c.passphrase ? std::optional<std::string_view>(*c.passphrase) : std::nullopt);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.file;
      EXPECT_EQ(r.error(), *c.error) << c.file;
      EXPECT_EQ(r.error().find(PASSPHRASE), std::string::npos);
    } else {
      EXPECT_TRUE(r.ok()) << c.file << ": " << r.error();
    }
  }
}

TEST_F(PpkTest, DamagedFilesAreRefused) {
  const std::string good = file("ed25519.v3.ppk");
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    auto pos = s.find(from);
    EXPECT_NE(pos, std::string::npos) << from;
    if (pos != std::string::npos) s.replace(pos, from.size(), to);
    return s;
  };
  struct Case {
    const char* name;
    std::string text;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"empty", "", "not a PuTTY key file"},
      {"openssh key", file("ed25519.openssh"), "not a PuTTY key file"},
      {"version 1", replace("PuTTY-User-Key-File-3", "PuTTY-User-Key-File-1"), "unsupported PuTTY key file version 1"},
      {"comment changed", replace("Comment: comment of", "Comment: Comment of"), "corrupted key file (MAC check failed)"},
      {"unknown cipher", replace("Encryption: none", "Encryption: aes128-ctr"), "unsupported encryption 'aes128-ctr'"},
      {"cut short", good.substr(0, good.size() / 2), "malformed PuTTY key file: "},
      {"bad base64", replace("Private-Lines: 1\n", "Private-Lines: 1\n!"), "malformed PuTTY key file: "},
      {"too many lines", replace("Public-Lines: 2", "Public-Lines: 99999"), "malformed PuTTY key file: "},
      {"no MAC", good.substr(0, good.find("Private-MAC")), "malformed PuTTY key file: "},
      {"CRLF line ends", [&] {
         std::string s;
         for (char ch : good) {
           if (ch == '\n') s += '\r';
           s += ch;
         }
         return s;
       }(), ""},
  };
  for (const auto& c : cases) {
    auto r = ppk::ppk_to_openssh(c.text, std::nullopt);
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << c.name << ": " << r.error();
  }
}

}  // namespace

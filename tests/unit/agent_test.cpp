/*
 * Tests the SSH agent client, the proxy agent and the parsing of identities. The fixture tests
 * make keys with ssh-keygen, load them into a private ssh-agent and check the signatures with
 * OpenSSL, independently of the code under test. The proxy test puts ProxyAgent between a client
 * and that agent, then checks which identity is visible and which hash flags reach the agent. The
 * protocol tests need no ssh-agent: they use canned answers over a socket pair, or blobs built by
 * hand. SSH_AUTH_SOCK belongs to the whole process, so tests that change it hold a guard.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "platform/text/text.hpp"
#include "ssh/agent.hpp"
#include "support/sshd_fixture.hpp"

namespace agent = tarnvale::ssh::agent;
using agent::Identity;
using agent::RsaHash;
using tarnvale::support::KeyPair;
using tarnvale::support::read_text_file;
using tarnvale::support::SshAgent;
using tarnvale::support::TempDir;
namespace fs = std::filesystem;

namespace {

// Restores SSH_AUTH_SOCK at the end of a test.
struct AuthSockGuard {
  // Empty means the variable was not set, and the destructor then unsets it instead of leaving an
  // empty value.
  std::optional<std::string> old;
  AuthSockGuard() {
    if (const char* v = std::getenv("SSH_AUTH_SOCK")) old = v;
  }
  ~AuthSockGuard() { old ? setenv("SSH_AUTH_SOCK", old->c_str(), 1) : unsetenv("SSH_AUTH_SOCK"); }
};

// Reads one SSH wire string, a 4-byte big-endian length and then the bytes, and moves the view
// past it, so repeated calls walk through a blob. The bytes 00 00 00 03 61 62 63 give "abc" and
// use up seven bytes. With fewer than four bytes left it returns an empty string and leaves the
// view alone; a length beyond the end is cut to what is there.
std::string read_string(std::string_view& d) {
  if (d.size() < 4) return {};
  uint32_t n = (uint32_t(uint8_t(d[0])) << 24) | (uint32_t(uint8_t(d[1])) << 16) | (uint32_t(uint8_t(d[2])) << 8) |
               uint32_t(uint8_t(d[3]));
  d.remove_prefix(4);
  std::string s(d.substr(0, n));
  d.remove_prefix(std::min<size_t>(n, d.size()));
  return s;
}

// Verifies an SSH signature blob (string algorithm, string signature) over `data` with the key's
// public half as OpenSSL reads it (ssh-keygen -e -m PKCS8). Returns the signature's algorithm name.
std::string verify_signature(const fs::path& pub, std::string_view data, const std::string& blob) {
  std::string_view b = blob;
  const std::string alg = read_string(b);
  const std::string sig = read_string(b);
  EVP_PKEY* key = nullptr;
  if (alg == "ssh-ed25519") {
    std::string line = read_text_file(pub);
    auto a = line.find(' ');
    // Takes the second field of "type base64 comment". In "ssh-ed25519 AAAA c" the spaces are at
    // 11 and 16, so the field starts at 12 and has 16 - 11 - 1 = 4 characters.
    auto blob_b64 = line.substr(a + 1, line.find(' ', a + 1) - a - 1);
    std::string key_blob = *tarnvale::platform::text::base64_decode(blob_b64);
    std::string_view kb = key_blob;
    read_string(kb);                          // type
    const std::string raw = read_string(kb);  // 32-byte public key
    key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()),
                                      raw.size());
  } else {
    const fs::path pem = pub.string() + ".pkcs8";
    const std::string cmd = "ssh-keygen -e -m PKCS8 -f " + pub.string() + " > " + pem.string();
    // Failures come back as words in place of the algorithm name, so the caller's comparison fails
    // and prints the reason.
    if (std::system(cmd.c_str()) != 0) return "cannot export";
    FILE* f = fopen(pem.c_str(), "r");
    key = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
    fclose(f);
  }
  if (!key) return "unreadable public key";
  // The digest follows the algorithm named in the signature, not the key, because one RSA key can
  // sign under all three RSA names.
  const EVP_MD* md = alg == "rsa-sha2-512" ? EVP_sha512()
                     : alg == "rsa-sha2-256" ? EVP_sha256()
                     : alg == "ssh-rsa"      ? EVP_sha1()
                                             : nullptr;  // ed25519: no digest
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok ? alg : "bad signature (" + alg + ")";
}

// GoogleTest builds a new fixture object for each test, so each one has its own folder and fresh
// keys. The folder is declared first because the key initialisers use it; it is also destroyed
// last.
class AgentTest : public ::testing::Test {
 protected:
  TempDir dir{"tarnvale-agent"};
  // The blanks around this comment are deliberate: a listing must keep them, while the attempt
  // label must trim them.
  KeyPair ed = tarnvale::support::generate_key(dir.path(), "id_ed", "ed25519", "", false, "  ed key  ");
  KeyPair rsa = tarnvale::support::generate_key(dir.path(), "id_rsa", "rsa", "", false, "rsa key");
  KeyPair ec = tarnvale::support::generate_key(dir.path(), "id_ec", "ecdsa", "", false, "ec key");

  // A failed connection is recorded without ending the test and gives null, so callers assert on
  // the pointer before using it.
  std::shared_ptr<agent::AgentClient> connect(const SshAgent& a) {
    auto c = agent::AgentClient::connect(a.socket().string());
    EXPECT_TRUE(c.ok()) << c.error();
    return c.ok() ? c.value() : nullptr;
  }
  static std::string pub_blob(const fs::path& pub) {
    std::string line = read_text_file(pub);
    auto a = line.find(' ');
    auto b = line.find(' ', a + 1);
    // When the line has no second space, the npos count takes everything up to the end of the
    // line.
    return *tarnvale::platform::text::base64_decode(line.substr(a + 1, b == std::string::npos ? b : b - a - 1));
  }
};

TEST_F(AgentTest, ConnectFailuresAreDescribed) {
  AuthSockGuard guard;
  unsetenv("SSH_AUTH_SOCK");
  auto r = agent::connect_system_ssh_agent();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "Could not connect to SSH agent (environment variable SSH_AUTH_SOCK is not set). Ensure ssh-agent (or "
            "1Password/Bitwarden SSH agent) is running and SSH_AUTH_SOCK is set.");
  // The folder exists but nothing made this file, so the variable is set and the connection itself
  // fails with the system's error text.
  setenv("SSH_AUTH_SOCK", (dir.path() / "nothing-here").c_str(), 1);
  r = agent::connect_system_ssh_agent();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("No such file or directory"), std::string::npos) << r.error();
}

TEST_F(AgentTest, ListsOneIdentityAndSignsWithIt) {
  // Declared before the agent and so destroyed after it: the agent's destructor puts back its
  // saved value first, then the guard restores the one from before the test.
  AuthSockGuard guard;
  SshAgent a(dir.path());
  a.add(ed.priv);
  a.export_env();
  auto c = agent::connect_system_ssh_agent();
  ASSERT_TRUE(c.ok()) << c.error();
  auto ids = c.value()->list_identities();
  ASSERT_TRUE(ids.ok()) << ids.error();
  ASSERT_EQ(ids->size(), 1u);
  const Identity& id = ids->front();
  EXPECT_EQ(id.kind, Identity::Kind::PublicKey);
  EXPECT_EQ(id.blob_type, "ssh-ed25519");
  EXPECT_EQ(id.key_algorithm, "ssh-ed25519");
  EXPECT_EQ(id.comment, "  ed key  ");
  EXPECT_EQ(id.key_blob, pub_blob(ed.pub));
  EXPECT_EQ(agent::attempt_label(id.key_algorithm, id.comment), "ssh-ed25519 (ed key)");
  auto key = id.to_ssh_key();
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(ssh_key_type(key.value()), SSH_KEYTYPE_ED25519);
  // The test owns the libssh key it got from to_ssh_key() and has to free it.
  ssh_key_free(key.value());

  const std::string data = "session data to sign";
  auto sig = c.value()->sign(id.key_blob, data, 0);
  ASSERT_TRUE(sig.ok()) << sig.error();
  EXPECT_EQ(verify_signature(ed.pub, data, sig.value()), "ssh-ed25519");

  // A key the agent does not hold.
  auto refused = c.value()->sign(pub_blob(rsa.pub), data, 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "the SSH agent refused to sign");
}

TEST_F(AgentTest, ThreeIdentitiesAndACertificateInAgentOrder) {
  SshAgent a(dir.path());
  auto ca = tarnvale::support::generate_key(dir.path(), "ca", "ed25519", "", false, "ca");
  // The certificate must exist before the RSA key is added, because ssh-add looks for the
  // "-cert.pub" file at that moment.
  auto cert = tarnvale::support::sign_user_certificate(ca.priv, rsa.pub, "someone");
  a.add(ed.priv);
  a.add(rsa.priv);  // adds the certificate beside it as well
  a.add(ec.priv);
  auto c = connect(a);
  ASSERT_TRUE(c);
  auto ids = c->list_identities();
  ASSERT_TRUE(ids.ok()) << ids.error();
  // Three keys and the RSA certificate, which the agent lists as an identity of its own.
  ASSERT_EQ(ids->size(), 4u);
  int certs = 0;
  for (const auto& id : *ids) {
    if (id.is_certificate()) {
      ++certs;
      EXPECT_EQ(id.blob_type, "ssh-rsa-cert-v01@openssh.com");
      EXPECT_EQ(id.key_algorithm, "ssh-rsa");
      EXPECT_TRUE(id.is_rsa());
      EXPECT_EQ(id.key_blob, pub_blob(cert));
      auto key = id.to_ssh_key();
      ASSERT_TRUE(key.ok()) << key.error();
      EXPECT_EQ(ssh_key_type(key.value()), SSH_KEYTYPE_RSA_CERT01);
      ssh_key_free(key.value());
    }
  }
  EXPECT_EQ(certs, 1);
  // Keys keep the order in which they were added; the certificate stands beside its key.
  std::vector<std::string> keys;
  // Certificates are left out here, so the comparison covers only the order of the plain keys.
  for (const auto& id : *ids) {
    if (!id.is_certificate()) keys.push_back(id.key_algorithm);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256"}));

  // Every RSA hash the flags ask for, and a certificate signs with its key.
  const std::string data = "rsa data";
  const struct {
    uint32_t flags;
    const char* alg;
  } hashes[] = {{0, "ssh-rsa"}, {agent::SSH_AGENT_RSA_SHA2_256, "rsa-sha2-256"}, {agent::SSH_AGENT_RSA_SHA2_512, "rsa-sha2-512"}};
  // Two identities pass the RSA filter, the key and its certificate, so three hashes give six
  // signatures. All are verified against rsa.pub because the certificate wraps that same public
  // key.
  for (const auto& id : *ids) {
    if (!id.is_rsa()) continue;
    for (const auto& h : hashes) {
      auto sig = c->sign(id.key_blob, data, h.flags);
      ASSERT_TRUE(sig.ok()) << sig.error();
      EXPECT_EQ(verify_signature(rsa.pub, data, sig.value()), h.alg);
    }
  }
}

TEST_F(AgentTest, ProxyExposesOneIdentityAndRewritesFlags) {
  SshAgent a(dir.path());
  a.add(ed.priv);
  a.add(rsa.priv);
  auto upstream = connect(a);
  ASSERT_TRUE(upstream);
  auto ids = upstream->list_identities();
  ASSERT_TRUE(ids.ok());
  ASSERT_EQ(ids->size(), 2u);
  // The indexes rely on the agent listing keys in the order they were added above.
  const Identity& ed_id = (*ids)[0];
  const Identity& rsa_id = (*ids)[1];

  auto proxy = agent::ProxyAgent::start(upstream);
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  // Talk to the proxy the way libssh does, through the end meant for it.
  auto& p = *proxy.value();
  // The descriptor is read before it is released, then handed to the client that plays libssh's
  // part.
  const int fd = p.libssh_fd();
  p.release_libssh_fd();
  auto client = agent::AgentClient::adopt(fd);

  auto listed = client->list_identities();
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());  // nothing exposed yet

  const std::string data = "through the proxy";
  // In each case the client asks for a different hash than the one exposed, so a pass shows that
  // the proxy set the flags itself. With Sha256 exposed and SHA2_512 requested, the signature must
  // be rsa-sha2-256.
  const struct {
    RsaHash hash;
    uint32_t requested;
    const char* alg;
  } cases[] = {
      {RsaHash::Sha256, agent::SSH_AGENT_RSA_SHA2_512, "rsa-sha2-256"},
      {RsaHash::Sha512, agent::SSH_AGENT_RSA_SHA2_256, "rsa-sha2-512"},
      {RsaHash::None, agent::SSH_AGENT_RSA_SHA2_512, "ssh-rsa"},
  };
  for (const auto& c : cases) {
    p.expose(rsa_id, c.hash);
    listed = client->list_identities();
    ASSERT_TRUE(listed.ok());
    // Still one entry on every round, so a new expose() replaces the earlier identity and does not
    // add to it.
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().key_blob, rsa_id.key_blob);
    EXPECT_EQ(listed->front().comment, "rsa key");
    auto sig = client->sign(rsa_id.key_blob, data, c.requested);
    ASSERT_TRUE(sig.ok()) << sig.error();
    EXPECT_EQ(verify_signature(rsa.pub, data, sig.value()), c.alg);
    EXPECT_EQ(p.last_forwarded_flags(), agent::sign_flags_for(c.hash));
  }

  // Only the exposed identity signs; other keys get no flags.
  auto other = client->sign(ed_id.key_blob, data, 0);
  EXPECT_FALSE(other.ok());
  p.expose(ed_id, RsaHash::Sha512);
  auto sig = client->sign(ed_id.key_blob, data, agent::SSH_AGENT_RSA_SHA2_512);
  ASSERT_TRUE(sig.ok()) << sig.error();
  EXPECT_EQ(verify_signature(ed.pub, data, sig.value()), "ssh-ed25519");
  // Both the exposed hash and the request named SHA-512, yet an Ed25519 key must be forwarded with
  // no flags.
  EXPECT_EQ(p.last_forwarded_flags(), 0u);
  EXPECT_FALSE(p.take_sign_error());

  // A key the real agent does not hold: the refusal is passed on and described.
  auto stranger = agent::parse_identity(pub_blob(ec.pub), "stranger");
  ASSERT_TRUE(stranger.ok());
  p.expose(stranger.value(), RsaHash::None);
  EXPECT_FALSE(client->sign(stranger->key_blob, data, 0).ok());
  EXPECT_EQ(p.take_sign_error(), "the SSH agent refused to sign");
  // The five are the requests made for an exposed key: three RSA cases, the ed25519 one and the
  // stranger. The refused request for the key that was not exposed would be a sixth and is not in
  // the count.
  EXPECT_EQ(p.sign_requests(), 5);

  p.expose_none();
  listed = client->list_identities();
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
  // Requests the proxy does not serve are answered with a failure.
  auto unknown = client->transact(std::string(1, char(17)));
  // The exchange itself succeeds; the refusal is in the one-byte body of the answer.
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown.value(), std::string(1, char(agent::SSH_AGENT_FAILURE)));
}

// A fake agent that answers every request with one fixed message body.
std::shared_ptr<agent::AgentClient> fake_agent(std::string answer, std::thread& server) {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // The thread has its own copy of the answer and closes its end after one request. The caller
  // must join it, since destroying a std::thread that is still joinable ends the program.
  server = std::thread([fd = sv[1], answer] {
    char buf[4096];
    if (read(fd, buf, sizeof buf) > 0) {
      std::string frame;
      // Agent messages start with their body length as four big-endian bytes: a 5-byte answer is
      // sent as 00 00 00 05 and then the body.
      uint32_t n = answer.size();
      frame += char(n >> 24);
      frame += char(n >> 16);
      frame += char(n >> 8);
      frame += char(n);
      frame += answer;
      [[maybe_unused]] auto w = write(fd, frame.data(), frame.size());
    }
    close(fd);
  });
  return agent::AgentClient::adopt(sv[0]);
}

TEST(AgentProtocol, OddAnswersToTheListing) {
  // The explicit length is needed because the bytes contain zeros, where a plain C string would
  // end. The one identity announces a 32-byte key blob (0x20), but only the two bytes "xx" follow.
  const std::string truncated_identity("\x0c\x00\x00\x00\x01\x00\x00\x00\x20xx", 11);
  // Here the lengths all fit: the key blob has four bytes, which are themselves the length of an
  // empty type string, and an empty comment follows. Only the missing type makes it an error.
  const std::string empty_type("\x0c\x00\x00\x00\x01\x00\x00\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00", 17);
  struct Case {
    const char* name;
    std::string answer;
    std::optional<size_t> count;  // nothing: an error
  };
  // A failure answer counts as an empty list and not as an error, while a count of two with no
  // identities behind it must be refused.
  const Case cases[] = {
      {"failure answer", std::string(1, char(agent::SSH_AGENT_FAILURE)), 0u},
      {"zero identities", std::string("\x0c\x00\x00\x00\x00", 5), 0u},
      {"count without identities", std::string("\x0c\x00\x00\x00\x02", 5), std::nullopt},
      {"truncated identity", truncated_identity, std::nullopt},
      {"identity without a key type", empty_type, std::nullopt},
  };
  for (const auto& c : cases) {
    std::thread server;
    auto client = fake_agent(c.answer, server);
    auto ids = client->list_identities();
    // Joined before the assertions, because a failing ASSERT returns from the test and would
    // destroy a thread that is still joinable.
    server.join();
    ASSERT_EQ(ids.ok(), c.count.has_value()) << c.name;
    if (ids.ok()) EXPECT_EQ(ids->size(), *c.count) << c.name;
  }
}

TEST(AgentProtocol, CertificateTypeNeedsACertificateBody) {
  // A blob that names a certificate type but does not parse as one is an ordinary public key.
  std::string blob;
  const std::string type = "ssh-ed25519-cert-v01@openssh.com";
  // The type name has 32 characters, so its length fits in the last of the four length bytes: 00
  // 00 00 20. Nothing follows the name, so there is no certificate body to parse.
  blob += std::string("\x00\x00\x00", 3) + char(type.size()) + type;
  auto id = agent::parse_identity(blob, "c");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->kind, Identity::Kind::PublicKey);
  // The full certificate name stays as the algorithm, where a real certificate would report its
  // plain key type.
  EXPECT_EQ(id->key_algorithm, type);

  // The first three bytes are U+3000, a wide space in UTF-8, so trimming has to know more than
  // ASCII blanks. The blank between the words stays.
  EXPECT_EQ(agent::attempt_label("ssh-ed25519", "\xE3\x80\x80 words here \t"), "ssh-ed25519 (words here)");
  // A comment made up only of blanks is treated like an empty one, and the label gets no
  // parentheses.
  EXPECT_EQ(agent::attempt_label("ssh-ed25519", "   "), "ssh-ed25519");
  EXPECT_EQ(agent::attempt_label("rsa-sha2-512", ""), "rsa-sha2-512");
}

}  // namespace

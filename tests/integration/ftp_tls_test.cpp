// Explicit TLS of FTP connections against vsftpd (which demands TLS session reuse on data
// connections) and pure-ftpd: the trust store, the host name on the certificate, and the
// allow-invalid flag.
#include <cstdlib>

#include <gtest/gtest.h>

#include "ftp/session.hpp"
#include "support/ftp_fixture.hpp"

using namespace tarnvale::ftp;
using tarnvale::test::FtpCert;
using tarnvale::test::FtpFixture;
using tarnvale::test::FtpFixtureOptions;
using tarnvale::test::FtpServerKind;

namespace {

FtpConnectParams params_for(const FtpFixture& f, bool allow_invalid, std::string host = "") {
  return {host.empty() ? f.host() : host, static_cast<uint16_t>(f.port()), f.user(), f.password(), true, allow_invalid};
}

// Connects, then lists and reads back a stored file, so that data connections are proven too.
std::string connect_and_use(const FtpFixture& f, const FtpConnectParams& p) {
  auto c = connect_ftp_stream(p);
  if (!c) return c.error();
  EXPECT_EQ(c.value().stream->kind(), FtpClientStream::Kind::Tls);
  ActiveFtpSession s("ftp-tls", p, std::move(c.value()));
  const std::string file = f.home_path() + (f.home_path().back() == '/' ? "" : "/") + "t.txt";
  for (int i = 0; i < 3; ++i) {  // each data connection resumes a session of its own
    if (auto w = s.write_file_binary(file, "tls data"); !w) return w.error();
    auto r = s.read_file_binary(file);
    if (!r) return r.error();
    EXPECT_EQ(r.value(), "tls data");
    if (auto l = s.list_dir(f.home_path()); !l) return l.error();
  }
  (void)s.close();
  return "ok";
}

TEST(FtpTls, CertificatesAreCheckedUnlessTheProfileAllowsAny) {
  struct Case {
    FtpCert cert;
    bool allow_invalid;
    const char* expect_prefix;
  } cases[] = {
      {FtpCert::TestCa, false, "ok"},
      {FtpCert::WrongName, false, "TLS certificate verification failed for '127.0.0.1': "},
      {FtpCert::WrongName, true, "ok"},
      {FtpCert::SelfSigned, false, "TLS certificate verification failed for '127.0.0.1': "},
      {FtpCert::SelfSigned, true, "ok"},
  };
  for (auto kind : {FtpServerKind::Vsftpd, FtpServerKind::PureFtpd}) {
  for (const auto& c : cases) {
    FtpFixtureOptions o;
    o.cert = c.cert;
    auto f = FtpFixture::start(kind, o);
    ::setenv("SSL_CERT_FILE", f->ca_file().c_str(), 1);
    auto got = connect_and_use(*f, params_for(*f, c.allow_invalid));
    EXPECT_EQ(got.rfind(c.expect_prefix, 0), 0u) << static_cast<int>(c.cert) << " allow=" << c.allow_invalid << ": " << got;
    if (c.cert == FtpCert::TestCa) {
      // The name as typed is what the certificate must carry.
      EXPECT_EQ(connect_and_use(*f, params_for(*f, false, "localhost")), "ok");
    }
  }
  }
  ::unsetenv("SSL_CERT_FILE");
}

TEST(FtpTls, PlainServerRefusingAuthTls) {
  FtpFixtureOptions o;
  o.tls = false;
  auto f = FtpFixture::start(FtpServerKind::Vsftpd, o);
  auto strict = connect_ftp_stream(params_for(*f, false));
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().rfind("Failed to establish TLS encryption (FTPS) with '127.0.0.1': Invalid response: [", 0), 0u)
      << strict.error();
  auto lax = connect_ftp_stream(params_for(*f, true));
  ASSERT_FALSE(lax.ok());
  EXPECT_EQ(lax.error().rfind("Failed to establish TLS encryption (FTPS): Invalid response: [", 0), 0u) << lax.error();
  // The same server over plain FTP.
  auto p = params_for(*f, false);
  p.secure = false;
  auto plain = connect_ftp_stream(p);
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(plain.value().stream->kind(), FtpClientStream::Kind::Plain);
}

}  // namespace

// A pipelined upload whose server refuses one write in the middle (the writes after it land: a
// hole): the failure is reported, the remote file holds only the acknowledged prefix (or, when it
// cannot be cut back, a resume does not trust it), and a resume makes it byte-identical.
#include <gtest/gtest.h>

#include <fstream>

#include "transfer/upload.hpp"
#include "state/app_state.hpp"
#include "support/recording_app.hpp"
#include "support/sftp_test_server.hpp"
#include "support/sshd_fixture.hpp"

namespace fs = std::filesystem;
namespace transfer = tarnvale::transfer;
using tarnvale::support::SftpProxyOptions;
using tarnvale::support::SftpTestServer;

namespace {

constexpr size_t FILE_BYTES = 3 * 1024 * 1024 + 777;
constexpr int REFUSED_WRITE = 10;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Case {
  const char* name;
  std::vector<std::string> extra_refusals;  // requests the proxy also refuses
};

}  // namespace

TEST(UploadHole, FailedWriteNeverLeavesATrustedHole) {
  const Case cases[] = {
      {"cut back", {}},
      // The remote file cannot be cut back: the recorded mark makes the resume start over.
      {"cannot cut back", {"--fail", "FSETSTAT", "--fail", "SETSTAT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SftpProxyOptions proxy;
    proxy.use_proxy = true;
    proxy.args = {"--fail-write", std::to_string(REFUSED_WRITE)};
    proxy.args.insert(proxy.args.end(), c.extra_refusals.begin(), c.extra_refusals.end());
    SftpTestServer server(proxy);
    ASSERT_TRUE(server.client()) << server.start_error();
    tarnvale::support::TempDir local;
    const std::string content = tarnvale::support::random_bytes(FILE_BYTES, 7);
    const fs::path src = local.path() / "src.bin";
    tarnvale::support::write_text_file(src, content);
    const fs::path remote_file = server.root() / "dest.bin";

    tarnvale::support::RecordingApp app(local.path());
    tarnvale::state::AppState state;
    transfer::UploadRequest req{src.string(), remote_file.string(), std::string("hole-") + c.name, std::nullopt,
                            std::nullopt};
    auto first = transfer::upload_file(app, [&] { return state.is_transfer_cancelled(req.transfer_id); }, *server.client(), req);
    ASSERT_FALSE(first) << "a refused write must fail the upload";

    const std::string after_failure = read_all(remote_file);
    const uint64_t write_len = server.client()->write_chunk(4);  // sftp-server handles are 4 bytes
    if (c.extra_refusals.empty()) {
      // Exactly the writes before the refused one remain, and they are the source's bytes.
      EXPECT_EQ(after_failure.size(), (REFUSED_WRITE - 1) * write_len);
      EXPECT_TRUE(after_failure == content.substr(0, after_failure.size())) << "the prefix is the source's";
    } else {
      EXPECT_GT(after_failure.size(), REFUSED_WRITE * write_len) << "later writes landed past the hole";
      EXPECT_FALSE(after_failure == content.substr(0, after_failure.size())) << "the hole is there";
    }

    req.conflict_action = "resume";
    req.transfer_id += "-resume";
    auto second = transfer::upload_file(app, [&] { return state.is_transfer_cancelled(req.transfer_id); }, *server.client(), req);
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(read_all(remote_file) == content) << "the resumed file differs from the source";
  }
}

// Skip and resume of an upload read the destination first: only "no such file" means absent. A
// server that fails the status query for another reason fails the transfer, and nothing is
// created or truncated.
#include <gtest/gtest.h>

#include "state/app_state.hpp"
#include "support/recording_app.hpp"
#include "support/sftp_test_server.hpp"
#include "support/sshd_fixture.hpp"
#include "transfer/upload.hpp"

namespace {

namespace fs = std::filesystem;
using tarnvale::support::SftpTestServer;

TEST(UploadDestinationCheck, OnlyNoSuchFileMeansAbsent) {
  SftpTestServer srv({{"--fail", "STAT"}, true});
  ASSERT_TRUE(srv.client());
  tarnvale::support::TempDir local("tarnvale-upload-check");
  const fs::path src = local.path() / "src.txt";
  tarnvale::support::write_text_file(src, "new content");
  srv.write_file("dest.txt", "old");
  tarnvale::support::RecordingApp app;
  tarnvale::state::AppState state;
  for (const char* action : {"skip", "resume"}) {
    tarnvale::transfer::UploadRequest req{src.string(), srv.path("dest.txt"), std::string("up-") + action,
                                          std::string(action), {}};
    auto r = tarnvale::transfer::upload_file(app, [&] { return state.is_transfer_cancelled(req.transfer_id); }, *srv.client(), req);
    ASSERT_FALSE(r) << action;
    EXPECT_EQ(r.error().rfind("Failed to check remote file '" + srv.path("dest.txt") + "': ", 0), 0u) << r.error();
    EXPECT_EQ(srv.read_file("dest.txt"), "old") << action;
  }
}

}  // namespace

/*
 * Runs the program as a separate process through Harness and checks its line protocol: JSON
 * requests go in on standard input, and replies, events, channel data and dialogs come back as
 * JSON lines. Replies are matched to requests by id, and error lines with a null id are collected
 * as stray lines. Tests that need the program to end close its input or send exit_app, then wait
 * for the exit before reading the log. Where timing or output must be controlled, a shell script
 * takes the place of fc-list on the PATH, or of the whole program.
 */
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/harness.hpp"

using tarnvale::support::Harness;
using tarnvale::support::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Owns a fresh folder and removes it with its contents on destruction. The tests declare it before
// the Harness, so the process driver is destroyed first and the folder outlives it.
class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "harness-test-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, hence the writable buffer.
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    // With an error code, remove_all reports a failed removal instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// Adds the interpreter line and makes the file executable. The stream is closed at the end of its
// statement, before a test can run the script; Linux refuses to execute a file that is still open
// for writing.
void write_script(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
}

}  // namespace

TEST(Harness, RoundTripAndLogLines) {
  Harness h;
  EXPECT_EQ(h.call("sftp_cancel_transfer", {{"transferId", "dl-7"}}), json({{"ok", nullptr}}));
  EXPECT_EQ(h.call("sftp_cancel_all_transfers"), json({{"ok", nullptr}}));
  EXPECT_EQ(h.call("No_such"), json({{"err", "Command No_such not found"}}));
  EXPECT_EQ(h.call("sftp_cancel_transfer"),
            json({{"err", "invalid args `transferId` for command `sftp_cancel_transfer`: command sftp_cancel_transfer "
                          "missing required key transferId"}}));
  // End of input is the normal way to stop the program. Waiting for the exit first means the log
  // below holds everything it wrote.
  h.close_stdin();
  EXPECT_EQ(h.wait_exit(), 0);
  auto log = h.stderr_text();
  EXPECT_NE(log.find("[app_lib::commands::sftp] Command sftp_cancel_transfer: transfer_id='dl-7'"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Command sftp_cancel_all_transfers: stopping all active transfers"), std::string::npos);
  EXPECT_EQ(log.find("transfer_id=''"), std::string::npos);  // the refused call logged nothing
  // The data folder is private, with the log folder inside it.
  EXPECT_EQ(fs::status(h.data_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(h.data_dir() / "logs").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(h.data_dir() / "logs" / "tarnvale.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// An error reply carries the request's id only if the line could be parsed as an object: ids 5 and
// 6 come back, but the line with id 7 is refused for its bad UTF-8 and gets a null id.
TEST(Harness, MalformedLinesAreAnsweredWithoutACrash) {
  Harness h;
  h.send_raw("not json");
  h.send_raw("[1,2]");
  h.send_raw("{\"id\": 5, \"cmd\": 12}");
  h.send_raw("{\"id\": 6, \"args\": {}}");
  h.send_raw(std::string("{\"id\": 7, \"cmd\": \"x\xFF\"}"));
  h.send_raw("");
  h.send_raw(std::string(200000, '[') + std::string(200000, ']'));            // deep nesting
  h.send_raw("{\"id\": 8, \"cmd\": \"sftp_cancel_transfer\", \"args\": {\"transferId\": \"" +
             std::string(8 << 20, 'a') + "\"}}");                                 // an 8 MiB line
  // An ordinary request after all the bad ones shows that the input loop still reads and answers.
  EXPECT_EQ(h.call("sftp_reset_cancel_transfers"), json({{"ok", nullptr}}));
  auto eight = h.wait_reply(8);
  ASSERT_TRUE(eight);
  EXPECT_EQ(*eight, json({{"ok", nullptr}}));
  EXPECT_EQ(h.wait_reply(5).value()["err"], "invalid input line: \"cmd\" must be a string");
  EXPECT_EQ(h.wait_reply(6).value()["err"], "invalid input line: \"cmd\" must be a string");
  auto stray = h.stray_lines();
  // The four are the non-JSON text, the array, the bad UTF-8 and the deep nesting. The empty line
  // gets no answer at all.
  ASSERT_EQ(stray.size(), 4u);
  EXPECT_EQ(stray[0], json({{"id", nullptr}, {"err", "invalid input line: not a JSON value"}}));
  EXPECT_EQ(stray[1], json({{"id", nullptr}, {"err", "invalid input line: expected a JSON object"}}));
  EXPECT_EQ(stray[2], json({{"id", nullptr}, {"err", "invalid input line: not valid UTF-8"}}));
  EXPECT_EQ(stray[3]["id"], nullptr);
  EXPECT_TRUE(h.running());
}

// JSON nested deeper than 512 levels is refused before it is parsed, wherever it sits; brackets in
// strings do not count, and 512 levels are still taken.
TEST(Harness, DeepNestingIsRefusedWithoutACrash) {
  Harness h;
  auto nest = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  const std::string too_deep = "Message refused: JSON nested deeper than 512 levels";
  h.send_raw("{\"id\": 1, \"cmd\": \"No_such\", \"args\": " + nest(90000) + "}");
  h.send_raw("{\"id\": " + nest(90000) + ", \"cmd\": \"sftp_cancel_all_transfers\"}");
  // The outer object, "args", and 510 arrays: 512 levels.
  h.send_raw("{\"id\": 2, \"cmd\": \"sftp_cancel_transfer\", \"args\": {\"transferId\": \"" +
             std::string(2000, '[') + "\", \"pad\": " + nest(510) + "}}");
  // One array more than above: the object, "args" and 511 arrays make 513 levels.
  h.send_raw("{\"id\": 3, \"cmd\": \"sftp_cancel_transfer\", \"args\": {\"transferId\": \"t\", \"pad\": " +
             nest(511) + "}}");
  EXPECT_EQ(h.call("sftp_reset_cancel_transfers"), json({{"ok", nullptr}}));
  EXPECT_EQ(h.wait_reply(2).value(), json({{"ok", nullptr}}));
  auto stray = h.stray_lines();
  ASSERT_EQ(stray.size(), 3u);
  // The depth check comes before the command lookup, so even the unknown command No_such gets this
  // message. Since nothing was parsed, the id is null, and the wait for id 3 below must come up
  // empty.
  for (const auto& line : stray) EXPECT_EQ(line, json({{"id", nullptr}, {"err", too_deep}}));
  EXPECT_FALSE(h.wait_reply(3, std::chrono::milliseconds(100)));
  EXPECT_TRUE(h.running());
}

TEST(Harness, SlowTaskDoesNotDelayImmediateCommands) {
  TempDir bin;
  // Found ahead of any real fc-list because its folder comes first in PATH. The 3 s sleep leaves
  // ample room for the 2 s limit on the immediate command.
  write_script(bin.path / "fc-list", "sleep 3\necho 'Slow Font'\n");
  Harness h({.env = {{"PATH", bin.path.string() + ":/usr/bin:/bin"}}});
  auto start = std::chrono::steady_clock::now();
  auto slow = h.send("get_system_fonts");
  auto slow2 = h.send("get_system_fonts");  // another task runs beside it
  EXPECT_EQ(h.call("sftp_cancel_transfer", {{"transferId", "dl-1"}}), json({{"ok", nullptr}}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // A zero wait only looks at what has arrived: the font list must still be pending when the
  // cancel has been answered.
  EXPECT_FALSE(h.wait_reply(slow, 0ms));
  auto fonts = h.wait_reply(slow);
  ASSERT_TRUE(fonts);
  EXPECT_EQ((*fonts)["ok"][0], json({{"name", "DejaVu Sans Mono"}, {"is_monospace", true}}));
  EXPECT_EQ((*fonts)["ok"][3], json({{"name", "Slow Font"}, {"is_monospace", false}}));
  EXPECT_TRUE(h.wait_reply(slow2));
  // One after the other, the two 3 s sleeps would need at least 6 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);  // the two ran side by side
}

// The script sleeps for 1 s, so the request is still running when the input closes. Exiting at
// once would lose its answer.
TEST(Harness, EndOfInputWaitsForOutstandingAnswers) {
  TempDir bin;
  write_script(bin.path / "fc-list", "sleep 1\necho 'Late Font'\n");
  Harness h({.env = {{"PATH", bin.path.string() + ":/usr/bin:/bin"}}});
  auto id = h.send("get_system_fonts");
  h.close_stdin();
  EXPECT_EQ(h.wait_exit(), 0);
  auto r = h.wait_reply(id, 1s);
  ASSERT_TRUE(r);
  // The script lists a single font; the other four entries come from the program itself.
  EXPECT_EQ((*r)["ok"].size(), 5u);
}

TEST(Harness, ExitAppStopsEverythingAndExitsZero) {
  TempDir tmp;
  fs::create_directories(tmp.path / "tarnvale_ext_edits");
  // TMPDIR points the program at this test's folder, so the staging root it cleans up is the one
  // made above.
  Harness h({.env = {{"TMPDIR", tmp.path.string()}}});
  auto id = h.send("exit_app");
  h.send("sftp_cancel_transfer", {{"transferId", "after-exit"}});  // never read
  EXPECT_EQ(h.wait_exit(), 0);
  auto r = h.wait_reply(id, 1s);
  if (r) EXPECT_EQ(*r, json({{"ok", nullptr}}));  // the answer may or may not arrive first
  EXPECT_FALSE(fs::exists(tmp.path / "tarnvale_ext_edits"));  // the empty staging root is removed
  auto log = h.stderr_text();
  EXPECT_NE(log.find("exit_app invoked. Cleaning up active watchers and exiting application."), std::string::npos);
  // The log would name the transfer id if the request sent after exit_app had been carried out.
  EXPECT_EQ(log.find("after-exit"), std::string::npos);
}

// The driver's own parsing of events, channels and dialogs, against a scripted stand-in.
TEST(Harness, DriverCollectsEventsChannelsAndDialogs) {
  // The script prints its events, channel data and dialog at once, then blocks until a request
  // arrives. Its grep expects "cmd":"ping" without blanks, and its answer has the fixed id 1, so
  // the driver must write compact JSON and number its first request 1.
  TempDir bin;
  write_script(bin.path / "fake-invoke",
               "echo '{\"event\":\"ssh:stdout:abc\",\"payload\":\"hi\"}'\n"
               "echo '{\"event\":\"ssh:exit:abc\",\"payload\":null}'\n"
               "echo '{\"channel\":3,\"data_b64\":\"aGVs\"}'\n"
               "echo '{\"channel\":3,\"data_b64\":\"bG8=\"}'\n"
               "echo '{\"dialog\":{\"kind\":\"pick\"}}'\n"
               "read line\n"
               "echo \"$line\" | grep -q '\"cmd\":\"ping\"' && echo '{\"id\":1,\"ok\":\"pong\"}'\n"
               "exit 3\n");
  Harness h({.binary = bin.path / "fake-invoke"});
  // Waits by prefix and takes the first match, passing over the earlier stdout event, which stays
  // queued for the next wait.
  auto exit_event = h.wait_event("ssh:exit:");
  ASSERT_TRUE(exit_event);
  EXPECT_EQ((*exit_event)["event"], "ssh:exit:abc");
  auto out = h.wait_event("ssh:");
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["payload"], "hi");
  EXPECT_FALSE(h.wait_event("ssh:", 100ms));  // both taken
  // Channel data arrives as two base64 lines; the driver decodes and joins them until 5 bytes are
  // there.
  EXPECT_EQ(h.wait_channel_data(3, 5), "hello");
  EXPECT_EQ(h.wait_dialog().value()["kind"], "pick");
  EXPECT_EQ(h.call("ping"), json({{"ok", "pong"}}));
  EXPECT_EQ(h.wait_exit(), 3);
  // The full record of events keeps both, although the waits above have already taken them.
  EXPECT_EQ(h.events().size(), 2u);
}

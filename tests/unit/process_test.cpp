#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process/process.hpp"

namespace process = tarnvale::platform::process;
using namespace std::chrono_literals;

TEST(Process, CapturesOutputAndExitCode) {
  auto r = process::run({"sh", "-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(r.started) << r.start_error;
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.signal);
  EXPECT_EQ(r.stdout_data, "out");
  EXPECT_EQ(r.stderr_data, "err");
  EXPECT_FALSE(r.success());
}

TEST(Process, StandardInputIsEmptyOrTheGivenBytes) {
  auto empty = process::run({"wc", "-c"});
  EXPECT_EQ(empty.stdout_data, "0\n");
  process::Options o;
  o.stdin_data = std::string(300000, 'x');  // larger than a pipe buffer
  auto fed = process::run({"wc", "-c"}, o);
  EXPECT_EQ(fed.stdout_data, "300000\n");
  EXPECT_TRUE(fed.success());
  // A child that never reads its input: the write ends with EPIPE, not with our process.
  o.stdin_data = std::string(4 << 20, 'y');
  auto ignored = process::run({"true"}, o);
  EXPECT_TRUE(ignored.success());
}

TEST(Process, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  auto r = process::run({"printf", "%s|", "a b", "$HOME", "'; rm -rf /'", "*"});
  EXPECT_EQ(r.stdout_data, "a b|$HOME|'; rm -rf /'|*|");
}

TEST(Process, MissingProgramIsNotStarted) {
  auto r = process::run({"tarnvale-no-such-program"});
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.start_error, "No such file or directory");
  auto abs = process::run({"/nonexistent/prog"});
  EXPECT_FALSE(abs.started);
  EXPECT_FALSE(process::run({}).started);
}

TEST(Process, TimeLimitKillsTheChildAndItsHelpers) {
  process::Options o;
  o.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  // The background sleep holds the output pipe; killing the group must end it too.
  auto r = process::run({"sh", "-c", "sleep 30 & sleep 30"}, o);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_LT(took, 5s);
}

TEST(Process, DescriptorsAreNotInherited) {
  int leaked = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC on purpose
  ASSERT_GE(leaked, 3);
  auto script = "if [ -e /proc/$$/fd/" + std::to_string(leaked) + " ]; then echo leaked; else echo clean; fi";
  auto r = process::run({"sh", "-c", script});
  ::close(leaked);
  EXPECT_EQ(r.stdout_data, "clean\n");
}

TEST(Process, WorkingFolderEnvironmentAndPathSearch) {
  auto dir = std::filesystem::temp_directory_path() / ("proc-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto tool = dir / "tarnvale-fake-tool";
  {
    FILE* f = std::fopen(tool.c_str(), "w");
    std::fputs("#!/bin/sh\necho \"fake $FOO $(pwd)\"\n", f);
    std::fclose(f);
  }
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  process::Options o;
  o.cwd = dir;
  o.env = {{"FOO", "bar"}, {"PATH", dir.string() + ":/usr/bin:/bin"}};
  auto r = process::run({"tarnvale-fake-tool"}, o);
  EXPECT_EQ(r.stdout_data, "fake bar " + dir.string() + "\n");
  EXPECT_TRUE(process::find_program("tarnvale-fake-tool", dir.string()).has_value());
  EXPECT_FALSE(process::find_program("tarnvale-fake-tool", "/usr/bin").has_value());
  std::filesystem::remove_all(dir);
}

TEST(Process, UncapturedOutputIsDiscarded) {
  process::Options o;
  o.capture_stdout = false;
  o.capture_stderr = false;
  auto r = process::run({"sh", "-c", "echo hidden; exit 0"}, o);
  EXPECT_TRUE(r.success());
  EXPECT_TRUE(r.stdout_data.empty());
}

TEST(Process, DetachedLaunchIsReaped) {
  auto l = process::launch_detached({"true"});
  ASSERT_TRUE(l.started);
  // The reaper thread collects it: no zombie remains.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::this_thread::sleep_for(20ms);
    gone = !std::filesystem::exists("/proc/" + std::to_string(l.pid));
  }
  EXPECT_TRUE(gone);
  EXPECT_FALSE(process::launch_detached({"tarnvale-no-such-program"}).started);
}

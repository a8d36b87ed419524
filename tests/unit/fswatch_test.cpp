// The inotify layer on a temporary folder.
#include "platform/fswatch/fswatch.hpp"

#include <dirent.h>
#include <sched.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "unit/local_test_util.hpp"

using namespace local_test;
using tarnvale::platform::fswatch::Event;
using tarnvale::platform::fswatch::Kind;
using tarnvale::platform::fswatch::Mode;
using tarnvale::platform::fswatch::Watcher;

namespace {

constexpr auto kEventWait = std::chrono::seconds(10);

// Collects events; a test waits for the one it expects.
struct Recorder {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Event> events;

  void operator()(const Event& e) {
    std::lock_guard l(m);
    events.push_back(e);
    cv.notify_all();
  }
  bool wait_for(Kind k, const fs::path& p) {
    std::unique_lock l(m);
    return cv.wait_for(l, kEventWait, [&] {
      for (const auto& e : events)
        if (e.kind == k && e.path == p) return true;
      return false;
    });
  }
  bool seen(const fs::path& p) {
    std::lock_guard l(m);
    for (const auto& e : events)
      if (e.path == p) return true;
    return false;
  }
};

std::unique_ptr<Watcher> watch(Recorder& rec, const fs::path& root, Mode mode) {
  auto w = Watcher::create([&rec](const Event& e) { rec(e); });
  EXPECT_TRUE(w.ok());
  auto added = w.value()->add(root, mode);
  EXPECT_TRUE(added.ok()) << added.error();
  return std::move(w.value());
}

std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace

TEST(FsWatch, ReportsEachKindOfChangeBelowTheRoot) {
  TempDir root{"fsw"}, outside{"fsw-out"};
  write_file(root.path() / "a" / "old.txt", "1");
  write_file(outside.path() / "in.txt", "x");
  write_file(root.path() / "a" / "doc.txt", "v1");
  Recorder rec;
  auto w = watch(rec, root.path(), Mode::Recursive);
  const auto a = root.path() / "a";

  write_file(a / "new.txt", "n");
  EXPECT_TRUE(rec.wait_for(Kind::Created, a / "new.txt"));
  EXPECT_TRUE(rec.wait_for(Kind::Modified, a / "new.txt"));

  fs::rename(outside.path() / "in.txt", a / "in.txt");
  EXPECT_TRUE(rec.wait_for(Kind::MovedTo, a / "in.txt"));

  fs::rename(a / "old.txt", outside.path() / "old.txt");
  EXPECT_TRUE(rec.wait_for(Kind::MovedFrom, a / "old.txt"));

  fs::remove(a / "new.txt");
  EXPECT_TRUE(rec.wait_for(Kind::Deleted, a / "new.txt"));

  fs::permissions(a / "in.txt", fs::perms::owner_read);
  EXPECT_TRUE(rec.wait_for(Kind::Attrib, a / "in.txt"));

  // An editor's save: write a temporary beside the file, rename it over the file.
  write_file(a / ".doc.txt.tmp123", "v2");
  fs::rename(a / ".doc.txt.tmp123", a / "doc.txt");
  EXPECT_TRUE(rec.wait_for(Kind::MovedTo, a / "doc.txt"));
  EXPECT_TRUE(rec.wait_for(Kind::MovedFrom, a / ".doc.txt.tmp123"));
}

TEST(FsWatch, NewSubfolderIsWatchedAtOnceAndItsFirstFilesAreReported) {
  TempDir root{"fsw"}, outside{"fsw-out"};
  Recorder rec;
  auto w = watch(rec, root.path(), Mode::Recursive);

  // Written right after mkdir: either the listing after the new watch or the watch itself reports it.
  fs::create_directories(root.path() / "n1" / "n2");
  write_file(root.path() / "n1" / "n2" / "f.txt", "x");
  EXPECT_TRUE(rec.wait_for(Kind::Created, root.path() / "n1" / "n2" / "f.txt"));
  write_file(root.path() / "n1" / "n2" / "g.txt", "y");
  EXPECT_TRUE(rec.wait_for(Kind::Modified, root.path() / "n1" / "n2" / "g.txt"));

  // A folder moved in, with its content: every file is reported and the folder is watched.
  write_file(outside.path() / "tree" / "deep" / "h.txt", "h");
  fs::rename(outside.path() / "tree", root.path() / "tree");
  EXPECT_TRUE(rec.wait_for(Kind::Created, root.path() / "tree" / "deep" / "h.txt"));
  write_file(root.path() / "tree" / "deep" / "i.txt", "i");
  EXPECT_TRUE(rec.wait_for(Kind::Modified, root.path() / "tree" / "deep" / "i.txt"));

  // Moved out: its watches go with it.
  std::size_t before = w->watch_count();
  fs::rename(root.path() / "tree", outside.path() / "tree2");
  EXPECT_TRUE(rec.wait_for(Kind::MovedFrom, root.path() / "tree"));
  EXPECT_EQ(w->watch_count(), before - 2);
}

TEST(FsWatch, LinksAreNotFollowedAndSingleModeStaysInItsFolder) {
  TempDir root{"fsw"}, outside{"fsw-out"};
  fs::create_directories(root.path() / "sub");
  fs::create_directories(outside.path() / "etc");
  fs::create_directory_symlink(outside.path() / "etc", root.path() / "link");
  {
    Recorder rec;
    auto w = watch(rec, root.path(), Mode::Recursive);
    EXPECT_EQ(w->watch_count(), 2u);  // root and sub, never the link's target
    fs::create_directory_symlink(outside.path() / "etc", root.path() / "sub" / "link2");
    EXPECT_TRUE(rec.wait_for(Kind::Created, root.path() / "sub" / "link2"));
    EXPECT_EQ(w->watch_count(), 2u);
  }
  Recorder rec;
  auto w = watch(rec, root.path(), Mode::Single);
  EXPECT_EQ(w->watch_count(), 1u);
  fs::create_directories(root.path() / "sub2");
  EXPECT_TRUE(rec.wait_for(Kind::Created, root.path() / "sub2"));
  EXPECT_EQ(w->watch_count(), 1u);
}

TEST(FsWatch, OverflowIsFollowedByARescanOfTheRoot) {
  TempDir root{"fsw"};
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  long limit = 16384;
  limit_file >> limit;

  // The handler holds the watcher's thread on the first event so the kernel queue fills up.
  std::mutex gate_m;
  std::condition_variable gate_cv;
  bool released = false;
  Recorder rec;
  auto w = Watcher::create([&](const Event& e) {
    rec(e);
    std::unique_lock l(gate_m);
    gate_cv.wait(l, [&] { return released; });
  });
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(w.value()->add(root.path(), Mode::Recursive).ok());

  int fa = ::open((root.path() / "a").c_str(), O_WRONLY | O_CREAT, 0600);
  int fb = ::open((root.path() / "b").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fa, 0);
  ASSERT_GE(fb, 0);
  for (long i = 0; i < limit + 1000; ++i) {  // alternating events are never merged by the kernel
    ASSERT_EQ(::write(fa, "x", 1), 1);
    ASSERT_EQ(::write(fb, "x", 1), 1);
  }
  ::close(fa);
  ::close(fb);
  fs::create_directories(root.path() / "late");  // its event is lost in the overflow
  {
    std::lock_guard l(gate_m);
    released = true;
  }
  gate_cv.notify_all();
  EXPECT_TRUE(rec.wait_for(Kind::Overflow, root.path()));
  write_file(root.path() / "late" / "f.txt", "x");  // the rescan watched the new folder
  EXPECT_TRUE(rec.wait_for(Kind::Modified, root.path() / "late" / "f.txt"));
}

TEST(FsWatch, StopClosesEveryDescriptorAndEndsTheHandlerCalls) {
  TempDir root{"fsw"};
  fs::create_directories(root.path() / "a" / "b");
  std::size_t before = open_fds();
  Recorder rec;
  {
    auto w = watch(rec, root.path(), Mode::Recursive);
    EXPECT_GT(open_fds(), before);
    w->stop();
    EXPECT_EQ(open_fds(), before);
    EXPECT_EQ(w->watch_count(), 0u);
    EXPECT_FALSE(w->add(root.path(), Mode::Single).ok());
  }
  write_file(root.path() / "a" / "after.txt", "x");
  EXPECT_FALSE(rec.seen(root.path() / "a" / "after.txt"));
  EXPECT_FALSE(Watcher::create(nullptr).value()->add(root.path() / "missing", Mode::Recursive).ok());
}

namespace {
bool write_proc(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}
}  // namespace

// The kernel's own limit, set small in a user namespace of a child process: folders the filter
// refuses take no watch, and the folders the kernel refuses are counted with its reason.
TEST(FsWatch, FoldersRefusedByTheKernelAreCountedAndFilteredOnesTakeNoWatch) {
  TempDir d{"fswatch-limit"};
  for (const char* f : {"a", "b", "c", "d", "e"}) fs::create_directories(d.path() / f);
  for (int i = 0; i < 8; ++i) fs::create_directories(d.path() / "node_modules" / ("p" + std::to_string(i)));
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWUSER) != 0) ::_exit(77);
    if (!write_proc("/proc/self/setgroups", "deny") || !write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      ::_exit(77);
    // The root and three folders: two of a..e are left; node_modules and its eight would be eleven more.
    if (!write_proc("/proc/sys/user/max_inotify_watches", "4")) ::_exit(77);
    tarnvale::platform::fswatch::Options o;
    o.folder_filter = [](const fs::path& p) { return p.filename() != "node_modules"; };
    std::atomic<int> unwatched{0};
    auto w = Watcher::create([&](const Event& e) { unwatched += e.kind == Kind::Unwatched; }, o);
    if (!w || !w.value()->add(d.path(), Mode::Recursive)) ::_exit(2);
    auto f = w.value()->failures();
    const bool right = f.count == 2 && f.reason == std::strerror(ENOSPC) && w.value()->watch_count() == 4;
    w.value()->stop();
    ::_exit(right ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no user namespace with its own inotify limit here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

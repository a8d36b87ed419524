#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <thread>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "state/app_state.hpp"
#include "support/sshd_fixture.hpp"

using tarnvale::state::AppState;
namespace fs = std::filesystem;

namespace {

// Marks a registry's lock failed the way it happens in the program: its holder throws.
template <class G>
void fail_lock(G& guarded) {
  // The exception has to come out of `write` as well as mark the lock, so both are checked. The
  // generic lambda lets the same helper serve guards around different registry types.
  EXPECT_THROW(guarded.write([](auto&) { throw std::runtime_error("holder failed"); }), std::runtime_error);
  EXPECT_TRUE(guarded.failed());
}

// Counts calls to `close` so a test can tell one close from two. It also marks itself closed, the
// state by which listings leave a shell session out.
class CountingSession : public tarnvale::ssh::ActiveSession {
 public:
  using ActiveSession::ActiveSession;
  void close() override {
    ++closes;
    mark_closed();
  }
  std::atomic<int> closes{0};
};

// Counts closes like the shell variant but leaves its state unmarked and reports success, so
// removal sees a close that worked.
class CountingFtpSession : public tarnvale::ftp::ActiveFtpSession {
 public:
  using ActiveFtpSession::ActiveFtpSession;
  tarnvale::Result<void> close() override {
    ++closes;
    return tarnvale::ok();
  }
  std::atomic<int> closes{0};
};

// A temp folder used as TMPDIR so staging removals stay inside it.
struct TempDir : tarnvale::support::TempDir {
  TempDir() : tarnvale::support::TempDir("app-state-test") {}
};

// Writes a single byte, creating missing parent folders and truncating a file already there. The
// unnamed stream is destroyed at the end of its statement, so the data is on the file before a
// caller takes its identity.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// The record has no `synced_identity`, so a stop treats its staged copy as one that was not
// uploaded and keeps it. Use `synced_edit` where the file should be deleted.
tarnvale::watch::ExternalEditInfo edit(const std::string& id, const std::string& session) {
  tarnvale::watch::ExternalEditInfo e;
  e.id = id;
  e.session_id = session;
  e.status = "watching";
  e.last_synced_at = 100;
  return e;
}

// Builds the value by which a stop compares the staged copy with the uploaded one: device, inode,
// size and modification time in nanoseconds. Seconds are widened to 64 bits before multiplying, so
// 5 s and 7 ns give 5000000007. `lstat` describes a symlink itself rather than its target. A
// missing file fails the test but still returns zeros.
tarnvale::watch::FileIdentity identity(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return tarnvale::watch::FileIdentity{st.st_dev, st.st_ino, st.st_size,
                                       static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

// An edit whose staged copy (already written) is the file last uploaded.
tarnvale::watch::ExternalEditInfo synced_edit(const std::string& id, const std::string& session, const fs::path& file) {
  // The file must exist by now, because its identity is read from disk here. Any later write to it
  // makes the record out of date, and a stop then keeps the file.
  auto e = edit(id, session);
  e.status = "synced";
  e.synced_identity = identity(file);
  return e;
}

// Sessions the registry can see (records of the FTP table without a connection).
void connect(AppState& s, std::initializer_list<const char*> ids) {
  for (const char* id : ids) s.add_ftp_session(std::make_shared<CountingFtpSession>(id, "h", 21, "u", false));
}

// `watcher` stays empty, so a test that wants to see the handle discarded attaches its own shared
// object there. The `active` flag keeps its default and has to be copied before the handle is
// moved into the state.
std::unique_ptr<tarnvale::watch::ActiveWatcherHandle> edit_handle(const std::string& id, const fs::path& local) {
  auto h = std::make_unique<tarnvale::watch::ActiveWatcherHandle>();
  h->edit_id = id;
  h->local_path = local;
  return h;
}

tarnvale::watch::DirWatcherPairing pairing(const std::string& id, const std::string& session) {
  tarnvale::watch::DirWatcherPairing p;
  p.id = id;
  p.session_id = session;
  p.status = "watching";
  return p;
}

std::unique_ptr<tarnvale::watch::ActiveDirWatcherHandle> watcher_handle(const std::string& id) {
  auto h = std::make_unique<tarnvale::watch::ActiveDirWatcherHandle>();
  h->watcher_id = id;
  return h;
}

}  // namespace

// The steps run in order on one AppState, so each expectation includes what earlier steps left
// behind. An id cancelled by name answers true to both questions, whatever its prefix.
TEST(AppStateCancel, CasesAfterEachStep) {
  // Each step, then what the tests answer for a few ids.
  struct Check {
    // The id asked about, followed by the answers expected from `is_transfer_cancelled` and
    // `is_deletion_cancelled`.
    const char* id;
    bool transfer, deletion;
  };
  struct Step {
    const char* what;
    std::function<void(AppState&)> act;
    std::vector<Check> checks;
  };
  AppState s;
  // Cancel-all reaches transfers but not deletions: "dl-1" turns true, "del-1" stays false. The
  // "del-" prefix is matched by case, so "DEL-1" counts as a transfer, and so does an empty id.
  // "del-2" stays true for both because it was cancelled by name two steps earlier. The reset
  // clears the named ids along with the flag.
  const std::vector<Step> steps = {
      {"fresh", [](AppState&) {}, {{"dl-1", false, false}, {"del-1", false, false}}},
      {"cancel dl-9 (unknown id is recorded)", [](AppState& a) { a.cancel_transfer("dl-9"); },
       {{"dl-9", true, true}, {"dl-1", false, false}}},
      {"cancel del-2", [](AppState& a) { a.cancel_transfer("del-2"); }, {{"del-2", true, true}, {"del-1", false, false}}},
      {"cancel-all", [](AppState& a) { a.set_cancel_all(); },
       {{"dl-1", true, false}, {"crawl-1", true, false}, {"del-1", false, false}, {"DEL-1", true, false},
        {"del-2", true, true}, {"", true, false}}},
      {"cancel-all twice", [](AppState& a) { a.set_cancel_all(); }, {{"dl-1", true, false}}},
      {"reset", [](AppState& a) { a.reset_cancel_all(); },
       {{"dl-1", false, false}, {"dl-9", false, false}, {"del-2", false, false}, {"DEL-1", false, false}}},
  };
  for (const auto& step : steps) {
    step.act(s);
    for (const auto& c : step.checks) {
      EXPECT_EQ(s.is_transfer_cancelled(c.id), c.transfer) << step.what << ": " << c.id;
      EXPECT_EQ(s.is_deletion_cancelled(c.id), c.deletion) << step.what << ": " << c.id;
    }
  }
}

TEST(AppStateCancel, TokensSeeCancelAllButNotReset) {
  AppState s;
  // The token is a shared pointer to the flag, so running work can poll it without going back to
  // the state.
  auto before = s.cancel_token();
  EXPECT_FALSE(before->load());
  EXPECT_EQ(s.cancel_token(), before);  // the same object until a reset
  s.set_cancel_all();
  EXPECT_TRUE(before->load());
  // The reset puts a new flag in place instead of clearing the old one. Work begun before it still
  // sees its cancellation, even if it polls late, while work begun afterwards gets a flag that is
  // unset.
  s.reset_cancel_all();
  EXPECT_TRUE(before->load());  // the old flag is not cleared
  auto after = s.cancel_token();
  EXPECT_NE(after, before);
  EXPECT_FALSE(after->load());
  s.set_cancel_all();
  EXPECT_TRUE(after->load());
}

TEST(AppStateCancel, SearchesAreSeparate) {
  AppState s;
  s.cancel_search("s-1");
  EXPECT_TRUE(s.is_search_cancelled("s-1"));
  EXPECT_FALSE(s.is_transfer_cancelled("s-1"));
  s.reset_cancel_all();  // does not touch searches
  EXPECT_TRUE(s.is_search_cancelled("s-1"));
  s.clear_cancelled_search("s-1");
  // Clearing an id that was not recorded must pass quietly.
  s.clear_cancelled_search("unknown");
  EXPECT_FALSE(s.is_search_cancelled("s-1"));
}

TEST(AppStateFailedLock, ReadsAsEmptyAndChangesNothing) {
  AppState s;
  s.cancel_transfer("dl-1");
  fail_lock(*s.cancelled_transfers);
  // The id was recorded before the failure, yet it reads as not cancelled: a failed set answers as
  // if it were empty, and the next cancel is dropped without an exception.
  EXPECT_FALSE(s.is_deletion_cancelled("dl-1"));
  s.cancel_transfer("dl-2");
  EXPECT_FALSE(s.is_transfer_cancelled("dl-2"));
  s.reset_cancel_all();  // still replaces the flag; the set is skipped
  // A failed cancel-all lock only skips the flag step.
  AppState t;
  t.cancel_transfer("dl-3");
  auto token = t.cancel_token();
  fail_lock(*t.cancel_all_flag);
  // The flag stays unset, so "dl-4" is not cancelled, but "dl-3" still is: its id sits in a set
  // with a lock of its own.
  t.set_cancel_all();
  EXPECT_FALSE(token->load());
  EXPECT_TRUE(t.is_transfer_cancelled("dl-3"));
  EXPECT_FALSE(t.is_transfer_cancelled("dl-4"));
  // With the flag's lock failed, the caller gets a new unset token rather than the stored one, so
  // it can go on polling without a null check.
  auto fresh = t.cancel_token();
  EXPECT_NE(fresh, token);
  EXPECT_FALSE(fresh->load());
  t.reset_cancel_all();
  EXPECT_FALSE(t.is_transfer_cancelled("dl-3"));

  fail_lock(*s.cancelled_searches);
  s.cancel_search("x");
  EXPECT_FALSE(s.is_search_cancelled("x"));
}

TEST(AppStateFailedLock, RegistriesOfEditsAndWatchers) {
  TempDir tmp;
  AppState s;
  s.add_dir_watcher(pairing("watch-1", "s1"), watcher_handle("watch-1"));
  fail_lock(*s.dir_watchers);
  EXPECT_FALSE(s.get_dir_watcher("watch-1"));
  EXPECT_TRUE(s.list_dir_watchers(std::nullopt).empty());
  // Has to return without throwing, although the registry it would update can't be read.
  s.record_dir_watcher_upload("watch-1", "f");
  EXPECT_FALSE(s.stop_dir_watcher("watch-1"));  // the handle is still stopped through its own lock

  AppState e;
  connect(e, {"s1"});
  fail_lock(*e.external_edit_watchers);
  auto handle = edit_handle("ext-1", tmp.path() / "s" / "ext-1" / "f.txt");
  std::weak_ptr<void> resources;
  {
    // The inner scope drops the local pointer, leaving the handle as sole owner. The weak pointer
    // then expires exactly when the handle is destroyed.
    auto res = std::make_shared<int>(1);
    resources = res;
    handle->watcher = res;
  }
  e.add_external_edit(edit("ext-1", "s1"), std::move(handle));
  EXPECT_TRUE(resources.expired());  // a handle that cannot be stored is discarded at once
  EXPECT_TRUE(e.get_external_edit("ext-1"));  // the record's own lock is fine
  // The record is stopped and returned although no handle was stored for it, so a stop must not
  // depend on finding one.
  EXPECT_EQ(e.stop_external_edit("ext-1")->id, "ext-1");
}

TEST(AppStateSessions, ListingHidesClosedShellsAndRemoveClosesOnce) {
  AppState s;
  auto a = std::make_shared<CountingSession>("a", "host-a", 22, "alice");
  auto b = std::make_shared<CountingSession>("b", "host-b", 2222, "bob");
  // The last constructor argument picks the protocol reported later: true gives "ftps", false
  // gives "ftp".
  auto f = std::make_shared<CountingFtpSession>("ftp-1", "ftp.example", 21, "carol", true);
  auto g = std::make_shared<CountingFtpSession>("ftp-2", "ftp.example", 2121, "dave", false);
  s.add_session(a);
  s.add_session(b);
  s.add_ftp_session(f);
  s.add_ftp_session(g);
  b->mark_closed();
  auto list = s.list_sessions();
  // Four sessions were added and `b` is closed, which leaves three. The size is asserted because
  // the lines below index into the list.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].session_id, "a");
  EXPECT_EQ(list[0].protocol, "sftp");
  EXPECT_EQ(list[0].port, 22);
  EXPECT_EQ(list[0].username, "alice");
  // The shell session is expected first, but the two FTP entries are compared as a set so the test
  // does not depend on their order.
  std::set<std::string> ftp_protocols = {list[1].protocol + ":" + list[1].session_id,
                                         list[2].protocol + ":" + list[2].session_id};
  EXPECT_EQ(ftp_protocols, (std::set<std::string>{"ftps:ftp-1", "ftp:ftp-2"}));
  EXPECT_EQ(s.get_session("b"), b);  // still in the table

  EXPECT_EQ(s.remove_ftp_session("a"), nullptr);  // not an FTP id
  EXPECT_EQ(a->closes, 0);
  s.remove_session("a");
  // The second removal finds nothing and must not close the session again; the count of 1 below
  // covers both calls.
  s.remove_session("a");
  EXPECT_EQ(a->closes, 1);
  EXPECT_EQ(s.get_session("a"), nullptr);
  // The removed session is returned to the caller already closed, and a repeat returns null.
  EXPECT_EQ(s.remove_ftp_session("ftp-1"), f);
  EXPECT_EQ(s.remove_ftp_session("ftp-1"), nullptr);
  EXPECT_EQ(f->closes, 1);
  s.remove_session("nobody");

  // Replacing an entry with the same id.
  auto a2 = std::make_shared<CountingSession>("b", "host-c", 22, "x");
  s.add_session(a2);
  EXPECT_EQ(s.get_session("b"), a2);
}

TEST(AppStateSessions, RemovalStopsOnlyThatSessionsEditsAndWatchers) {
  TempDir tmp;
  AppState s;
  s.add_session(std::make_shared<CountingSession>("s1", "h", 22, "u"));
  s.add_dir_watcher(pairing("watch-1", "s1"), watcher_handle("watch-1"));
  // No session "s2" was registered, yet the pairing is stored: unlike `add_external_edit`,
  // `add_dir_watcher` does not ask for one.
  s.add_dir_watcher(pairing("watch-2", "s2"), watcher_handle("watch-2"));
  auto file = tmp.path() / "s1" / "ext-1" / "a.txt";
  touch(file);
  // Asserted because the checks after the removal expect things to be absent, and would pass for
  // the wrong reason if the edit had not been stored.
  ASSERT_TRUE(s.add_external_edit(synced_edit("ext-1", "s1", file), edit_handle("ext-1", file)));
  s.remove_session("s1");
  EXPECT_FALSE(s.get_dir_watcher("watch-1"));
  EXPECT_TRUE(s.get_dir_watcher("watch-2"));
  EXPECT_FALSE(s.get_external_edit("ext-1"));
  // The synced file goes with its "ext-1" folder, which leaves the session folder empty, so that
  // goes too.
  EXPECT_FALSE(fs::exists(tmp.path() / "s1"));
}

TEST(AppStateExternalEdits, StopRemovesStagedFilesByTheFolderRule) {
  TempDir tmp;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  const fs::path root = AppState::external_edit_staging_root();
  // TMPDIR must be set before the root is asked for. This has to be fatal, since the test later
  // calls `remove_all` on folders below the root and must not do so outside its own temp folder.
  ASSERT_EQ(root, tmp.path() / "tarnvale_ext_edits");
  AppState s;
  connect(s, {"sess", "sess2", "sess3"});

  // An "ext-" folder goes with all it holds; the session folder only when empty then.
  auto f1 = root / "sess" / "ext-aaaa" / "a.txt";
  touch(f1);
  touch(root / "sess" / "ext-aaaa" / "other.txt");
  touch(root / "sess" / "keep.txt");
  auto h1 = edit_handle("ext-aaaa", f1);
  // The handle is moved into the state on the next line, so the flag is copied first to stay
  // readable after the stop.
  auto active1 = h1->active;
  s.add_external_edit(synced_edit("ext-aaaa", "sess", f1), std::move(h1));
  auto stopped = s.stop_external_edit("ext-aaaa");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->id, "ext-aaaa");
  EXPECT_FALSE(active1->load());
  EXPECT_FALSE(fs::exists(root / "sess" / "ext-aaaa"));
  EXPECT_TRUE(fs::exists(root / "sess" / "keep.txt"));
  EXPECT_FALSE(s.stop_external_edit("ext-aaaa"));  // a second stop answers none

  // A folder not named "ext-": the file goes, the folder only if then empty.
  auto f2 = root / "sess2" / "plain" / "b.txt";
  touch(f2);
  touch(root / "sess2" / "plain" / "c.txt");
  // "b.txt" is the edit's own file and is deleted; "c.txt" belongs to no edit, so it holds both
  // "plain" and "sess2" in place.
  s.add_external_edit(synced_edit("e2", "sess2", f2), edit_handle("e2", f2));
  s.stop_external_edit("e2");
  EXPECT_FALSE(fs::exists(f2));
  EXPECT_TRUE(fs::exists(root / "sess2" / "plain" / "c.txt"));
  auto f3 = root / "sess3" / "plain" / "d.txt";
  touch(f3);
  // Here the staged file was alone, so removing it empties "plain" and then "sess3", and both
  // folders go.
  s.add_external_edit(synced_edit("e3", "sess3", f3), edit_handle("e3", f3));
  s.stop_external_edit("e3");
  EXPECT_FALSE(fs::exists(root / "sess3"));

  // A filtered stop-all never removes the root; an unfiltered one tries even with nothing registered.
  fs::remove_all(root / "sess");
  fs::remove_all(root / "sess2");
  ASSERT_TRUE(fs::is_empty(root));
  s.stop_all_external_edits(std::string("sess"));
  EXPECT_TRUE(fs::exists(root));
  s.stop_all_external_edits(std::nullopt);
  EXPECT_FALSE(fs::exists(root));
  s.stop_all_external_edits(std::nullopt);  // missing root: silently nothing
  ::unsetenv("TMPDIR");
}

TEST(AppStateExternalEdits, StatusUpdatesAndReplacement) {
  AppState s;
  connect(s, {"s1", "s2"});
  // A null handle is accepted: the record is stored and can be updated with no watch behind it.
  s.add_external_edit(edit("ext-1", "s1"), nullptr);
  s.update_external_edit_status("ext-1", "error", std::string("upload failed"), std::nullopt);
  auto e = s.get_external_edit("ext-1");
  EXPECT_EQ(e->status, "error");
  EXPECT_EQ(e->error, "upload failed");
  EXPECT_EQ(e->last_synced_at, 100u);  // kept without a time
  // The two optional arguments differ when empty: no error text clears the stored error, while no
  // time keeps the stored time. So the error is gone here and the time moves from 100 to 200.
  s.update_external_edit_status("ext-1", "synced", std::nullopt, 200);
  e = s.get_external_edit("ext-1");
  EXPECT_EQ(e->error, std::nullopt);
  EXPECT_EQ(e->last_synced_at, 200u);
  // An update for an unknown id must not create a record.
  s.update_external_edit_status("unknown", "synced", std::nullopt, 1);
  EXPECT_FALSE(s.get_external_edit("unknown"));

  // A replaced handle is discarded (its watcher stops).
  std::weak_ptr<void> first;
  auto h1 = edit_handle("ext-1", "/nonexistent/ext-1/x");
  auto r1 = std::make_shared<int>(1);
  first = r1;
  // Moved, not copied, so that no local pointer keeps the object alive after the handle is
  // discarded.
  h1->watcher = std::move(r1);
  s.add_external_edit(edit("ext-1", "s1"), std::move(h1));
  EXPECT_FALSE(first.expired());
  s.add_external_edit(edit("ext-1", "s1"), edit_handle("ext-1", "/nonexistent/ext-1/x"));
  EXPECT_TRUE(first.expired());

  s.add_external_edit(edit("ext-2", "s2"), nullptr);
  EXPECT_EQ(s.list_external_edits(std::nullopt).size(), 2u);
  auto only = s.list_external_edits(std::string("s2"));
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].id, "ext-2");
}

TEST(AppStateDirWatchers, RecordsAndStops) {
  AppState s;
  connect(s, {"s1", "s2", "s3"});
  auto h = watcher_handle("watch-1");
  auto active = h->active;
  s.add_dir_watcher(pairing("watch-1", "s1"), std::move(h));
  s.record_dir_watcher_error("watch-1", "boom");
  auto p = s.get_dir_watcher("watch-1");
  EXPECT_EQ(p->status, "error");
  EXPECT_EQ(p->error, "boom");
  EXPECT_EQ(p->files_uploaded, 0u);
  // A successful upload also ends the error state: status returns to "watching", the error text is
  // cleared and the counter goes from 0 to 1.
  s.record_dir_watcher_upload("watch-1", "a.txt");
  p = s.get_dir_watcher("watch-1");
  EXPECT_EQ(p->status, "watching");
  EXPECT_EQ(p->error, std::nullopt);
  EXPECT_EQ(p->files_uploaded, 1u);
  EXPECT_EQ(p->last_synced_file, "a.txt");
  // A lower bound in September 2020, in epoch seconds, shows that a wall-clock time was stored
  // without tying the test to an exact moment.
  EXPECT_GT(*p->last_sync_time, 1'600'000'000u);

  // What is replaced is stopped: no watch runs without a handle in the registry.
  auto h2 = watcher_handle("watch-1");
  auto active2 = h2->active;
  s.add_dir_watcher(*p, std::move(h2));
  EXPECT_FALSE(active->load());
  EXPECT_TRUE(active2->load());

  EXPECT_EQ(s.stop_dir_watcher("watch-1")->id, "watch-1");
  EXPECT_FALSE(active2->load());
  EXPECT_FALSE(s.stop_dir_watcher("watch-1"));
  s.record_dir_watcher_upload("watch-1", "b.txt");  // stopped meanwhile: nothing
  EXPECT_FALSE(s.get_dir_watcher("watch-1"));

  // Wrapping counter.
  auto big = pairing("watch-2", "s2");
  // One upload on top of the largest 64-bit value gives 0, since unsigned addition wraps.
  big.files_uploaded = UINT64_MAX;
  s.add_dir_watcher(big, watcher_handle("watch-2"));
  s.add_dir_watcher(pairing("watch-3", "s3"), watcher_handle("watch-3"));
  s.record_dir_watcher_upload("watch-2", "c");
  EXPECT_EQ(s.get_dir_watcher("watch-2")->files_uploaded, 0u);
  s.stop_all_dir_watchers(std::string("s2"));
  EXPECT_FALSE(s.get_dir_watcher("watch-2"));
  EXPECT_TRUE(s.get_dir_watcher("watch-3"));
  s.stop_all_dir_watchers(std::nullopt);
  EXPECT_TRUE(s.list_dir_watchers(std::nullopt).empty());
}

// A staged copy is deleted only when the status is "synced" and the file's identity still equals
// the recorded one. In every case the edit itself is stopped and its record removed; what varies
// is whether the file survives.
TEST(AppStateExternalEdits, StopKeepsAStagedCopyThatNeverReachedTheServer) {
  TempDir tmp;
  AppState s;
  connect(s, {"sess"});
  // How the file on disk stands to the one last uploaded.
  enum class After { Nothing, SameSizeRewrite, RenamedOver, NeverUploaded };
  struct Case {
    const char* what;
    std::string status;
    After after;
    bool kept;
  };
  // The "error" case has a matching identity and is kept for its status alone. The two rewritten
  // cases have the right status and are kept for their identity.
  const Case cases[] = {{"synced, untouched since", "synced", After::Nothing, false},
                        {"last upload failed", "error", After::Nothing, true},
                        {"saved again in place, same size, same second", "synced", After::SameSizeRewrite, true},
                        {"saved by rename over it", "synced", After::RenamedOver, true},
                        {"no upload or download recorded", "watching", After::NeverUploaded, true}};
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "ext-" + std::to_string(n++);
    auto file = tmp.path() / "sess" / id / "f.txt";
    touch(file);
    auto e = edit(id, "sess");
    e.status = c.status;
    // The sync time lies a minute ahead, so a rule comparing it with the file's modification time
    // would take each of these files as uploaded and delete the rewritten ones.
    e.last_synced_at = static_cast<uint64_t>(::time(nullptr)) + 60;  // a clock says nothing
    if (c.after != After::NeverUploaded) e.synced_identity = identity(file);
    if (c.after == After::SameSizeRewrite) {
      // `UTIME_OMIT` leaves the access time alone; the second entry is the new modification time.
      struct timespec t[2] = {{0, UTIME_OMIT}, {0, 0}};
      ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &t[1]), 0);
      // The remainder keeps the value in the range `utimensat` accepts: 999999999 becomes 0
      // instead of an invalid 1000000000.
      t[1].tv_nsec = (t[1].tv_nsec + 1) % 1000000000L;  // another nanosecond, whatever the clock's grain
      // Same inode and same one-byte size, so the modification time is what tells the two apart.
      // It is set after this write, which would otherwise overwrite it.
      std::ofstream(file) << "y";
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), t, 0), 0);
      ASSERT_NE(identity(file), *e.synced_identity);
    } else if (c.after == After::RenamedOver) {
      // The new file is created while the old one still exists, so it has a different inode, and
      // the rename carries that inode to the old path.
      touch(file.string() + ".new");
      fs::rename(file.string() + ".new", file);
    }
    auto h = edit_handle(id, file);
    auto active = h->active;
    s.add_external_edit(e, std::move(h));
    EXPECT_TRUE(s.stop_external_edit(id)) << c.what;
    EXPECT_FALSE(active->load()) << c.what;
    EXPECT_EQ(fs::exists(file), c.kept) << c.what;
    EXPECT_FALSE(s.get_external_edit(id)) << c.what;
  }
}

// Starts and resumes hand their running watch in after it is made; whatever answered meanwhile
// (a stop, a pause, a disconnect, another start) decides what stays.
TEST(AppStateDirWatchers, OneOwnerForStartReplaceAndStop) {
  using tarnvale::state::DirWatcherCommit;
  AppState s;
  connect(s, {"s1"});
  auto paused = pairing("watch-1", "s1");
  paused.enabled = false;
  paused.status = "paused";
  paused.local_dir = "/l";
  paused.remote_dir = "/r";

  // A stop that answered wins over a resume still running.
  s.add_dir_watcher(paused, nullptr);
  // The returned number stands for this start until the commit, which uses it to tell whether
  // something else answered in between.
  uint64_t t = s.begin_dir_watcher_start("watch-1", "s1");
  EXPECT_TRUE(s.stop_dir_watcher("watch-1"));
  auto h = watcher_handle("watch-1");
  auto flag = h->active;
  // The commit fails and also stops the handle it was given, so a caller that lost has no running
  // watch to clean up.
  EXPECT_FALSE(s.commit_dir_watcher(t, DirWatcherCommit::Resume, paused, std::move(h)));
  EXPECT_FALSE(flag->load());
  EXPECT_TRUE(s.list_dir_watchers(std::nullopt).empty());

  // A pause that answered wins too: the pairing stays paused, the new watch is stopped.
  s.add_dir_watcher(paused, nullptr);
  t = s.begin_dir_watcher_start("watch-1", "s1");
  EXPECT_EQ(s.pause_dir_watcher("watch-1")->status, "paused");
  h = watcher_handle("watch-1");
  flag = h->active;
  // Unlike after a stop, the pairing still exists, so the commit succeeds and answers with the
  // paused record. Callers must read `enabled` to learn whether their watch runs.
  auto r = s.commit_dir_watcher(t, DirWatcherCommit::Resume, paused, std::move(h));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r.value().enabled);
  EXPECT_FALSE(flag->load());

  // Two resumes together: one watch runs, the other is stopped; a stop then stops the one.
  uint64_t t1 = s.begin_dir_watcher_start("watch-1", "s1");
  uint64_t t2 = s.begin_dir_watcher_start("watch-1", "s1");
  auto h1 = watcher_handle("watch-1");
  auto h2 = watcher_handle("watch-1");
  auto f1 = h1->active, f2 = h2->active;
  // The record passed in is still disabled; a resume that wins turns it on itself. The later
  // commit also answers `enabled`, because the pairing is running, though on the first handle.
  EXPECT_TRUE(s.commit_dir_watcher(t1, DirWatcherCommit::Resume, paused, std::move(h1)).value().enabled);
  EXPECT_TRUE(s.commit_dir_watcher(t2, DirWatcherCommit::Resume, paused, std::move(h2)).value().enabled);
  EXPECT_TRUE(f1->load());
  EXPECT_FALSE(f2->load());
  s.stop_dir_watcher("watch-1");
  EXPECT_FALSE(f1->load());

  // Two starts of the same folders: one pairing, the second start answers it and stops its watch.
  auto a = pairing("watch-a", "s1"), b = pairing("watch-b", "s1");
  a.local_dir = b.local_dir = "/l";
  a.remote_dir = b.remote_dir = "/r";
  uint64_t ta = s.begin_dir_watcher_start("watch-a", "s1");
  uint64_t tb = s.begin_dir_watcher_start("watch-b", "s1");
  auto ha = watcher_handle("watch-a"), hb = watcher_handle("watch-b");
  auto fa = ha->active, fb = hb->active;
  EXPECT_EQ(s.commit_dir_watcher(ta, DirWatcherCommit::Start, a, std::move(ha)).value().id, "watch-a");
  // The folders and session match "watch-a", so the answer carries that id instead of "watch-b". A
  // caller has to go on with the id it gets back.
  EXPECT_EQ(s.commit_dir_watcher(tb, DirWatcherCommit::Start, b, std::move(hb)).value().id, "watch-a");
  EXPECT_TRUE(fa->load());
  EXPECT_FALSE(fb->load());
  EXPECT_EQ(s.list_dir_watchers(std::nullopt).size(), 1u);
  s.stop_all_dir_watchers(std::nullopt);

  // A start waiting (on a latch) while its session is disconnected stores nothing and stops its watch.
  std::latch made(1);
  std::atomic<bool> committed{false};
  auto c = pairing("watch-c", "s1");
  auto hc = watcher_handle("watch-c");
  auto fc = hc->active;
  uint64_t tc = s.begin_dir_watcher_start("watch-c", "s1");
  std::thread start([&] {
    made.wait();
    committed = s.commit_dir_watcher(tc, DirWatcherCommit::Start, c, std::move(hc)).ok();
  });
  EXPECT_TRUE(s.remove_ftp_session("s1"));
  made.count_down();
  start.join();
  EXPECT_FALSE(committed);
  EXPECT_FALSE(fc->load());
  EXPECT_TRUE(s.list_dir_watchers(std::nullopt).empty());

  // Nor is an edit stored for a session that is gone: its handle is dropped, its watcher stops.
  auto eh = edit_handle("ext-9", "/nonexistent/ext-9/x");
  auto res = std::make_shared<int>(1);
  std::weak_ptr<void> watcher = res;
  eh->watcher = std::move(res);
  EXPECT_FALSE(s.add_external_edit(edit("ext-9", "s1"), std::move(eh)));
  EXPECT_TRUE(watcher.expired());
  EXPECT_FALSE(s.get_external_edit("ext-9"));
}

// Whatever order a caller tears things down in, the state waits for the tasks that use it.
TEST(AppStateTasks, DestructionWaitsForTasksHoldingATicket) {
  std::atomic<bool> finished{false};
  std::latch entered(1);
  // Declared outside the block so that the thread object outlives the state and can be joined
  // after the state's destructor has been tested.
  std::thread worker;
  {
    AppState s;
    auto ticket = std::make_shared<tarnvale::state::TaskCount::Ticket>(s.background_tasks());
    // The thread holds its own copy of the ticket, and `mutable` lets it reset that copy.
    // `finished` is set before the reset, because the destructor may return as soon as the ticket
    // is gone.
    worker = std::thread([&, ticket]() mutable {
      entered.count_down();
      // Long enough that a destructor which did not wait would normally leave the block with
      // `finished` still false.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      finished = true;
      ticket.reset();
    });
    ticket.reset();
    // Makes sure the task is running before the state goes out of scope.
    entered.wait();
  }
  // Checked before the join; afterwards it would be true whether or not the destructor had waited.
  EXPECT_TRUE(finished);
  worker.join();
}

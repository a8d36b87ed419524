#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "state/app_state.hpp"

using tarnvale::state::AppState;
namespace fs = std::filesystem;

namespace {

// Marks a registry's lock failed the way it happens in the program: its holder throws.
template <class G>
void fail_lock(G& guarded) {
  EXPECT_THROW(guarded.write([](auto&) { throw std::runtime_error("holder failed"); }), std::runtime_error);
  EXPECT_TRUE(guarded.failed());
}

class CountingSession : public tarnvale::ssh::ActiveSession {
 public:
  using ActiveSession::ActiveSession;
  void close() override {
    ++closes;
    mark_closed();
  }
  std::atomic<int> closes{0};
};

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
class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "app-state-test-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

tarnvale::watch::ExternalEditInfo edit(const std::string& id, const std::string& session) {
  tarnvale::watch::ExternalEditInfo e;
  e.id = id;
  e.session_id = session;
  e.status = "watching";
  e.last_synced_at = 100;
  return e;
}

// An edit whose staged copy is up to date on the server (synced after the files were written).
tarnvale::watch::ExternalEditInfo synced_edit(const std::string& id, const std::string& session) {
  auto e = edit(id, session);
  e.status = "synced";
  e.last_synced_at = static_cast<uint64_t>(::time(nullptr)) + 60;
  return e;
}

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

TEST(AppStateCancel, CasesAfterEachStep) {
  // Each step, then what the tests answer for a few ids.
  struct Check {
    const char* id;
    bool transfer, deletion;
  };
  struct Step {
    const char* what;
    std::function<void(AppState&)> act;
    std::vector<Check> checks;
  };
  AppState s;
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
  auto before = s.cancel_token();
  EXPECT_FALSE(before->load());
  EXPECT_EQ(s.cancel_token(), before);  // the same object until a reset
  s.set_cancel_all();
  EXPECT_TRUE(before->load());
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
  s.clear_cancelled_search("unknown");
  EXPECT_FALSE(s.is_search_cancelled("s-1"));
}

TEST(AppStateFailedLock, ReadsAsEmptyAndChangesNothing) {
  AppState s;
  s.cancel_transfer("dl-1");
  fail_lock(*s.cancelled_transfers);
  EXPECT_FALSE(s.is_deletion_cancelled("dl-1"));
  s.cancel_transfer("dl-2");
  EXPECT_FALSE(s.is_transfer_cancelled("dl-2"));
  s.reset_cancel_all();  // still replaces the flag; the set is skipped
  // A failed cancel-all lock only skips the flag step.
  AppState t;
  t.cancel_transfer("dl-3");
  auto token = t.cancel_token();
  fail_lock(*t.cancel_all_flag);
  t.set_cancel_all();
  EXPECT_FALSE(token->load());
  EXPECT_TRUE(t.is_transfer_cancelled("dl-3"));
  EXPECT_FALSE(t.is_transfer_cancelled("dl-4"));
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
  s.record_dir_watcher_upload("watch-1", "f");
  EXPECT_FALSE(s.stop_dir_watcher("watch-1"));  // the handle is still stopped through its own lock

  AppState e;
  fail_lock(*e.external_edit_watchers);
  auto handle = edit_handle("ext-1", tmp.path / "s" / "ext-1" / "f.txt");
  std::weak_ptr<void> resources;
  {
    auto res = std::make_shared<int>(1);
    resources = res;
    handle->watcher = res;
  }
  e.add_external_edit(edit("ext-1", "s1"), std::move(handle));
  EXPECT_TRUE(resources.expired());  // a handle that cannot be stored is discarded at once
  EXPECT_TRUE(e.get_external_edit("ext-1"));  // the record's own lock is fine
  EXPECT_EQ(e.stop_external_edit("ext-1")->id, "ext-1");
}

TEST(AppStateSessions, ListingHidesClosedShellsAndRemoveClosesOnce) {
  AppState s;
  auto a = std::make_shared<CountingSession>("a", "host-a", 22, "alice");
  auto b = std::make_shared<CountingSession>("b", "host-b", 2222, "bob");
  auto f = std::make_shared<CountingFtpSession>("ftp-1", "ftp.example", 21, "carol", true);
  auto g = std::make_shared<CountingFtpSession>("ftp-2", "ftp.example", 2121, "dave", false);
  s.add_session(a);
  s.add_session(b);
  s.add_ftp_session(f);
  s.add_ftp_session(g);
  b->mark_closed();
  auto list = s.list_sessions();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].session_id, "a");
  EXPECT_EQ(list[0].protocol, "sftp");
  EXPECT_EQ(list[0].port, 22);
  EXPECT_EQ(list[0].username, "alice");
  std::set<std::string> ftp_protocols = {list[1].protocol + ":" + list[1].session_id,
                                         list[2].protocol + ":" + list[2].session_id};
  EXPECT_EQ(ftp_protocols, (std::set<std::string>{"ftps:ftp-1", "ftp:ftp-2"}));
  EXPECT_EQ(s.get_session("b"), b);  // still in the table

  EXPECT_EQ(s.remove_ftp_session("a"), nullptr);  // not an FTP id
  EXPECT_EQ(a->closes, 0);
  s.remove_session("a");
  s.remove_session("a");
  EXPECT_EQ(a->closes, 1);
  EXPECT_EQ(s.get_session("a"), nullptr);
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
  s.add_dir_watcher(pairing("watch-2", "s2"), watcher_handle("watch-2"));
  auto file = tmp.path / "s1" / "ext-1" / "a.txt";
  touch(file);
  s.add_external_edit(synced_edit("ext-1", "s1"), edit_handle("ext-1", file));
  s.remove_session("s1");
  EXPECT_FALSE(s.get_dir_watcher("watch-1"));
  EXPECT_TRUE(s.get_dir_watcher("watch-2"));
  EXPECT_FALSE(s.get_external_edit("ext-1"));
  EXPECT_FALSE(fs::exists(tmp.path / "s1"));
}

TEST(AppStateExternalEdits, StopRemovesStagedFilesByTheFolderRule) {
  TempDir tmp;
  ::setenv("TMPDIR", tmp.path.c_str(), 1);
  const fs::path root = AppState::external_edit_staging_root();
  ASSERT_EQ(root, tmp.path / "tarnvale_ext_edits");
  AppState s;

  // An "ext-" folder goes with all it holds; the session folder only when empty then.
  auto f1 = root / "sess" / "ext-aaaa" / "a.txt";
  touch(f1);
  touch(root / "sess" / "ext-aaaa" / "other.txt");
  touch(root / "sess" / "keep.txt");
  auto h1 = edit_handle("ext-aaaa", f1);
  auto active1 = h1->active;
  s.add_external_edit(synced_edit("ext-aaaa", "sess"), std::move(h1));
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
  s.add_external_edit(synced_edit("e2", "sess2"), edit_handle("e2", f2));
  s.stop_external_edit("e2");
  EXPECT_FALSE(fs::exists(f2));
  EXPECT_TRUE(fs::exists(root / "sess2" / "plain" / "c.txt"));
  auto f3 = root / "sess3" / "plain" / "d.txt";
  touch(f3);
  s.add_external_edit(synced_edit("e3", "sess3"), edit_handle("e3", f3));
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
  s.add_external_edit(edit("ext-1", "s1"), nullptr);
  s.update_external_edit_status("ext-1", "error", std::string("upload failed"), std::nullopt);
  auto e = s.get_external_edit("ext-1");
  EXPECT_EQ(e->status, "error");
  EXPECT_EQ(e->error, "upload failed");
  EXPECT_EQ(e->last_synced_at, 100u);  // kept without a time
  s.update_external_edit_status("ext-1", "synced", std::nullopt, 200);
  e = s.get_external_edit("ext-1");
  EXPECT_EQ(e->error, std::nullopt);
  EXPECT_EQ(e->last_synced_at, 200u);
  s.update_external_edit_status("unknown", "synced", std::nullopt, 1);
  EXPECT_FALSE(s.get_external_edit("unknown"));

  // A replaced handle is discarded (its watcher stops).
  std::weak_ptr<void> first;
  auto h1 = edit_handle("ext-1", "/nonexistent/ext-1/x");
  auto r1 = std::make_shared<int>(1);
  first = r1;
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
  auto h = watcher_handle("watch-1");
  auto active = h->active;
  s.add_dir_watcher(pairing("watch-1", "s1"), std::move(h));
  s.record_dir_watcher_error("watch-1", "boom");
  auto p = s.get_dir_watcher("watch-1");
  EXPECT_EQ(p->status, "error");
  EXPECT_EQ(p->error, "boom");
  EXPECT_EQ(p->files_uploaded, 0u);
  s.record_dir_watcher_upload("watch-1", "a.txt");
  p = s.get_dir_watcher("watch-1");
  EXPECT_EQ(p->status, "watching");
  EXPECT_EQ(p->error, std::nullopt);
  EXPECT_EQ(p->files_uploaded, 1u);
  EXPECT_EQ(p->last_synced_file, "a.txt");
  EXPECT_GT(*p->last_sync_time, 1'600'000'000u);

  // Replacing the handle leaves the old flag alone.
  auto h2 = watcher_handle("watch-1");
  auto active2 = h2->active;
  s.add_dir_watcher(*p, std::move(h2));
  EXPECT_TRUE(active->load());

  EXPECT_EQ(s.stop_dir_watcher("watch-1")->id, "watch-1");
  EXPECT_FALSE(active2->load());
  EXPECT_FALSE(s.stop_dir_watcher("watch-1"));
  s.record_dir_watcher_upload("watch-1", "b.txt");  // stopped meanwhile: nothing
  EXPECT_FALSE(s.get_dir_watcher("watch-1"));

  // Wrapping counter.
  auto big = pairing("watch-2", "s2");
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

TEST(AppStateExternalEdits, StopKeepsAStagedCopyThatNeverReachedTheServer) {
  TempDir tmp;
  AppState s;
  struct Case {
    const char* what;
    std::string status;
    int64_t synced_offset;  // last_synced_at relative to the file's save time
    bool kept;
  };
  const Case cases[] = {{"synced after the save", "synced", +60, false},
                        {"last upload failed", "error", +60, true},
                        {"saved after the last upload", "synced", -60, true}};
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "ext-" + std::to_string(n++);
    auto file = tmp.path / "sess" / id / "f.txt";
    touch(file);
    auto e = edit(id, "sess");
    e.status = c.status;
    e.last_synced_at = static_cast<uint64_t>(::time(nullptr) + c.synced_offset);
    auto h = edit_handle(id, file);
    auto active = h->active;
    s.add_external_edit(e, std::move(h));
    EXPECT_TRUE(s.stop_external_edit(id)) << c.what;
    EXPECT_FALSE(active->load()) << c.what;
    EXPECT_EQ(fs::exists(file), c.kept) << c.what;
    EXPECT_FALSE(s.get_external_edit(id)) << c.what;
  }
}

/*
 * Gives each transfer test a logged-in SSH session of the test user, a server folder it may write
 * to and recorded events to check. A suite starts the sshd once through `start_sshd`, which also
 * opens the log; `SetUp` then logs in through `connect`, and `TearDown` closes the sessions
 * `connect` collected. The engines report through `app_`, learn of a cancellation through
 * `state_`, and can take their time from a `SteppingClock`, so elapsed time is set rather than
 * waited for. Server and test process share one file system, so `put` can write directly what the
 * engines then read over SSH.
 */
#pragma once
// Shared set-up of the transfer tests: a real sshd, live SSH sessions of the non-root test user,
// a server folder it owns, a local folder, and helpers to read events and files.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/commands.hpp"
#include "platform/log/log.hpp"
#include "remote/target.hpp"
#include "transfer/common.hpp"
#include "transfer/remote_to_remote.hpp"
#include "ssh/client.hpp"
#include "ssh/host_key_prompt.hpp"
#include "ssh/sftp_channels.hpp"
#include "state/app_state.hpp"
#include "support/recording_app.hpp"
#include "support/sftp_test_server.hpp"
#include "support/sshd_fixture.hpp"

namespace transfer_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnvale::support::RecordingApp;
using tarnvale::support::Sshd;
using tarnvale::support::TempDir;
using Json = nlohmann::ordered_json;

inline std::string random_bytes(size_t n, unsigned seed) { return tarnvale::support::random_bytes(n, seed); }

// Log lines go to a file the tests read (one per test process).
inline fs::path log_file() {
  // Removed when the test process ends.
  struct LogDir {
    fs::path path = fs::temp_directory_path() / ("tarnvale-transfer-log-" + std::to_string(::getpid()));
    LogDir() { tarnvale::log::init({false, path}); }
    ~LogDir() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  };
  // Built by the first call, which is what starts logging; later calls only return the path.
  static const LogDir dir;
  return dir.path / "tarnvale.log";
}
inline std::string log_text() {
  std::ifstream in(log_file());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An application handle that can act on the events it records (to cancel mid-transfer).
class ReactingApp : public RecordingApp {
 public:
  using RecordingApp::RecordingApp;
  std::function<void(std::string_view, const Json&)> on_event;
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    RecordingApp::emit(event, payload);
    // The event is already recorded at this point, and the callback runs inside `emit` on the
    // emitting thread, so a cancellation it sets is in place before the engine goes on.
    if (on_event) on_event(event, payload);
  }
};

// A clock that moves on by `step` at every reading.
struct SteppingClock {
  std::chrono::steady_clock::time_point now{std::chrono::steady_clock::now()};
  std::chrono::nanoseconds step{0};
  tarnvale::transfer::TransferClock fn() {
    return [this] {
      // Moves on before returning: with a step of 1 s the first reading is start + 1 s, the third
      // start + 3 s. The function holds a pointer to this object, so a new `step` acts on the next
      // reading, and the object must stay in place while the function is in use.
      now += step;
      return now;
    };
  }
};

inline std::pair<uid_t, gid_t> test_user_ids() {
  struct passwd* pw = ::getpwnam(Sshd::TEST_USER);
  if (!pw) return {0, 0};
  return {pw->pw_uid, pw->pw_gid};
}

inline void chown_test_user(const fs::path& p) {
  auto [u, g] = test_user_ids();
  // `lchown` changes a symbolic link itself, not the file it points to.
  [[maybe_unused]] int rc = ::lchown(p.c_str(), u, g);
}

inline void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the bytes are in the file when
  // the function returns.
  std::ofstream(p, std::ios::binary) << content;
}
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void set_mtime(const fs::path& p, time_t mtime, time_t atime) {
  // `utimensat` takes the access time first, the reverse of this function's parameters.
  struct timespec t[2] = {{atime, 0}, {mtime, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW);
}
inline struct stat stat_of(const fs::path& p) {
  // Zeroed first, so a path that cannot be examined yields a size and mode of 0.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st;
}

// Accepts every host-key prompt that appears while it lives.
class PromptAnswerer {
 public:
  explicit PromptAnswerer(RecordingApp& app)
      : thread_([this, &app] {
          // Index of the next unanswered prompt: the recorded list only grows during a test, and
          // this keeps one answerer from resolving the same prompt twice.
          size_t seen = 0;
          while (!stop_) {
            auto prompts = app.events_named("ssh:host_key_prompt");
            for (; seen < prompts.size(); ++seen) {
              tarnvale::ssh::resolve_host_key_prompt(prompts[seen]["request_id"].get<std::string>(), true);
            }
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  ~PromptAnswerer() {
    stop_ = true;
    thread_.join();
  }

 private:
  // Declared before `thread_`: members are initialised in this order, and the new thread reads the
  // flag at once.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class TransferFixture : public ::testing::Test {
 protected:
  static void start_sshd(tarnvale::support::SshdOptions options = {}) {
    log_file();
    sshd_ = std::make_unique<Sshd>(std::move(options));
  }
  static void stop_sshd() { sshd_.reset(); }

  // The engines' cancellation test of one transfer, read from `state_` as the commands do.
  tarnvale::transfer::CancelTest cancelled(const std::string& id) {
    return [this, id] { return state_.is_transfer_cancelled(id); };
  }
  // A remote-to-remote copy between the sessions of the request's ids, resolved as the command does.
  tarnvale::Result<void> remote_copy(const tarnvale::transfer::RemoteToRemoteRequest& req,
                                     const tarnvale::transfer::TransferOptions& options = {}) {
    return tarnvale::transfer::transfer_remote_to_remote(app_, cancelled(req.transfer_id),
                                                         tarnvale::remote::find_target(state_, req.src_session_id),
                                                         tarnvale::remote::find_target(state_, req.dest_session_id),
                                                         req, options);
  }

  void SetUp() override {
    // The skip returns from here, so the test body does not run; `TearDown` still does, over an
    // empty `sessions_`.
    if (!sshd_ || !sshd_->password_login_available()) GTEST_SKIP() << "the non-root test user cannot log in";
    ::chmod(srv_.path().c_str(), 0755);
    chown_test_user(srv_.path());
    session_ = connect("s-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    ASSERT_TRUE(session_);
  }
  void TearDown() override {
    for (auto& s : sessions_) s->close();
  }

  std::shared_ptr<tarnvale::ssh::ActiveSession> connect(const std::string& id, const std::string& host = "127.0.0.1") {
    tarnvale::ssh::SshConnectConfig c;
    c.host = host;
    c.port = sshd_->port();
    c.username = Sshd::TEST_USER;
    c.auth.method = tarnvale::ssh::PasswordAuth{Sshd::TEST_PASSWORD};
    // Must exist before the login starts and outlive it, so that a host-key prompt raised
    // meanwhile gets its answer.
    PromptAnswerer a(app_);
    auto s = tarnvale::ssh::spawn_ssh_session(app_, c, id, &state_);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
    if (!s.ok()) return nullptr;
    state_.add_session(s.value());
    sessions_.push_back(s.value());
    return s.value();
  }

  tarnvale::ssh::SftpSession sftp(const std::shared_ptr<tarnvale::ssh::ActiveSession>& s = nullptr) {
    auto r = tarnvale::ssh::get_sftp(s ? *s : *session_);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : nullptr;
  }

  // A file in the server folder, owned by the test user.
  fs::path put(const std::string& rel, const std::string& content) {
    fs::path p = srv_.path() / rel;
    fs::create_directories(p.parent_path());
    // Folders made here belong to the test process, so the climb hands each one to the login: for
    // "in/deep/x.bin" first "in/deep", then "in". `rel` has to be relative; an absolute path would
    // replace the server folder in the join and the climb would never meet its end.
    for (fs::path d = p.parent_path(); d != srv_.path(); d = d.parent_path()) chown_test_user(d);
    write_file(p, content);
    chown_test_user(p);
    return p;
  }
  std::string remote(const std::string& rel) const { return (srv_.path() / rel).string(); }
  fs::path local(const std::string& rel) const { return local_.path() / rel; }

  // Runs one command through the registry, as the dispatcher would.
  tarnvale::lib::Reply call(const std::string& cmd, const nlohmann::json& args) {
    static const tarnvale::lib::Registry registry = tarnvale::lib::build_registry();
    const auto* handler = registry.find(cmd);
    EXPECT_TRUE(handler) << cmd;
    tarnvale::lib::Args a(cmd, args);
    tarnvale::lib::Context c{app_, state_, a};
    return (*handler)(c);
  }

  std::vector<Json> progress(const std::string& transfer_id) {
    return app_.events_named("sftp:progress:" + transfer_id);
  }

  // One server for the whole suite. The pointer sits in the base class, so the derived suites
  // share it and each stops its own server before the next starts one with other options.
  static inline std::unique_ptr<Sshd> sshd_;
  static inline std::atomic<int> counter_{0};
  TempDir data_{"tarnvale-transfer-data"};
  TempDir srv_{"tarnvale-transfer-srv"};
  TempDir local_{"tarnvale-transfer-local"};
  // Built from the path of `data_`, so it has to stay declared after it.
  ReactingApp app_{data_.path()};
  tarnvale::state::AppState state_;
  std::shared_ptr<tarnvale::ssh::ActiveSession> session_;
  std::vector<std::shared_ptr<tarnvale::ssh::ActiveSession>> sessions_;
};

}  // namespace transfer_test

/*
 * Starts the desktop application, runs its window loop and ends the process. run reads the
 * switches, settles the folders, opens the log, and then connects the shell to the Dispatcher
 * through DispatcherBridge, so that calls from the window reach the command handlers and their
 * replies travel back as CommandAnswers. The application context is built on a separate thread
 * before the toolkit is initialised. After the loop ends, external edits and watchers are stopped,
 * and the process exits without unwinding, because pool tasks may still be using objects that live
 * in run.
 */
#include "lib/run.hpp"

#include <malloc.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/home_dir.hpp"
#include "lib/commands.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/task_pool.hpp"
#include "platform/shell/app_config.hpp"
#include "platform/shell/assets.hpp"
#include "platform/shell/webview_shell.hpp"
#include "state/app_state.hpp"

namespace tarnvale::lib {
namespace {

namespace fs = std::filesystem;
namespace shell = platform::shell;

constexpr const char* LOG_TARGET = "app_lib";
constexpr std::size_t CONTEXT_THREAD_STACK = 8u * 1024 * 1024;  // 8 MiB
constexpr const char* CONTEXT_THREAD_NAME = "tarnvale-ctx";
constexpr int FATAL_STATUS = 101;
constexpr const char* AUTOMATION_SWITCH = "--automation";
constexpr std::string_view DATA_DIR_SWITCH = "--data-dir";
constexpr const char* LOG_FOLDER = "logs";
constexpr const char* WEBVIEW_CACHE_FOLDER = "webview-cache";
// 1,048,576 bytes, text and binary payload added together; a reply of exactly this size already
// counts as large.
constexpr std::size_t LARGE_REPLY_BYTES = 1u << 20;

struct Options {
  bool automation = false;
  std::optional<fs::path> data_dir;
};

// With no known home folder the root is used, so the XDG fallbacks become paths such as
// /.local/share.
fs::path home_dir() { return base::home_dir().value_or("/"); }

// $XDG_*_HOME when it is an absolute path, else the fallback under the home folder.
fs::path xdg_dir(const char* variable, const char* fallback) {
  const char* v = std::getenv(variable);
  // An empty or relative value fails this test and leads to the fallback.
  if (v && v[0] == '/') return v;
  return home_dir() / fallback;
}

// Our own switches; everything else is left to GTK (which removes its own) and then ignored.
Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == AUTOMATION_SWITCH) {
      o.automation = true;
    } else if (a == DATA_DIR_SWITCH && i + 1 < argc) {
      // The increment consumes the value, so it is not examined as a switch itself. A relative
      // folder is resolved against the current directory at start-up. If the switch is repeated,
      // the last one wins.
      o.data_dir = fs::absolute(argv[++i]);
    } else if (a.substr(0, DATA_DIR_SWITCH.size() + 1) == std::string(DATA_DIR_SWITCH) + "=") {
      // Drops the 10 characters of the switch and the equals sign: "--data-dir=/tmp/x" leaves
      // "/tmp/x".
      o.data_dir = fs::absolute(std::string(a.substr(DATA_DIR_SWITCH.size() + 1)));
    }
  }
  return o;
}

void make_private_dir(const fs::path& dir) {
  // Errors from creating the folder are not reported. The mode is set in a separate step so that a
  // folder that already existed also becomes accessible to its owner only; parents created on the
  // way are not changed.
  std::error_code ec;
  fs::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
}

// Handed from the waiting thread to the builder and back. It needs no lock, because the waiting
// thread looks at it only after the join. An empty context means failure, with the reason in
// error.
struct ContextJob {
  std::optional<shell::AppContext> context;
  std::string error;
};

void* build_context(void* p) {
  auto* job = static_cast<ContextJob*>(p);
  // An exception that left a thread's start function would terminate the process, so each one is
  // turned into text for the waiting thread to report.
  try {
    job->context = shell::build_generated_context();
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

// Builds the application context on a thread of its own with an 8 MiB stack while this thread waits.
shell::AppContext build_context_on_thread() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_t thread;
  bool created = pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK) == 0 &&
                 pthread_create(&thread, &attr, build_context, &job) == 0;
  // The attributes matter only during creation; destroying them does not affect the running
  // thread.
  pthread_attr_destroy(&attr);
  if (!created) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::fflush(stderr);
    std::_Exit(FATAL_STATUS);
  }
  // The thread id remains valid until the join, even if the builder has already finished. Linux
  // limits thread names to 15 characters, and this one has 12.
  pthread_setname_np(thread, CONTEXT_THREAD_NAME);
  // Keeps job, a local of this function, alive for as long as the builder writes to it.
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "error while running tarnvale application: the generated context failed during creation: %s\n",
                 job.error.c_str());
    std::fflush(stderr);
    std::exit(FATAL_STATUS);
  }
  // The explicit move is needed: the value sits inside job, so a plain return would copy it.
  return std::move(*job.context);
}

// The window's bridge into the command table.
class DispatcherBridge final : public shell::CommandTable {
 public:
  explicit DispatcherBridge(Dispatcher& dispatcher) : dispatcher_(dispatcher) {}
  void invoke(std::string name, Json args, std::function<void(shell::CommandAnswer)> answer) override {
    // Runs on the window's calling thread for immediate commands and rejected names, and on a pool
    // thread for task commands.
    dispatcher_.dispatch_or_reject(std::move(name), std::move(args), [answer = std::move(answer)](Reply r) {
      shell::CommandAnswer a;
      switch (r.kind()) {
        case Reply::Kind::Value:
          a.kind = shell::CommandAnswer::Kind::Value;
          a.text = r.take_text();
          break;
        case Reply::Kind::Bytes:
          a.kind = shell::CommandAnswer::Kind::Bytes;
          a.bytes = r.take_bytes();
          break;
        case Reply::Kind::Error:
          a.kind = shell::CommandAnswer::Kind::Error;
          a.text = r.error_text();
          break;
      }
      // Measured before the answer is moved away on the next line, after which its sizes no longer
      // tell anything.
      bool large = a.text.size() + a.bytes.size() >= LARGE_REPLY_BYTES;
      answer(std::move(a));
      // What the handler freed to build a large reply stays with this thread's arena otherwise.
      if (large) ::malloc_trim(0);
    });
  }

 private:
  Dispatcher& dispatcher_;
};

}  // namespace

int run(int argc, char** argv) {
  Options options = parse_options(argc, argv);
  // A folder given by switch is used as it stands; only the default gets the identifier appended.
  // The web view cache then goes inside that folder too, so one switch relocates both.
  fs::path data_dir = options.data_dir.value_or(xdg_dir("XDG_DATA_HOME", ".local/share") / shell::config::IDENTIFIER);
  fs::path cache_dir = options.data_dir ? data_dir / WEBVIEW_CACHE_FOLDER
                                        : xdg_dir("XDG_CACHE_HOME", ".cache") / shell::config::IDENTIFIER;
  // Comes before the log set-up, whose folder lies inside this one.
  make_private_dir(data_dir);

  // Log set-up: standard output and <data dir>/logs/tarnvale.log.
  log::init(log::Options{.to_stdout = true, .log_dir = data_dir / LOG_FOLDER});
  log::info(LOG_TARGET, "starting {} {}", shell::config::PRODUCT_NAME, shell::config::VERSION);

  state::AppState state;

  shell::WebviewShell app(shell::ShellOptions{
      .automation = options.automation, .data_dir = data_dir, .cache_dir = cache_dir, .max_message_bytes = 0});
  // The set-up hook: the window "main" gets its icon; a failure is ignored.
  auto setup_hook = [](shell::WebviewShell& shell_app) {
    const auto& icon = platform::shell::window_icon_rgba();
    shell_app.set_window_icon(shell::config::MAIN_WINDOW.label, icon.data(), shell::ICON_SIZE, shell::ICON_SIZE);
  };
  // Holds references to app and state, so it is declared after both. The registry is complete
  // before the window can send its first call.
  Dispatcher dispatcher(app, state, platform::runtime::global_pool(), build_registry());
  DispatcherBridge commands(dispatcher);
  // Passes the address of a local, which stays valid because this function never returns: each way
  // out ends the process.
  app.set_command_table(&commands);

  shell::AppContext context = build_context_on_thread();

  // Takes the addresses of argc and argv because the toolkit may remove its own switches; ours
  // were read beforehand.
  if (!app.init_toolkit(&argc, &argv)) {
    std::fputs("error while building tarnvale application: cannot open the display\n", stderr);
    std::fflush(stderr);
    std::exit(FATAL_STATUS);
  }
  app.start(context, setup_hook);
  // Blocks until the window loop ends; its result becomes the exit status of the process.
  int status = app.run_loop();

  // The loop's exit event: background work that keeps files outside our folders ends first.
  try {
    // Runs before shutdown, while the log is still in use. An exception derived from
    // std::exception is logged and does not stop the exit.
    state.stop_all_external_edits(std::nullopt);
    state.stop_all_dir_watchers(std::nullopt);
  } catch (const std::exception& e) {
    log::warn(LOG_TARGET, "clean-up at exit failed: {}", e.what());
  }
  app.shutdown();
  log::info(LOG_TARGET, "exiting with status {}", status);
  // Sessions, transfers and tasks end with the process: nothing waits for the pool.
  std::fflush(nullptr);
  // Skips destructors and exit handlers, so the dispatcher and state are not torn down under pool
  // threads that are still running. It need not flush C streams either, which is why fflush comes
  // first.
  std::_Exit(status);
}

}  // namespace tarnvale::lib

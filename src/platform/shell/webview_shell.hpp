#pragma once
// The application window: GTK 3 with one WebKitGTK web view showing the embedded front end, the
// bridge between the page and the command dispatcher, and the application handle of the back end.
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_handle.hpp"
#include "platform/shell/assets.hpp"
#include "platform/shell/command_bridge.hpp"

// GTK and WebKit types stay opaque here.
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _GBytes GBytes;

namespace tarnvale::platform::shell {

using base::AppHandle;
using base::FileDialogFilter;
using base::FileDialogRequest;

struct PendingReply;

struct ShellOptions {
  bool automation = false;            // allow WebKitWebDriver to drive the window
  std::filesystem::path data_dir;     // application data folder (created, 0700)
  std::filesystem::path cache_dir;    // web view cache
  std::size_t max_message_bytes = 0;  // 0: DEFAULT_MAX_MESSAGE_BYTES
};

class WebviewShell final : public AppHandle {
 public:
  static constexpr std::size_t DEFAULT_MAX_MESSAGE_BYTES = 256u * 1024 * 1024;
  // Answers, events and channel messages delivered per turn of the main loop before other
  // sources get a chance to run.
  static constexpr std::size_t FIFO_BATCH = 256;
  // Consecutive scripts are joined into one evaluation up to about this size: the page parses an
  // evaluation whole, so a burst of large events joined without bound holds it for that long.
  static constexpr std::size_t SCRIPT_BATCH_BYTES = 64u * 1024;
  // Events wait up to this long for the events that follow them, so that a stream of them reaches
  // the page as a few evaluations instead of one each (every evaluation is a message, a task and a
  // compiled script there). Answers, channel bytes and the steps behind them go at once, and take
  // the waiting events ahead of them.
  static constexpr unsigned EVENT_GATHER_MS = 16;
  // Event payloads of this size or more reach the page as JSON text for its JSON parser.
  static constexpr std::size_t EVENT_TEXT_BYTES = 2u * 1024;
  // Answers of this size or more reach the page as a script instead of in the message reply, whose
  // JavaScript copy in this process would wait for its collector.
  static constexpr std::size_t LARGE_REPLY_BYTES = 1u << 20;
  // Byte answers of this size or more are fetched by the page from the page scheme (one response
  // body, no base64); smaller ones travel as base64 in the reply.
  static constexpr std::size_t FETCHED_BYTES = 256u * 1024;
  // Such an answer is fetched in pieces of about this size at once, at most FETCHED_PARTS.
  static constexpr std::size_t FETCHED_PART_BYTES = 2u << 20;
  static constexpr std::size_t FETCHED_PARTS = 8;
  // Path under the page's origin where a kept byte answer is fetched, followed by its key.
  static constexpr std::string_view BYTE_ANSWER_PATH = "/.answer/";

  explicit WebviewShell(ShellOptions options);
  ~WebviewShell() override;
  WebviewShell(const WebviewShell&) = delete;
  WebviewShell& operator=(const WebviewShell&) = delete;

  void set_command_table(CommandTable* commands) { commands_ = commands; }

  // Main thread. Initialises GTK; false when no display can be opened.
  bool init_toolkit(int* argc, char*** argv);
  // Main thread. Creates every window of the configuration marked for creation at start, then
  // calls the set-up hook once.
  void start(const AppContext& context, const std::function<void(WebviewShell&)>& setup_hook);
  // Main thread. Runs the event loop until an exit request; returns the requested status.
  int run_loop();
  // Main thread, after the loop: closes the window and the web view.
  void shutdown();

  // The window of that label (only "main" exists), or nullptr.
  GtkWidget* window(std::string_view label) const;
  // Sets the icon of a window from RGBA pixels; false on failure.
  bool set_window_icon(std::string_view label, const uint8_t* rgba, int width, int height);

  // AppHandle.
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  bool send_channel(uint64_t channel_id, std::span<const uint8_t> bytes) override;
  std::filesystem::path app_data_dir() override;
  std::filesystem::path app_log_dir() override;
  void request_exit(int status) override;
  std::optional<std::filesystem::path> show_file_dialog(const FileDialogRequest& request) override;

  // Signal handlers (public for the C callbacks in the implementation files).
  struct Callbacks;
  friend struct Callbacks;

 private:
  void post(std::function<void()> fn);  // FIFO to the main thread, thread-safe
  void post_script(std::string script);  // the same for a script to run in the page
  void drain();
  void evaluate(std::string script);    // main thread
  bool is_app_page() const;
  void handle_message(const std::string& text, std::shared_ptr<PendingReply> reply);
  nlohmann::json window_operation(const std::string& op, const nlohmann::json& arg);
  void open_channel(uint64_t id);
  void close_channel(uint64_t id);
  void reset_channels();
  // The page load now shown, counted from 0; a load drops the byte answers kept for its predecessor.
  uint64_t page_load();
  // A byte answer kept for the fetches of the page load `load` that asked for it, cut in pieces
  // fetched at once; answers the reply naming them ("f" key "/" pieces), or empty when that page
  // has gone and nothing was kept.
  std::string keep_byte_answer(std::string bytes, uint64_t load);
  std::string keep_byte_answer(GBytes* whole, uint64_t load);  // takes the reference
  // Piece `part` of the kept answer of that key (a new reference), served once; nullptr when
  // there is none.
  GBytes* take_byte_answer(const std::string& key, std::size_t part);
  void drop_byte_answers();
  // Main thread: hands a byte answer held in a sealed memfd (owned from here) to the page through
  // the web process extension; falls back to a kept answer when no extension is loaded.
  void send_byte_answer(std::shared_ptr<PendingReply> reply, uint64_t request_id, int memfd, uint64_t load);
  void emit_drag(std::string_view kind, double x, double y);

  ShellOptions options_;
  CommandTable* commands_ = nullptr;
  std::string token_;
  std::string csp_;
  std::thread::id main_thread_;

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* content_manager_ = nullptr;

  std::mutex fifo_mutex_;
  // A step is a function or, when `fn` is empty, a script for the page: scripts that follow one
  // another run as one evaluation. An event's script may wait for the ones after it.
  struct Step {
    std::function<void()> fn;
    std::string script;
    bool can_wait = false;
  };
  void enqueue(Step step);  // behind post, post_script and emit
  std::deque<Step> fifo_;
  bool drain_now_ = false;     // a drain is due on the loop's next turn
  bool drain_timed_ = false;   // a drain is due once the events have gathered


  std::mutex channel_mutex_;
  std::set<uint64_t> live_channels_;
  uint64_t channel_floor_ = 0;  // ids at or below belong to earlier page loads

  std::mutex byte_answer_mutex_;
  struct KeptBytes {
    std::vector<GBytes*> parts;  // nullptr once served
    std::size_t left = 0;        // pieces not yet served
  };
  std::unordered_map<std::string, KeptBytes> byte_answers_;  // by one-time random key
  uint64_t page_loads_ = 0;  // loads committed, under byte_answer_mutex_
  std::filesystem::path extension_dir_;  // main thread: the web process extension's private folder, or empty
  std::atomic<bool> extension_written_{false};

  std::atomic<bool> exit_requested_{false};
  std::atomic<bool> loop_running_{false};
  std::atomic<int> exit_status_{0};

  int last_width_ = -1, last_height_ = -1;

  // Files dragged from the desktop over the view.
  struct DesktopDrag {
    void* context = nullptr;  // GdkDragContext of the drag being tracked
    std::vector<std::string> paths;
    bool entered = false;
    bool leave_pending = false;
    bool finished = false;  // dropped: WebKit's later data request for it is not a new drag
    bool moved = false;     // x, y come from a motion
    double x = 0, y = 0;
  } drag_;
};

}  // namespace tarnvale::platform::shell

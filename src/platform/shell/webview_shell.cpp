// The window and its web view: creation, the main loop, the FIFO to the main thread and the
// application handle. Messages, the page scheme, desktop drags and file dialogs have files of their own.
#include "platform/shell/webview_shell.hpp"

#include <sys/stat.h>

#include <openssl/rand.h>

#include "platform/gpu/software_gl.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/bridge_script.hpp"
#include "platform/shell/shell_internal.hpp"
#include "platform/shell/web_extension.hpp"

namespace tarnvale::platform::shell {

namespace {
// Builds the window and web view, runs the GTK main loop and carries work from other threads to
// the page. The expected order is init_toolkit, start, run_loop, shutdown. Everything bound for
// the page goes through one queue: enqueue may be called from other threads and arranges a
// wake-up, and drain takes the steps on the main thread, joining neighbouring scripts into one
// evaluation. Page loads, window events and exit requests come back through the static callbacks.
constexpr int SHUTDOWN_ITERATIONS = 1000;
}  // namespace

std::string random_token() {
  unsigned char raw[TOKEN_BYTES];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // The token only separates our top frame from subframes; GLib's generator is a fallback.
    for (auto& b : raw) b = static_cast<unsigned char>(g_random_int_range(0, 256));
  }
  static const char* HEX = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    // High half first: the byte 0xa7 becomes "a7".
    out += HEX[b >> 4];
    out += HEX[b & 15];
  }
  return out;
}

gboolean WebviewShell::Callbacks::drain(gpointer self) {
  static_cast<WebviewShell*>(self)->drain();
  // Each scheduled drain runs once; drain() itself adds another source when it stops with work
  // left.
  return G_SOURCE_REMOVE;
}

// TRUE means the decision was made here, and FALSE leaves it to WebKit's default. New windows are
// ignored outright, navigations are checked against the list below, and response decisions are not
// touched.
gboolean WebviewShell::Callbacks::decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                                WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  std::string_view u = uri ? uri : "";
  // A blob address carries its creator's origin after "blob:", so only blobs made by the
  // application's own pages match.
  std::string blob_prefix = "blob:" + std::string(config::PAGE_ORIGIN) + "/";
  // Our pages, our blobs, and what frames show (WebKit itself keeps the top frame off data:).
  // about:blank is refused: it would replace the application's page.
  bool allowed = is_app_uri(uri) || u.substr(0, blob_prefix.size()) == blob_prefix ||
                 u.substr(0, 5) == "data:" || u == "about:srcdoc";
  if (allowed) return FALSE;
  log::warn(LOG_TARGET, "refused navigation to {}", u);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// With no view returned, a page's request for a new window opens nothing.
GtkWidget* WebviewShell::Callbacks::create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void WebviewShell::Callbacks::initialize_extensions(WebKitWebContext* context, gpointer self_ptr) {
  auto* self = static_cast<WebviewShell*>(self_ptr);
  // When the library could not be written the folder is empty and web processes start without the
  // extension.
  if (self->extension_dir_.empty()) return;
  webkit_web_context_set_web_extensions_directory(context, self->extension_dir_.c_str());
  std::string origin(config::PAGE_ORIGIN);
  webkit_web_context_set_web_extensions_initialization_user_data(context, g_variant_new_string(origin.c_str()));
}

void WebviewShell::Callbacks::load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
  // Commit is the moment a new document replaces the old one. Channels and byte answers belonged
  // to the old document, so they are dropped then and not when the load starts or finishes.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* self = static_cast<WebviewShell*>(self_ptr);
  self->reset_channels();
  self->drop_byte_answers();
}

void WebviewShell::Callbacks::view_close(WebKitWebView*, gpointer self_ptr) {
  static_cast<WebviewShell*>(self_ptr)->request_exit(0);
}

gboolean WebviewShell::Callbacks::delete_event(GtkWidget*, GdkEvent*, gpointer self_ptr) {
  static_cast<WebviewShell*>(self_ptr)->request_exit(0);
  return TRUE;  // the window goes when the loop has ended
}

gboolean WebviewShell::Callbacks::configure_event(GtkWidget* widget, GdkEventConfigure* event, gpointer self_ptr) {
  auto* self = static_cast<WebviewShell*>(self_ptr);
  int scale = gtk_widget_get_scale_factor(widget);
  // GTK reports logical pixels and the page is told device pixels: 800 by 600 at scale 2 is
  // emitted as 1600 by 1200.
  int w = event->width * scale, h = event->height * scale;
  // GTK sends this event for moves as well, so an unchanged size emits nothing.
  if (w != self->last_width_ || h != self->last_height_) {
    self->last_width_ = w;
    self->last_height_ = h;
    self->emit("window:resized", nlohmann::ordered_json{{"width", w}, {"height", h}});
  }
  return FALSE;
}

// Automation is given the window's existing view; no second one is made.
WebKitWebView* WebviewShell::Callbacks::automation_create_view(WebKitAutomationSession*, gpointer self_ptr) {
  return static_cast<WebviewShell*>(self_ptr)->view_;
}

void WebviewShell::Callbacks::automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                                 gpointer self_ptr) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(config::PRODUCT_NAME).c_str());
  webkit_application_info_set_version(info, config::VERSION_MAJOR, config::VERSION_MINOR, config::VERSION_MICRO);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_create_view), self_ptr);
}

WebviewShell::WebviewShell(ShellOptions options) : options_(std::move(options)), token_(random_token()) {
  // Zero stands for "use the default", so later code can rely on a nonzero limit.
  if (options_.max_message_bytes == 0) options_.max_message_bytes = DEFAULT_MAX_MESSAGE_BYTES;
  main_thread_ = std::this_thread::get_id();
}

WebviewShell::~WebviewShell() = default;

bool WebviewShell::init_toolkit(int* argc, char*** argv) {
  // Recorded again because the shell may have been constructed on another thread. request_exit
  // compares against this value to decide whether it may touch the loop directly.
  main_thread_ = std::this_thread::get_id();
  return gtk_init_check(argc, argv);
}

// Only the entry with the main window's label is built; others are skipped. The setup hook runs
// last, when the window, if there is one, already exists and its page load has begun.
void WebviewShell::start(const AppContext& context, const std::function<void(WebviewShell&)>& setup_hook) {
  csp_ = context.csp;
  for (const auto& w : context.windows) {
    if (w.label != config::MAIN_WINDOW.label) continue;

    std::string data_dir = options_.data_dir.string();
    std::string cache_dir = options_.cache_dir.string();
    WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    web_context_ = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);

    extension_dir_ = write_web_extension(g_get_user_runtime_dir());
    extension_written_ = !extension_dir_.empty();
    if (!extension_written_) {
      log::warn(LOG_TARGET, "the web process extension could not be written: large byte answers are fetched");
    }
    // Connected before the view is created, so that the first web process to start already gets
    // the extension folder.
    g_signal_connect(web_context_, "initialize-web-extensions", G_CALLBACK(Callbacks::initialize_extensions), this);

    std::string scheme(config::PAGE_SCHEME);
    // The scheme must be known to the context before the view loads its first address.
    webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), Callbacks::scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    if (options_.automation) {
      webkit_web_context_set_automation_allowed(web_context_, TRUE);
      g_signal_connect(web_context_, "automation-started", G_CALLBACK(Callbacks::automation_started), this);
    }

    content_manager_ = webkit_user_content_manager_new();
    std::string handler(config::MESSAGE_HANDLER);
    // The signal is connected before the handler is registered, so a message cannot arrive while
    // nobody listens.
    g_signal_connect(content_manager_, ("script-message-with-reply-received::" + handler).c_str(),
                     G_CALLBACK(Callbacks::script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_, handler.c_str(),
                                                                            nullptr);
    std::string script = bridge_script(token_, config::VERSION);
    // Runs before any of the page's own scripts and only in the top frame, so subframes are not
    // given the token by it.
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_manager_, user_script);
    webkit_user_script_unref(user_script);

    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
        "enable-html5-local-storage", TRUE, "enable-webgl", TRUE, "enable-back-forward-navigation-gestures", FALSE,
        "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE, nullptr);
    // Without a usable GPU, GL is Mesa's software rasteriser: compositing through it costs a
    // thread per core, its mapped heaps and long frames, where painting on the CPU without GL
    // costs neither. A machine with a GPU keeps WebKit's own policy.
    if (gpu::gl_is_software(gpu::current_gl_environment())) {
      log::info(LOG_TARGET, "no usable GPU: the page is painted without GL");
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    // Created by property list because the web context, the content manager and the automation
    // flag can only be set at construction.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                         content_manager_, "settings", settings, "is-controlled-by-automation",
                                         options_.automation ? TRUE : FALSE, nullptr));
    // The view keeps its own reference to the settings. The context and the content manager are
    // different: the shell holds those references until shutdown().
    g_object_unref(settings);
    // All handlers are attached before the load below, so the first navigation already passes
    // decide_policy and load_changed sees its commit.
    g_signal_connect(view_, "decide-policy", G_CALLBACK(Callbacks::decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(Callbacks::create_view), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(Callbacks::load_changed), this);
    g_signal_connect(view_, "close", G_CALLBACK(Callbacks::view_close), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(Callbacks::drag_data_received), this);
    g_signal_connect(view_, "drag-motion", G_CALLBACK(Callbacks::drag_motion), this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(Callbacks::drag_leave), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(Callbacks::drag_drop), this);
    g_signal_connect(view_, "script-dialog", G_CALLBACK(Callbacks::script_dialog), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    std::string title(w.title);
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), w.width, w.height);
    GdkGeometry geometry{};
    geometry.min_width = w.min_width;
    geometry.min_height = w.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_decorated(GTK_WINDOW(window_), w.decorations);
    gtk_window_set_resizable(GTK_WINDOW(window_), w.resizable);
    gtk_window_set_keep_above(GTK_WINDOW(window_), w.always_on_top);
    if (w.centered) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    g_signal_connect(window_, "delete-event", G_CALLBACK(Callbacks::delete_event), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(Callbacks::configure_event), this);
    // The window takes over the view's reference, so view_ is only a borrowed pointer and becomes
    // invalid when the window is destroyed.
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    std::string url = std::string(config::PAGE_ORIGIN) + "/" + std::string(w.page);
    webkit_web_view_load_uri(view_, url.c_str());
    if (w.visible) {
      gtk_widget_show_all(window_);
      if (w.focus) gtk_window_present(GTK_WINDOW(window_));
    }
    if (w.maximized) gtk_window_maximize(GTK_WINDOW(window_));
  }
  if (setup_hook) setup_hook(*this);
}

int WebviewShell::run_loop() {
  // An exit requested before the loop starts, for instance by the setup hook, finds no loop to
  // quit. Skipping gtk_main here is what makes that request count.
  if (!exit_requested_) {
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
  }
  return exit_status_;
}

// Tears down from the outside in: window with view, content manager, web context, then the
// extension folder. The pointers are cleared as they go, so a second call skips them. Steps still
// queued may run during the final event loop, and evaluate() then drops scripts because view_ is
// null. That loop is bounded so a steady stream of events cannot hold up the exit.
void WebviewShell::shutdown() {
  if (window_) {
    gtk_widget_destroy(window_);
    window_ = nullptr;
    view_ = nullptr;
  }
  if (content_manager_) {
    g_object_unref(content_manager_);
    content_manager_ = nullptr;
  }
  if (web_context_) {
    g_object_unref(web_context_);
    web_context_ = nullptr;
  }
  remove_web_extension(extension_dir_);
  extension_dir_.clear();
  // Let the web processes see the view go before the process ends.
  for (int i = 0; i < SHUTDOWN_ITERATIONS && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
}

GtkWidget* WebviewShell::window(std::string_view label) const {
  return label == config::MAIN_WINDOW.label ? window_ : nullptr;
}

bool WebviewShell::set_window_icon(std::string_view label, const uint8_t* rgba, int width, int height) {
  GtkWidget* w = window(label);
  if (!w || !rgba) return false;
  // Rows are packed at four bytes a pixel, so a 64 pixel wide icon has 256 bytes a row. The pixbuf
  // points at the caller's memory without copying or freeing it, so the pixels must stay valid for
  // as long as the window holds the icon.
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(rgba, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4, nullptr, nullptr);
  if (!pixbuf) return false;
  gtk_window_set_icon(GTK_WINDOW(w), pixbuf);
  g_object_unref(pixbuf);
  return true;
}

// ---- The FIFO to the main thread: answers, events and channel bytes keep their order.

void WebviewShell::post(std::function<void()> fn) { enqueue(Step{std::move(fn), {}}); }

void WebviewShell::post_script(std::string script) { enqueue(Step{nullptr, std::move(script)}); }

// Two flags record which wake-up is pending. For three steps that can wait followed by one that
// cannot, the first starts the timer, the next two are only queued, and the last adds an idle
// source whose drain runs all four in order. A waiting step is thus never overtaken by an urgent
// one.
void WebviewShell::enqueue(Step step) {
  const bool can_wait = step.can_wait;
  {
    std::lock_guard lock(fifo_mutex_);
    fifo_.push_back(std::move(step));
    if (drain_now_) return;
    if (can_wait) {
      if (drain_timed_) return;
      drain_timed_ = true;
    } else {
      drain_now_ = true;
    }
  }
  // Adding the source after the lock is released is fine because the flag set under the lock
  // already made this caller the only one to add it.
  if (can_wait) {
    g_timeout_add_full(G_PRIORITY_DEFAULT, EVENT_GATHER_MS, Callbacks::drain, this, nullptr);
  } else {
    g_idle_add_full(G_PRIORITY_DEFAULT, Callbacks::drain, this, nullptr);
  }
}

// Runs the steps in order. Consecutive scripts (events, channel bytes) go to the page as one
// evaluation: one message and one task there instead of one per event, in the same order.
void WebviewShell::drain() {
  std::string scripts;
  auto flush_scripts = [&] {
    if (scripts.empty()) return;
    evaluate(std::move(scripts));
    // A moved-from string has no guaranteed content, so it is cleared before being filled again.
    scripts.clear();
  };
  for (std::size_t n = 0;; ++n) {
    Step step;
    {
      // Held only while taking a step. Running step.fn outside the lock lets the step queue
      // further work without deadlock.
      std::lock_guard lock(fifo_mutex_);
      if (fifo_.empty()) {
        // A drain still scheduled finds nothing and ends here too.
        drain_now_ = false;
        drain_timed_ = false;
        break;
      }
      if (n == FIFO_BATCH) {
        // Let input and drawing run; the rest follows on the next turn.
        drain_now_ = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, Callbacks::drain, this, nullptr);
        break;
      }
      step = std::move(fifo_.front());
      fifo_.pop_front();
    }
    if (!step.fn) {
      // The limit is tested before joining: with 70 percent of it gathered and a script of 50
      // percent next, the gathered part is sent first. A single script above the limit still goes
      // out whole, by itself.
      if (!scripts.empty() && scripts.size() + step.script.size() > SCRIPT_BATCH_BYTES) flush_scripts();
      if (scripts.empty()) {
        scripts = std::move(step.script);
      } else {
        // The separator keeps the next script from being parsed as a continuation of the previous
        // expression.
        scripts += ";\n";
        scripts += step.script;
      }
      continue;
    }
    // Scripts gathered so far were queued before this function, so they must reach the page first.
    flush_scripts();
    step.fn();
  }
  flush_scripts();
}

void WebviewShell::evaluate(std::string script) {
  if (!view_) return;
  // The length is passed explicitly, and with no callback the result of the evaluation is ignored.
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// False before the view exists and after shutdown.
bool WebviewShell::is_app_page() const { return view_ && is_app_uri(webkit_web_view_get_uri(view_)); }

// ---- AppHandle.

void WebviewShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  std::string body = dump_json(payload);
  // The && guard turns the call into a no-op in a document without the bridge object. The event
  // name goes through dump_json to be quoted and escaped as a script string.
  std::string script = "window.__TARNVALE_IPC__&&window.__TARNVALE_IPC__.__event(" + dump_json(Json(std::string(event))) + ",";
  // A short payload is written straight into the script as an expression. From EVENT_TEXT_BYTES on
  // it is dumped a second time, so {"a":1} travels as the string "{\"a\":1}", and the extra
  // argument 1 marks that form for the receiver.
  if (body.size() >= EVENT_TEXT_BYTES) {
    script += dump_json(Json(std::move(body)));
    script += ",1)";
  } else {
    script += body;
    script += ")";
  }
  // The true marks the step as able to wait, so a burst of events gathers for EVENT_GATHER_MS
  // unless an urgent step comes sooner.
  enqueue(Step{nullptr, std::move(script), true});
}

// Returns false for a channel that is not live, for example one from before a reload. True means
// the bytes were queued, not that the page has received them.
bool WebviewShell::send_channel(uint64_t channel_id, std::span<const uint8_t> bytes) {
  {
    std::lock_guard lock(channel_mutex_);
    if (!live_channels_.count(channel_id)) return false;
  }
  gchar* b64 = g_base64_encode(bytes.data(), bytes.size());
  // Base64 has no quotes or backslashes, so the text needs no escaping; 300 bytes become 400
  // characters.
  std::string script = fmt::format("window.__TARNVALE_IPC__&&window.__TARNVALE_IPC__.__channel({},\"{}\")",
                                   channel_id, b64);
  g_free(b64);
  post_script(std::move(script));
  return true;
}

// Creates the folder if needed and limits it to the owner on every call, also when it already
// existed. Errors are not reported, so a returned path does not prove the folder is there.
std::filesystem::path WebviewShell::app_data_dir() {
  std::error_code ec;
  std::filesystem::create_directories(options_.data_dir, ec);
  ::chmod(options_.data_dir.c_str(), 0700);
  return options_.data_dir;
}

// Only names the folder; nothing is created.
std::filesystem::path WebviewShell::app_log_dir() { return options_.data_dir / "logs"; }

void WebviewShell::request_exit(int status) {
  // The first request decides the status: after request_exit(3), a later request_exit(0) still
  // leaves run_loop returning 3.
  bool first = !exit_requested_.exchange(true);
  if (first) exit_status_ = status;
  auto quit = [](gpointer p) -> gboolean {
    // Tests for a running loop because the request may come before gtk_main or after it has ended.
    if (static_cast<WebviewShell*>(p)->loop_running_ && gtk_main_level() > 0) gtk_main_quit();
    return G_SOURCE_REMOVE;
  };
  if (std::this_thread::get_id() == main_thread_) {
    quit(this);
  } else {
    // GTK may only be used from its own thread, so other threads leave the quit to an idle
    // callback there.
    g_idle_add(quit, this);
  }
}

}  // namespace tarnvale::platform::shell

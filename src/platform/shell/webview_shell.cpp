// One file on purpose: the window, its web view and the bridge share one main-thread state and its GTK callbacks.
#include "platform/shell/webview_shell.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <cstring>
#include <future>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <openssl/rand.h>
#include <webkit2/webkit2.h>

#include "base/json_depth.hpp"
#include "platform/gpu/software_gl.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/bridge_script.hpp"

namespace tarnvale::platform::shell {

namespace {
constexpr const char* LOG_TARGET = "app_lib::shell";
constexpr std::size_t TOKEN_BYTES = 16;
constexpr int SHUTDOWN_ITERATIONS = 1000;
constexpr const char* REFUSED_ORIGIN = "Command refused: the call does not come from the application's page";
constexpr const char* MALFORMED_MESSAGE = "Malformed message";

using Json = nlohmann::json;

std::string random_token() {
  unsigned char raw[TOKEN_BYTES];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // The token only separates our top frame from subframes; GLib's generator is a fallback.
    for (auto& b : raw) b = static_cast<unsigned char>(g_random_int_range(0, 256));
  }
  static const char* HEX = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += HEX[b >> 4];
    out += HEX[b & 15];
  }
  return out;
}

// JSON text that never throws on invalid UTF-8 (bytes are replaced).
template <class J>
std::string dump_json(const J& v) {
  return v.dump(-1, ' ', false, J::error_handler_t::replace);
}

bool is_app_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  std::string prefix = std::string(config::PAGE_ORIGIN) + "/";
  return u.substr(0, prefix.size()) == prefix;
}

// Local paths of the file:// URIs in a drop; other URIs are skipped.
std::vector<std::string> local_paths(GtkSelectionData* data) {
  std::vector<std::string> out;
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return out;
  for (gchar** u = uris; *u; ++u) {
    gchar* hostname = nullptr;
    gchar* path = g_filename_from_uri(*u, &hostname, nullptr);
    if (path && (!hostname || std::strcmp(hostname, "localhost") == 0)) out.emplace_back(path);
    g_free(path);
    g_free(hostname);
  }
  g_strfreev(uris);
  return out;
}

void finish_with_status(WebKitURISchemeRequest* request, guint status, const char* reason, const std::string& csp) {
  static const char BODY[] = "Not Found";
  GInputStream* stream = g_memory_input_stream_new_from_data(BODY, sizeof BODY - 1, nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, sizeof BODY - 1);
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, "text/plain; charset=utf-8");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

// A reply the page waits for. Released on the main thread when answered.
struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;

  void answer_value(const std::string& text) {
    if (!reply) return;
    JSCValue* v = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    release();
  }
  void answer_error(const std::string& text) {
    if (!reply) return;
    webkit_script_message_reply_return_error_message(reply, text.c_str());
    release();
  }
  void release() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
    reply = nullptr;
    context = nullptr;
  }
};

struct WebviewShell::Callbacks {
  static gboolean drain(gpointer self) {
    static_cast<WebviewShell*>(self)->drain();
    return G_SOURCE_REMOVE;
  }

  static void scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<WebviewShell*>(self_ptr);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    std::string host = parsed && g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
    std::string path = parsed ? g_uri_get_path(parsed) : "";
    if (parsed) g_uri_unref(parsed);
    if (host != config::PAGE_HOST) {
      finish_with_status(request, 404, "Not Found", self->csp_);
      return;
    }
    if (path.empty()) path = "/";
    const embedded::Asset* asset = AssetTable::resolve(path);
    std::optional<std::string> data;
    if (asset) data = AssetTable::decompress(*asset);
    if (!data) {
      if (asset) log::error(LOG_TARGET, "embedded asset {} is corrupt", asset->path);
      finish_with_status(request, 404, "Not Found", self->csp_);
      return;
    }
    auto* owned = new std::string(std::move(*data));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
    std::string mime(mime_type_for(asset->path));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", self->csp_.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer self_ptr) {
    auto* self = static_cast<WebviewShell*>(self_ptr);
    auto pending = std::make_shared<PendingReply>();
    pending->reply = webkit_script_message_reply_ref(reply);
    pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    if (!self->is_app_page()) {
      log::warn(LOG_TARGET, "refused a message from a page outside the application");
      pending->answer_error(REFUSED_ORIGIN);
      return TRUE;
    }
    if (!jsc_value_is_string(value)) {
      pending->answer_error(MALFORMED_MESSAGE);
      return TRUE;
    }
    char* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    self->handle_message(message, pending);
    return TRUE;
  }

  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer) {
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

  static GtkWidget* create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<WebviewShell*>(self_ptr)->reset_channels();
  }

  static void view_close(WebKitWebView*, gpointer self_ptr) { static_cast<WebviewShell*>(self_ptr)->request_exit(0); }

  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer self_ptr) {
    static_cast<WebviewShell*>(self_ptr)->request_exit(0);
    return TRUE;  // the window goes when the loop has ended
  }

  static gboolean configure_event(GtkWidget* widget, GdkEventConfigure* event, gpointer self_ptr) {
    auto* self = static_cast<WebviewShell*>(self_ptr);
    int scale = gtk_widget_get_scale_factor(widget);
    int w = event->width * scale, h = event->height * scale;
    if (w != self->last_width_ || h != self->last_height_) {
      self->last_width_ = w;
      self->last_height_ = h;
      self->emit("window:resized", nlohmann::ordered_json{{"width", w}, {"height", h}});
    }
    return FALSE;
  }

  static WebKitWebView* automation_create_view(WebKitAutomationSession*, gpointer self_ptr) {
    return static_cast<WebviewShell*>(self_ptr)->view_;
  }

  static void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(config::PRODUCT_NAME).c_str());
    webkit_application_info_set_version(info, config::VERSION_MAJOR, config::VERSION_MINOR, config::VERSION_MICRO);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(automation_create_view), self_ptr);
  }

  // Files dragged from the desktop: the page gets WebKit's own drag events; the window events
  // are emitted beside them once the dragged data names local files.
  static void drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* data,
                                 guint, guint, gpointer self_ptr) {
    auto* self = static_cast<WebviewShell*>(self_ptr);
    auto& d = self->drag_;
    if (d.context == context && d.finished) return;
    if (d.context != context) {
      d = DesktopDrag{};
      d.context = context;
    }
    auto paths = local_paths(data);
    if (paths.empty()) return;
    d.paths = std::move(paths);
    if (!d.entered) {
      d.entered = true;
      int scale = gtk_widget_get_scale_factor(widget);
      d.x = x * scale;
      d.y = y * scale;
      self->emit_drag("window:drag-enter", d.x, d.y);
    }
  }

  static gboolean drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint, gpointer self_ptr) {
    auto* self = static_cast<WebviewShell*>(self_ptr);
    auto& d = self->drag_;
    if (d.context != context || d.finished) {
      d = DesktopDrag{};
      d.context = context;
    }
    d.leave_pending = false;
    int scale = gtk_widget_get_scale_factor(widget);
    d.x = x * scale;
    d.y = y * scale;
    if (d.entered) self->emit_drag("window:drag-over", d.x, d.y);
    return FALSE;  // WebKit's handler runs on
  }

  // GTK sends "drag-leave" right before "drag-drop"; the leave is emitted only when no drop follows.
  static gboolean deferred_leave(gpointer self_ptr) {
    auto* self = static_cast<WebviewShell*>(self_ptr);
    auto& d = self->drag_;
    if (d.leave_pending && !d.finished) {
      if (d.entered) self->emit_drag("window:drag-leave", d.x, d.y);
      d = DesktopDrag{};
    }
    return G_SOURCE_REMOVE;
  }

  static void drag_leave(GtkWidget*, GdkDragContext* context, guint, gpointer self_ptr) {
    auto* self = static_cast<WebviewShell*>(self_ptr);
    if (self->drag_.context != context) return;
    self->drag_.leave_pending = true;
    g_idle_add(deferred_leave, self);
  }

  static gboolean drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint, gpointer self_ptr) {
    auto* self = static_cast<WebviewShell*>(self_ptr);
    auto& d = self->drag_;
    if (d.context == context && d.entered) {
      int scale = gtk_widget_get_scale_factor(widget);
      d.x = x * scale;
      d.y = y * scale;
      self->emit_drag("window:drag-drop", d.x, d.y);
    }
    d = DesktopDrag{};
    d.context = context;
    d.finished = true;
    return FALSE;
  }
};

WebviewShell::WebviewShell(ShellOptions options) : options_(std::move(options)), token_(random_token()) {
  if (options_.max_message_bytes == 0) options_.max_message_bytes = DEFAULT_MAX_MESSAGE_BYTES;
  main_thread_ = std::this_thread::get_id();
}

WebviewShell::~WebviewShell() = default;

bool WebviewShell::init_toolkit(int* argc, char*** argv) {
  main_thread_ = std::this_thread::get_id();
  return gtk_init_check(argc, argv);
}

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

    std::string scheme(config::PAGE_SCHEME);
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
    g_signal_connect(content_manager_, ("script-message-with-reply-received::" + handler).c_str(),
                     G_CALLBACK(Callbacks::script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_, handler.c_str(),
                                                                            nullptr);
    std::string script = bridge_script(token_, config::VERSION);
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
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                         content_manager_, "settings", settings, "is-controlled-by-automation",
                                         options_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(Callbacks::decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(Callbacks::create_view), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(Callbacks::load_changed), this);
    g_signal_connect(view_, "close", G_CALLBACK(Callbacks::view_close), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(Callbacks::drag_data_received), this);
    g_signal_connect(view_, "drag-motion", G_CALLBACK(Callbacks::drag_motion), this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(Callbacks::drag_leave), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(Callbacks::drag_drop), this);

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
  if (!exit_requested_) {
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
  }
  return exit_status_;
}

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
  // Let the web processes see the view go before the process ends.
  for (int i = 0; i < SHUTDOWN_ITERATIONS && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
}

GtkWidget* WebviewShell::window(std::string_view label) const {
  return label == config::MAIN_WINDOW.label ? window_ : nullptr;
}

bool WebviewShell::set_window_icon(std::string_view label, const uint8_t* rgba, int width, int height) {
  GtkWidget* w = window(label);
  if (!w || !rgba) return false;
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

void WebviewShell::enqueue(Step step) {
  {
    std::lock_guard lock(fifo_mutex_);
    fifo_.push_back(std::move(step));
    if (drain_scheduled_) return;
    drain_scheduled_ = true;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, Callbacks::drain, this, nullptr);
}

// Runs the steps in order. Consecutive scripts (events, channel bytes) go to the page as one
// evaluation: one message and one task there instead of one per event, in the same order.
void WebviewShell::drain() {
  std::string scripts;
  auto flush_scripts = [&] {
    if (scripts.empty()) return;
    evaluate(std::move(scripts));
    scripts.clear();
  };
  for (std::size_t n = 0;; ++n) {
    Step step;
    {
      std::lock_guard lock(fifo_mutex_);
      if (fifo_.empty()) {
        drain_scheduled_ = false;
        break;
      }
      if (n == FIFO_BATCH) {
        // Let input and drawing run; the rest follows on the next turn.
        g_idle_add_full(G_PRIORITY_DEFAULT, Callbacks::drain, this, nullptr);
        break;
      }
      step = std::move(fifo_.front());
      fifo_.pop_front();
    }
    if (!step.fn) {
      if (scripts.empty()) {
        scripts = std::move(step.script);
      } else {
        scripts += ";\n";
        scripts += step.script;
      }
      continue;
    }
    flush_scripts();
    step.fn();
  }
  flush_scripts();
}

void WebviewShell::evaluate(std::string script) {
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

bool WebviewShell::is_app_page() const { return view_ && is_app_uri(webkit_web_view_get_uri(view_)); }

// ---- Messages from the page.

void WebviewShell::handle_message(const std::string& text, std::shared_ptr<PendingReply> reply) {
  if (text.size() > options_.max_message_bytes) {
    reply->answer_error(fmt::format("Message too large ({} bytes, at most {})", text.size(),
                                    options_.max_message_bytes));
    return;
  }
  if (base::json_nesting_exceeds(text)) {
    reply->answer_error(base::JSON_TOO_DEEP);
    return;
  }
  Json message = Json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    reply->answer_error(MALFORMED_MESSAGE);
    return;
  }
  auto token = message.find("token");
  if (token == message.end() || !token->is_string() || token->get<std::string>() != token_) {
    log::warn(LOG_TARGET, "refused a message without the page's token");
    reply->answer_error(REFUSED_ORIGIN);
    return;
  }
  auto kind = message.find("kind");
  std::string k = kind != message.end() && kind->is_string() ? kind->get<std::string>() : "";

  if (k == "invoke") {
    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) {
      reply->answer_error(MALFORMED_MESSAGE);
      return;
    }
    Json args = message.contains("args") ? std::move(message["args"]) : Json::object();
    if (!commands_) {
      reply->answer_error("The application is not ready");
      return;
    }
    auto rid = message.find("rid");
    std::optional<uint64_t> request_id;
    if (rid != message.end() && rid->is_number_unsigned()) request_id = rid->get<uint64_t>();
    commands_->invoke(cmd->get<std::string>(), std::move(args), [this, reply, request_id](CommandAnswer r) {
      // Bytes are encoded on the answering thread, off the main loop.
      bool bytes = r.kind == CommandAnswer::Kind::Bytes;
      if (bytes) {
        gchar* b64 = g_base64_encode(r.bytes.data(), r.bytes.size());
        r.text = b64;
        g_free(b64);
        r.bytes = {};
      }
      bool large = r.kind != CommandAnswer::Kind::Error && r.text.size() >= LARGE_REPLY_BYTES;
      if (request_id && large && g_utf8_validate(r.text.data(), static_cast<gssize>(r.text.size()), nullptr)) {
        // A large answer goes to the page as a script in the FIFO, which leaves no JavaScript copy of
        // it in this process; the reply then only says so.
        std::string script = reply_script(*request_id, bytes ? 'b' : 'j', bytes ? "\"" + r.text + "\"" : r.text);
        r.text = {};
        post_script(std::move(script));
        post([reply]() { reply->answer_value("s"); });
        return;
      }
      if (r.kind != CommandAnswer::Kind::Error) r.text.insert(0, 1, bytes ? 'b' : 'j');
      post([reply, r = std::move(r)]() {
        if (r.kind == CommandAnswer::Kind::Error) {
          reply->answer_error(r.text);
        } else {
          reply->answer_value(r.text);
        }
      });
    });
    return;
  }
  if (k == "window") {
    auto op = message.find("op");
    if (op == message.end() || !op->is_string()) {
      reply->answer_error(MALFORMED_MESSAGE);
      return;
    }
    Json arg = message.contains("arg") ? message["arg"] : Json();
    try {
      Json result = window_operation(op->get<std::string>(), arg);
      reply->answer_value("j" + dump_json(result));
    } catch (const std::exception& e) {
      reply->answer_error(e.what());
    }
    return;
  }
  if (k == "channel") {
    auto op = message.find("op");
    auto id = message.find("id");
    if (op == message.end() || !op->is_string() || id == message.end() || !id->is_number_unsigned()) {
      reply->answer_error(MALFORMED_MESSAGE);
      return;
    }
    if (op->get<std::string>() == "open") {
      open_channel(id->get<uint64_t>());
    } else if (op->get<std::string>() == "close") {
      close_channel(id->get<uint64_t>());
    } else {
      reply->answer_error(MALFORMED_MESSAGE);
      return;
    }
    reply->answer_value("jnull");
    return;
  }
  reply->answer_error(MALFORMED_MESSAGE);
}

Json WebviewShell::window_operation(const std::string& op, const Json& arg) {
  if (!window_) throw std::runtime_error("The window is gone");
  GtkWindow* w = GTK_WINDOW(window_);
  if (op == "minimize") {
    gtk_window_iconify(w);
    return nullptr;
  }
  if (op == "toggleMaximize") {
    if (gtk_window_is_maximized(w)) {
      gtk_window_unmaximize(w);
    } else {
      gtk_window_maximize(w);
    }
    return nullptr;
  }
  if (op == "isMaximized") return static_cast<bool>(gtk_window_is_maximized(w));
  if (op == "close") {
    // After the answer: closing ends the loop.
    g_idle_add(
        [](gpointer p) -> gboolean {
          auto* self = static_cast<WebviewShell*>(p);
          if (self->window_) gtk_window_close(GTK_WINDOW(self->window_));
          return G_SOURCE_REMOVE;
        },
        this);
    return nullptr;
  }
  if (op == "startDragging" || op == "startResizeDragging") {
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) throw std::runtime_error("No pointer device");
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    constexpr gint PRIMARY_BUTTON = 1;
    if (op == "startDragging") {
      gtk_window_begin_move_drag(w, PRIMARY_BUTTON, x, y, gtk_get_current_event_time());
      return nullptr;
    }
    static const std::pair<const char*, GdkWindowEdge> EDGES[] = {
        {"North", GDK_WINDOW_EDGE_NORTH},         {"South", GDK_WINDOW_EDGE_SOUTH},
        {"East", GDK_WINDOW_EDGE_EAST},           {"West", GDK_WINDOW_EDGE_WEST},
        {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST}, {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST},
        {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST}, {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST},
    };
    std::string dir = arg.is_string() ? arg.get<std::string>() : "";
    for (const auto& [name, edge] : EDGES) {
      if (dir == name) {
        gtk_window_begin_resize_drag(w, edge, PRIMARY_BUTTON, x, y, gtk_get_current_event_time());
        return nullptr;
      }
    }
    throw std::runtime_error(fmt::format("Unknown resize direction: {}", dump_json(arg)));
  }
  throw std::runtime_error(fmt::format("Unknown window operation: {}", op));
}

// ---- Byte channels. A channel is live from the page's "open" until its "close" or the next
// page load; ids at or below the floor were handed out by an earlier load and stay dead.

void WebviewShell::open_channel(uint64_t id) {
  std::lock_guard lock(channel_mutex_);
  if (id <= channel_floor_) {
    log::warn(LOG_TARGET, "refused channel {}: its id belongs to an earlier page", id);
    return;
  }
  live_channels_.insert(id);
}

void WebviewShell::close_channel(uint64_t id) {
  std::lock_guard lock(channel_mutex_);
  live_channels_.erase(id);
}

void WebviewShell::reset_channels() {
  std::lock_guard lock(channel_mutex_);
  if (!live_channels_.empty()) channel_floor_ = std::max(channel_floor_, *live_channels_.rbegin());
  live_channels_.clear();
}

// ---- AppHandle.

void WebviewShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  std::string script = "window.__TARNVALE_IPC__&&window.__TARNVALE_IPC__.__event(" +
                       dump_json(Json(std::string(event))) + "," + dump_json(payload) + ")";
  post_script(std::move(script));
}

bool WebviewShell::send_channel(uint64_t channel_id, std::span<const uint8_t> bytes) {
  {
    std::lock_guard lock(channel_mutex_);
    if (!live_channels_.count(channel_id)) return false;
  }
  gchar* b64 = g_base64_encode(bytes.data(), bytes.size());
  std::string script = fmt::format("window.__TARNVALE_IPC__&&window.__TARNVALE_IPC__.__channel({},\"{}\")",
                                   channel_id, b64);
  g_free(b64);
  post_script(std::move(script));
  return true;
}

std::filesystem::path WebviewShell::app_data_dir() {
  std::error_code ec;
  std::filesystem::create_directories(options_.data_dir, ec);
  ::chmod(options_.data_dir.c_str(), 0700);
  return options_.data_dir;
}

std::filesystem::path WebviewShell::app_log_dir() { return options_.data_dir / "logs"; }

void WebviewShell::request_exit(int status) {
  bool first = !exit_requested_.exchange(true);
  if (first) exit_status_ = status;
  auto quit = [](gpointer p) -> gboolean {
    if (static_cast<WebviewShell*>(p)->loop_running_ && gtk_main_level() > 0) gtk_main_quit();
    return G_SOURCE_REMOVE;
  };
  if (std::this_thread::get_id() == main_thread_) {
    quit(this);
  } else {
    g_idle_add(quit, this);
  }
}

std::optional<std::filesystem::path> WebviewShell::show_file_dialog(const FileDialogRequest& request) {
  struct DialogCall {
    FileDialogRequest request;
    std::promise<std::optional<std::filesystem::path>> result;
    GtkFileChooserNative* dialog = nullptr;
  };
  auto call = std::make_shared<DialogCall>();
  call->request = request;
  auto future = call->result.get_future();

  auto open = [call]() {
    const auto& r = call->request;
    bool save = r.kind == FileDialogRequest::Kind::SaveFile;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        r.title.c_str(), nullptr, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
        save ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    if (r.start_dir) gtk_file_chooser_set_current_folder(chooser, r.start_dir->c_str());
    if (save) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (r.suggested_name) gtk_file_chooser_set_current_name(chooser, r.suggested_name->c_str());
    }
    for (const auto& f : r.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) {
        std::string pattern = ext == "*" ? "*" : "*." + ext;
        gtk_file_filter_add_pattern(filter, pattern.c_str());
      }
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    call->dialog = dialog;
    auto* keep = new std::shared_ptr<DialogCall>(call);
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
          auto& c = *static_cast<std::shared_ptr<DialogCall>*>(p);
          std::optional<std::filesystem::path> chosen;
          if (response == GTK_RESPONSE_ACCEPT) {
            gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
            if (name) chosen = std::filesystem::path(name);
            g_free(name);
          }
          c->result.set_value(std::move(chosen));
          g_signal_handlers_disconnect_matched(d, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, p);
          delete static_cast<std::shared_ptr<DialogCall>*>(p);
          g_idle_add(
              [](gpointer dlg) -> gboolean {
                g_object_unref(dlg);
                return G_SOURCE_REMOVE;
              },
              d);
        }),
        keep, nullptr, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  };

  if (std::this_thread::get_id() == main_thread_) {
    // Not expected (dialogs run from pool threads); answered by a nested loop.
    open();
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) gtk_main_iteration();
    return future.get();
  }
  post(open);
  return future.get();
}

void WebviewShell::emit_drag(std::string_view kind, double x, double y) {
  using OJ = nlohmann::ordered_json;
  emit(kind, OJ{{"paths", drag_.paths}, {"position", OJ{{"x", x}, {"y", y}}}});
}

}  // namespace tarnvale::platform::shell

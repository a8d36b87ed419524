/*
 * Gives the shell's source files one set of helpers, so that page origin checks, JSON text and
 * replies to the page behave alike in each of them. A PendingReply carries a script message from
 * its arrival to a single answer, and the Callbacks struct is the bridge from C signal handlers
 * into WebviewShell.
 */
#pragma once
// What the window shell's source files share: GTK and WebKit headers, the log target, JSON text
// helpers, the reply the page waits for and the declarations of the GTK and WebKit callbacks.
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <gio/gunixfdlist.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "platform/shell/app_config.hpp"
#include "platform/shell/webview_shell.hpp"

namespace tarnvale::platform::shell {

inline constexpr const char* LOG_TARGET = "app_lib::shell";

using Json = nlohmann::json;

// Each byte becomes two hex digits, so a token is 32 characters long.
inline constexpr std::size_t TOKEN_BYTES = 16;
// TOKEN_BYTES random bytes as hex.
std::string random_token();

// JSON text that never throws on invalid UTF-8 (bytes are replaced).
template <class J>
std::string dump_json(const J& v) {
  // The indent of -1 gives compact one-line text. With the library's default error handler, dump
  // would throw on a string holding invalid UTF-8.
  return v.dump(-1, ' ', false, J::error_handler_t::replace);
}

inline bool is_app_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  // The closing slash is part of the comparison, so an address whose host merely begins with the
  // origin's text does not match. A null URI counts as foreign.
  std::string prefix = std::string(config::PAGE_ORIGIN) + "/";
  return u.substr(0, prefix.size()) == prefix;
}

// A reply the page waits for. Released on the main thread when answered.
struct PendingReply {
  // Non-null means the page is still waiting. Both pointers stand for references that release()
  // gives up, so a second copy of this struct must not be answered as well.
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;

  // Does nothing once a reply has been given, since release() clears the pointers. The text passes
  // as a C string and therefore ends at its first NUL byte.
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
  // Expects a reply that is still pending; the answer functions check that first.
  void release() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
    reply = nullptr;
    context = nullptr;
  }
};

// Being nested in WebviewShell, these functions can reach its private members while still having
// the plain signatures GTK and WebKit call. Where self_ptr is taken, it is the shell given when
// the signal was connected.
struct WebviewShell::Callbacks {
  static gboolean drain(gpointer self);
  static void scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr);
  static gboolean script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer self_ptr);
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer);
  static GtkWidget* create_view(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static void initialize_extensions(WebKitWebContext* context, gpointer self_ptr);
  static void byte_answer_sent(GObject* view, GAsyncResult* result, gpointer sent_ptr);
  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr);
  static void view_close(WebKitWebView*, gpointer self_ptr);
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer self_ptr);
  static gboolean configure_event(GtkWidget* widget, GdkEventConfigure* event, gpointer self_ptr);
  static WebKitWebView* automation_create_view(WebKitAutomationSession*, gpointer self_ptr);
  static void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr);
  static void drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* data,
                                 guint, guint, gpointer self_ptr);
  static gboolean drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint, gpointer self_ptr);
  static gboolean deferred_leave(gpointer self_ptr);
  static void drag_leave(GtkWidget*, GdkDragContext* context, guint, gpointer self_ptr);
  static gboolean drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint, gpointer self_ptr);
  static gboolean script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self_ptr);
};

}  // namespace tarnvale::platform::shell

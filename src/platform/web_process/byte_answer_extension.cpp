// Web process extension: hands a byte answer to the application's page as an ArrayBuffer read
// straight from the memfd the shell sent. Only the top frame of a page showing the application's
// origin gets it; anything else is refused.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

#include "platform/web_process/byte_answer_protocol.hpp"

namespace {

using namespace tarnvale::platform::web_process;

std::string page_origin;  // e.g. "scheme://host", from the shell's initialisation data

// Reads the whole of fd from its start into data.
bool read_range(int fd, unsigned char* data, std::size_t from, std::size_t to) {
  while (from < to) {
    ssize_t n = pread(fd, data + from, to - from, static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    from += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads the whole of fd into data; a large answer in a few ranges at once, the copy and the
// faults of the fresh pages being most of the cost.
bool read_all(int fd, unsigned char* data, std::size_t size) {
  constexpr std::size_t RANGE_BYTES = 4u << 20;
  constexpr std::size_t MAX_RANGES = 4;
  std::size_t ranges = std::clamp<std::size_t>(size / RANGE_BYTES, 1, MAX_RANGES);
  std::vector<std::thread> helpers;
  std::atomic<bool> ok{true};
  for (std::size_t i = 1; i < ranges; ++i) {
    helpers.emplace_back([&, i] {
      if (!read_range(fd, data, size * i / ranges, size * (i + 1) / ranges)) ok = false;
    });
  }
  if (!read_range(fd, data, 0, size / ranges)) ok = false;
  for (auto& t : helpers) t.join();
  return ok;
}

void reply_error(WebKitUserMessage* message, const char* text) {
  // The shell reads any reply but an empty one of the message's own name as a failure.
  webkit_user_message_send_reply(message, webkit_user_message_new(text, nullptr));
}

bool is_app_frame(WebKitFrame* frame) {
  const char* uri = webkit_frame_get_uri(frame);
  if (!uri || page_origin.empty()) return false;
  std::string prefix = page_origin + "/";
  return std::strncmp(uri, prefix.c_str(), prefix.size()) == 0;
}

// Delivers the answer; returns an error text, or nullptr once the bridge has it.
const char* deliver(WebKitWebPage* page, WebKitUserMessage* message) {
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(t)"))) return "malformed byte answer";
  guint64 request_id = 0;
  g_variant_get(params, "(t)", &request_id);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (!fds || g_unix_fd_list_get_length(fds) != 1) return "malformed byte answer";
  // Deprecated without a successor in this API; the top frame is the one the bridge lives in.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
#pragma GCC diagnostic pop
  if (!frame || !is_app_frame(frame)) return "the page is not the application's";

  int fd = g_unix_fd_list_get(fds, 0, nullptr);
  if (fd < 0) return "the answer's memory could not be opened";
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size <= 0) {
    close(fd);
    return "the answer's memory could not be read";
  }
  auto size = static_cast<std::size_t>(st.st_size);

  // The engine keeps array buffers in memory of its own: one copy, straight from the memfd.
  JSCContext* context = webkit_frame_get_js_context(frame);
  JSCValue* constructor = jsc_context_get_value(context, "ArrayBuffer");
  JSCValue* buffer = jsc_value_constructor_call(constructor, G_TYPE_DOUBLE, static_cast<double>(size), G_TYPE_NONE);
  g_object_unref(constructor);
  gsize capacity = 0;
  void* data = jsc_context_get_exception(context) || !jsc_value_is_array_buffer(buffer)
                   ? nullptr
                   : jsc_value_array_buffer_get_data(buffer, &capacity);
  bool filled = data && capacity == size && read_all(fd, static_cast<unsigned char*>(data), size);
  close(fd);
  if (!filled) {
    jsc_context_clear_exception(context);
    g_object_unref(buffer);
    g_object_unref(context);
    return "the answer could not be copied into the page";
  }

  JSCValue* bridge = jsc_context_get_value(context, BRIDGE_OBJECT);
  const char* error = nullptr;
  if (!jsc_value_is_object(bridge) || !jsc_value_object_has_property(bridge, BRIDGE_BYTES_METHOD)) {
    error = "the page has no bridge";
  } else {
    JSCValue* taken = jsc_value_object_invoke_method(bridge, BRIDGE_BYTES_METHOD, G_TYPE_DOUBLE,
                                                     static_cast<double>(request_id), JSC_TYPE_VALUE, buffer,
                                                     G_TYPE_NONE);
    JSCException* exception = jsc_context_get_exception(context);
    if (exception) {
      error = "the bridge refused the answer";
      jsc_context_clear_exception(context);
    } else if (!taken || !jsc_value_to_boolean(taken)) {
      error = "no call of the page waits for this answer";
    }
    if (taken) g_object_unref(taken);
  }
  g_object_unref(bridge);
  g_object_unref(buffer);
  g_object_unref(context);
  return error;
}

gboolean user_message_received(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), BYTE_ANSWER_MESSAGE) != 0) return FALSE;
  if (const char* error = deliver(page, message)) {
    reply_error(message, error);
  } else {
    webkit_user_message_send_reply(message, webkit_user_message_new(BYTE_ANSWER_MESSAGE, nullptr));
  }
  return TRUE;
}

void page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(user_message_received), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* user_data) {
  auto* data = const_cast<GVariant*>(user_data);
  if (data && g_variant_is_of_type(data, G_VARIANT_TYPE_STRING)) page_origin = g_variant_get_string(data, nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(page_created), nullptr);
}

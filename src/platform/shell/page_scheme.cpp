// The application's page scheme: embedded assets served with the content security policy.
#include <optional>
#include <string>
#include <vector>

#include <libsoup/soup.h>

#include "platform/log/log.hpp"
#include "platform/shell/assets.hpp"
#include "platform/shell/shell_internal.hpp"

namespace tarnvale::platform::shell {

namespace {

// Answers page requests by splitting the URI and choosing between two sources: paths under
// BYTE_ANSWER_PATH hand over a waiting byte answer, and other paths are looked up in the embedded
// assets. Each request ends in exactly one of the two finish helpers, and both attach the shell's
// content security policy, so error answers carry it too. The body here is static because the
// memory stream reads it in place, possibly after this function has returned.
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

// The stream takes its own reference to the bytes, so the caller still owns its reference and
// drops it afterwards. The headers object is handed over to the response, which is why it is not
// released here.
void finish_with_bytes(WebKitURISchemeRequest* request, GBytes* bytes, const std::string& mime, const std::string& csp) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

void WebviewShell::Callbacks::scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto* self = static_cast<WebviewShell*>(self_ptr);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  // A URI that fails to parse leaves host and path as empty strings, so no null pointer reaches
  // std::string.
  std::string host = parsed && g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
  std::string path = parsed ? g_uri_get_path(parsed) : "";
  if (parsed) g_uri_unref(parsed);
  if (host != config::PAGE_HOST) {
    finish_with_status(request, 404, "Not Found", self->csp_);
    return;
  }
  if (path.empty()) path = "/";
  if (path.starts_with(BYTE_ANSWER_PATH)) {
    // BYTE_ANSWER_PATH key "/" piece
    std::string rest = path.substr(BYTE_ANSWER_PATH.size());
    auto slash = rest.find('/');
    std::size_t part = 0;
    // Accepts one or two digits after the first slash: "ab/12" has slash 2 and size 5, and 6 > 5
    // passes, while "ab/123" has size 6 and fails. The short limit and the digits-only test mean
    // stoul can neither throw nor overflow.
    bool number = slash != std::string::npos && slash + 1 < rest.size() && slash + 4 > rest.size() &&
                  rest.find_first_not_of("0123456789", slash + 1) == std::string::npos;
    if (number) part = std::stoul(rest.substr(slash + 1));
    GBytes* bytes = number ? self->take_byte_answer(rest.substr(0, slash), part) : nullptr;
    if (!bytes) {
      finish_with_status(request, 404, "Not Found", self->csp_);
      return;
    }
    finish_with_bytes(request, bytes, "application/octet-stream", self->csp_);
    g_bytes_unref(bytes);
    return;
  }
  const embedded::Asset* asset = AssetTable::resolve(path);
  std::optional<std::string> data;
  // An unknown path and an asset that fails to decompress both end as 404; only the second is
  // logged.
  if (asset) data = AssetTable::decompress(*asset);
  if (!data) {
    if (asset) log::error(LOG_TARGET, "embedded asset {} is corrupt", asset->path);
    finish_with_status(request, 404, "Not Found", self->csp_);
    return;
  }
  // The string moves to the heap before its data pointer is taken, so the pointer stays valid
  // until the last reference to the bytes runs the deleter.
  auto* owned = new std::string(std::move(*data));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  finish_with_bytes(request, bytes, std::string(mime_type_for(asset->path)), self->csp_);
  g_bytes_unref(bytes);
}

}  // namespace tarnvale::platform::shell

/*
 * Fetches an address over HTTPS with a libcurl easy handle and reports the result as an Outcome.
 * Url wraps a parsed CURLU handle and caches its parts as strings, so the address a caller checked
 * is the one the transfer uses. During Client::get, libcurl hands header lines and body chunks to
 * two callbacks that share a Transfer; they pass the head, then the body, on to the caller's
 * functions. Either function can end the transfer by returning false, which get reports as
 * stopped, not as an error.
 */
#include "platform/http/http.hpp"

#include <curl/curl.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace tarnvale::platform::http {

namespace {

constexpr std::string_view HEADER_CONTENT_LENGTH = "content-length";
constexpr std::string_view HEADER_LOCATION = "location";

// libcurl's process-wide set-up (the TLS back end included) runs once; later calls reuse it.
CURLcode global_init_once() {
  // A failed set-up is remembered as well: the lambda returns normally, so call_once does not
  // rerun it and later callers get the same code.
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return code;
}

std::string url_error_text(CURLUcode code) { return curl_url_strerror(code); }

std::string trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// Only the line is lower-cased, so `name` must be given in lower case. The colon must follow
// directly: "Location: /a" matches "location" because character 8 is ':', while "Location-X: /a"
// does not.
bool name_is(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  }
  return true;
}

// State of one get() call, handed to both callbacks as their user pointer. `pending` collects the
// current response's fields; `outcome.head` receives them only when a final head is complete.
struct Transfer {
  CURL* easy;
  const HeadFn* on_head;
  const ChunkFn* on_chunk;
  Outcome outcome;
  Head pending;
};

// Called by libcurl once per header line, line end included. A status line clears `pending`, field
// lines fill it and the blank line publishes it, so fields of a 103 response cannot mix into the
// 200 that follows. Returning the full byte count means carry on.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->pending = Head{};  // a new response (after an interim one) starts
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return n;  // interim response; the real head follows
    // No code of the service yet: the end of a proxy's answer to CONNECT, not of the service's head.
    if (status == 0) return n;
    t->pending.status = status;
    t->outcome.head = t->pending;
    t->outcome.head_received = true;
    if (*t->on_head && !(*t->on_head)(t->outcome.head)) {
      t->outcome.stopped = true;
      return 0;  // any other count aborts the transfer
    }
    return n;
  }
  if (name_is(line, HEADER_CONTENT_LENGTH)) {
    // "Content-Length: 42" leaves " 42" and the line end after 15 characters, trimmed to "42". A
    // value with text after the digits, such as "42x", or one too large for the type is not
    // stored.
    auto value = trim_ascii(line.substr(HEADER_CONTENT_LENGTH.size() + 1));
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(value.c_str(), &end, 10);
    if (!value.empty() && errno == 0 && end && *end == '\0') t->pending.content_length = v;
  } else if (name_is(line, HEADER_LOCATION)) {
    t->pending.location = trim_ascii(line.substr(HEADER_LOCATION.size() + 1));
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // An empty function accepts and drops the body. The error value makes curl_easy_perform return
  // CURLE_WRITE_ERROR, which get() tells apart from a real write failure by `stopped`.
  if (*t->on_chunk && !(*t->on_chunk)(std::string_view(data, n))) {
    t->outcome.stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

}  // namespace

// --- Url -------------------------------------------------------------------------------------

Url::Url(void* handle) : handle_(handle) {}

// The handle must be duplicated because each Url frees its own. If that fails, the copy has a null
// handle but still its text, which is why resolve() checks the handle.
Url::Url(const Url& other)
    : handle_(other.handle_ ? curl_url_dup(static_cast<CURLU*>(other.handle_)) : nullptr),
      text_(other.text_), scheme_(other.scheme_), host_(other.host_), user_(other.user_),
      has_password_(other.has_password_) {}

Url& Url::operator=(const Url& other) {
  if (this != &other) *this = Url(other);
  return *this;
}

Url::Url(Url&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), text_(std::move(other.text_)),
      scheme_(std::move(other.scheme_)), host_(std::move(other.host_)), user_(std::move(other.user_)),
      has_password_(other.has_password_) {}

Url& Url::operator=(Url&& other) noexcept {
  if (this != &other) {
    if (handle_) curl_url_cleanup(static_cast<CURLU*>(handle_));
    handle_ = std::exchange(other.handle_, nullptr);
    text_ = std::move(other.text_);
    scheme_ = std::move(other.scheme_);
    host_ = std::move(other.host_);
    user_ = std::move(other.user_);
    has_password_ = other.has_password_;
  }
  return *this;
}

Url::~Url() {
  if (handle_) curl_url_cleanup(static_cast<CURLU*>(handle_));
}

Result<void> Url::load_parts() {
  auto* h = static_cast<CURLU*>(handle_);
  auto part = [h](CURLUPart which, std::string& out) -> CURLUcode {
    char* value = nullptr;
    CURLUcode rc = curl_url_get(h, which, &value, 0);
    if (rc == CURLUE_OK && value) out = value;
    if (value) curl_free(value);
    return rc;
  };
  // The full text is required; the parts after it are optional, and a missing one leaves its
  // string untouched. has_password_ is set either way.
  if (auto rc = part(CURLUPART_URL, text_); rc != CURLUE_OK) return make_error(url_error_text(rc));
  (void)part(CURLUPART_SCHEME, scheme_);
  (void)part(CURLUPART_HOST, host_);
  (void)part(CURLUPART_USER, user_);
  std::string password;
  has_password_ = part(CURLUPART_PASSWORD, password) == CURLUE_OK;
  return ok();
}

Result<Url> Url::parse(std::string_view text) {
  CURLU* h = curl_url();
  if (!h) return make_error("out of memory");
  Url url(h);
  // Every scheme parses, so that the caller can name a wrong one itself.
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, std::string(text).c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return make_error(url_error_text(rc));
  if (auto r = url.load_parts(); !r.ok()) return make_error(r.error());
  return url;
}

Result<Url> Url::resolve(std::string_view reference) const {
  Url next(*this);
  if (!next.handle_) return make_error("out of memory");
  CURLUcode rc = curl_url_set(static_cast<CURLU*>(next.handle_), CURLUPART_URL, std::string(reference).c_str(),
                              CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return make_error(url_error_text(rc));
  // load_parts() skips missing parts, so without clearing, the old user name would survive in an
  // address that has none.
  next.text_.clear();
  next.scheme_.clear();
  next.host_.clear();
  next.user_.clear();
  if (auto r = next.load_parts(); !r.ok()) return make_error(r.error());
  return next;
}

// --- Client ----------------------------------------------------------------------------------

Result<Client> Client::create(const ClientOptions& options) {
  if (CURLcode rc = global_init_once(); rc != CURLE_OK) return make_error(curl_easy_strerror(rc));
  CURL* easy = curl_easy_init();
  if (!easy) return make_error("curl_easy_init failed");
  Client c;
  c.easy_ = easy;
  c.options_ = options;
  return c;
}

Client::Client(Client&& other) noexcept : easy_(std::exchange(other.easy_, nullptr)), options_(std::move(other.options_)) {}

Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    if (easy_) curl_easy_cleanup(static_cast<CURL*>(easy_));
    easy_ = std::exchange(other.easy_, nullptr);
    options_ = std::move(other.options_);
  }
  return *this;
}

Client::~Client() {
  if (easy_) curl_easy_cleanup(static_cast<CURL*>(easy_));
}

Outcome Client::get(const Url& url, const std::vector<std::string>& headers, const HeadFn& on_head,
                    const ChunkFn& on_chunk) {
  auto* easy = static_cast<CURL*>(easy_);
  curl_easy_reset(easy);
  Transfer t{easy, &on_head, &on_chunk, {}, {}};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());

  curl_easy_setopt(easy, CURLOPT_CURLU, static_cast<CURLU*>(url.handle()));
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  // Url::parse accepts any scheme; this is where a transfer over anything but https fails.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options_.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, options_.ca_file->c_str());
  curl_easy_setopt(easy, CURLOPT_USERAGENT, options_.user_agent.c_str());
  // 15 s becomes 15000; 0, the default, means no limit to libcurl.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count() * 1000));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  // The proxy named by the environment (https_proxy, no_proxy) is used as libcurl does by default;
  // its answer to CONNECT is not the service's head.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);

  CURLcode rc = curl_easy_perform(easy);
  // The easy handle outlives this call, but the list is freed next and the URL handle belongs to
  // the caller's Url, so neither may stay attached.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_CURLU, nullptr);
  curl_slist_free_all(list);

  // A write error caused by a callback's false is a requested end, not a failure. Any other error
  // code is reported and clears `stopped`, so an outcome never shows both.
  if (rc != CURLE_OK && !(t.outcome.stopped && rc == CURLE_WRITE_ERROR)) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    t.outcome.error = detail;
    t.outcome.stopped = false;
  }
  return t.outcome;
}

}  // namespace tarnvale::platform::http

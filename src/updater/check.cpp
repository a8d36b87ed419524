/*
 * Asks the update server about one version with a single GET and turns the answer into a result
 * the front end can read as JSON. The server makes the decision: 204 means nothing newer, and
 * another 2xx status carries a JSON offer, with no version comparison done here. The two callbacks
 * given to the client limit what is read, while the status and errors are sorted out after the
 * call returns. The decoding helpers throw, and parse_server_response turns what they throw into
 * an error result.
 */
#include "updater/check.hpp"

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace tarnvale::updater {

namespace http = platform::http;
namespace text = platform::text;
using Json = nlohmann::json;

namespace {

constexpr long HTTP_NO_CONTENT = 204;

// A missing key and an explicit null both give nullopt. Another type, such as a number, throws,
// which makes the whole reply invalid instead of dropping the field.
std::optional<std::string> optional_string(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::runtime_error(fmt::format("field `{}`: expected a string or null", key));
  return it->get<std::string>();
}

// Null fails here as "expected a string", unlike in optional_string. An empty string is accepted.
std::string required_string(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw std::runtime_error(fmt::format("missing field `{}`", key));
  if (!it->is_string()) throw std::runtime_error(fmt::format("field `{}`: expected a string", key));
  return it->get<std::string>();
}

// Keeps the key in the output with a null value when there is nothing to show, so readers find the
// same set of keys in each result.
template <class T>
nlohmann::ordered_json nullable(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string current_version() { return TARNVALE_VERSION; }

// The ordered object keeps the keys in the order they are assigned. The output says "pubDate"
// although the server's reply says "pub_date".
void to_json(nlohmann::ordered_json& j, const UpdateCheckResult& r) {
  j = nlohmann::ordered_json::object();
  j["updateAvailable"] = r.update_available;
  j["currentVersion"] = r.current_version;
  j["latestVersion"] = r.latest_version;
  j["downloadUrl"] = nullable(r.download_url);
  j["notes"] = nullable(r.notes);
  j["pubDate"] = nullable(r.pub_date);
  j["signature"] = nullable(r.signature);
  j["platform"] = r.platform;
  j["arch"] = r.arch;
}

Result<UpdateServerResponse> parse_server_response(std::string_view body) {
  try {
    // Malformed JSON throws here and is caught below together with the field errors. Valid JSON
    // that is not an object, such as a list, is refused before the fields are looked up.
    Json j = Json::parse(body);
    if (!j.is_object()) return make_error("expected a JSON object");
    UpdateServerResponse r;
    r.version = required_string(j, "version");
    r.url = required_string(j, "url");
    r.notes = optional_string(j, "notes");
    r.signature = optional_string(j, "signature");
    r.pub_date = optional_string(j, "pub_date");
    return r;
  } catch (const std::exception& e) {
    return make_error(e.what());
  }
}

// " vV1.2 " becomes "1.2". A "v" further in stays, and a text of nothing but "v" becomes empty.
std::string normalize_offered_version(std::string_view version) {
  std::string_view v = text::trim(version);
  while (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  return std::string(v);
}

Result<http::Client> build_http_client(uint64_t timeout_seconds, const std::string& version, const UpdateSettings& s) {
  http::ClientOptions o;
  o.timeout = std::chrono::seconds(timeout_seconds);
  o.user_agent = fmt::format("Tarnvale/{} ({}; {})", version, PLATFORM, ARCH);
  o.ca_file = s.ca_file;
  auto c = http::Client::create(o);
  if (!c.ok()) return make_error(fmt::format("Failed to initialize HTTP client: {}", c.error()));
  return std::move(c).value();
}

Result<UpdateCheckResult> check_for_updates(const std::string& version, const UpdateSettings& s,
                                            const CheckOptions& options) {
  // Nothing is escaped: the parts are the build setting, two constants and our own version.
  const std::string address = fmt::format("{}/{}/{}/{}", s.endpoint, PLATFORM, ARCH, version);
  log::info(LOG_TARGET, "Checking for updates at {}", address);

  auto client = build_http_client(static_cast<uint64_t>(options.timeout.count()), version, s);
  if (!client.ok()) return make_error(client.error());

  auto url = http::Url::parse(address);
  if (!url.ok()) return make_error(fmt::format("Could not reach update server: {}", url.error()));

  std::string body;
  bool too_big = false;
  auto outcome = client->get(
      *url, {"Accept: application/json"},
      [&too_big](const http::Head& h) {
        // Returning false declines the body. 204 lies inside the 2xx range, so it needs its own
        // test.
        if (h.status == HTTP_NO_CONTENT || h.status < 200 || h.status > 299) return false;
        // A reply with no announced length passes here and is held to the limit by the chunk
        // callback instead. Exactly 65536 bytes are still accepted.
        too_big = h.content_length && *h.content_length > MAX_CHECK_REPLY;
        return !too_big;
      },
      [&body, &too_big](std::string_view chunk) {
        // Refused as soon as the reply outgrows the cap, never read whole.
        if (body.size() + chunk.size() > MAX_CHECK_REPLY) {
          // With 65000 bytes held, a chunk of 600 would make 65600, over 65536, so it is not
          // appended.
          too_big = true;
          return false;
        }
        body.append(chunk);
        return true;
      });

  // Tested first because the status below has a meaning only once a head has arrived.
  if (!outcome.head_received) {
    return make_error(fmt::format("Could not reach update server: {}", outcome.error.value_or("no response")));
  }
  const long status = outcome.head.status;
  // `update_available` keeps its default of false, and the optional fields stay empty.
  if (status == HTTP_NO_CONTENT) {
    UpdateCheckResult r;
    r.current_version = version;
    r.latest_version = version;
    return r;
  }
  if (status < 200 || status > 299) return make_error(fmt::format("Update server returned HTTP {}", status));
  // Comes before the transfer error, so a reply cut off for its size gets this message whatever
  // the client reports about the stopped transfer.
  if (too_big) {
    return make_error(fmt::format("Invalid update server response: the reply exceeds {} bytes", MAX_CHECK_REPLY));
  }
  if (outcome.error) return make_error(fmt::format("Invalid update server response: {}", *outcome.error));

  auto reply = parse_server_response(body);
  if (!reply.ok()) return make_error(fmt::format("Invalid update server response: {}", reply.error()));

  UpdateCheckResult r;
  // The offer itself is the decision: this is set even when the offered version equals the running
  // one.
  r.update_available = true;
  r.current_version = version;
  r.latest_version = normalize_offered_version(reply->version);
  r.download_url = reply->url;
  r.notes = reply->notes;
  r.pub_date = reply->pub_date;
  r.signature = reply->signature;
  return r;
}

}  // namespace tarnvale::updater

#pragma once
// HTTPS client on libcurl. Addresses are parsed once with libcurl's URL API and handed to the
// transfer as parsed; redirects are never followed by the library (callers follow them by hand).
//
//   auto client = http::Client::create({.timeout = 15s, .user_agent = "..."});
//   auto url = http::Url::parse("https://host/path");
//   auto r = client->get(*url, {"Accept: application/json"}, on_head, on_chunk);
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tarnvale::platform::http {

// A parsed address (libcurl's CURLU handle) with the parts callers check.
class Url {
 public:
  // Parses an absolute address of any scheme; the error is the parser's description.
  static Result<Url> parse(std::string_view text);
  // Resolves `reference` (absolute or relative, as in a Location header) against this address.
  Result<Url> resolve(std::string_view reference) const;

  Url(const Url& other);
  Url& operator=(const Url& other);
  Url(Url&&) noexcept;
  Url& operator=(Url&&) noexcept;
  ~Url();

  const std::string& text() const { return text_; }  // the parser's normalised form
  const std::string& scheme() const { return scheme_; }  // lower case
  const std::string& host() const { return host_; }
  const std::string& user() const { return user_; }
  bool has_password() const { return has_password_; }
  void* handle() const { return handle_; }  // the CURLU handle

 private:
  explicit Url(void* handle);
  Result<void> load_parts();
  void* handle_ = nullptr;
  std::string text_, scheme_, host_, user_;
  bool has_password_ = false;
};

struct ClientOptions {
  std::chrono::seconds timeout{0};  // one total limit per request, body included
  std::string user_agent;
  std::optional<std::string> ca_file;  // nothing: the system's trust store
};

// The response head: status and the headers callers use.
struct Head {
  long status = 0;
  std::optional<uint64_t> content_length;
  std::optional<std::string> location;
};

// Called once the head has arrived; false: the body is not read and the request ends there.
using HeadFn = std::function<bool(const Head&)>;
// Called for each chunk of the body as it arrives; false stops the request.
using ChunkFn = std::function<bool(std::string_view)>;

struct Outcome {
  bool head_received = false;
  Head head;
  bool stopped = false;  // a callback returned false
  std::optional<std::string> error;  // the library's description of a failure
  bool ok() const { return !error; }
};

class Client {
 public:
  // Sets up libcurl's process-wide state once, then makes a client. Error: libcurl's description.
  static Result<Client> create(const ClientOptions& options);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // One GET of `url` with extra header lines ("Name: value").
  Outcome get(const Url& url, const std::vector<std::string>& headers, const HeadFn& on_head,
              const ChunkFn& on_chunk);

 private:
  Client() = default;
  void* easy_ = nullptr;
  ClientOptions options_;
};

}  // namespace tarnvale::platform::http

#pragma once
// Failures of the FTP client. Each carries its kind, so whether the connection is lost is decided
// from the kind and the reply code, never from words inside a path or a server's message.
#include <optional>
#include <string_view>
#include <type_traits>
#include <string>
#include <utility>
#include <variant>

#include "base/result.hpp"

namespace tarnvale::ftp {

enum class FtpErrorKind {
  Connection,       // input/output failure on the control or a data connection (time-outs included)
  Secure,           // the TLS layer could not be set up
  InvalidResponse,  // a reply code the operation does not accept
  InvalidSyntax,    // a reply that cannot be read as an FTP reply
  InvalidAddress,   // an address in a reply that cannot be parsed
  InvalidArgument,  // a command argument refused before sending (CR, LF, NUL); detail is the whole text
};

constexpr int REPLY_SERVICE_CLOSING = 421;

struct FtpError {
  FtpErrorKind kind = FtpErrorKind::Connection;
  std::string detail;  // the system's message, or "[code] reply text" for InvalidResponse
  int code = 0;        // the reply code of an InvalidResponse

  // The client's error text in one of its five forms.
  std::string text() const;
  // A lost connection: any input/output failure, or the server closing the control connection (421).
  bool connection_lost() const { return kind == FtpErrorKind::Connection || code == REPLY_SERVICE_CLOSING; }
};

FtpError io_error(std::string detail);
FtpError secure_error(std::string detail);

// A failure of an FTP operation: its message, and whether the connection under it was lost (what
// the reconnect-once rule looks at).
struct FtpFailure {
  std::string message;
  bool connection_lost = false;
  int code = 0;  // reply code of the underlying client error, 0 when none
};

inline FtpFailure fail(std::string message) { return FtpFailure{std::move(message), false, 0}; }
// A message built around a client error keeps that error's kind.
inline FtpFailure fail(std::string message, const FtpError& cause) {
  return FtpFailure{std::move(message), cause.connection_lost(), cause.code};
}

// A value or an FtpFailure.
template <class T>
class [[nodiscard]] FtpResult {
 public:
  FtpResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  FtpResult(FtpFailure f) : v_(std::in_place_index<1>, std::move(f)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const FtpFailure& failure() const { return std::get<1>(v_); }
  const std::string& error() const { return failure().message; }
  bool connection_lost() const { return !ok() && failure().connection_lost; }
  Result<T> into_result() && {
    if (ok()) return Result<T>(std::move(*this).value());
    return make_error(failure().message);
  }

 private:
  std::variant<T, FtpFailure> v_;
};

template <>
class [[nodiscard]] FtpResult<void> {
 public:
  FtpResult() = default;
  FtpResult(FtpFailure f) : f_(std::move(f)) {}
  bool ok() const { return !f_.has_value(); }
  explicit operator bool() const { return ok(); }
  const FtpFailure& failure() const { return *f_; }
  const std::string& error() const { return f_->message; }
  bool connection_lost() const { return f_ && f_->connection_lost; }
  Result<void> into_result() && {
    if (ok()) return {};
    return make_error(f_->message);
  }

 private:
  std::optional<FtpFailure> f_;
};

// The client's own operations answer a value or an FtpError.
struct Unit {};
template <class T = Unit>
class [[nodiscard]] ClientResult {
 public:
  ClientResult() requires std::is_same_v<T, Unit> : v_(std::in_place_index<0>, Unit{}) {}
  ClientResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  ClientResult(FtpError e) : v_(std::in_place_index<1>, std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const FtpError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, FtpError> v_;
};

// Whether an error text shows a lost connection (markers of lost connections in any case). The
// session's own retries use the error kind; this serves texts that arrive without one.
bool is_connection_error(std::string_view text);

// CR, LF and NUL in a command argument would split or cut the command line.
bool has_control_chars(std::string_view arg);
constexpr const char* CONTROL_CHARS_TEXT = "Invalid path: contains control characters";

}  // namespace tarnvale::ftp

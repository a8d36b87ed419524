#pragma once
// A value or an error, for module functions whose failures are shown to the user. The error carries
// its display text, what kind of failure it is (read by both protocols alike) and the server's reply
// code where one answered.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace tarnvale::base {

enum class ErrorKind {
  Other,
  NotFound,   // no such file or folder
  Denied,     // the server refused access
  Lost,       // the connection under the operation is gone
  TimedOut,   // a wait ran out (the connection's state is then unknown)
  Refused,    // the server would not do it (a busy file, an unsupported command, a full disk)
  Cancelled,  // the user stopped it
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Other;
  int code = 0;  // the server's reply code, 0 when none

  // After this failure the connection cannot be trusted: gone, or left mid-reply by a time-out.
  bool connection_lost() const { return kind == ErrorKind::Lost || kind == ErrorKind::TimedOut; }
};

inline Error make_error(std::string message, ErrorKind kind = ErrorKind::Other, int code = 0) {
  return Error{std::move(message), kind, code};
}
// A new text around a cause, keeping the cause's kind and reply code.
inline Error make_error(std::string message, const Error& cause) {
  return Error{std::move(message), cause.kind, cause.code};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  T& operator*() & { return value(); }
  const std::string& error() const { return failure().message; }
  const Error& failure() const { return std::get<1>(v_); }
  bool connection_lost() const { return !ok() && failure().connection_lost(); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e)) {}
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return err_->message; }
  const Error& failure() const { return *err_; }
  bool connection_lost() const { return err_ && err_->connection_lost(); }

 private:
  std::optional<Error> err_;
};

inline Result<void> ok() { return {}; }

// The answer of every command given a session id that names no session.
inline std::string session_not_found(std::string_view id) { return fmt::format("Session '{}' not found", id); }

}  // namespace tarnvale::base

// Every layer says Result, Error, ErrorKind, make_error and ok without a qualifier.
namespace tarnvale {
using base::Error;
using base::ErrorKind;
using base::make_error;
using base::ok;
using base::Result;
}  // namespace tarnvale

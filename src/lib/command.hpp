#pragma once
// What a command handler sees: its decoded arguments, the application handle, the shared state,
// and how it answers (a JSON value, raw bytes, or an error text).
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <span>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/app_handle.hpp"
#include "base/json_decode.hpp"
#include "base/result.hpp"

namespace tarnvale::state {
class AppState;
}

namespace tarnvale::lib {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using base::DecodeError;
using base::json_type_description;
using base::JsonDecode;
using base::throw_invalid_type;

// A failure that rejects the front end's call with this text.
class CommandError : public std::runtime_error {
 public:
  explicit CommandError(std::string message) : std::runtime_error(std::move(message)) {}
};

// The answer to one call. Values are kept as ordered JSON so record keys keep their declared order;
// a plain json (or a braced list) converts implicitly.
class Reply {
 public:
  enum class Kind { Value, Bytes, Error };

  // Ill-formed UTF-8 inside strings is written as U+FFFD rather than failing.
  static Reply value(OrderedJson v) {
    return Reply(Kind::Value, v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace), {});
  }
  static Reply null() { return Reply(Kind::Value, "null", {}); }
  // A value already serialised as compact JSON text (the caller vouches for its validity).
  static Reply raw_json(std::string text) { return Reply(Kind::Value, std::move(text), {}); }
  // Bytes travel in a std::string: what a read produced is handed on without a copy.
  static Reply bytes(std::string b) { return Reply(Kind::Bytes, {}, std::move(b)); }
  static Reply bytes(std::span<const uint8_t> b) {
    return Reply(Kind::Bytes, {}, std::string(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  static Reply error(std::string text) { return Reply(Kind::Error, std::move(text), {}); }
  template <class T>
  static Reply from(Result<T> r) {
    if (!r.ok()) return error(r.error());
    if constexpr (std::is_same_v<T, void>) {
      return null();
    } else {
      // Records with an ordered to_json keep their key order; others go through plain json.
      if constexpr (std::is_constructible_v<OrderedJson, T>) {
        return value(OrderedJson(std::move(r).value()));
      } else {
        return value(OrderedJson(Json(std::move(r).value())));
      }
    }
  }

  Kind kind() const { return kind_; }
  bool is_error() const { return kind_ == Kind::Error; }
  // The compact JSON text of a value reply.
  const std::string& json_text() const { return text_; }
  const std::string& error_text() const { return text_; }
  std::span<const uint8_t> byte_data() const {
    return {reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size()};
  }
  // The text or the bytes handed on without a copy; the reply is empty afterwards.
  std::string take_text() { return std::move(text_); }
  std::string take_bytes() { return std::move(bytes_); }

 private:
  Reply(Kind k, std::string t, std::string b) : kind_(k), text_(std::move(t)), bytes_(std::move(b)) {}
  Kind kind_;
  std::string text_;  // compact JSON of a value, or the error text
  std::string bytes_;
};

// A byte channel created by the page and passed inside the arguments as {"__channel": id}.
struct Channel {
  uint64_t id = 0;
};

}  // namespace tarnvale::lib

namespace tarnvale::base {
template <>
struct JsonDecode<lib::Channel> {
  static lib::Channel decode(const Json& v) {
    if (!v.is_object() || !v.contains("__channel")) throw_invalid_type(v, "a channel");
    return lib::Channel{JsonDecode<uint64_t>::decode(v.at("__channel"))};
  }
};
}  // namespace tarnvale::base

namespace tarnvale::lib {

// The argument object of one call. Keys are camelCase; keys no argument asks for are ignored.
class Args {
 public:
  Args(std::string_view command, const Json& object) : command_(command), object_(object) {}

  // A required argument: a missing key rejects the call (a null is decoded, and refused as a wrong type).
  template <class T>
  T get(std::string_view key) const {
    auto it = object_.find(std::string(key));
    if (it == object_.end()) {
      throw_missing(key);
    }
    try {
      return JsonDecode<T>::decode(*it);
    } catch (const DecodeError& e) {
      throw_invalid(key, e.what());
    }
  }

  // An optional argument: absent or null gives nothing.
  template <class T>
  std::optional<T> opt(std::string_view key) const {
    auto it = object_.find(std::string(key));
    if (it == object_.end() || it->is_null()) return std::nullopt;
    try {
      return JsonDecode<T>::decode(*it);
    } catch (const DecodeError& e) {
      throw_invalid(key, e.what());
    }
  }

  std::string_view command() const { return command_; }
  const Json& raw() const { return object_; }

 private:
  [[noreturn]] void throw_missing(std::string_view key) const;
  [[noreturn]] void throw_invalid(std::string_view key, std::string_view message) const;
  std::string_view command_;
  const Json& object_;
};

// Everything a handler is given.
struct Context {
  base::AppHandle& app;
  state::AppState& state;
  const Args& args;
};

using Handler = std::function<Reply(Context&)>;

enum class Mode { Immediate, Task };

// Handlers registered by the command families, by name.
class Registry {
 public:
  // Registers a handler for a name of the command table; a name outside the table is a programming
  // error and throws std::logic_error.
  void add(std::string_view name, Handler handler);
  const Handler* find(std::string_view name) const;

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
};

}  // namespace tarnvale::lib

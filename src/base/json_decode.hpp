#pragma once
// Decoding of JSON values into typed arguments and records, with the decoder's message on a
// mismatch ("invalid type: string \"x\", expected a boolean"). Records specialise JsonDecode.
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tarnvale::base {

using Json = nlohmann::json;

// A value that cannot be decoded from JSON; what() is the decoder's message.
class DecodeError : public std::runtime_error {
 public:
  explicit DecodeError(std::string message) : std::runtime_error(std::move(message)) {}
};

// Decoding of one argument value. Specialise JsonDecode<T> for records with a static
// `T decode(const Json&)` that throws DecodeError with the decoder's message.
template <class T, class Enable = void>
struct JsonDecode;

std::string json_type_description(const Json& v);  // "integer `5`", "string \"x\"", "null", ...
[[noreturn]] void throw_invalid_type(const Json& v, std::string_view expected);

template <>
struct JsonDecode<std::string> {
  static std::string decode(const Json& v) {
    if (!v.is_string()) throw_invalid_type(v, "a string");
    return v.get<std::string>();
  }
};
template <>
struct JsonDecode<bool> {
  static bool decode(const Json& v) {
    if (!v.is_boolean()) throw_invalid_type(v, "a boolean");
    return v.get<bool>();
  }
};
template <class T>
struct JsonDecode<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static T decode(const Json& v) {
    const char* expected = std::is_signed_v<T> ? "a signed integer" : "an unsigned integer";
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        throw DecodeError(fmt::format("invalid value: integer `{}`, expected {}", u, expected));
      }
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto s = v.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        throw DecodeError(fmt::format("invalid value: integer `{}`, expected {}", s, expected));
      } else {
        if (s < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            s > static_cast<int64_t>(std::numeric_limits<T>::max())) {
          throw DecodeError(fmt::format("invalid value: integer `{}`, expected {}", s, expected));
        }
        return static_cast<T>(s);
      }
    }
    throw_invalid_type(v, expected);
  }
};
template <>
struct JsonDecode<double> {
  static double decode(const Json& v) {
    if (!v.is_number()) throw_invalid_type(v, "a number");
    return v.get<double>();
  }
};
template <class T>
struct JsonDecode<std::vector<T>> {
  static std::vector<T> decode(const Json& v) {
    if (!v.is_array()) throw_invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(JsonDecode<T>::decode(e));
    return out;
  }
};
template <class T>
struct JsonDecode<std::optional<T>> {
  static std::optional<T> decode(const Json& v) {
    if (v.is_null()) return std::nullopt;
    return JsonDecode<T>::decode(v);
  }
};
template <>
struct JsonDecode<Json> {
  static Json decode(const Json& v) { return v; }
};
}  // namespace tarnvale::base

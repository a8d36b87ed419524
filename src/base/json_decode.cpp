/*
 * Builds the message for a JSON value of the wrong type: one function words the value that was
 * found, the other joins that to the expected type and throws the result as a DecodeError.
 */
#include "base/json_decode.hpp"

namespace tarnvale::base {

std::string json_type_description(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    // Read as uint64_t because values above the int64_t maximum are stored as unsigned.
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    // dump() adds the quotes and escapes, so the text x gives string "x".
    case Json::value_t::string: return fmt::format("string {}", v.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

void throw_invalid_type(const Json& v, std::string_view expected) {
  throw DecodeError(fmt::format("invalid type: {}, expected {}", json_type_description(v), expected));
}

}  // namespace tarnvale::base

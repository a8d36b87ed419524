/*
 * Reads connection profiles from JSON, as parsed values or as raw text, and writes them back. Both
 * readers feed a RecordBuilder, which checks types and ranges and notes the fields it has seen:
 * profile_from_json walks a parsed value, while FileReader gets parser events. A record may be an
 * object or an array in field order. The first fault stops the reading, so no partial list comes
 * out, and profiles_to_import rewords that fault for a person. Writing goes through
 * profile_to_json, which sets the key order.
 */
#include "keychain/profile.hpp"

#include <array>
#include <cstring>
#include <optional>
#include <utility>
#include <limits>

#include <fmt/format.h>

namespace tarnvale::keychain::profiles {

namespace {

using Json = nlohmann::json;

constexpr std::string_view RECORD_EXPECTED = "struct SavedConnectionProfile";
constexpr std::string_view LENGTH_EXPECTED = "struct SavedConnectionProfile with 13 elements";
constexpr std::size_t FIELD_COUNT = 13;
// Positions of the required fields in record order; an array shorter than USERNAME_INDEX + 1 lacks one.
constexpr std::size_t USERNAME_INDEX = 6;

// The numbering is shared by FIELD_NAMES, FIELD_WORDS and the array form of a record, from F_ID at
// 0 to F_CREATED_AT at 12. A new field needs the same position in all of them, and FIELD_COUNT and
// the text of LENGTH_EXPECTED have to follow.
enum Field : std::size_t {
  F_ID, F_NAME, F_GROUP, F_PROTOCOL, F_HOST, F_PORT, F_USERNAME, F_AUTH_TYPE, F_KEY_PATH,
  F_HAS_SAVED_SECRET, F_DEFAULT_REMOTE_PATH, F_ALLOW_INVALID_CERTS, F_CREATED_AT,
};

constexpr std::array<std::string_view, FIELD_COUNT> FIELD_NAMES = {
    "id", "name", "group", "protocol", "host", "port", "username", "auth_type", "key_path",
    "has_saved_secret", "default_remote_path", "allow_invalid_certs", "created_at",
};

std::optional<std::size_t> field_index(std::string_view key) {
  for (std::size_t i = 0; i < FIELD_COUNT; ++i) {
    if (FIELD_NAMES[i] == key) return i;
  }
  return std::nullopt;
}

std::string type_error(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", base::json_type_description(v), expected);
}

// Reads an unsigned integer of at most `max`, telling integers from floats and refusing negatives.
std::optional<std::string> read_unsigned(const Json& v, uint64_t max, std::string_view expected, uint64_t& out) {
  // The unsigned test comes first because the library's is_number_integer also holds for unsigned
  // values, and reading those as int64_t would spoil the ones above its range. For a port, 70000
  // exceeds 65535 and is an invalid value, while 22.0 is a float and ends as an invalid type. An
  // empty result means success.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > max) return fmt::format("invalid value: integer `{}`, expected {}", u, expected);
    out = u;
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    int64_t s = v.get<int64_t>();
    // The sign is tested before the cast: -1 would become the largest uint64_t and pass a limit of
    // that size.
    if (s < 0 || static_cast<uint64_t>(s) > max) {
      return fmt::format("invalid value: integer `{}`, expected {}", s, expected);
    }
    out = static_cast<uint64_t>(s);
    return std::nullopt;
  }
  return type_error(v, expected);
}

// Collects field values one at a time, in the order they appear, and checks what is missing at the end.
class RecordBuilder {
 public:
  // One value for the field at `index`; sets the error and returns false when the value has the wrong type.
  bool set(std::size_t index, const Json& v) {
    SavedConnectionProfile& p = record_;
    // A successful case ends in mark(), so seen_ holds just the fields whose values were accepted.
    switch (index) {
      case F_ID: return text(v, p.id, index);
      case F_NAME: return text(v, p.name, index);
      case F_GROUP: return optional_text(v, p.group, index);
      case F_PROTOCOL: return text(v, p.protocol, index);
      case F_HOST: return text(v, p.host, index);
      case F_PORT: {
        uint64_t port = 0;
        if (auto e = read_unsigned(v, std::numeric_limits<uint16_t>::max(), "u16", port)) return fail(*e);
        // The limit given above makes this narrowing exact.
        p.port = static_cast<uint16_t>(port);
        return mark(index);
      }
      case F_USERNAME: return text(v, p.username, index);
      case F_AUTH_TYPE: return text(v, p.auth_type, index);
      case F_KEY_PATH: return optional_text(v, p.key_path, index);
      case F_HAS_SAVED_SECRET: return boolean(v, p.has_saved_secret, index);
      case F_DEFAULT_REMOTE_PATH: return optional_text(v, p.default_remote_path, index);
      case F_ALLOW_INVALID_CERTS: return boolean(v, p.allow_invalid_certs, index);
      case F_CREATED_AT: {
        uint64_t t = 0;
        if (auto e = read_unsigned(v, std::numeric_limits<uint64_t>::max(), "u64", t)) return fail(*e);
        p.created_at = t;
        return mark(index);
      }
      default: return fail("internal error: field index out of range");
    }
  }

  // A keyed member. Keys other than the 13 are skipped; `detect_duplicates` refuses a key given twice.
  bool member(std::string_view key, const Json& v, bool detect_duplicates) {
    auto index = field_index(key);
    // An unknown key counts as success, so a record with extra keys still loads.
    if (!index) return true;
    if (detect_duplicates && seen_[*index]) return fail(fmt::format("duplicate field `{}`", key));
    return set(*index, v);
  }

  // An object may leave out all but these three fields; the others keep the values a new record
  // starts with. The order here decides which missing field is named.
  bool finish_object() {
    for (std::size_t index : {F_ID, F_HOST, F_USERNAME}) {
      if (!seen_[index]) return fail(fmt::format("missing field `{}`", FIELD_NAMES[index]));
    }
    return true;
  }

  bool finish_array(std::size_t count) {
    // Elements fill the fields from the front, so reaching the user name at index 6 takes at least
    // 7 of them; 7 to 13 are accepted.
    if (count <= USERNAME_INDEX || count > FIELD_COUNT) return fail(length_error(count));
    return true;
  }

  static std::string length_error(std::size_t count) {
    return fmt::format("invalid length {}, expected {}", count, LENGTH_EXPECTED);
  }

  // Moves the record out, so the builder must be replaced before it reads another one.
  SavedConnectionProfile take() { return std::move(record_); }
  const std::string& error() const { return error_; }
  // Returns false so that a check can store its message and leave in one statement.
  bool fail(std::string e) {
    error_ = std::move(e);
    return false;
  }

 private:
  bool mark(std::size_t index) {
    seen_[index] = true;
    return true;
  }
  bool text(const Json& v, std::string& out, std::size_t index) {
    if (!v.is_string()) return fail(type_error(v, "a string"));
    out = v.get<std::string>();
    return mark(index);
  }
  bool optional_text(const Json& v, std::optional<std::string>& out, std::size_t index) {
    // Null counts as a given field without a value, so a second occurrence of the key is still a
    // duplicate.
    if (v.is_null()) {
      out.reset();
      return mark(index);
    }
    if (!v.is_string()) return fail(type_error(v, "a string"));
    out = v.get<std::string>();
    return mark(index);
  }
  bool boolean(const Json& v, bool& out, std::size_t index) {
    if (!v.is_boolean()) return fail(type_error(v, "a boolean"));
    out = v.get<bool>();
    return mark(index);
  }

  SavedConnectionProfile record_;
  std::array<bool, FIELD_COUNT> seen_{};
  std::string error_;
};

// Streams the text of a profile file, decoding each record as its members arrive so that the first
// fault in the text is the one reported, and so that a key given twice in one record is seen.
class FileReader : public nlohmann::json_sax<Json> {
 public:
  // Scalars are wrapped as Json so that they share one path through value(). Here and in the other
  // handlers, returning false stops the parser, with the reason left in error_.
  bool null() override { return value(Json(nullptr)); }
  bool boolean(bool v) override { return value(Json(v)); }
  bool number_integer(number_integer_t v) override { return value(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return value(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return value(Json(v)); }
  bool string(string_t& v) override { return value(Json(v)); }
  bool binary(binary_t&) override { return fail("invalid type: binary value"); }

  bool start_object(std::size_t) override { return start(Json::object(), Mode::Object); }
  bool start_array(std::size_t) override { return start(Json::array(), Mode::Array); }

  // The key arrives before its value and is kept until member() or start() uses it. Keys inside a
  // skipped value have no field to name.
  bool key(string_t& k) override {
    if (skip_ > 0) return true;
    key_ = k;
    return true;
  }

  bool end_object() override {
    // Closes one level of a skipped value; the record itself ends only when this count is already
    // 0.
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    // Only a record (depth 2) can end here: a top-level object was refused when it started.
    depth_ = 1;
    if (!builder_.finish_object()) return fail(builder_.error());
    records_.push_back(builder_.take());
    return true;
  }

  bool end_array() override {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    // At depth 1 it is the list itself that ends; at depth 2 it is a record written as an array.
    if (depth_ == 1) {
      depth_ = 0;
      return true;
    }
    depth_ = 1;
    if (!builder_.finish_array(count_)) return fail(builder_.error());
    records_.push_back(builder_.take());
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    std::string_view what = ex.what();
    if (!what.empty() && what.front() == '[') {
      auto close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return fail(std::string(what));
  }

  const std::string& error() const { return error_; }
  std::vector<SavedConnectionProfile> take() { return std::move(records_); }

 private:
  enum class Mode { Object, Array };

  bool fail(std::string e) {
    error_ = std::move(e);
    return false;
  }

  // A scalar value at the current position.
  bool value(const Json& v) {
    if (skip_ > 0) return true;
    // The depth tells what was due here: the list, a record, or a field of one.
    switch (depth_) {
      case 0: return fail(type_error(v, "a sequence"));
      case 1: return fail(type_error(v, RECORD_EXPECTED));
      default: return member(v);
    }
  }

  bool member(const Json& v) {
    // An object's value belongs to the key last seen, an array's to its position, which is counted
    // as the values arrive.
    if (mode_ == Mode::Object) {
      if (!builder_.member(key_, v, true)) return fail(builder_.error());
      return true;
    }
    std::size_t index = count_++;
    if (index >= FIELD_COUNT) return true;  // counted; refused by length when the array ends
    if (!builder_.set(index, v)) return fail(builder_.error());
    return true;
  }

  // Handles the opening of an object or array by depth: the list, a new record, or a container
  // where a field value belongs. `kind` is an empty container that serves to describe the type in
  // an error.
  bool start(const Json& kind, Mode mode) {
    if (skip_ > 0) {
      // Inside a skipped value only the nesting is tracked, so that the matching end can be
      // recognised.
      ++skip_;
      return true;
    }
    switch (depth_) {
      case 0:
        if (mode == Mode::Object) return fail(type_error(kind, "a sequence"));
        depth_ = 1;
        return true;
      case 1:
        // A new builder drops the values and the seen marks of the previous record.
        builder_ = RecordBuilder();
        mode_ = mode;
        count_ = 0;
        depth_ = 2;
        return true;
      default:
        // A nested container inside a record: a wrong type for a known field, skipped otherwise.
        if (mode_ == Mode::Object) {
          // No field accepts a container, so member() fails here with the message for that field,
          // and the depth needs no update.
          if (field_index(key_)) return member(kind);
        } else {
          std::size_t index = count_;
          if (index < FIELD_COUNT) return member(kind);
          // The extra element is skipped but still counted, so that the length error gives the
          // true number.
          ++count_;
        }
        // For an unknown key with the value {"a":[1]}, skip_ goes 1, 2, 1, 0, and reading resumes
        // after the closing brace.
        skip_ = 1;
        return true;
    }
  }

  int depth_ = 0;    // 0 outside, 1 inside the top array, 2 inside a record
  int skip_ = 0;     // depth inside a skipped value
  Mode mode_ = Mode::Object;
  std::size_t count_ = 0;
  std::string key_;
  RecordBuilder builder_;
  std::vector<SavedConnectionProfile> records_;
  std::string error_;
};

}  // namespace

std::string default_protocol() { return "sftp"; }
std::string default_auth_type() { return "Password"; }

Result<SavedConnectionProfile> profile_from_json(const nlohmann::json& value) {
  RecordBuilder b;
  if (value.is_object()) {
    for (const auto& [k, v] : value.items()) {
      // Parsed objects hold a key once, so there are no duplicates to look for. They are walked in
      // sorted key order, so with several faults the one reported is the first by key.
      if (!b.member(k, v, false)) return make_error(b.error());
    }
    if (!b.finish_object()) return make_error(b.error());
    return b.take();
  }
  if (value.is_array()) {
    // Checked before any value is read, so set() only gets valid positions. An array that is too
    // short is refused afterwards, once its values have passed their type checks.
    if (value.size() > FIELD_COUNT) return make_error(RecordBuilder::length_error(value.size()));
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!b.set(i, value[i])) return make_error(b.error());
    }
    if (!b.finish_array(value.size())) return make_error(b.error());
    return b.take();
  }
  return make_error(type_error(value, RECORD_EXPECTED));
}

namespace {

// How a field is named to a person.
constexpr std::array<std::string_view, FIELD_COUNT> FIELD_WORDS = {
    "id", "name", "folder", "protocol", "host", "port", "user name", "authentication type", "key path",
    "saved-password flag", "default remote path", "certificate setting", "creation time",
};

// Text is shown without quotes, anything else as JSON.
std::string shown_value(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Picks what a person would recognise: the name, else the id, else the position counted from 1, so
// index 0 is shown as 1. Empty or non-text values are passed over.
std::string connection_label(const Json& v, std::size_t index) {
  for (const char* key : {"name", "id"}) {
    if (v.is_object() && v.contains(key) && v[key].is_string() && !v[key].get<std::string>().empty()) {
      return fmt::format("'{}'", v[key].get<std::string>());
    }
  }
  if (v.is_array()) {
    for (std::size_t i : {std::size_t(F_NAME), std::size_t(F_ID)}) {
      if (i < v.size() && v[i].is_string() && !v[i].get<std::string>().empty()) {
        return fmt::format("'{}'", v[i].get<std::string>());
      }
    }
  }
  return std::to_string(index + 1);
}

// The first field of a record whose value cannot be read, with that value.
std::optional<std::pair<std::size_t, Json>> first_invalid_field(const Json& v) {
  for (std::size_t i = 0; i < FIELD_COUNT; ++i) {
    const Json* value = nullptr;
    if (v.is_object()) {
      auto it = v.find(FIELD_NAMES[i]);
      if (it != v.end()) value = &*it;
    } else if (v.is_array() && i < v.size()) {
      value = &v[i];
    }
    // Tries the value with the same set() that reads profiles, on a new builder, so this search
    // cannot disagree with the reader about what is valid.
    RecordBuilder b;
    if (value && !b.set(i, *value)) return std::make_pair(i, *value);
  }
  return std::nullopt;
}

// Goes from the broadest fault to the narrowest: not a record, an unreadable value, a missing
// field. The reader's own text is used when none of these fits, as for an array of 14 elements
// whose first 13 are valid.
std::string plain_record_error(const Json& v, std::size_t index, const std::string& reader_error) {
  const std::string label = connection_label(v, index);
  if (!v.is_object() && !v.is_array()) return fmt::format("Connection {} is not a connection record", label);
  if (auto bad = first_invalid_field(v)) {
    return fmt::format("Connection {} has an invalid {}: {}", label, FIELD_WORDS[bad->first], shown_value(bad->second));
  }
  for (std::size_t i : {std::size_t(F_ID), std::size_t(F_HOST), std::size_t(F_USERNAME)}) {
    // In an array, presence is a matter of length: with 5 elements the host at index 4 is there,
    // but the user name at index 6 is not.
    const bool present = v.is_object() ? v.contains(FIELD_NAMES[i]) : i < v.size();
    if (!present) return fmt::format("Connection {} has no {}", label, FIELD_WORDS[i]);
  }
  return fmt::format("Connection {} is not a valid connection: {}", label, reader_error);
}

}  // namespace

Result<std::vector<SavedConnectionProfile>> profiles_to_import(const nlohmann::json& list) {
  if (!list.is_array()) return make_error("The connections to restore are not a list");
  std::vector<SavedConnectionProfile> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto p = profile_from_json(list[i]);
    // One bad record refuses the whole list; its index is passed on so that it can be named even
    // without a usable name or id.
    if (!p.ok()) return make_error(plain_record_error(list[i], i, p.error()));
    out.push_back(std::move(p).value());
  }
  return out;
}

Result<std::vector<SavedConnectionProfile>> profiles_from_text(std::string_view text) {
  FileReader reader;
  // Strict parsing refuses text after the end of the list.
  bool ok = Json::sax_parse(text, &reader, Json::input_format_t::json, /*strict=*/true);
  if (!ok) return make_error(reader.error().empty() ? std::string("invalid JSON") : reader.error());
  return reader.take();
}

// ordered_json keeps the order of insertion, so the keys come out as listed in FIELD_NAMES. A
// missing optional is written as null and not left out, which the reader turns back into no value.
nlohmann::ordered_json profile_to_json(const SavedConnectionProfile& p) {
  auto opt = [](const std::optional<std::string>& s) { return s ? nlohmann::ordered_json(*s) : nullptr; };
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["group"] = opt(p.group);
  j["protocol"] = p.protocol;
  j["host"] = p.host;
  j["port"] = p.port;
  j["username"] = p.username;
  j["auth_type"] = p.auth_type;
  j["key_path"] = opt(p.key_path);
  j["has_saved_secret"] = p.has_saved_secret;
  j["default_remote_path"] = opt(p.default_remote_path);
  j["allow_invalid_certs"] = p.allow_invalid_certs;
  j["created_at"] = p.created_at;
  return j;
}

nlohmann::ordered_json profiles_to_json(const std::vector<SavedConnectionProfile>& list) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& p : list) a.push_back(profile_to_json(p));
  return a;
}

// Gives one line without indentation. The library's dump() throws when a text field is not valid
// UTF-8, and that reaches the caller, here and in profiles_to_pretty.
std::string profile_to_compact(const SavedConnectionProfile& p) { return profile_to_json(p).dump(); }

std::string profiles_to_pretty(const std::vector<SavedConnectionProfile>& list) {
  return profiles_to_json(list).dump(2);
}

}  // namespace tarnvale::keychain::profiles

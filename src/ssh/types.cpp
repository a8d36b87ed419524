/*
 * Decodes the JSON connect request and its authentication method into the SSH records, accepting
 * both object and array forms. The request decoder hands its auth value to the method decoder,
 * which first turns the tag into an index and then reads the content that index calls for. Bad
 * input ends in a DecodeError, so a caller gets a complete record or none.
 */
#include "ssh/types.hpp"

#include <fmt/format.h>

namespace tarnvale::ssh {

std::string default_term() { return "xterm-256color"; }

const char* SshAuthMethod::label() const {
  if (is_password()) return "password";
  if (is_key_file()) return "private key";
  return "SSH agent";
}

}  // namespace tarnvale::ssh

namespace tarnvale::base {

namespace {

constexpr const char* VARIANTS = "expected one of `Password`, `KeyFile`, `Agent`";

int tag_index(const std::string& t) {
  if (t == "Password") return 0;
  if (t == "KeyFile") return 1;
  if (t == "Agent") return 2;
  return -1;
}

// Accepts the tag as a string or, when allow_object is set, as an object with one key and a null
// value: {"Agent": null} gives 2, like "Agent". An unknown name throws, so decode_content only
// receives 0, 1 or 2.
int decode_tag(const Json& v, bool allow_object) {
  if (v.is_string()) {
    int i = tag_index(v.get<std::string>());
    if (i < 0) throw DecodeError(fmt::format("unknown variant `{}`, {}", v.get<std::string>(), VARIANTS));
    return i;
  }
  if (allow_object && v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    int i = tag_index(v.begin().key());
    if (i < 0) throw DecodeError(fmt::format("unknown variant `{}`, {}", v.begin().key(), VARIANTS));
    return i;
  }
  throw_invalid_type(v, "variant identifier");
}

// A null pointer means the content was absent, which differs from a JSON null. Password and
// KeyFile need content; Agent takes either absent or null.
ssh::SshAuthMethod decode_content(int tag, const Json* value) {
  ssh::SshAuthMethod m;
  switch (tag) {
    case 0: {
      if (!value) throw DecodeError("missing field `value`");
      m.method = ssh::PasswordAuth{JsonDecode<std::string>::decode(*value)};
      return m;
    }
    case 1: {
      if (!value) throw DecodeError("missing field `value`");
      if (!value->is_object()) throw_invalid_type(*value, "struct variant SshAuthMethod::KeyFile");
      ssh::KeyFileAuth k;
      auto p = value->find("path");
      if (p == value->end()) throw DecodeError("missing field `path`");
      k.path = JsonDecode<std::string>::decode(*p);
      auto pp = value->find("passphrase");
      // An absent passphrase leaves the optional empty; a present one must still decode.
      if (pp != value->end()) k.passphrase = JsonDecode<std::optional<std::string>>::decode(*pp);
      m.method = std::move(k);
      return m;
    }
    default:
      if (value && !value->is_null()) throw_invalid_type(*value, "unit variant");
      m.method = ssh::AgentAuth{};
      return m;
  }
}

}  // namespace

ssh::SshAuthMethod JsonDecode<ssh::SshAuthMethod>::decode(const Json& v) {
  if (v.is_array()) {
    // The array form has no way to leave the content out, so an agent login is written ["Agent",
    // null].
    if (v.size() != 2) throw DecodeError(fmt::format("invalid length {}, expected tuple of 2 elements", v.size()));
    int tag = decode_tag(v[0], false);
    return decode_content(tag, &v[1]);
  }
  if (!v.is_object()) throw_invalid_type(v, "adjacently tagged enum SshAuthMethod");
  auto t = v.find("type");
  if (t == v.end()) throw DecodeError("missing field `type`");
  // The tag is decoded before the content is looked up, so an unknown method is reported even when
  // "value" is missing too.
  int tag = decode_tag(*t, true);
  auto val = v.find("value");
  return decode_content(tag, val == v.end() ? nullptr : &*val);
}

ssh::SshConnectConfig JsonDecode<ssh::SshConnectConfig>::decode(const Json& v) {
  ssh::SshConnectConfig c;
  if (v.is_array()) {
    // The first four elements are required. The last three may only be dropped from the end: five
    // elements set cols and leave rows at 24 and term at its default.
    if (v.size() < 4 || v.size() > 7) {
      throw DecodeError(fmt::format("invalid length {}, expected struct SshConnectConfig with 7 elements", v.size()));
    }
    c.host = JsonDecode<std::string>::decode(v[0]);
    c.port = JsonDecode<uint16_t>::decode(v[1]);
    c.username = JsonDecode<std::string>::decode(v[2]);
    c.auth = JsonDecode<ssh::SshAuthMethod>::decode(v[3]);
    if (v.size() > 4) c.cols = JsonDecode<uint32_t>::decode(v[4]);
    if (v.size() > 5) c.rows = JsonDecode<uint32_t>::decode(v[5]);
    if (v.size() > 6) c.term = JsonDecode<std::string>::decode(v[6]);
    return c;
  }
  if (!v.is_object()) throw_invalid_type(v, "struct SshConnectConfig");
  bool has_host = false, has_user = false, has_auth = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    if (k == "host") {
      c.host = JsonDecode<std::string>::decode(*it);
      has_host = true;
    } else if (k == "port") {
      c.port = JsonDecode<uint16_t>::decode(*it);
    } else if (k == "username") {
      c.username = JsonDecode<std::string>::decode(*it);
      has_user = true;
    } else if (k == "auth") {
      c.auth = JsonDecode<ssh::SshAuthMethod>::decode(*it);
      has_auth = true;
    } else if (k == "cols") {
      c.cols = JsonDecode<uint32_t>::decode(*it);
    } else if (k == "rows") {
      c.rows = JsonDecode<uint32_t>::decode(*it);
    } else if (k == "term") {
      c.term = JsonDecode<std::string>::decode(*it);
    }
  }
  // Checked after the loop, so a value that fails to decode is reported before a missing key. The
  // flags are needed because an empty host or username is accepted and cannot stand for "not
  // given". Port, cols, rows and term keep their defaults when absent.
  if (!has_host) throw DecodeError("missing field `host`");
  if (!has_user) throw DecodeError("missing field `username`");
  if (!has_auth) throw DecodeError("missing field `auth`");
  return c;
}

}  // namespace tarnvale::base

#include "files/listing_json.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

namespace tarnvale::files {
namespace {

// Printable ASCII other than the quote and the backslash is written as it is; any other text
// goes through the JSON library's serialiser, which escapes and replaces ill-formed UTF-8.
bool plain(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') return false;
  }
  return true;
}

void append_text(std::string& out, std::string_view s) {
  if (plain(s)) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  out += nlohmann::ordered_json(std::string(s)).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void append_optional_text(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    append_text(out, *s);
  } else {
    out += "null";
  }
}

void append_number(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

}  // namespace

void append_entry_json(std::string& out, const RemoteEntry& e) {
  out += "{\"name\":";
  append_text(out, e.name);
  out += ",\"path\":";
  append_text(out, e.path);
  out += ",\"is_dir\":";
  append_bool(out, e.is_dir);
  out += ",\"is_symlink\":";
  append_bool(out, e.is_symlink);
  out += ",\"symlink_target\":";
  append_optional_text(out, e.symlink_target);
  out += ",\"size\":";
  append_number(out, e.size);
  out += ",\"modified\":";
  append_number(out, e.modified);
  out += ",\"permissions\":";
  append_number(out, e.permissions);
  out += ",\"owner\":";
  append_optional_text(out, e.owner);
  out += ",\"group\":";
  append_optional_text(out, e.group);
  out += '}';
}

std::string listing_json(std::string_view path, const std::vector<RemoteEntry>& entries) {
  // The fixed part of an entry is about 140 bytes; names and paths come on top.
  std::size_t size = path.size() + 16;
  for (const auto& e : entries) size += 160 + e.name.size() + e.path.size();
  std::string out;
  out.reserve(size);
  out += '[';
  append_text(out, path);
  out += ",[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    append_entry_json(out, entries[i]);
  }
  out += "]]";
  return out;
}

}  // namespace tarnvale::files

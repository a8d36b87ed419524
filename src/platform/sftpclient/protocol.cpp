/*
 * Translates between SFTP packets and C++ values in both directions. Going out, a PacketWriter
 * gathers a type byte and fields behind a reserved length slot, which finish() fills in last.
 * Coming in, the Framer cuts the byte stream into bodies, and decode_version() or decode_reply()
 * reads a body through a PacketReader, whose fields must be taken in wire order. Integers are
 * big-endian, and a field that runs past the body makes the read return nothing. Decoded replies
 * own their strings, so they outlive the framer's buffer.
 */
#include "platform/sftpclient/protocol.hpp"

#include <fmt/format.h>

namespace tarnvale::platform::sftpclient {

std::string status_text(uint32_t code) {
  switch (code) {
    case FX_OK: return "Success";
    case FX_EOF: return "End of file";
    case FX_NO_SUCH_FILE: return "No such file or directory";
    case FX_PERMISSION_DENIED: return "Permission denied";
    case FX_FAILURE: return "Operation failed on the server";
    case FX_BAD_MESSAGE: return "The server could not read the request";
    case FX_NO_CONNECTION: return "No connection";
    case FX_CONNECTION_LOST: return "Connection lost";
    case FX_OP_UNSUPPORTED: return "Operation not supported by the server";
    default: return fmt::format("Unknown SFTP status {}", code);
  }
}

PacketWriter::PacketWriter(uint8_t type) {
  buf_.reserve(64);
  // The length is unknown until the last field is in, so four zero bytes hold its place for
  // finish().
  buf_.append(4, '\0');
  buf_.push_back(static_cast<char>(type));
}

PacketWriter& PacketWriter::u8(uint8_t v) {
  buf_.push_back(static_cast<char>(v));
  return *this;
}

PacketWriter& PacketWriter::u32(uint32_t v) {
  char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  buf_.append(b, 4);
  return *this;
}

PacketWriter& PacketWriter::u64(uint64_t v) {
  u32(static_cast<uint32_t>(v >> 32));
  return u32(static_cast<uint32_t>(v));
}

PacketWriter& PacketWriter::str(std::string_view s) {
  // Length first, then the raw bytes without a terminator: "ab" becomes 00 00 00 02 61 62.
  u32(static_cast<uint32_t>(s.size()));
  buf_.append(s.data(), s.size());
  return *this;
}

PacketWriter& PacketWriter::attrs(const Attrs& a) {
  // The flags precede the values on the wire, so they are settled first and then decide what is
  // written. uid and gid share one flag, as do atime and mtime, so a pair with only one half set
  // is left out.
  uint32_t flags = 0;
  if (a.size) flags |= ATTR_SIZE;
  if (a.uid && a.gid) flags |= ATTR_UIDGID;
  if (a.permissions) flags |= ATTR_PERMISSIONS;
  if (a.atime && a.mtime) flags |= ATTR_ACMODTIME;
  if (!a.extended.empty()) flags |= ATTR_EXTENDED;
  u32(flags);
  // The values follow in this fixed order, which PacketReader::attrs() mirrors; no tag on the wire
  // separates them.
  if (flags & ATTR_SIZE) u64(*a.size);
  if (flags & ATTR_UIDGID) u32(*a.uid).u32(*a.gid);
  if (flags & ATTR_PERMISSIONS) u32(*a.permissions);
  if (flags & ATTR_ACMODTIME) u32(*a.atime).u32(*a.mtime);
  if (flags & ATTR_EXTENDED) {
    u32(static_cast<uint32_t>(a.extended.size()));
    for (const auto& [k, v] : a.extended) str(k).str(v);
  }
  return *this;
}

std::string PacketWriter::finish() {
  // The prefix does not count itself. A type byte and one u32 make a 9-byte buffer, so the prefix
  // becomes 00 00 00 05. The buffer is then moved out, which leaves the writer spent.
  uint32_t len = static_cast<uint32_t>(buf_.size() - 4);
  buf_[0] = char(len >> 24);
  buf_[1] = char(len >> 16);
  buf_[2] = char(len >> 8);
  buf_[3] = char(len);
  return std::move(buf_);
}

std::optional<uint8_t> PacketReader::u8() {
  if (remaining() < 1) return std::nullopt;
  return static_cast<uint8_t>(data_[pos_++]);
}

std::optional<uint32_t> PacketReader::u32() {
  if (remaining() < 4) return std::nullopt;
  // Unsigned bytes keep a value of 0x80 or more from being sign-extended when widened.
  auto b = reinterpret_cast<const unsigned char*>(data_.data() + pos_);
  pos_ += 4;
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

std::optional<uint64_t> PacketReader::u64() {
  auto hi = u32();
  if (!hi) return std::nullopt;
  auto lo = u32();
  if (!lo) return std::nullopt;
  return (uint64_t(*hi) << 32) | *lo;
}

std::optional<std::string> PacketReader::str() {
  auto len = u32();
  // The length is compared with what is left after it, so the read cannot pass the end of the
  // body.
  if (!len || remaining() < *len) return std::nullopt;
  std::string s(data_.substr(pos_, *len));
  pos_ += *len;
  return s;
}

std::optional<Attrs> PacketReader::attrs() {
  Attrs a;
  auto flags = u32();
  if (!flags) return std::nullopt;
  // A field whose flag is clear stays empty, so a caller can tell an unsent size from a size of
  // zero.
  if (*flags & ATTR_SIZE) {
    if (!(a.size = u64())) return std::nullopt;
  }
  if (*flags & ATTR_UIDGID) {
    if (!(a.uid = u32()) || !(a.gid = u32())) return std::nullopt;
  }
  if (*flags & ATTR_PERMISSIONS) {
    if (!(a.permissions = u32())) return std::nullopt;
  }
  if (*flags & ATTR_ACMODTIME) {
    if (!(a.atime = u32()) || !(a.mtime = u32())) return std::nullopt;
  }
  if (*flags & ATTR_EXTENDED) {
    auto count = u32();
    if (!count) return std::nullopt;
    // Each pair takes at least 8 bytes: refuse counts the packet cannot hold before reserving.
    if (*count > remaining() / 8) return std::nullopt;
    for (uint32_t i = 0; i < *count; ++i) {
      auto k = str();
      if (!k) return std::nullopt;
      auto v = str();
      if (!v) return std::nullopt;
      a.extended.emplace_back(std::move(*k), std::move(*v));
    }
  }
  return a;
}

std::optional<DecodedPacket> decode_reply(std::string_view body) {
  PacketReader r(body);
  auto type = r.u8();
  auto id = r.u32();
  if (!type || !id) return std::nullopt;
  DecodedPacket out;
  out.request_id = *id;
  switch (*type) {
    case FXP_STATUS: {
      StatusReply s;
      auto code = r.u32();
      if (!code) return std::nullopt;
      s.code = *code;
      // Message and language tag are optional in practice (some servers omit them).
      if (auto m = r.str()) s.message = std::move(*m);
      out.reply = std::move(s);
      return out;
    }
    case FXP_HANDLE: {
      auto h = r.str();
      if (!h) return std::nullopt;
      out.reply = HandleReply{std::move(*h)};
      return out;
    }
    case FXP_DATA: {
      auto d = r.str();
      if (!d) return std::nullopt;
      out.reply = DataReply{std::move(*d)};
      return out;
    }
    case FXP_NAME: {
      auto count = r.u32();
      if (!count) return std::nullopt;
      // An entry takes at least 12 bytes (two empty strings and the attribute flags).
      if (*count > r.remaining() / 12) return std::nullopt;
      NameReply n;
      // The check above bounds this allocation: with 30 bytes left, at most 2 entries pass (30 /
      // 12).
      n.entries.reserve(*count);
      for (uint32_t i = 0; i < *count; ++i) {
        NameEntry e;
        auto f = r.str();
        if (!f) return std::nullopt;
        auto l = r.str();
        if (!l) return std::nullopt;
        auto a = r.attrs();
        if (!a) return std::nullopt;
        e.filename = std::move(*f);
        e.longname = std::move(*l);
        e.attrs = std::move(*a);
        n.entries.push_back(std::move(e));
      }
      out.reply = std::move(n);
      return out;
    }
    case FXP_ATTRS: {
      auto a = r.attrs();
      if (!a) return std::nullopt;
      out.reply = AttrsReply{std::move(*a)};
      return out;
    }
    case FXP_EXTENDED_REPLY:
      out.reply = ExtendedReply{std::string(r.rest())};
      return out;
    // FXP_VERSION lands here too: a version number stands where replies carry the request id, so
    // decode_version() reads it.
    default:
      return std::nullopt;
  }
}

std::optional<VersionReply> decode_version(std::string_view body) {
  PacketReader r(body);
  auto type = r.u8();
  if (!type || *type != FXP_VERSION) return std::nullopt;
  auto v = r.u32();
  if (!v) return std::nullopt;
  VersionReply out;
  out.version = *v;
  // The pairs run to the end of the body with no count before them. None at all is valid; half a
  // pair rejects the whole reply.
  while (r.remaining() > 0) {
    auto name = r.str();
    if (!name) return std::nullopt;
    auto data = r.str();
    if (!data) return std::nullopt;
    out.extensions.emplace_back(std::move(*name), std::move(*data));
  }
  return out;
}

std::optional<LimitsReply> decode_limits(std::string_view payload) {
  PacketReader r(payload);
  LimitsReply l;
  // Declarators of one declaration are evaluated left to right, so the four reads follow the wire
  // order.
  auto a = r.u64(), b = r.u64(), c = r.u64(), d = r.u64();
  if (!a || !b || !c || !d) return std::nullopt;
  l.max_packet_length = *a;
  l.max_read_length = *b;
  l.max_write_length = *c;
  l.max_open_handles = *d;
  return l;
}

std::optional<std::string_view> Framer::next_view() {
  if (broken_) return std::nullopt;
  // Drop the consumed prefix before handing out a new view (an earlier view ends here). A fully
  // consumed buffer is simply emptied; otherwise the rest (less than the consumed part) moves down.
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 65536 && pos_ * 2 > buf_.size()) {
    // With pos_ at 70000 in a buffer of 100000, 30000 bytes move down. Below the threshold nothing
    // moves, so small packets do not cost a move each.
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  if (buf_.size() - pos_ < 4) return std::nullopt;
  auto b = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
  uint32_t len = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
  // A body has at least its type byte, so zero is as invalid as a length over the maximum.
  if (len == 0 || len > max_packet_) {
    broken_ = true;
    return std::nullopt;
  }
  // The packet is still incomplete. pos_ stays on its length, so the next call reads that again.
  if (buf_.size() - pos_ - 4 < len) return std::nullopt;
  std::string_view body(buf_.data() + pos_ + 4, len);
  // Only the position moves on; the bytes stay in buf_ until a later call, which keeps the
  // returned view valid.
  pos_ += 4 + std::size_t(len);
  return body;
}

std::optional<std::string> Framer::next() {
  auto v = next_view();
  if (!v) return std::nullopt;
  return std::string(*v);
}

}  // namespace tarnvale::platform::sftpclient

#pragma once
// SFTP version 3 wire format: packet types, attributes, encoding of requests, decoding of replies,
// the stream framer and the one translator of status codes into display texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarnvale::platform::sftpclient {

constexpr uint32_t SFTP_VERSION = 3;

// Packet types.
constexpr uint8_t FXP_INIT = 1;
constexpr uint8_t FXP_VERSION = 2;
constexpr uint8_t FXP_OPEN = 3;
constexpr uint8_t FXP_CLOSE = 4;
constexpr uint8_t FXP_READ = 5;
constexpr uint8_t FXP_WRITE = 6;
constexpr uint8_t FXP_LSTAT = 7;
constexpr uint8_t FXP_FSTAT = 8;
constexpr uint8_t FXP_SETSTAT = 9;
constexpr uint8_t FXP_FSETSTAT = 10;
constexpr uint8_t FXP_OPENDIR = 11;
constexpr uint8_t FXP_READDIR = 12;
constexpr uint8_t FXP_REMOVE = 13;
constexpr uint8_t FXP_MKDIR = 14;
constexpr uint8_t FXP_RMDIR = 15;
constexpr uint8_t FXP_REALPATH = 16;
constexpr uint8_t FXP_STAT = 17;
constexpr uint8_t FXP_RENAME = 18;
constexpr uint8_t FXP_READLINK = 19;
constexpr uint8_t FXP_SYMLINK = 20;
constexpr uint8_t FXP_STATUS = 101;
constexpr uint8_t FXP_HANDLE = 102;
constexpr uint8_t FXP_DATA = 103;
constexpr uint8_t FXP_NAME = 104;
constexpr uint8_t FXP_ATTRS = 105;
constexpr uint8_t FXP_EXTENDED = 200;
constexpr uint8_t FXP_EXTENDED_REPLY = 201;

// Status codes.
constexpr uint32_t FX_OK = 0;
constexpr uint32_t FX_EOF = 1;
constexpr uint32_t FX_NO_SUCH_FILE = 2;
constexpr uint32_t FX_PERMISSION_DENIED = 3;
constexpr uint32_t FX_FAILURE = 4;
constexpr uint32_t FX_BAD_MESSAGE = 5;
constexpr uint32_t FX_NO_CONNECTION = 6;
constexpr uint32_t FX_CONNECTION_LOST = 7;
constexpr uint32_t FX_OP_UNSUPPORTED = 8;

// Open flags.
constexpr uint32_t FXF_READ = 0x01;
constexpr uint32_t FXF_WRITE = 0x02;
constexpr uint32_t FXF_APPEND = 0x04;
constexpr uint32_t FXF_CREAT = 0x08;
constexpr uint32_t FXF_TRUNC = 0x10;
constexpr uint32_t FXF_EXCL = 0x20;

// Attribute flags.
constexpr uint32_t ATTR_SIZE = 0x01;
constexpr uint32_t ATTR_UIDGID = 0x02;
constexpr uint32_t ATTR_PERMISSIONS = 0x04;
constexpr uint32_t ATTR_ACMODTIME = 0x08;
constexpr uint32_t ATTR_EXTENDED = 0x80000000u;

// File type bits of the mode word.
constexpr uint32_t MODE_TYPE_MASK = 0xF000;
constexpr uint32_t MODE_DIR = 0x4000;
constexpr uint32_t MODE_REGULAR = 0x8000;
constexpr uint32_t MODE_SYMLINK = 0xA000;

// Extension names detected at start-up.
constexpr std::string_view EXT_LIMITS = "limits@openssh.com";
constexpr std::string_view EXT_POSIX_RENAME = "posix-rename@openssh.com";
constexpr std::string_view EXT_FSYNC = "fsync@openssh.com";

// Largest packet accepted from a server (a reply is never near this in practice).
constexpr uint32_t MAX_INCOMING_PACKET = 4 * 1024 * 1024;

struct Attrs {
  std::optional<uint64_t> size;
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  std::optional<uint32_t> permissions;
  std::optional<uint32_t> atime;
  std::optional<uint32_t> mtime;
  std::vector<std::pair<std::string, std::string>> extended;

  uint32_t type_bits() const { return permissions ? (*permissions & MODE_TYPE_MASK) : 0; }
  bool is_dir() const { return permissions && type_bits() == MODE_DIR; }
  bool is_symlink() const { return permissions && type_bits() == MODE_SYMLINK; }
  bool is_regular() const { return permissions && type_bits() == MODE_REGULAR; }
};

struct NameEntry {
  std::string filename;
  std::string longname;
  Attrs attrs;
};

// Decoded replies.
struct StatusReply {
  uint32_t code = 0;
  std::string message;
};
struct HandleReply {
  std::string handle;
};
struct DataReply {
  std::string data;
};
struct NameReply {
  std::vector<NameEntry> entries;
};
struct AttrsReply {
  Attrs attrs;
};
struct ExtendedReply {
  std::string payload;  // the bytes after the request id
};
using Reply = std::variant<StatusReply, HandleReply, DataReply, NameReply, AttrsReply, ExtendedReply>;

struct VersionReply {
  uint32_t version = 0;
  std::vector<std::pair<std::string, std::string>> extensions;
};

struct LimitsReply {
  uint64_t max_packet_length = 0;
  uint64_t max_read_length = 0;
  uint64_t max_write_length = 0;
  uint64_t max_open_handles = 0;
};

// The display text of a status code (one translator for the whole program).
std::string status_text(uint32_t code);

// Builds one packet (length prefix included).
class PacketWriter {
 public:
  explicit PacketWriter(uint8_t type);
  PacketWriter& u8(uint8_t v);
  PacketWriter& u32(uint32_t v);
  PacketWriter& u64(uint64_t v);
  PacketWriter& str(std::string_view s);
  PacketWriter& attrs(const Attrs& a);
  // Finishes the packet: patches the length and returns the bytes.
  std::string finish();
  std::size_t size() const { return buf_.size(); }

 private:
  std::string buf_;
};

// Reads fields of one packet body; every read fails softly (ok() turns false) past the end.
class PacketReader {
 public:
  explicit PacketReader(std::string_view body) : data_(body) {}
  std::optional<uint8_t> u8();
  std::optional<uint32_t> u32();
  std::optional<uint64_t> u64();
  std::optional<std::string> str();
  std::optional<Attrs> attrs();
  std::size_t remaining() const { return data_.size() - pos_; }
  std::string_view rest() const { return data_.substr(pos_); }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// A reply packet body (type byte first, no length prefix) split into request id and reply.
struct DecodedPacket {
  uint32_t request_id = 0;
  Reply reply;
};
// Nothing when the body is malformed or of a type that is not a reply.
std::optional<DecodedPacket> decode_reply(std::string_view body);
std::optional<VersionReply> decode_version(std::string_view body);
std::optional<LimitsReply> decode_limits(std::string_view payload);

// Splits a byte stream into packet bodies.
class Framer {
 public:
  explicit Framer(uint32_t max_packet = MAX_INCOMING_PACKET) : max_packet_(max_packet) {}
  void feed(std::string_view bytes) { buf_.append(bytes.data(), bytes.size()); }
  // Where incoming bytes may be appended directly (the same as feed, without a copy in between).
  std::string& input() { return buf_; }
  // The next whole packet body, nothing when more bytes are needed. Sets broken() on a length
  // of zero or over the maximum; the stream cannot be resynchronised after that.
  std::optional<std::string> next();
  // The same as a view into the framer's buffer, valid until the next call of next, next_view,
  // feed or a change through input().
  std::optional<std::string_view> next_view();
  bool broken() const { return broken_; }

 private:
  std::string buf_;
  std::size_t pos_ = 0;
  uint32_t max_packet_;
  bool broken_ = false;
};

}  // namespace tarnvale::platform::sftpclient

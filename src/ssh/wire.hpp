#pragma once
// SSH wire encoding (RFC 4251): big-endian uint32 and length-prefixed strings.
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnvale::ssh::wire {

// Reads from a byte view; every read fails (returns false) when the data runs short.
class Reader {
 public:
  explicit Reader(std::string_view d) : d_(d) {}
  bool u8(uint8_t& v) {
    if (d_.size() < 1) return false;
    v = static_cast<uint8_t>(d_[0]);
    d_.remove_prefix(1);
    return true;
  }
  bool u32(uint32_t& v) {
    if (d_.size() < 4) return false;
    v = (uint32_t(uint8_t(d_[0])) << 24) | (uint32_t(uint8_t(d_[1])) << 16) | (uint32_t(uint8_t(d_[2])) << 8) |
        uint32_t(uint8_t(d_[3]));
    d_.remove_prefix(4);
    return true;
  }
  // Skips a uint64.
  bool u64() {
    if (d_.size() < 8) return false;
    d_.remove_prefix(8);
    return true;
  }
  bool str(std::string_view& v) {
    uint32_t n;
    if (!u32(n) || d_.size() < n) return false;
    v = d_.substr(0, n);
    d_.remove_prefix(n);
    return true;
  }
  bool skip_strings(int count) {
    std::string_view ignored;
    for (int i = 0; i < count; ++i) {
      if (!str(ignored)) return false;
    }
    return true;
  }
  bool empty() const { return d_.empty(); }

 private:
  std::string_view d_;
};

inline void put_u32(std::string& out, uint32_t v) {
  out.push_back(char(v >> 24));
  out.push_back(char(v >> 16));
  out.push_back(char(v >> 8));
  out.push_back(char(v));
}

inline void put_str(std::string& out, std::string_view s) {
  put_u32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

}  // namespace tarnvale::ssh::wire

// Fuzz target: the SFTP reply framer and packet decoders fed arbitrary bytes from a server.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/sftpclient/protocol.hpp"

using namespace tarnvale::platform::sftpclient;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first byte picks how the stream is cut into reads, so partial packets get exercised.
  std::size_t step = in.empty() ? 1 : (static_cast<unsigned char>(in[0]) % 17) + 1;
  Framer framer(1 << 20);
  bool first = true;
  for (std::size_t pos = 0; pos < in.size(); pos += step) {
    framer.feed(in.substr(pos, step));
    while (auto body = framer.next()) {
      if (first) {
        (void)decode_version(*body);
        first = false;
      }
      if (auto p = decode_reply(*body)) {
        if (auto* ext = std::get_if<ExtendedReply>(&p->reply)) (void)decode_limits(ext->payload);
        if (auto* n = std::get_if<NameReply>(&p->reply)) {
          for (const auto& e : n->entries) (void)e.attrs.is_dir();
        }
      }
    }
    if (framer.broken()) break;
  }
  // The decoders on the raw input as one body too.
  (void)decode_reply(in);
  (void)decode_version(in);
  (void)decode_limits(in);
  PacketReader r(in);
  (void)r.attrs();
  return 0;
}

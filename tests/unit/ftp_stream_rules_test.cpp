// Line ends of ASCII-type FTP data: LF on disk, CR LF on the wire, across chunk boundaries.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transfer/ftp_stream.hpp"

using tarnvale::transfer::AsciiFromWire;
using tarnvale::transfer::AsciiToWire;

namespace {

template <class Conv>
std::string run(const std::vector<std::string>& chunks) {
  Conv conv;
  std::string all, out;
  for (const auto& c : chunks) {
    conv.convert(c, out);
    all += out;
  }
  if constexpr (requires { conv.finish(out); }) {
    conv.finish(out);
    all += out;
  }
  return all;
}

}  // namespace

TEST(FtpAsciiLines, ToWire) {
  struct Case {
    std::vector<std::string> chunks;
    std::string wire;
  } cases[] = {
      {{"a\nb\n"}, "a\r\nb\r\n"},
      {{"a\r\nb"}, "a\r\nb"},           // already CR LF: kept, not doubled
      {{"a\r", "\nb\n"}, "a\r\nb\r\n"},  // the CR of a CR LF at the end of a chunk
      {{"\n\n"}, "\r\n\r\n"},
      {{"a\rb"}, "a\rb"},  // a lone CR is data
      {{""}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(run<AsciiToWire>(c.chunks), c.wire) << testing::PrintToString(c.chunks);
}

TEST(FtpAsciiLines, FromWire) {
  struct Case {
    std::vector<std::string> chunks;
    std::string local;
  } cases[] = {
      {{"a\r\nb\r\n"}, "a\nb\n"},
      {{"a\r", "\nb"}, "a\nb"},  // CR LF split between chunks
      {{"a\r"}, "a\r"},          // a CR at the very end is kept
      {{"a\r\r\n"}, "a\r\n"},
      {{"a\rb\n"}, "a\rb\n"},
      {{"\r", "\r", "\n"}, "\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(run<AsciiFromWire>(c.chunks), c.local) << testing::PrintToString(c.chunks);
}

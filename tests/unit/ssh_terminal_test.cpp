// Terminal output rules: the synchronised-output scanner, the coalescer (injected clock) and the
// history cut.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ssh/terminal.hpp"

using namespace tarnvale::ssh::terminal;
using namespace std::chrono_literals;

namespace {

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
const std::string BEGIN = "\x1b[?2026h";
const std::string END = "\x1b[?2026l";

struct Scanner {
  std::array<uint8_t, CARRY_MAX> carry{};
  size_t len = 0;
  bool sync = false;
  bool feed(const std::string& s) {
    auto b = bytes(s);
    return scan_dec_sync_mode(carry, len, b, sync);
  }
};

}  // namespace

TEST(DecSyncScanner, MarkersAcrossChunks) {
  {
    Scanner s;
    EXPECT_FALSE(s.feed("abc" + BEGIN.substr(0, 3)));
    EXPECT_FALSE(s.sync);
    EXPECT_FALSE(s.feed(BEGIN.substr(3)));
    EXPECT_TRUE(s.sync);
  }
  {
    Scanner s;  // one byte per chunk
    for (char c : BEGIN) s.feed(std::string(1, c));
    EXPECT_TRUE(s.sync);
    bool end = false;
    for (char c : END) end |= s.feed(std::string(1, c));
    EXPECT_TRUE(end);
    EXPECT_FALSE(s.sync);
  }
  {
    Scanner s;  // end then begin in one chunk: end seen, flag on
    s.feed(BEGIN);
    EXPECT_TRUE(s.feed("x" + END + "y" + BEGIN));
    EXPECT_TRUE(s.sync);
  }
  {
    Scanner s;  // an empty chunk changes nothing
    s.feed("ab");
    EXPECT_FALSE(s.feed(""));
    EXPECT_EQ(s.len, 2u);
    EXPECT_FALSE(s.feed(std::string("\x1b[?2026x")));
    EXPECT_FALSE(s.sync);
  }
}

TEST(OutputCoalescer, DeliveryRules) {
  auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  {
    OutputCoalescer c;  // small echo into an empty buffer: at once
    EXPECT_TRUE(c.on_chunk(bytes("a"), t0));
    EXPECT_EQ(c.take_pending().size(), 1u);
  }
  {
    OutputCoalescer c;  // 129 bytes: gathered for 750 us
    EXPECT_FALSE(c.on_chunk(std::vector<uint8_t>(129, 'x'), t0));
    EXPECT_EQ(c.deadline(), t0 + 750us);
    EXPECT_FALSE(c.on_chunk(bytes("yy"), t0 + 100us));
    EXPECT_EQ(c.deadline(), t0 + 750us);
    c.on_deadline();
    EXPECT_EQ(c.take_pending().size(), 131u);
  }
  {
    OutputCoalescer c;  // 10 pending, then 2 more: no immediate delivery
    std::vector<uint8_t> ten(10, 'a');
    EXPECT_FALSE(c.on_chunk(std::vector<uint8_t>(200, 'a'), t0));
    c.on_deadline();
    c.take_pending();
    EXPECT_TRUE(c.on_chunk(ten, t0));  // empty buffer, small: at once
    c.take_pending();
    EXPECT_FALSE(c.on_chunk(std::vector<uint8_t>(130, 'a'), t0));
    EXPECT_FALSE(c.on_chunk(bytes("zz"), t0 + 10us));
    EXPECT_EQ(c.deadline(), t0 + 750us);
  }
  {
    OutputCoalescer c;  // a whole synchronised block: at once
    std::string block = BEGIN + std::string(5000, 'x') + END;
    EXPECT_TRUE(c.on_chunk(bytes(block), t0));
    EXPECT_FALSE(c.deadline());
  }
  {
    OutputCoalescer c;  // synchronised without an end: 4 ms, then the mode is off
    EXPECT_FALSE(c.on_chunk(bytes(BEGIN + "abc"), t0));
    EXPECT_TRUE(c.sync_mode());
    EXPECT_EQ(c.deadline(), t0 + 4ms);
    EXPECT_FALSE(c.on_chunk(bytes("more"), t0 + 1ms));  // L > 0: deadline stays
    EXPECT_EQ(c.deadline(), t0 + 4ms);
    c.on_deadline();
    EXPECT_FALSE(c.sync_mode());
    c.take_pending();
    EXPECT_FALSE(c.on_chunk(bytes(BEGIN), t0 + 5ms));
    EXPECT_EQ(c.deadline(), t0 + 9ms);
  }
  {
    OutputCoalescer c;  // 131,072 pending: at once, also in synchronised mode
    EXPECT_FALSE(c.on_chunk(bytes(BEGIN), t0));
    EXPECT_FALSE(c.on_chunk(std::vector<uint8_t>(131072 - BEGIN.size() - 1, 'x'), t0));
    EXPECT_TRUE(c.on_chunk(bytes("x"), t0));
    EXPECT_FALSE(c.deadline());
    EXPECT_EQ(c.take_pending().size(), 131072u);
  }
}

TEST(TerminalHistory, CutAtCharacterBoundary) {
  {
    std::deque<uint8_t> h;
    append_history(h, std::vector<uint8_t>(HISTORY_LIMIT, 'a'));
    EXPECT_EQ(h.size(), HISTORY_LIMIT);  // exactly 320 KiB: kept
    append_history(h, bytes("b"));
    EXPECT_EQ(h.size(), HISTORY_LIMIT + 1 - HISTORY_CUT);
  }
  {
    // Byte 65,536 lies inside a 4-byte character: its continuation bytes go too.
    std::vector<uint8_t> data(HISTORY_CUT - 1, 'a');
    for (uint8_t b : {0xF0, 0x9F, 0x98, 0x80}) data.push_back(b);
    data.resize(HISTORY_LIMIT + 1, 'c');
    std::deque<uint8_t> h;
    append_history(h, data);
    EXPECT_EQ(h.size(), HISTORY_LIMIT + 1 - HISTORY_CUT - 3);
    EXPECT_EQ(h.front(), 'c');
  }
  {
    // Only continuation bytes after the cut index: the history is emptied.
    std::vector<uint8_t> data(HISTORY_CUT, 'a');
    data.resize(HISTORY_LIMIT + 1, 0x80);
    std::deque<uint8_t> h;
    append_history(h, data);
    EXPECT_TRUE(h.empty());
  }
  {
    // Flushes larger than one cut never let the history grow past the limit.
    std::deque<uint8_t> h;
    for (int i = 0; i < 50; ++i) append_history(h, std::vector<uint8_t>(200000, 'a'));
    EXPECT_LE(h.size(), HISTORY_LIMIT);
    EXPECT_GE(h.size(), HISTORY_LIMIT - HISTORY_CUT);
  }
}

// The load program's frame check: a frame whose bytes arrive in pieces of any size is counted
// once and good, and an altered one is caught.
#include "bench/load/payload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace tolvane::load {
namespace {

const uint8_t kId[kTunnelIdLength] = {'t', 'u', 'n', 'n', 'e', 'l', '-', 'o',
                                      'f', '-', 's', 'i', 'x', 't', 'e', 'n'};
constexpr size_t kFrameSize = kPrefixLength + 8 * 130;

// Frames 0 .. count-1 as the relay sends them: unmasked binary frames.
std::vector<uint8_t> Stream(int count) {
  std::vector<uint8_t> out;
  for (int seq = 0; seq < count; ++seq) {
    uint8_t head[kMaxHeader];
    const size_t h = BuildHeader(head, kBinary, kFrameSize, false);
    out.insert(out.end(), head, head + h);
    uint8_t prefix[kPrefixLength];
    BuildPrefix(prefix, kId, seq, kFrameSize);
    out.insert(out.end(), prefix, prefix + kPrefixLength);
    const uint8_t* body = Pattern::Get().plain() + Pattern::Offset(seq);
    out.insert(out.end(), body, body + kFrameSize - kPrefixLength);
  }
  return out;
}

struct Split {
  const char* name;
  std::vector<size_t> pieces;  // sizes, repeated until the stream is used up
};

TEST(FrameReceiverTest, FramesInPiecesOfAnySizeAreGoodOnce) {
  const std::vector<uint8_t> stream = Stream(3);
  const Split splits[] = {
      {"whole", {stream.size()}},
      {"a byte at a time", {1}},
      {"three bytes at a time", {3}},
      {"seven bytes at a time", {7}},
      // A word of the body begun in one read, continued by a read too short to finish it.
      {"a word finished over three reads", {4 + kPrefixLength + 5, 2, 500}},
  };
  for (const Split& split : splits) {
    SCOPED_TRACE(split.name);
    Conn conn(false);
    FrameReceiver r(&conn, kId, kFrameSize);
    size_t at = 0;
    for (size_t i = 0; at < stream.size(); ++i) {
      const size_t n = std::min(split.pieces[i % split.pieces.size()], stream.size() - at);
      r.Consume(stream.data() + at, n);
      at += n;
    }
    EXPECT_EQ(r.frames(), 3u);
    EXPECT_EQ(r.corrupt(), 0u);
    EXPECT_EQ(r.lost(), 0u);
    EXPECT_EQ(r.error(), "");
  }
}

TEST(FrameReceiverTest, AnAlteredBodyIsCaughtAndItsFrameMissing) {
  std::vector<uint8_t> stream = Stream(3);
  // A byte of the second frame's body (each frame has a head of 4 bytes).
  stream[(kFrameSize + 4) + 4 + kPrefixLength + 100] ^= 0x40;
  Conn conn(false);
  FrameReceiver r(&conn, kId, kFrameSize);
  r.Consume(stream.data(), stream.size());
  EXPECT_EQ(r.frames(), 2u);
  EXPECT_EQ(r.corrupt(), 1u);
  EXPECT_EQ(r.lost(), 1u);
}

}  // namespace
}  // namespace tolvane::load

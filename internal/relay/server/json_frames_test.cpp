/*
 * Runs SplitJSON on payload sizes at and around its thresholds and checks the frame lengths, that
 * the frames point into the payload, and that joined in order they restore it.
 */
#include "internal/relay/server/json_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane::relay {
namespace {

TEST(SplitJSON, FramesAsTheSendBufferWould) {
  struct Case {
    size_t size;
    std::vector<size_t> frames;
  };
  // An empty payload still yields one frame, of length 0, not an empty list.
  const std::vector<Case> cases = {
      {0, {0}},
      {125, {125}},
      {65536, {65536}},
      {65537, {65536, 1}},
      {131072, {65536, 65536}},
      {131100, {65536, 65536, 28}},
      {131101, {131101, 0}},
      {3 << 20, {3 << 20, 0}},
  };
  for (const Case& c : cases) {
    const std::string payload(c.size, 'x');
    JSONFrames f = SplitJSON(payload);
    std::vector<size_t> got;
    std::string joined;
    for (std::string_view p : f.Fragments()) {
      got.push_back(p.size());
      // The end bound is inclusive because the empty last frame of a 131101-byte payload starts
      // exactly at the payload's end.
      EXPECT_TRUE(p.data() >= payload.data() && p.data() + p.size() <= payload.data() + c.size)
          << "size " << c.size;
      joined.append(p);
    }
    EXPECT_EQ(got, c.frames) << "size " << c.size;
    EXPECT_EQ(joined, payload) << "size " << c.size;
  }
}

}  // namespace
}  // namespace tolvane::relay

#include "internal/relay/server/json_frames.h"

namespace tolvane::relay {
namespace {

constexpr size_t kChunk = 65536;             // the send buffer's payload
constexpr size_t kSendBuffer = kChunk + 14;  // and its room for a frame head

}  // namespace

JSONFrames SplitJSON(std::string_view payload) {
  JSONFrames f;
  if (payload.size() <= kChunk) {
    f.parts[f.count++] = payload;
    return f;
  }
  if (payload.size() > 2 * kSendBuffer) {
    // More than the buffer could take in two fills: the whole payload in one frame, then an
    // empty final frame.
    f.parts[f.count++] = payload;
    f.parts[f.count++] = payload.substr(payload.size());
    return f;
  }
  while (!payload.empty()) {
    f.parts[f.count++] = payload.substr(0, kChunk);
    payload.remove_prefix(f.parts[f.count - 1].size());
  }
  return f;
}

}  // namespace tolvane::relay

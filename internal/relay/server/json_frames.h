// How the relay frames its JSON messages: as a 65550-byte send buffer (64 KiB of payload and 14
// bytes of head room) would split them, which clients may rely on. Up to 65536 bytes one frame;
// up to 131100 bytes frames of 65536 and the rest; beyond that, one frame without FIN and an
// empty final continuation. Pure; any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tolvane::relay {

struct JSONFrames {
  std::string_view parts[3];  // within the payload split
  size_t count = 0;
  std::span<const std::string_view> Fragments() const { return {parts, count}; }
};

JSONFrames SplitJSON(std::string_view payload);

}  // namespace tolvane::relay

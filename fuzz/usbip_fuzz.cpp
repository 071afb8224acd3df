// Fuzz target: the USB/IP decoder, on both sides (requests and replies). Besides not crashing:
//  - feeding the input whole and in two parts (split where the first byte says) gives the
//    same state, the same number of bytes taken and the same message;
//  - a decoder takes nothing more once it is done or has failed, and takes all of its input
//    while it still needs more;
//  - a decoded message encodes, and decoding that gives the same message back, taking exactly
//    the encoded bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/usbip/usbip.h"

namespace {

using namespace tolvane::usbip;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "usbip_fuzz: oracle failed: %s\n", what);
    std::abort();
  }
}

void CheckSide(Side side, std::string_view in, size_t split) {
  Decoder whole(side);
  const size_t taken = whole.Feed(in);
  if (whole.state() == Decoder::State::kNeedMore) Check(taken == in.size(), "needs more, took all");

  Decoder parts(side);
  size_t n = parts.Feed(in.substr(0, split));
  n += parts.Feed(in.substr(n));
  Check(parts.state() == whole.state(), "same state in parts");
  if (whole.state() != Decoder::State::kNeedMore) Check(n == taken, "same bytes taken in parts");
  if (parts.state() != Decoder::State::kNeedMore) Check(parts.Feed("x") == 0, "done takes nothing");
  if (whole.state() != Decoder::State::kDone) return;
  Check(parts.message() == whole.message(), "same message in parts");

  std::string wire;
  Check(Encode(whole.message(), &wire).ok(), "a decoded message encodes");
  Decoder again(side);
  Check(again.Feed(wire) == wire.size(), "the encoded message is taken whole");
  Check(again.state() == Decoder::State::kDone, "the encoded message decodes");
  Check(again.message() == whole.message(), "round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t split = data[0];
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  CheckSide(Side::kRequests, in, split < in.size() ? split : in.size());
  CheckSide(Side::kReplies, in, split < in.size() ? split : in.size());
  return 0;
}

// UTF-8 sequence checks shared by the JSON reader and writer.
//
// A valid sequence is one of RFC 3629: no overlong forms, no encoded surrogates (U+D800 to
// U+DFFF), nothing above U+10FFFF. Both the reader and the writer treat every byte that does
// not begin a valid sequence as one invalid byte (one U+FFFD per such byte). Pure functions;
// any thread.
#pragma once

#include <cstddef>

namespace tolvane::json::internal {

// The length (2 to 4) of the valid multi-byte UTF-8 sequence that starts at p, or 0 when
// none does (p[0] is then an invalid byte). p[0] must be >= 0x80; reads at most p[0..n) where
// n <= end - p.
inline size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const size_t avail = static_cast<size_t>(end - p);
  const unsigned char c = p[0];
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return avail >= 2 && cont(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

}  // namespace tolvane::json::internal

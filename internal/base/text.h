// Small text helpers shared by the parsers: blank trimming, the URL scheme syntax, and UTF-8
// sequences (RFC 3629: no overlong forms, no encoded surrogates U+D800 to U+DFFF, nothing above
// U+10FFFF). Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tolvane {

// `s` without the spaces and tabs at either end.
std::string_view TrimBlanks(std::string_view s);

// True for a URL scheme (RFC 3986 section 3.1): a letter, then letters, digits, "+", "-" or ".".
bool IsUrlScheme(std::string_view s);

// The length (2 to 4) of the valid multi-byte UTF-8 sequence that starts at p, or 0 when none
// does (p[0] is then an invalid byte). p[0] must be >= 0x80; reads only bytes before `end`.
// Inline: the JSON reader and writer call it in their inner loops.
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

// Decodes the UTF-8 sequence at the start of `s` (not empty): its length (1 to 4) with the code
// point in *cp, or 0 when the first byte does not begin a valid sequence.
size_t DecodeUtf8(std::string_view s, uint32_t* cp);

// True when all of `s` is valid UTF-8.
bool ValidUtf8(std::string_view s);

}  // namespace tolvane

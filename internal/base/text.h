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
size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end);

// Decodes the UTF-8 sequence at the start of `s` (not empty): its length (1 to 4) with the code
// point in *cp, or 0 when the first byte does not begin a valid sequence.
size_t DecodeUtf8(std::string_view s, uint32_t* cp);

// True when all of `s` is valid UTF-8.
bool ValidUtf8(std::string_view s);

}  // namespace tolvane

// The process-wide logger.
//
// Every line reads "YYYY/MM/DD HH:MM:SS file.cpp:123: message\n": local date and time taken
// when the line is begun, the base name of the source file of the logging statement and its
// line, then the message, with a newline added unless the message ends with one. There is no
// level and no prefix. Each line is formatted first and then written whole under the logger's
// lock, so lines of different threads never mix.
//
// Any thread may log at any time. Output goes to standard error unless a test installs a sink.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tolvane::log {

// Writes one line; use TOLVANE_LOG, which passes the call site. printf-style format.
void Logf(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Routes whole lines to `sink` instead of standard error; an empty function restores standard
// error. For tests. The sink is called under the logger's lock, one call per line.
void SetSink(std::function<void(std::string_view line)> sink);

// The most bytes of one client value that Escape shows.
inline constexpr size_t kMaxEscapedValue = 256;

// Makes a value that a client controls safe and short enough to put in a log line. Backslash
// becomes "\\", line feed "\n", tab "\t", carriage return "\r"; every other byte that is not
// printable text becomes "\xHH" (lowercase hex), each byte of a character on its own: C0 controls
// and DEL, the C1 controls U+0080-U+009F, the bidirectional controls (U+061C, U+200E, U+200F,
// U+202A-U+202E, U+2066-U+2069), the line and paragraph separators U+2028 and U+2029, and
// every byte that is not part of a valid UTF-8 sequence. All other characters stay as they are.
// A value longer than kMaxEscapedValue bytes is cut at a character boundary at or before that
// many bytes and followed by "...(+N bytes)", N being the bytes left out.
std::string Escape(std::string_view value);

}  // namespace tolvane::log

#define TOLVANE_LOG(...) ::tolvane::log::Logf(__FILE__, __LINE__, __VA_ARGS__)

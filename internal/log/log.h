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

#include <functional>
#include <string>
#include <string_view>

namespace tolvane::log {

// Writes one line; use TOLVANE_LOG, which passes the call site. printf-style format. Never
// throws: when memory runs out the line is formatted in a fixed buffer instead (cut at 1 KiB).
void Logf(const char* file, int line, const char* format, ...) noexcept
    __attribute__((format(printf, 3, 4)));

// Routes whole lines to `sink` instead of standard error; an empty function restores standard
// error. For tests. The sink is called under the logger's lock, one call per line.
void SetSink(std::function<void(std::string_view line)> sink);

// Makes a value that a client controls safe to put in a log line: backslash becomes "\\",
// line feed "\n", tab "\t", carriage return "\r", every other byte 0x00-0x1F and 0x7F "\xHH"
// (lowercase hex); all other bytes stay as they are.
std::string Escape(std::string_view value);

}  // namespace tolvane::log

#define TOLVANE_LOG(...) ::tolvane::log::Logf(__FILE__, __LINE__, __VA_ARGS__)

// Reading the relay's log lines in tests: "YYYY/MM/DD HH:MM:SS file.cpp:LINE: message", and a
// shape test for texts with digits in fixed places (dates, times). Pure functions; any thread.
#pragma once

#include <optional>
#include <string_view>

namespace tolvane::testing {

struct LogLine {
  std::string_view file;     // base name of the source file, "hub.cpp"
  int line = 0;              // its line number, from 1
  std::string_view message;  // everything after "LINE: ", a closing newline included
};

// The parts of a log line (date, time, a base file name of letters, digits, "_", "." and "-"
// ending in ".cpp", a line number without leading zero); nullopt when `text` is not one. The
// parts are views into `text`.
std::optional<LogLine> ParseLogLine(std::string_view text);

// True when `text` has the shape `shape`: each 'd' in it stands for one decimal digit, every
// other character for itself.
bool MatchesShape(std::string_view text, std::string_view shape);

}  // namespace tolvane::testing

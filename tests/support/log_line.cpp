/*
 * The parser peels the text from the left: a fixed-width stamp, the file name up to the first
 * colon, the line number, then the message, and it gives up at the first part that does not fit.
 */
#include "tests/support/log_line.h"

namespace tolvane::testing {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsFileChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.' ||
         c == '-';
}

}  // namespace

bool MatchesShape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (shape[i] == 'd' ? !IsDigit(text[i]) : text[i] != shape[i]) return false;
  }
  return true;
}

std::optional<LogLine> ParseLogLine(std::string_view text) {
  // Digits and separators are checked, not ranges, so "9999/99/99 99:99:99 " passes as a stamp.
  constexpr std::string_view kStamp = "dddd/dd/dd dd:dd:dd ";
  if (text.size() < kStamp.size() || !MatchesShape(text.substr(0, kStamp.size()), kStamp)) {
    return std::nullopt;
  }
  text.remove_prefix(kStamp.size());
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  LogLine out;
  out.file = text.substr(0, colon);
  if (out.file.size() <= 4 || !out.file.ends_with(".cpp")) return std::nullopt;
  for (char c : out.file) {
    if (!IsFileChar(c)) return std::nullopt;
  }
  text.remove_prefix(colon + 1);
  size_t digits = 0;
  while (digits < text.size() && IsDigit(text[digits])) ++digits;
  // Nine digits give at most 999999999, which fits an int. The test for no digits comes first, so
  // text[0] is not read when the text is empty.
  if (digits == 0 || digits > 9 || text[0] == '0') return std::nullopt;
  for (size_t i = 0; i < digits; ++i) out.line = out.line * 10 + (text[i] - '0');
  text.remove_prefix(digits);
  if (!text.starts_with(": ")) return std::nullopt;
  out.message = text.substr(2);
  return out;
}

}  // namespace tolvane::testing

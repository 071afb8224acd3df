// The JSON writer: compact objects of string members, strings escaped by a fixed table.
//
// A string is written between quotation marks with:
//   '"' as \"   '\\' as \\   0x08 0x09 0x0A 0x0C 0x0D as \b \t \n \f \r
//   every other byte 0x00-0x1F, and '<' '>' '&', as \u00xx (lowercase hex)
//   U+2028 and U+2029 as \u2028 and \u2029
//   each byte that does not begin a valid UTF-8 sequence as \ufffd (one per byte)
// and every other byte, '/' and 0x7F included, as itself. The output depends only on the
// input: the same value always yields the same bytes.
//
// Plain functions; any thread may call them on its own output string.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace tolvane::json {

// Appends `s` as a quoted, escaped JSON string.
void AppendString(std::string_view s, std::string* out);

// Appends a compact object, {"key":"value",...}, with the members in the given order. Keys
// are escaped like values.
void AppendObject(std::initializer_list<std::pair<std::string_view, std::string_view>> members,
                  std::string* out);

}  // namespace tolvane::json

/*
 * Builds JSON text by appending to the caller's string. AppendObject frames the members and sends
 * each key and value through AppendString, which classifies bytes by a table built at compile
 * time. Unchanged bytes gather in a run that is copied in one piece when an escape or the end is
 * reached.
 */
#include "internal/json/writer.h"

#include <array>

#include "internal/base/text.h"

namespace tolvane::json {
namespace {

using Byte = unsigned char;

// For each byte: 0 when written as itself, 'h' for a byte of 0x80 or above (checked as
// UTF-8), 'u' for \u00xx, otherwise the letter that follows the backslash.
constexpr std::array<char, 256> MakeEscapes() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  for (int c = 0x80; c < 0x100; ++c) t[c] = 'h';
  // These must follow the control loop, whose 'u' they replace with short forms.
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  t['<'] = 'u';
  t['>'] = 'u';
  t['&'] = 'u';
  return t;
}
constexpr std::array<char, 256> kEscapes = MakeEscapes();

}  // namespace

void AppendString(std::string_view s, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  out->reserve(out->size() + s.size() + 2);
  out->push_back('"');
  // Unsigned bytes keep the table index within 0 to 255.
  const Byte* p = reinterpret_cast<const Byte*>(s.data());
  const Byte* const end = p + s.size();
  const Byte* run = p;
  auto flush = [&] { out->append(reinterpret_cast<const char*>(run), p - run); };
  while (p != end) {
    const char e = kEscapes[*p];
    if (e == 0) {
      ++p;
      continue;
    }
    if (e == 'h') {
      const size_t n = Utf8SequenceLength(p, end);
      // E2 80 A8 and E2 80 A9 differ only in the lowest bit, which the mask clears.
      const bool separator = n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8;
      if (n != 0 && !separator) {
        p += n;
        continue;
      }
      flush();
      if (separator) {
        out->append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
        p += 3;
      } else {
        out->append("\\ufffd");
        ++p;
      }
      run = p;
      continue;
    }
    flush();
    if (e == 'u') {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[*p >> 4], kHex[*p & 15]};
      out->append(esc, 6);
    } else {
      const char esc[2] = {'\\', e};
      out->append(esc, 2);
    }
    run = ++p;
  }
  // Copies the tail after the last escape, or the whole string if there was none.
  flush();
  out->push_back('"');
}

void AppendObject(std::initializer_list<std::pair<std::string_view, std::string_view>> members,
                  std::string* out) {
  out->push_back('{');
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out->push_back(',');
    first = false;
    AppendString(key, out);
    out->push_back(':');
    AppendString(value, out);
  }
  out->push_back('}');
}

}  // namespace tolvane::json

/*
 * Parses command-line options into values that the caller reads through pointers. Options are
 * defined first, through String and Int64, which both go by Define and hand back a pointer to
 * storage the option owns; Parse then walks the arguments, writes to that same storage and keeps
 * what follows the options in rest_. Integers go through ParseInt64, which settles the sign and
 * leaves base, digits and underscores to ParseUint64. Errors and help text leave by one output
 * function, stderr unless SetOutput changed it, and Quote makes offending values printable in
 * them.
 */
#include "internal/flag/flag.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "internal/base/io.h"
#include "internal/base/text.h"

namespace tolvane::flag {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Setting bit 0x20 folds ASCII capitals to small letters; other characters may change too, so
// callers only compare the result with letters.
char Lower(char c) { return static_cast<char>(c | 0x20); }

void WriteStderr(std::string_view text) { (void)WriteAll(STDERR_FILENO, text); }

// Whether "_" is used only between digits (a base prefix counts as a digit), after an
// optional sign.
bool UnderscoresOk(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    // The prefix counts as a digit, so 0x_1 passes while 0x1_ does not.
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Parses an unsigned 64-bit integer with its base taken from the prefix. On overflow it stops
// at once with kRange, even if later characters are bad.
IntError ParseUint64(std::string_view s, uint64_t* out) {
  // Kept with its prefix for UnderscoresOk, which must see the 0x of 0x_1 to accept the
  // underscore.
  const std::string_view whole = s;
  if (s.empty()) return IntError::kSyntax;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it: a bare 0x falls through to octal, where x is
    // refused as a digit.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A leading zero alone means octal: 010 is 8, and a lone 0 leaves no digits and gives 0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  // The smallest n whose product with base no longer fits 64 bits; for base 10 it is
  // 1844674407370955162, as ten times that is 5 past UINT64_MAX.
  const uint64_t cutoff = UINT64_MAX / base + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a') + 10;
    } else {
      return IntError::kSyntax;
    }
    if (d >= base) return IntError::kSyntax;
    if (n >= cutoff) return IntError::kRange;
    n *= base;
    uint64_t n1 = n + d;
    // The product fits but adding the digit may not: 18446744073709551616 wraps to 0 here.
    if (n1 < n) return IntError::kRange;
    n = n1;
  }
  if (underscores && !UnderscoresOk(whole)) return IntError::kSyntax;
  *out = n;
  return IntError::kNone;
}

// Code points at or above U+0080 that do not print: C1 controls, separators other than the
// space, format characters, private use and non-characters.
bool Printable(uint32_t cp) {
  struct Range {
    uint32_t lo, hi;
  };
  static constexpr Range kHidden[] = {
      {0x0080, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},   {0x070F, 0x070F},    {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},    {0x205F, 0x2064},   {0x2066, 0x206F},
      {0x3000, 0x3000},   {0xE000, 0xF8FF},    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},  {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF
  for (const Range& r : kHidden) {
    if (cp >= r.lo && cp <= r.hi) return false;
  }
  return true;
}

}  // namespace

IntError ParseInt64(std::string_view text, int64_t* out) {
  if (text.empty()) return IntError::kSyntax;
  bool negative = false;
  std::string_view digits = text;
  if (digits[0] == '+') {
    digits.remove_prefix(1);
  } else if (digits[0] == '-') {
    negative = true;
    digits.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  IntError err = ParseUint64(digits, &magnitude);
  if (err != IntError::kNone) return err;
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (!negative && magnitude >= kLimit) return IntError::kRange;
  // The negative side reaches one further: a magnitude of 2^63 is allowed, and negating it in
  // unsigned arithmetic gives INT64_MIN without signed overflow.
  if (negative && magnitude > kLimit) return IntError::kRange;
  *out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return IntError::kNone;
}

std::string Quote(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  auto hex = [&out](uint32_t v, int digits) {
    // Highest digit first: for four digits the shifts are 12, 8, 4 and 0, so 0x200B comes out as
    // 200b.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
      out.push_back(kHex[(v >> shift) & 15]);
  };
  while (!value.empty()) {
    uint32_t cp = 0;
    size_t len = DecodeUtf8(value, &cp);
    if (len == 0) {
      out += "\\x";
      hex(static_cast<unsigned char>(value[0]), 2);
      // Only one byte is dropped, so decoding resumes at the next: a cut-short E2 82 becomes
      // \xe2\x82.
      value.remove_prefix(1);
      continue;
    }
    std::string_view seq = value.substr(0, len);
    value.remove_prefix(len);
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (cp < 0x20 || cp == 0x7F) {
      out += "\\x";
      hex(cp, 2);
    } else if (cp < 0x80 || Printable(cp)) {
      out.append(seq);
    } else if (cp < 0x10000) {
      out += "\\u";
      hex(cp, 4);
    } else {
      out += "\\U";
      hex(cp, 8);
    }
  }
  out.push_back('"');
  return out;
}

FlagSet::FlagSet(std::string program) : program_(std::move(program)), output_(WriteStderr) {}

FlagSet::Option& FlagSet::Define(std::string name, Type type, std::string usage) {
  // Stops the program, as a second definition would otherwise replace the value that an earlier
  // caller's pointer refers to.
  if (name.empty() || options_.count(name) != 0) {
    std::fprintf(stderr, "flag: bad or redefined option name \"%s\"\n", name.c_str());
    std::abort();
  }
  Option& option = options_[std::move(name)];
  option.type = type;
  option.usage = std::move(usage);
  return option;
}

std::string* FlagSet::String(std::string name, std::string default_value, std::string usage) {
  Option& option = Define(std::move(name), Type::kString, std::move(usage));
  // Copied before the next line moves the value away; Usage shows this text even after Parse has
  // changed the value.
  option.default_text = default_value;
  option.string_value = std::make_unique<std::string>(std::move(default_value));
  return option.string_value.get();
}

int64_t* FlagSet::Int64(std::string name, int64_t default_value, std::string usage) {
  Option& option = Define(std::move(name), Type::kInt64, std::move(usage));
  option.default_text = std::to_string(default_value);
  option.int_value = std::make_unique<int64_t>(default_value);
  return option.int_value.get();
}

void FlagSet::SetOutput(std::function<void(std::string_view)> output) {
  // An empty function brings back stderr, so Write can call output_ unchecked.
  output_ = output ? std::move(output) : WriteStderr;
}

void FlagSet::Write(std::string_view text) { output_(text); }

ParseOutcome FlagSet::Fail(std::string message) {
  Write(message + "\n" + Usage());
  return ParseOutcome{ParseKind::kError, std::move(message)};
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, option] : options_) {
    out += "  -" + name;
    out += option.type == Type::kString ? " string" : " int";
    out += "\n    \t";
    for (char c : option.usage) {
      if (c == '\n') {
        out += "\n    \t";
      } else {
        out.push_back(c);
      }
    }
    // A default of "" or 0 is not shown; a string default is quoted, a number is not.
    if (option.type == Type::kString) {
      if (!option.default_text.empty()) out += " (default " + Quote(option.default_text) + ")";
    } else if (option.default_text != "0") {
      out += " (default " + option.default_text + ")";
    }
    out += "\n";
  }
  return out;
}

// Options are taken left to right and stored at once, so a repeated one keeps its last value, and
// those before a failure stay set.
ParseOutcome FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or an argument without a dash ends the options and stays in rest_, with all that
    // follows it.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // name is not empty here: a bare "--" was taken above, and a single dash is followed by at
    // least one character.
    if (name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + arg);

    bool has_value = false;
    std::string value;
    // Split at the first "=", so -a=b=c gives b=c; -a= gives an empty value, which counts as
    // present.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      has_value = true;
      name = name.substr(0, eq);
    }

    auto it = options_.find(name);
    if (it == options_.end()) {
      // Reached only when no option bears that name, so a program may define its own -h.
      if (name == "h" || name == "help") {
        Write(Usage());
        return ParseOutcome{ParseKind::kHelp, ""};
      }
      return Fail("flag provided but not defined: -" + std::string(name));
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return Fail("flag needs an argument: -" + std::string(name));
      // The next argument is taken whatever it looks like, so -n -5 sets n to -5.
      value = args[++i];
    }

    Option& option = it->second;
    if (option.type == Type::kString) {
      *option.string_value = std::move(value);
      continue;
    }
    int64_t number = 0;
    switch (ParseInt64(value, &number)) {
      case IntError::kNone:
        *option.int_value = number;
        break;
      case IntError::kSyntax:
        return Fail("invalid value " + Quote(value) + " for flag -" + std::string(name) +
                    ": parse error");
      case IntError::kRange:
        return Fail("invalid value " + Quote(value) + " for flag -" + std::string(name) +
                    ": value out of range");
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return ParseOutcome{};
}

}  // namespace tolvane::flag

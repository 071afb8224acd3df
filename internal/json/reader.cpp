#include "internal/json/reader.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "internal/base/text.h"

namespace tolvane::json {
namespace {

using Byte = unsigned char;

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

inline bool IsSpace(Byte c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool IsDigit(Byte c) { return static_cast<unsigned>(c - '0') < 10u; }

inline int HexDigit(Byte c) {
  if (IsDigit(c)) return c - '0';
  const unsigned lower = c | 0x20u;
  if (lower >= 'a' && lower <= 'f') return static_cast<int>(lower - 'a' + 10);
  return -1;
}

// Reads four hex digits at p (which must have four bytes); false when one is not a digit.
inline bool Hex4(const Byte* p, uint32_t* out) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = HexDigit(p[i]);
    if (d < 0) return false;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  *out = v;
  return true;
}

inline const Byte* SkipSpace(const Byte* p, const Byte* end) {
  while (p != end && IsSpace(*p)) ++p;
  return p;
}

// Word-at-a-time byte searches. Each mask has the high bit set in the lowest byte that
// matches (the lowest set bit is exact; bits above it may be spurious).
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

inline uint64_t Load8(const Byte* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}
inline uint64_t ZeroBytes(uint64_t w) { return (w - kOnes) & ~w & kHighBits; }
// Bytes that end a run of plain string bytes in the raw text: '"', '\\' and 0x00-0x1F.
inline uint64_t StringStops(uint64_t w) {
  return ZeroBytes(w ^ (kOnes * '"')) | ZeroBytes(w ^ (kOnes * '\\')) |
         ((w - kOnes * 0x20) & ~w & kHighBits);
}
// Bytes that end a run of plain ASCII while decoding: '\\' and 0x80-0xFF.
inline uint64_t DecodeStops(uint64_t w) { return ZeroBytes(w ^ (kOnes * '\\')) | (w & kHighBits); }

inline void AppendUtf8(uint32_t cp, std::string* out) {
  char b[4];
  size_t n;
  if (cp < 0x80) {
    b[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    b[0] = static_cast<char>(0xC0 | cp >> 6);
    b[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    b[0] = static_cast<char>(0xE0 | cp >> 12);
    b[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    b[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    b[0] = static_cast<char>(0xF0 | cp >> 18);
    b[1] = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    b[2] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    b[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out->append(b, n);
}

// Whether the decoded key k equals the field key under simple case folding. The only
// non-ASCII code points that fold onto ASCII letters are U+017F (s) and U+212A (k).
bool FoldEqual(std::string_view k, std::string_view key) {
  size_t i = 0;
  for (const char kc : key) {
    if (i == k.size()) return false;
    const Byte b = static_cast<Byte>(k[i]);
    const Byte c = static_cast<Byte>(kc);
    if (b == c) {
      ++i;
      continue;
    }
    const Byte lower = c | 0x20;
    if (lower < 'a' || lower > 'z') return false;
    if ((b | 0x20) == lower) {
      ++i;
    } else if (lower == 's' && k.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (lower == 'k' && k.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == k.size();
}

// What was seen for one field.
struct Slot {
  enum State : uint8_t { kAbsent, kValue };
  State state = kAbsent;
  uint32_t num = 0;       // the value of a uint32 field
  std::string_view body;  // the raw body of a string field's value, the text of a raw field's
};

// One pass over a payload: checks the syntax and depth of the whole text, matches the keys
// of a top-level object to the fields and notes their values (the last one per field) and
// the first value of the wrong kind.
class Scanner {
 public:
  Scanner(std::string_view payload, std::span<const Field> fields)
      : begin_(reinterpret_cast<const Byte*>(payload.data())),
        end_(begin_ + payload.size()),
        fields_(fields) {
    for (const Field& f : fields) longest_key_ = std::max(longest_key_, f.key.size());
  }

  // Scans the payload; false on a syntax error (then error() holds its text).
  bool Scan();

  const std::string& error() const { return error_; }
  const std::string& kind_error() const { return kind_error_; }
  // The kind of the top-level value: "object", "null", "array", "string", "number", "bool".
  const char* top() const { return top_; }
  const Slot& slot(size_t i) const { return slots_[i]; }

 private:
  bool Eof() {
    error_ = "unexpected end of JSON input";
    return false;
  }
  bool Invalid(const Byte* at, const char* context);
  // The same, for the helpers that return a position (null on failure).
  const Byte* EofAt() {
    Eof();
    return nullptr;
  }
  const Byte* InvalidAt(const Byte* at, const char* context) {
    Invalid(at, context);
    return nullptr;
  }
  void WrongKind(int field, const char* kind, std::string_view number = {});
  const Byte* SkipString(const Byte* p);
  const Byte* Literal(const Byte* p, std::string_view word);
  int Match(const Byte* body, const Byte* body_end);

  bool IsObject(int depth) const { return kinds_[(depth - 1) >> 6] >> ((depth - 1) & 63) & 1; }
  void SetKind(int depth, bool object) {
    // A word is first reached at its lowest depth, so it is cleared there and needs no
    // clearing up front.
    if ((depth & 63) == 0) kinds_[depth >> 6] = 0;
    const uint64_t bit = uint64_t{1} << (depth & 63);
    if (object) {
      kinds_[depth >> 6] |= bit;
    } else {
      kinds_[depth >> 6] &= ~bit;
    }
  }

  const Byte* const begin_;
  const Byte* const end_;
  const std::span<const Field> fields_;
  std::string error_;
  std::string kind_error_;
  std::string scratch_;  // decoded keys with escapes or non-ASCII bytes
  const char* top_ = "";
  size_t longest_key_ = 0;
  int raw_field_ = -1;                  // a raw field whose value is being scanned
  const Byte* raw_begin_ = nullptr;     // where that value begins
  uint64_t kinds_[kMaxDepth / 64 + 1];  // bit d: the container at depth d+1 is an object
  Slot slots_[kMaxFields];
};

bool Scanner::Invalid(const Byte* at, const char* context) {
  char ch[8];
  const Byte c = *at;
  if (c == '\'') {
    std::memcpy(ch, "\\'", 3);
  } else if (c >= 0x20 && c < 0x7F) {
    ch[0] = static_cast<char>(c);
    ch[1] = '\0';
  } else {
    static const char kHex[] = "0123456789abcdef";
    ch[0] = '\\';
    ch[1] = 'x';
    ch[2] = kHex[c >> 4];
    ch[3] = kHex[c & 15];
    ch[4] = '\0';
  }
  error_ = "invalid character '";
  error_ += ch;
  error_ += "' at offset ";
  error_ += std::to_string(at - begin_);
  error_ += ' ';
  error_ += context;
  return false;
}

void Scanner::WrongKind(int field, const char* kind, std::string_view number) {
  if (!kind_error_.empty()) return;
  const Field& f = fields_[field];
  kind_error_ = "cannot decode ";
  kind_error_ += kind;
  if (!number.empty()) {
    constexpr size_t kShown = 32;  // a number is only digits, sign, '.', 'e' and '+'
    kind_error_ += ' ';
    kind_error_ += number.substr(0, kShown);
    if (number.size() > kShown) kind_error_ += "...";
  }
  kind_error_ += f.str ? " into string field " : " into uint32 field ";
  kind_error_ += f.key;
}

// p is just past the opening quote; returns the position just past the closing quote, or
// null on a syntax error.
const Byte* Scanner::SkipString(const Byte* p) {
  const Byte* const end = end_;
  for (;;) {
    while (end - p >= 8) {
      const uint64_t m = StringStops(Load8(p));
      if (m != 0) {
        p += std::countr_zero(m) >> 3;
        break;
      }
      p += 8;
    }
    while (p != end && *p != '"' && *p != '\\' && *p >= 0x20) ++p;
    if (p == end) return EofAt();
    if (*p == '"') return p + 1;
    if (*p < 0x20) return InvalidAt(p, "in string literal");
    // A backslash.
    if (++p == end) return EofAt();
    switch (*p) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++p;
        break;
      case 'u':
        for (int i = 1; i <= 4; ++i) {
          if (p + i == end) return EofAt();
          if (HexDigit(p[i]) < 0) return InvalidAt(p + i, "in \\u hexadecimal character escape");
        }
        p += 5;
        break;
      default:
        return InvalidAt(p, "in string escape code");
    }
  }
}

// p is at the first letter of `word` ("true", "false" or "null").
const Byte* Scanner::Literal(const Byte* p, std::string_view word) {
  for (size_t i = 1; i < word.size(); ++i) {
    if (p + i == end_) return EofAt();
    if (p[i] != static_cast<Byte>(word[i])) {
      const std::string context = "in literal " + std::string(word);
      return InvalidAt(p + i, context.c_str());
    }
  }
  return p + word.size();
}

// The index of the field that the raw key body matches, or -1.
int Scanner::Match(const Byte* body, const Byte* body_end) {
  // A key character that can match decodes to at most 3 bytes (U+212A), each character
  // written with at most 6 raw bytes (\uXXXX).
  const size_t n = static_cast<size_t>(body_end - body);
  if (n > 6 * longest_key_) return -1;
  std::string_view key(reinterpret_cast<const char*>(body), n);
  bool plain = true;
  for (const Byte c : key) plain &= c != '\\' && c < 0x80;
  if (!plain) {
    scratch_.clear();
    AppendDecodedString(key, &scratch_);
    key = scratch_;
  }
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].key == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (FoldEqual(key, fields_[i].key)) return static_cast<int>(i);
  }
  return -1;
}

bool Scanner::Scan() {
  enum class State { kValue, kKey, kAfter };
  const Byte* p = begin_;
  const Byte* const end = end_;
  int depth = 0;
  int field = -1;  // the field matched by the current key of the top-level object
  State state = State::kValue;
  for (;;) {
    switch (state) {
      case State::kValue: {
        p = SkipSpace(p, end);
        if (p == end) return Eof();
        bool member = depth == 1 && field >= 0;
        const Byte c = *p;
        if (member && fields_[field].raw != nullptr) {
          // Any value: its text is noted once it ends, back at depth 1.
          raw_field_ = c == 'n' ? -1 : field;
          raw_begin_ = p;
          member = false;
        }
        if (c == '{' || c == '[') {
          const bool object = c == '{';
          if (depth == kMaxDepth) {
            error_ = "exceeded max depth of " + std::to_string(kMaxDepth) + " at offset " +
                     std::to_string(p - begin_);
            return false;
          }
          if (depth == 0) top_ = object ? "object" : "array";
          if (member) WrongKind(field, object ? "object" : "array");
          SetKind(depth++, object);
          p = SkipSpace(p + 1, end);
          if (p == end) return Eof();
          if (*p == (object ? '}' : ']')) {
            ++p;
            --depth;
            state = State::kAfter;
          } else {
            state = object ? State::kKey : State::kValue;
          }
          break;
        }
        state = State::kAfter;
        if (c == '"') {
          const Byte* body = p + 1;
          p = SkipString(body);
          if (p == nullptr) return false;
          if (depth == 0) top_ = "string";
          if (member) {
            if (fields_[field].str != nullptr) {
              slots_[field].state = Slot::kValue;
              slots_[field].body = std::string_view(reinterpret_cast<const char*>(body),
                                                    static_cast<size_t>(p - 1 - body));
            } else {
              WrongKind(field, "string");
            }
          }
        } else if (c == 'n') {
          p = Literal(p, "null");
          if (p == nullptr) return false;
          if (depth == 0) top_ = "null";
          // A null leaves the field as it stands: empty, or what an earlier duplicate set.
        } else if (c == 't' || c == 'f') {
          p = Literal(p, c == 't' ? "true" : "false");
          if (p == nullptr) return false;
          if (depth == 0) top_ = "bool";
          if (member) WrongKind(field, "bool");
        } else if (c == '-' || IsDigit(c)) {
          const Byte* start = p;
          const bool negative = c == '-';
          if (negative && ++p == end) return Eof();
          if (*p == '0') {
            ++p;
          } else if (IsDigit(*p)) {
            while (p != end && IsDigit(*p)) ++p;
          } else {
            return Invalid(p, "in numeric literal");
          }
          const Byte* digits_end = p;
          if (p != end && *p == '.') {
            if (++p == end) return Eof();
            if (!IsDigit(*p)) return Invalid(p, "after decimal point in numeric literal");
            while (p != end && IsDigit(*p)) ++p;
          }
          if (p != end && (*p == 'e' || *p == 'E')) {
            if (++p == end) return Eof();
            if (*p == '+' || *p == '-') {
              if (++p == end) return Eof();
            }
            if (!IsDigit(*p)) return Invalid(p, "in exponent of numeric literal");
            while (p != end && IsDigit(*p)) ++p;
          }
          if (depth == 0) top_ = "number";
          if (member) {
            const std::string_view text(reinterpret_cast<const char*>(start),
                                        static_cast<size_t>(p - start));
            bool fits =
                fields_[field].num != nullptr && !negative && digits_end == p && text.size() <= 10;
            uint64_t v = 0;
            if (fits) {
              for (const char d : text) v = v * 10 + static_cast<uint64_t>(d - '0');
              fits = v <= UINT32_MAX;
            }
            if (fits) {
              slots_[field].state = Slot::kValue;
              slots_[field].num = static_cast<uint32_t>(v);
            } else {
              WrongKind(field, "number", text);
            }
          }
        } else {
          return Invalid(p, "looking for beginning of value");
        }
        break;
      }
      case State::kKey: {
        // p is at a non-space byte.
        if (*p != '"') return Invalid(p, "looking for beginning of object key string");
        const Byte* body = p + 1;
        p = SkipString(body);
        if (p == nullptr) return false;
        if (depth == 1) field = Match(body, p - 1);
        p = SkipSpace(p, end);
        if (p == end) return Eof();
        if (*p != ':') return Invalid(p, "after object key");
        ++p;
        state = State::kValue;
        break;
      }
      case State::kAfter: {
        if (raw_field_ >= 0 && depth == 1) {
          slots_[raw_field_].state = Slot::kValue;
          slots_[raw_field_].body = std::string_view(reinterpret_cast<const char*>(raw_begin_),
                                                     static_cast<size_t>(p - raw_begin_));
          raw_field_ = -1;
        }
        p = SkipSpace(p, end);
        if (depth == 0) {
          if (p != end) return Invalid(p, "after top-level value");
          return true;
        }
        if (p == end) return Eof();
        if (IsObject(depth)) {
          if (*p == ',') {
            p = SkipSpace(p + 1, end);
            if (p == end) return Eof();
            state = State::kKey;
          } else if (*p == '}') {
            ++p;
            --depth;
          } else {
            return Invalid(p, "after object key:value pair");
          }
        } else {
          if (*p == ',') {
            ++p;
            state = State::kValue;
          } else if (*p == ']') {
            ++p;
            --depth;
          } else {
            return Invalid(p, "after array element");
          }
        }
        break;
      }
    }
  }
}

}  // namespace

Error DecodeObject(std::string_view payload, std::span<const Field> fields) {
  if (fields.size() > kMaxFields) return Error::New("too many fields to decode");
  Scanner scanner(payload, fields);
  if (!scanner.Scan()) return Error::New(scanner.error());
  const std::string_view top = scanner.top();
  if (top == "null") return Error();
  if (top != "object") return Error::New("cannot decode " + std::string(top) + " into an object");
  if (!scanner.kind_error().empty()) return Error::New(scanner.kind_error());
  for (size_t i = 0; i < fields.size(); ++i) {
    const Slot& slot = scanner.slot(i);
    if (slot.state == Slot::kAbsent) continue;
    if (fields[i].str != nullptr) {
      fields[i].str->clear();
      AppendDecodedString(slot.body, fields[i].str);
    } else if (fields[i].raw != nullptr) {
      *fields[i].raw = slot.body;
    } else {
      *fields[i].num = slot.num;
    }
  }
  return Error();
}

Error ForEachElement(std::string_view array,
                     const std::function<Error(std::string_view element)>& element) {
  Scanner scanner(array, {});
  if (!scanner.Scan()) return Error::New(scanner.error());
  const std::string_view top = scanner.top();
  if (top == "null") return Error();
  if (top != "array") return Error::New("cannot decode " + std::string(top) + " into an array");
  // The text is valid: only strings (which may hold brackets and commas) and nesting matter.
  size_t i = array.find('[') + 1;
  int depth = 0;
  size_t begin = std::string_view::npos;
  for (; i < array.size(); ++i) {
    const char c = array[i];
    if (c == '"') {
      if (begin == std::string_view::npos) begin = i;
      for (++i; array[i] != '"'; ++i) {
        if (array[i] == '\\') ++i;
      }
      continue;
    }
    if (c == '{' || c == '[') {
      if (begin == std::string_view::npos) begin = i;
      ++depth;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    } else if (depth == 0 && (c == ',' || c == ']')) {
      if (begin != std::string_view::npos) {
        size_t last = i;
        while (last > begin && (array[last - 1] == ' ' || array[last - 1] == '\n' ||
                                array[last - 1] == '\r' || array[last - 1] == '\t')) {
          --last;
        }
        Error err = element(array.substr(begin, last - begin));
        if (!err.ok()) return err;
      }
      if (c == ']') break;
      begin = std::string_view::npos;
    } else if (begin == std::string_view::npos && c != ' ' && c != '\n' && c != '\r' && c != '\t') {
      begin = i;
    }
  }
  return Error();
}

Error Validate(std::string_view payload) {
  Scanner scanner(payload, {});
  if (!scanner.Scan()) return Error::New(scanner.error());
  return Error();
}

void AppendDecodedString(std::string_view body, std::string* out) {
  const Byte* p = reinterpret_cast<const Byte*>(body.data());
  const Byte* const end = p + body.size();
  out->reserve(out->size() + body.size());
  while (p != end) {
    const Byte* run = p;
    while (end - p >= 8) {
      const uint64_t m = DecodeStops(Load8(p));
      if (m != 0) {
        p += std::countr_zero(m) >> 3;
        break;
      }
      p += 8;
    }
    while (p != end && *p != '\\' && *p < 0x80) ++p;
    out->append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p == end) break;
    if (*p >= 0x80) {
      const size_t n = Utf8SequenceLength(p, end);
      if (n != 0) {
        out->append(reinterpret_cast<const char*>(p), n);
        p += n;
      } else {
        out->append(kReplacement, 3);
        ++p;
      }
      continue;
    }
    // A backslash. The body is valid JSON; a truncated escape is kept as it is.
    if (end - p < 2) {
      out->push_back('\\');
      break;
    }
    const Byte e = p[1];
    p += 2;
    switch (e) {
      case 'b':
        out->push_back('\b');
        break;
      case 'f':
        out->push_back('\f');
        break;
      case 'n':
        out->push_back('\n');
        break;
      case 'r':
        out->push_back('\r');
        break;
      case 't':
        out->push_back('\t');
        break;
      case 'u': {
        uint32_t u;
        if (end - p < 4 || !Hex4(p, &u)) {
          out->append(kReplacement, 3);
          break;
        }
        p += 4;
        uint32_t cp = u;
        if (u >= 0xD800 && u <= 0xDBFF) {
          uint32_t low;
          if (end - p >= 6 && p[0] == '\\' && p[1] == 'u' && Hex4(p + 2, &low) && low >= 0xDC00 &&
              low <= 0xDFFF) {
            cp = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
            p += 6;
          } else {
            cp = 0xFFFD;
          }
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
          cp = 0xFFFD;
        }
        AppendUtf8(cp, out);
        break;
      }
      default:  // '"', '\\', '/'
        out->push_back(static_cast<char>(e));
        break;
    }
  }
}

}  // namespace tolvane::json

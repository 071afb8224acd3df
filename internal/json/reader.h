// A validating JSON reader over a byte span, for decoding flat records.
//
// Implements RFC 8259 syntax checking and the relay's record decoding:
//  - The payload must be exactly one JSON value, optionally surrounded by whitespace (space,
//    tab, line feed, carriage return). Anything else, an empty payload included, fails.
//  - Objects and arrays may nest at most 10000 levels deep. The scan is iterative (a bit
//    stack of container kinds, no recursion), so any nesting is safe on a small thread stack,
//    and it is one linear pass over the bytes.
//  - The top-level value must be an object (its members fill the fields) or null (nothing is
//    filled); any other top-level value fails.
//  - Each key of the top-level object, escapes resolved, is matched to a field: byte for byte
//    first, then under Unicode simple case folding (ASCII letters fold; U+017F folds with
//    's'/'S' and U+212A with 'k'/'K'; no other code point folds onto ASCII). Unmatched keys
//    are skipped whatever their value. When several keys match one field, the last wins.
//  - A string field takes a JSON string or null; a uint32 field takes a plain decimal integer
//    (no sign, fraction or exponent) from 0 to 4294967295, or null. Any other value for a
//    matched key fails the decode. null stores the empty string or 0. A raw field takes any
//    value but null and stores its text as it stands in the payload (a view into it, for a
//    nested object or array to be decoded in turn); null leaves it as it is.
//  - String values are decoded: every escape resolved, surrogate pairs joined; each unpaired
//    surrogate escape and each raw byte that does not begin a valid UTF-8 sequence becomes
//    U+FFFD (EF BF BD), one per such byte. Raw invalid UTF-8 is not a syntax error; a raw
//    control byte (below 0x20) inside a string is.
//  - Syntax is checked over the whole payload before any field is written: on a syntax error
//    no field is touched. The error text names the first syntax error, or failing that the
//    first value of the wrong kind, with its byte offset where it has one.
//
// Plain functions over caller-owned data; any thread may call them concurrently on different
// outputs. The payload is only read.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tolvane::json {

// The deepest nesting of objects and arrays that a payload may have.
inline constexpr int kMaxDepth = 10000;

// One field of a record: its JSON key (lower-case ASCII letters, digits and '_') and where
// its value goes. Exactly one of str, num and raw is set.
struct Field {
  Field(std::string_view k, std::string* s) : key(k), str(s) {}
  Field(std::string_view k, uint32_t* n) : key(k), num(n) {}
  Field(std::string_view k, std::string_view* r) : key(k), raw(r) {}

  std::string_view key;
  std::string* str = nullptr;
  uint32_t* num = nullptr;
  std::string_view* raw = nullptr;
};

// The most fields one DecodeObject call takes.
inline constexpr size_t kMaxFields = 16;

// Decodes `payload` (one complete JSON text) into `fields` by the rules above. Fields whose
// key does not occur are left as they are (the caller clears the record first). On failure
// no field is written. At most kMaxFields fields.
Error DecodeObject(std::string_view payload, std::span<const Field> fields);

// Calls `element` with the text of each element of `array`, in order: `array` must be exactly
// one JSON array by the syntax rules above (else an error, before any call). A null is an
// empty array. An error returned by `element` stops the walk and is returned.
Error ForEachElement(std::string_view array,
                     const std::function<Error(std::string_view element)>& element);

// Checks that `payload` is exactly one JSON value, with the syntax and depth rules above.
Error Validate(std::string_view payload);

// Appends the decoded form of the body of a JSON string (the bytes between the quotes,
// syntactically valid) to *out: escapes resolved, invalid UTF-8 and unpaired surrogates
// replaced by U+FFFD as described above.
void AppendDecodedString(std::string_view body, std::string* out);

}  // namespace tolvane::json

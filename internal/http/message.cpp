/*
 * Implements the header field list of a message, plus a plain-text error reply and the status
 * phrases. A Header keeps its fields in order as pairs of string views; Add and Set first copy the
 * bytes into blocks held by owned_, so callers may discard their own strings. Lookups scan the
 * list from the front, ignoring the letter case of names, and return views instead of copies. Set
 * and Del take entries out of fields_ but leave the blocks in owned_, so memory used by replaced
 * fields is not given back at that point.
 */
#include "internal/http/message.h"

#include <algorithm>
#include <cstring>

#include "internal/base/text.h"

namespace tolvane::http {

// ---------------------------------------------------------------------------------------------
// Header

bool EqualFold(std::string_view a, std::string_view b) {
  // Only the ASCII letters A to Z are folded, whatever the locale; other bytes must match exactly.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

// Name and value share one block, back to back: "Host" and "a.b" take 7 bytes, with the value at
// offset 4. The views point into the heap block, not into owned_ itself, so they stay valid when
// that vector grows. The caller has to put the returned field into fields_.
Header::Field Header::Own(std::string_view name, std::string_view value) {
  auto block = std::make_unique_for_overwrite<char[]>(name.size() + value.size());
  std::memcpy(block.get(), name.data(), name.size());
  std::memcpy(block.get() + name.size(), value.data(), value.size());
  Field f{std::string_view(block.get(), name.size()),
          std::string_view(block.get() + name.size(), value.size())};
  owned_.push_back(std::move(block));
  return f;
}

// Copying the views alone would leave them pointing into the other header's blocks, so each field
// is copied into a block of its own. The work is done in a temporary, so a failed allocation
// leaves this header unchanged. Blocks that no field of `other` uses any more are not carried
// over.
Header& Header::operator=(const Header& other) {
  if (this == &other) return *this;
  Header copy;
  copy.fields_.reserve(other.fields_.size());
  copy.owned_.reserve(other.fields_.size());
  for (const Field& f : other.fields_) copy.fields_.push_back(copy.Own(f.first, f.second));
  *this = std::move(copy);
  return *this;
}

// An existing field of the same name is kept, so repeated names become separate fields.
void Header::Add(std::string_view name, std::string_view value) {
  fields_.push_back(Own(name, value));
}

// The first match is replaced in place and later ones are removed: with A: 1, B: 2, a: 3, setting
// A to 9 gives A: 9, B: 2. The name takes the spelling passed in.
void Header::Set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return EqualFold(f.first, name); });
  if (it == fields_.end()) {
    Add(name, value);
    return;
  }
  *it = Own(name, value);
  // `n` views the new block in owned_, which the erase does not touch. The removal starts after
  // `it`, or it would drop the new field too.
  std::string_view n = it->first;
  fields_.erase(
      std::remove_if(it + 1, fields_.end(), [&](const Field& f) { return EqualFold(f.first, n); }),
      fields_.end());
}

void Header::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

// Returns the first match. An absent field and one with an empty value both give an empty view;
// Has tells them apart.
std::string_view Header::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return f.second;
  }
  return {};
}

// One element per field, in order; a comma-separated value is not split.
std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return true;
  }
  return false;
}

size_t Header::Count(std::string_view name) const {
  size_t n = 0;
  for (const auto& f : fields_) n += EqualFold(f.first, name);
  return n;
}

// Treats every field of this name as part of one comma-separated list. For "keep-alive, Upgrade"
// and the token "upgrade", the first item fails, then " Upgrade" is trimmed and matches regardless
// of case.
bool Header::HasToken(std::string_view name, std::string_view token) const {
  for (const auto& f : fields_) {
    if (!EqualFold(f.first, name)) continue;
    std::string_view v = f.second;
    while (!v.empty()) {
      size_t comma = v.find(',');
      // Without a comma, npos as the length takes the whole rest, and the next line empties `v` to
      // end the loop.
      std::string_view tok = v.substr(0, comma);
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      if (EqualFold(TrimBlanks(tok), token)) return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Replies

void PlainTextError(ResponseWriter& w, std::string_view text, int status) {
  // Set, unlike Add, replaces a content type chosen earlier for the reply.
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  // Tells browsers not to guess another type, so the text is not shown as HTML.
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  w.Write(body);
}

// The views refer to string literals and stay valid for the whole run.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    // A code without an entry, such as 418, gives an empty phrase, so callers must be ready for
    // one.
    default:
      return "";
  }
}

}  // namespace tolvane::http

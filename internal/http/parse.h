// Pieces of the HTTP/1.1 request syntax (RFC 9112) used by the server: finding the
// end of a request head, parsing it in place into a Request, the framing of the request body, an
// incremental chunked-body skipper, and lexical path cleaning for redirects. Pure functions
// over byte strings; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/http/message.h"

namespace tolvane::http {

// True for a non-empty token of RFC 9110 (methods, header field names).
bool IsToken(std::string_view s);

// The number of leading bytes of `data` that belong to the request head, the closing empty
// line included (its line ends may be CRLF or bare LF), or 0 when the head is not complete.
// `*scan` is where the previous call stopped looking; start it at 0 for a new head.
size_t FindHeadEnd(std::string_view data, size_t* scan);

// How the request body is framed.
struct BodyFraming {
  enum Kind { kNone, kLength, kChunked } kind = kNone;
  uint64_t length = 0;  // for kLength
};

// The most header fields a request head may have; one with more gets 431. Browsers send about
// twenty; the bound keeps the field table of a head (32 bytes a field) small beside the head.
inline constexpr size_t kMaxHeaderFields = 256;

// The outcome of parsing a head: status 0 for success, else the status of the refusal (400,
// 431, 501, 505) and a short reason.
struct ParseResult {
  int status = 0;
  std::string reason;
  bool ok() const { return status == 0; }
};

// Parses a complete request head (as delimited by FindHeadEnd) into *req and *body, in place:
// the Request's views (method, target, query, host, header fields) point into `head`, which
// must outlive it. Allocates the field table once and the decoded path, nothing per line.
ParseResult ParseRequestHead(std::string_view head, Request* req, BodyFraming* body);

// Decodes %XX escapes; false on a malformed escape.
bool PercentDecode(std::string_view in, std::string* out);

// Escapes a decoded path for a Location field: bytes outside the unreserved and sub-delims
// sets and ":", "@", "/" are written as %XX.
std::string EscapePath(std::string_view path);

// The lexical clean form of a path: rooted, "." segments dropped, ".." segments remove the
// segment before them, runs of "/" made one; a trailing "/" is kept. "" becomes "/".
std::string CleanPath(std::string_view path);

// Skips a chunked body (chunk sizes, data, trailer fields) fed to it piece by piece.
class ChunkedSkipper {
 public:
  enum Status { kNeedMore, kDone, kBad };
  // Consumes what it can of `data` and reports how many bytes it took in *used. kDone once
  // the trailer section's empty line was taken; bytes after it are left unused.
  Status Feed(std::string_view data, size_t* used);

 private:
  enum State { kSizeLine, kData, kDataEnd, kTrailer };
  State state_ = kSizeLine;
  uint64_t remaining_ = 0;
  std::string line_;  // the part of a line seen so far
  size_t trailer_bytes_ = 0;
};

}  // namespace tolvane::http

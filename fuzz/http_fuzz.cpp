// Fuzz target: the request-head scanner and parser, the chunked-body skipper and the path
// helpers of the HTTP layer, through their public functions only.
//
// The input is the bytes a client sends; its first byte also sets the size of the pieces in
// which they are fed (1 to 16 bytes). Besides not crashing:
//  - the head ends after its first empty line; finding that end piece by piece, resuming
//    where the last call stopped, gives the same end as one call over all the bytes;
//  - a parsed head is either accepted or refused with one of the parser's statuses;
//  - the skipper fed the bytes after the head piece by piece (keeping what it left unused, as
//    the connection loop does) ends in the same state as when fed them at once, and when done
//    it has used the same number of bytes;
//  - a cleaned path is rooted and cleaning it again changes nothing; an escaped path decodes
//    back to itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/http/parse.h"

namespace {

using namespace tolvane::http;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "http_fuzz: oracle failed: %s\n", what);
    std::abort();
  }
}

// The end of the first empty line (LF LF or LF CR LF), or 0.
size_t ReferenceHeadEnd(std::string_view d) {
  for (size_t i = 0; i < d.size(); ++i) {
    if (d[i] != '\n') continue;
    if (d.substr(i + 1, 1) == "\n") return i + 2;
    if (d.substr(i + 1, 2) == "\r\n") return i + 3;
  }
  return 0;
}

void CheckHead(std::string_view in, size_t piece, size_t* head_len) {
  size_t scan = 0;
  const size_t whole = FindHeadEnd(in, &scan);
  Check(whole == ReferenceHeadEnd(in), "the head ends after the first empty line");
  size_t found = 0;
  scan = 0;
  for (size_t have = 0; have < in.size() && found == 0;) {
    have = std::min(in.size(), have + piece);
    found = FindHeadEnd(in.substr(0, have), &scan);
    Check(scan <= have, "the scan stays within the bytes seen");
  }
  Check(found == whole, "piece by piece finds the same end");
  *head_len = whole;
  if (whole == 0) return;

  Request req;
  BodyFraming body;
  const ParseResult r = ParseRequestHead(in.substr(0, whole), &req, &body);
  Check(r.ok() == (r.status == 0), "ok() is status 0");
  Check(r.status == 0 || r.status == 400 || r.status == 431 || r.status == 501 || r.status == 505,
        "a refusal has one of the parser's statuses");
  Check(r.ok() || !r.reason.empty(), "a refusal has a reason");
  Check(!r.ok() || body.kind != BodyFraming::kLength || body.length > 0,
        "a length-framed body is not empty");
}

void CheckChunked(std::string_view in, size_t piece) {
  ChunkedSkipper once;
  size_t once_used = 0;
  const ChunkedSkipper::Status once_status = once.Feed(in, &once_used);
  Check(once_used <= in.size(), "used within the bytes");
  Check(once_status != ChunkedSkipper::kNeedMore || once_used == in.size(),
        "a skipper that needs more has used everything");

  ChunkedSkipper pieces;
  std::string pending;
  size_t total = 0;
  ChunkedSkipper::Status status = ChunkedSkipper::kNeedMore;
  for (size_t fed = 0; fed < in.size() && status == ChunkedSkipper::kNeedMore;) {
    const size_t n = std::min(piece, in.size() - fed);
    pending.append(in.substr(fed, n));
    fed += n;
    size_t used = 0;
    status = pieces.Feed(pending, &used);
    Check(used <= pending.size(), "used within the bytes");
    total += used;
    pending.erase(0, used);
  }
  Check(status == once_status, "piece by piece ends in the same state");
  if (status == ChunkedSkipper::kDone) Check(total == once_used, "done after the same bytes");
}

void CheckPaths(std::string_view in) {
  const std::string clean = CleanPath(in);
  Check(!clean.empty() && clean.front() == '/', "a clean path is rooted");
  Check(CleanPath(clean) == clean, "cleaning is idempotent");
  std::string decoded;
  Check(PercentDecode(EscapePath(in), &decoded) && decoded == in, "escaping decodes back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 16;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t head_len = 0;
  CheckHead(in, piece, &head_len);
  CheckChunked(in.substr(head_len), piece);
  CheckPaths(in.substr(0, 256));
  return 0;
}

/*
 * Turns raw request bytes into a checked request whose strings, apart from the decoded path, are
 * views into the input. A caller first finds where the head ends and then parses exactly those
 * bytes: request line, fields, Host, target and body framing are checked in that order, and the
 * first failed check ends the parse with a status and a reason. A chunked body is walked by a
 * small state machine that keeps its place between pieces. Decoding, escaping and cleaning of
 * paths keep no state.
 */
#include "internal/http/parse.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "internal/base/text.h"

namespace tolvane::http {
namespace {

// Bounds a chunk-size line with its extensions, so that input without an LF cannot make line_ grow
// from piece to piece.
constexpr size_t kMaxChunkLine = 4096;
// Bounds a single trailer line as well as the sum of the trailer lines of one body: 1,048,576
// bytes.
constexpr size_t kMaxTrailerBytes = 1 << 20;

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case: 'G' is 0x47 and becomes 0x67, 'g'.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also finds the terminator of its string, so without the test for 0 a NUL byte would
  // pass as a token character.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A field value may hold visible characters, blanks and obs-text, but no other control byte.
bool IsValidFieldValue(std::string_view v) {
  // The bytes are read as unsigned, so that obs-text (0x80 and up) is not negative and does not
  // fall under the c < 0x20 test.
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// The characters a Host value may hold: those of a reg-name, an IP literal and a port.
bool IsValidHost(std::string_view h) {
  // An empty value passes; blanks, '/', '?', '#' and control bytes do not.
  for (unsigned char c : h) {
    if (c >= '0' && c <= '9') continue;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') continue;
    if (c >= 0x80) continue;  // internationalised names sent raw
    if (std::strchr("-._~!$&'()*+,;=:[]%@", c) == nullptr || c == 0) return false;
  }
  return true;
}

// Refuses an empty target too, which ParseTarget relies on when it reads the first character.
bool IsValidTarget(std::string_view t) {
  for (unsigned char c : t) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return !t.empty();
}

ParseResult Bad(std::string reason) { return ParseResult{400, std::move(reason)}; }

// Splits a target of the form path["?"query] into the request's path and raw query.
bool SplitPathQuery(std::string_view rest, Request* req) {
  // Without a '?' q is npos, and substr takes the whole rest as path. "/ws?x=1" gives the path
  // "/ws" and the query "x=1"; only the path is decoded.
  size_t q = rest.find('?');
  std::string_view raw_path = rest.substr(0, q);
  if (q != std::string_view::npos) req->raw_query = rest.substr(q + 1);
  return PercentDecode(raw_path, &req->path);
}

// Fills path, raw_query and (for absolute and authority forms) host from the target.
ParseResult ParseTarget(Request* req) {
  // The Host value is already stored in req->host when this runs, so the authority of an absolute
  // or CONNECT target replaces it.
  std::string_view t = req->target;
  if (t.front() == '/') {
    if (!SplitPathQuery(t, req)) return Bad("malformed escape in path");
    return ParseResult{};
  }
  if (t == "*") {
    if (req->method != "OPTIONS") return Bad("asterisk target for a method other than OPTIONS");
    req->path.assign(1, '*');
    return ParseResult{};
  }
  if (req->method == "CONNECT") {
    req->host = t;
    return ParseResult{};
  }
  // absolute-form: scheme "://" authority path-abempty ["?" query]
  size_t colon = t.find("://");
  if (colon == std::string_view::npos || !IsUrlScheme(t.substr(0, colon))) {
    return Bad("malformed request target");
  }
  std::string_view rest = t.substr(colon + 3);
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  if (!IsValidHost(authority)) return Bad("malformed host in request target");
  req->host = authority;
  if (end == std::string_view::npos) return ParseResult{};
  if (!SplitPathQuery(rest.substr(end), req)) return Bad("malformed escape in path");
  return ParseResult{};
}

// Parses the digits of one Content-Length value.
bool ParseLength(std::string_view v, uint64_t* out) {
  // Eighteen digits stay below 10^18, which fits in 64 bits, so the sum below cannot overflow.
  // Leading zeros count towards the eighteen.
  if (v.empty() || v.size() > 18) return false;
  uint64_t n = 0;
  for (char c : v) {
    if (!IsDigit(c)) return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = n;
  return true;
}

// Settles where the body ends. Fields that could be read in two ways are refused, since a wrong
// choice would take body bytes for the next request. With neither field, or with length 0, the
// kind stays kNone.
ParseResult ParseFraming(const Request& req, BodyFraming* body) {
  *body = BodyFraming{};
  bool has_te = req.header.Has("Transfer-Encoding");
  bool has_cl = req.header.Has("Content-Length");
  if (has_te) {
    if (has_cl) return Bad("both Transfer-Encoding and Content-Length");
    if (req.proto_minor == 0) return Bad("Transfer-Encoding in an HTTP/1.0 request");
    // The codings, in order; the last must be chunked and chunked may appear only there. The
    // body is skipped, never decoded, so other codings before it do not matter.
    std::vector<std::string_view> codings;
    for (std::string_view v : req.header.Values("Transfer-Encoding")) {
      size_t start = 0;
      while (start <= v.size()) {
        size_t comma = v.find(',', start);
        if (comma == std::string_view::npos) comma = v.size();
        std::string_view tok = TrimBlanks(v.substr(start, comma - start));
        if (!tok.empty()) codings.push_back(tok);
        start = comma + 1;
      }
    }
    if (codings.empty()) return Bad("empty Transfer-Encoding");
    for (size_t i = 0; i < codings.size(); i++) {
      bool chunked = EqualFold(codings[i], "chunked");
      // The two sides must agree for each coding: "gzip, chunked" passes, while "chunked, gzip"
      // fails at the first and "gzip" alone at the last.
      if (chunked != (i + 1 == codings.size())) return Bad("chunked is not the final coding");
    }
    body->kind = BodyFraming::kChunked;
    return ParseResult{};
  }
  if (has_cl) {
    bool seen = false;
    uint64_t length = 0;
    for (std::string_view v : req.header.Values("Content-Length")) {
      size_t start = 0;
      // With <= an empty value and the piece after a trailing comma still get a pass, so "" and
      // "5," are refused by ParseLength instead of being overlooked.
      while (start <= v.size()) {
        size_t comma = v.find(',', start);
        if (comma == std::string_view::npos) comma = v.size();
        uint64_t n;
        if (!ParseLength(TrimBlanks(v.substr(start, comma - start)), &n)) {
          return Bad("invalid Content-Length");
        }
        // Repeats are allowed as long as they agree: "7, 7" is 7, "5, 6" is refused.
        if (seen && n != length) return Bad("conflicting Content-Length");
        seen = true;
        length = n;
        start = comma + 1;
      }
    }
    if (length > 0) {
      body->kind = BodyFraming::kLength;
      body->length = length;
    }
  }
  return ParseResult{};
}

}  // namespace

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Hops from LF to LF and looks at the one or two bytes after each. If those have not arrived yet,
// *scan stays on that LF so that the next call looks at it again; bytes before it are not searched
// twice. As *scan is an offset, `data` must begin at the same byte in each call for one head.
size_t FindHeadEnd(std::string_view data, size_t* scan) {
  size_t i = *scan;
  while (i < data.size()) {
    const void* p = std::memchr(data.data() + i, '\n', data.size() - i);
    if (p == nullptr) {
      *scan = data.size();
      return 0;
    }
    i = static_cast<size_t>(static_cast<const char*>(p) - data.data());
    // An empty line follows this LF when the next bytes are LF or CR LF.
    if (i + 1 >= data.size()) break;
    if (data[i + 1] == '\n') return i + 2;
    if (data[i + 1] == '\r') {
      if (i + 2 >= data.size()) break;
      if (data[i + 2] == '\n') return i + 3;
    }
    i++;
  }
  *scan = i;
  return 0;
}

namespace {

// The next line of `head` from *pos, without its LF and the CR before it; false at the end.
// A CR anywhere else makes *stray_cr true.
bool NextLine(std::string_view head, size_t* pos, std::string_view* line, bool* stray_cr) {
  if (*pos >= head.size()) return false;
  size_t lf = head.find('\n', *pos);
  // A last piece without LF still counts as a line; *pos then lies one past the size, which the
  // test at the top takes as the end.
  if (lf == std::string_view::npos) lf = head.size();
  std::string_view l = head.substr(*pos, lf - *pos);
  // Only one CR belongs to the line end, so "a\r\r\n" keeps a CR and is flagged.
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  if (l.find('\r') != std::string_view::npos) *stray_cr = true;
  *pos = lf + 1;
  *line = l;
  return true;
}

// True when nothing but empty lines is left from `pos`.
bool OnlyEmptyLines(std::string_view head, size_t pos) {
  std::string_view line;
  bool stray_cr = false;
  while (NextLine(head, &pos, &line, &stray_cr)) {
    if (!line.empty() || stray_cr) return false;
  }
  return true;
}

}  // namespace

ParseResult ParseRequestHead(std::string_view head, Request* req, BodyFraming* body) {
  *req = Request{};
  // Lines end with LF, optionally preceded by CR. A CR anywhere else is refused, so that no two
  // readers of the same bytes can see different lines.
  size_t pos = 0;
  std::string_view rl;
  bool stray_cr = false;
  if (!NextLine(head, &pos, &rl, &stray_cr) || (rl.empty() && OnlyEmptyLines(head, pos))) {
    return Bad("empty request");
  }
  if (stray_cr) return Bad("stray CR in request head");

  // request-line = method SP request-target SP HTTP-version
  size_t sp1 = rl.find(' ');
  if (sp1 == std::string_view::npos) return Bad("malformed request line");
  // Surplus spaces end up in a part that refuses them: two after the method leave an empty target,
  // one after the version makes it nine characters long.
  size_t sp2 = rl.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return Bad("malformed request line");
  std::string_view method = rl.substr(0, sp1);
  std::string_view target = rl.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = rl.substr(sp2 + 1);
  if (!IsToken(method)) return Bad("malformed method");
  if (!IsValidTarget(target)) return Bad("malformed request target");
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !IsDigit(version[5]) ||
      version[6] != '.' || !IsDigit(version[7])) {
    return Bad("malformed HTTP version");
  }
  req->proto_major = version[5] - '0';
  req->proto_minor = version[7] - '0';
  // The version is well formed at this point, so "HTTP/2.0" gets 505 and not 400.
  if (req->proto_major != 1) return ParseResult{505, "unsupported HTTP version"};
  req->method = method;
  req->target = target;

  // The field table is allocated once, for as many fields as the head has lines (at most the
  // bound, plus one to notice a head above it).
  size_t lines = static_cast<size_t>(std::count(head.begin() + pos, head.end(), '\n')) + 1;
  req->header.Reserve(std::min(lines, kMaxHeaderFields + 1));
  std::string_view line;
  while (NextLine(head, &pos, &line, &stray_cr)) {
    if (stray_cr) return Bad("stray CR in request head");
    if (line.empty()) {
      if (!OnlyEmptyLines(head, pos)) return Bad("empty line inside the header section");
      break;
    }
    if (line.front() == ' ' || line.front() == '\t') return Bad("obsolete line folding");
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Bad("header line without colon");
    std::string_view name = line.substr(0, colon);
    // A blank before the colon, as in "Name : y", is part of the name here and fails as a
    // non-token character.
    if (!IsToken(name)) return Bad("malformed header name");
    std::string_view value = TrimBlanks(line.substr(colon + 1));
    if (!IsValidFieldValue(value)) return Bad("malformed header value");
    // Tested before the field is added: the 256th still fits, the 257th gives 431.
    if (req->header.Fields().size() == kMaxHeaderFields) {
      return ParseResult{431, "too many header fields"};
    }
    req->header.AddView(name, value);
  }

  // Repeated Host fields are refused even when they are equal. Only HTTP/1.0 and CONNECT requests
  // may come without one.
  size_t hosts = req->header.Count("Host");
  if (hosts > 1) return Bad("more than one Host field");
  if (hosts == 1) {
    std::string_view host = req->header.Get("Host");
    if (!IsValidHost(host)) return Bad("malformed Host");
    req->host = host;
  } else if (req->proto_minor >= 1 && req->method != "CONNECT") {
    return Bad("missing Host");
  }

  ParseResult r = ParseTarget(req);
  if (!r.ok()) return r;
  return ParseFraming(*req, body);
}

// `in` must not refer to *out, which is cleared first. After a failure *out holds what was decoded
// before the bad escape. A '+' is left as it is.
bool PercentDecode(std::string_view in, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    // Both digits must lie within the input: "%41" may end it, "%4" may not.
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]);
    int lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// '%' is itself escaped, so the input must be a decoded path: "%20" would come out as "%2520".
std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    bool plain = IsDigit(static_cast<char>(c)) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
                 (c != 0 && std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr);
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  // Between segments out is either "/" or has no slash at its end, which is what the ".." step and
  // the joining below count on.
  std::string out = "/";
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      i++;
      continue;
    }
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(i, end - i);
    i = end;
    if (seg == ".") continue;
    if (seg == "..") {
      // Drop the last segment of out (out is "/" or "/a/b").
      if (out.size() > 1) {
        size_t slash = out.rfind('/');
        // "/a/b" is cut to "/a"; in "/a" the slash is the root, which has to stay.
        out.resize(slash == 0 ? 1 : slash);
      }
      continue;
    }
    if (out.size() > 1) out.push_back('/');
    out.append(seg);
  }
  // Goes by the last character of the input: "/a/./" gives "/a/", but "/a/." gives "/a".
  if (!path.empty() && path.back() == '/' && out.size() > 1) out.push_back('/');
  return out;
}

// Cycles through size line, data and the line end after the data until a size of 0 leads to the
// trailer. State, remaining count and partial line survive between calls, so a piece may end
// anywhere. Nothing is reset after kDone or kBad: each body needs a new skipper.
ChunkedSkipper::Status ChunkedSkipper::Feed(std::string_view data, size_t* used) {
  size_t i = 0;
  while (i < data.size()) {
    if (state_ == kData) {
      uint64_t take = std::min<uint64_t>(remaining_, data.size() - i);
      i += static_cast<size_t>(take);
      remaining_ -= take;
      if (remaining_ == 0) state_ = kDataEnd;
      continue;
    }
    // The other states read whole lines.
    size_t lf = data.find('\n', i);
    size_t end = lf == std::string_view::npos ? data.size() : lf;
    line_.append(data.substr(i, end - i));
    i = lf == std::string_view::npos ? data.size() : lf + 1;
    size_t limit = state_ == kTrailer ? kMaxTrailerBytes : kMaxChunkLine;
    // Tested before the search for a line end is given up, so an endless line is refused without
    // waiting for its LF.
    if (line_.size() > limit) {
      *used = i;
      return kBad;
    }
    if (lf == std::string_view::npos) break;
    // A view into line_, which therefore may be cleared only after the switch.
    std::string_view line = line_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    switch (state_) {
      case kSizeLine: {
        // chunk-size [ BWS ";" chunk-ext ]
        size_t k = 0;
        uint64_t size = 0;
        while (k < line.size() && HexValue(line[k]) >= 0) {
          // Tested before each further digit: a size below 2^56 times 16 stays within 64 bits. Of
          // twenty F digits the sixteenth is refused.
          if (size >> 56) {
            *used = i;
            return kBad;
          }
          size = size * 16 + static_cast<uint64_t>(HexValue(line[k]));
          k++;
        }
        std::string_view rest = TrimBlanks(line.substr(k));
        // At least one digit is needed, and only an extension may follow: "1A; name=value" is 26,
        // "5 x" is refused.
        if (k == 0 || (!rest.empty() && rest.front() != ';')) {
          *used = i;
          return kBad;
        }
        if (size == 0) {
          state_ = kTrailer;
        } else {
          state_ = kData;
          remaining_ = size;
        }
        break;
      }
      case kDataEnd:
        // Anything between the announced data and its line end means the size was wrong, as with
        // "helloX" after a size of 5.
        if (!line.empty()) {
          *used = i;
          return kBad;
        }
        state_ = kSizeLine;
        break;
      case kTrailer:
        // Counts the CR, still in line_, and the LF: "Trailer: yes" with CRLF adds 14.
        trailer_bytes_ += line_.size() + 1;
        if (trailer_bytes_ > kMaxTrailerBytes) {
          *used = i;
          return kBad;
        }
        if (line.empty()) {
          line_.clear();
          *used = i;
          return kDone;
        }
        break;
      case kData:
        break;
    }
    line_.clear();
  }
  *used = i;
  return kNeedMore;
}

}  // namespace tolvane::http

/*
 * Checks the request parser against tables of accepted and refused input, along with the Header
 * type its results are stored in and the splitting of listen addresses. The two incremental
 * functions, the search for the head's end and the chunk skipper, are run on whole input and again
 * byte by byte, and must give the same answer both ways. Parsed requests hold views into their
 * head, so the tests keep the head alive for as long as they read the request.
 */
#include "internal/http/parse.h"

#include <gtest/gtest.h>

#include "internal/http/listen.h"
#include "internal/http/message.h"

namespace tolvane::http {
namespace {

// An end of 0 stands for an incomplete head. In the third case the bytes after the empty line must
// not count, which gives 16 + 8 + 2 = 26. In the last one the CR before the CRLF keeps the line
// from being empty.
TEST(FindHeadEndTest, FindsTheEmptyLineWhateverTheLineEnds) {
  struct Case {
    std::string data;
    size_t end;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 27},   {"GET / HTTP/1.1\nHost: a\n\n", 24},
      {"GET / HTTP/1.1\r\nHost: a\n\r\nNEXT", 26}, {"GET / HTTP/1.1\r\n\r\nbody", 18},
      {"GET / HTTP/1.1\r\nHost: a\r\n", 0},        {"GET / HTTP/1.1\r\nHost: a\r\n\r", 0},
      {"GET / HTTP/1.1\r\nHost: a\r\r\n", 0},
  };
  for (const Case& c : cases) {
    size_t scan = 0;
    EXPECT_EQ(FindHeadEnd(c.data, &scan), c.end) << c.data;
    // Fed one byte more at a time, keeping the scan position, the answer is the same.
    scan = 0;
    size_t found = 0;
    // Stops at the first answer other than 0, so an end reported too early fails as well. The
    // pieces also split CR from LF, where the scan position has to stay on the earlier LF.
    for (size_t n = 1; n <= c.data.size() && found == 0; n++) {
      found = FindHeadEnd(std::string_view(c.data).substr(0, n), &scan);
    }
    EXPECT_EQ(found, c.end) << c.data;
  }
}

// Covers what is changed and what is not: the path is decoded, but "%41" stays in the query;
// blanks around "two" go; names match in any case, and a field with an empty value still counts as
// present.
TEST(ParseRequestHeadTest, ParsesRequestLineHeadersAndTarget) {
  std::string head =
      "GET /a%20b/c?x=1&y=%41 HTTP/1.1\r\n"
      "Host: relay.example:8443\r\n"
      "X-Multi: one\r\n"
      "x-multi:  two \r\n"
      "Empty:\r\n"
      "\r\n";
  Request req;
  BodyFraming body;
  ParseResult r = ParseRequestHead(head, &req, &body);
  ASSERT_TRUE(r.ok()) << r.reason;
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/a%20b/c?x=1&y=%41");
  EXPECT_EQ(req.path, "/a b/c");
  EXPECT_EQ(req.raw_query, "x=1&y=%41");
  EXPECT_EQ(req.proto_major, 1);
  EXPECT_EQ(req.proto_minor, 1);
  EXPECT_EQ(req.host, "relay.example:8443");
  EXPECT_EQ(req.header.Get("HOST"), "relay.example:8443");
  EXPECT_EQ(req.header.Values("X-MULTI"), (std::vector<std::string_view>{"one", "two"}));
  EXPECT_TRUE(req.header.Has("empty"));
  EXPECT_EQ(req.header.Get("Empty"), "");
  EXPECT_EQ(body.kind, BodyFraming::kNone);
}

TEST(ParseRequestHeadTest, TargetForms) {
  Request req;
  BodyFraming body;
  // The heads here are string literals, so the views in req stay valid after the call. One Request
  // serves for all of them because the parser resets it first.
  ASSERT_TRUE(
      ParseRequestHead("GET http://Other:1/ws?k=v HTTP/1.1\r\nHost: h\r\n\r\n", &req, &body).ok());
  // The authority of the target wins over the Host field "h".
  EXPECT_EQ(req.host, "Other:1");
  EXPECT_EQ(req.path, "/ws");
  EXPECT_EQ(req.raw_query, "k=v");

  ASSERT_TRUE(ParseRequestHead("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", &req, &body).ok());
  EXPECT_EQ(req.path, "*");

  // The one HTTP/1.1 form accepted without Host; the target itself becomes the host and the path
  // stays empty.
  ASSERT_TRUE(ParseRequestHead("CONNECT h:443 HTTP/1.1\r\n\r\n", &req, &body).ok());
  EXPECT_EQ(req.host, "h:443");
  EXPECT_EQ(req.path, "");

  // HTTP/1.0 needs no Host.
  ASSERT_TRUE(ParseRequestHead("GET / HTTP/1.0\n\n", &req, &body).ok());
  EXPECT_EQ(req.proto_minor, 0);
  EXPECT_EQ(req.host, "");
}

// A length of 0 is reported as no body at all, equal lengths may be repeated in a list or in
// several fields, and codings are gathered across fields, with "chunked" matched in any case.
TEST(ParseRequestHeadTest, BodyFraming) {
  struct Case {
    std::string fields;
    BodyFraming::Kind kind;
    uint64_t length;
  } cases[] = {
      {"Content-Length: 5\r\n", BodyFraming::kLength, 5},
      {"Content-Length: 0\r\n", BodyFraming::kNone, 0},
      {"Content-Length: 7, 7\r\nContent-Length: 7\r\n", BodyFraming::kLength, 7},
      {"Transfer-Encoding: chunked\r\n", BodyFraming::kChunked, 0},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: CHUNKED\r\n", BodyFraming::kChunked, 0},
  };
  for (const Case& c : cases) {
    Request req;
    BodyFraming body;
    // The head is a temporary that is gone after this statement, so only r and body may be read
    // below, not the views in req.
    ParseResult r =
        ParseRequestHead("POST / HTTP/1.1\r\nHost: h\r\n" + c.fields + "\r\n", &req, &body);
    ASSERT_TRUE(r.ok()) << c.fields << r.reason;
    EXPECT_EQ(body.kind, c.kind) << c.fields;
    EXPECT_EQ(body.length, c.length) << c.fields;
  }
}

// The fields of a head are views into it, in order; a head may have kMaxHeaderFields fields,
// one more gets 431.
TEST(ParseRequestHeadTest, FieldsReferToTheHeadAndAreBounded) {
  // Host is the first field, so the loop starts at 1: head_with(3) has Host, X-1 and X-2.
  auto head_with = [](size_t fields) {
    std::string head = "GET / HTTP/1.1\r\nHost: h\r\n";
    for (size_t i = 1; i < fields; i++) head += "X-" + std::to_string(i) + ": v\r\n";
    return head + "\r\n";
  };
  struct Case {
    size_t fields;
    int status;
  } cases[] = {{1, 0}, {kMaxHeaderFields, 0}, {kMaxHeaderFields + 1, 431}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    const std::string head = head_with(c.fields);
    Request req;
    BodyFraming body;
    ParseResult r = ParseRequestHead(head, &req, &body);
    EXPECT_EQ(r.status, c.status) << r.reason;
    // A refused head has no complete field table to compare.
    if (!r.ok()) continue;
    ASSERT_EQ(req.header.Fields().size(), c.fields);
    // True when the view lies wholly within the head's own bytes, which a copied string would not.
    const auto inside = [&head](std::string_view v) {
      return v.data() >= head.data() && v.data() + v.size() <= head.data() + head.size();
    };
    for (const auto& [name, value] : req.header.Fields()) {
      EXPECT_TRUE(inside(name) && inside(value)) << name;
    }
    EXPECT_TRUE(inside(req.method) && inside(req.target) && inside(req.host));
    // Shows that the order is kept up to the bound: with 256 fields the last is "X-255".
    EXPECT_EQ(req.header.Fields().back().first,
              c.fields == 1 ? "Host" : "X-" + std::to_string(c.fields - 1));
  }
}

// A copied Header owns its bytes: it outlives the head it was parsed from.
TEST(HeaderTest, ACopyOwnsItsBytes) {
  Header copy;
  {
    std::string head = "GET / HTTP/1.1\r\nHost: h\r\nX-A: one\r\n\r\n";
    Request req;
    BodyFraming body;
    ASSERT_TRUE(ParseRequestHead(head, &req, &body).ok());
    copy = req.header;
    // The bytes are overwritten before the string goes away, so that a copy still pointing at them
    // would not show the old values by luck.
    head.assign(head.size(), '#');
  }
  EXPECT_EQ(copy.Get("x-a"), "one");
  EXPECT_EQ(copy.Get("host"), "h");
}

// Only the status is compared, so a new case should have a single defect; otherwise another check
// may refuse it and hide the one meant. The 505 case is the one with a well-formed version of
// another major number; a version such as "HTTP/1.10" is malformed and gets 400.
TEST(ParseRequestHeadTest, RefusesMalformedHeads) {
  struct Case {
    std::string head;
    int status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /\r\n\r\n", 400},
      {"GET  / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET / HTTP/1.1 \r\nHost: h\r\n\r\n", 400},
      {"GET / http/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET / HTTP/1.10\r\nHost: h\r\n\r\n", 400},
      {"G(T / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505},
      {"GET / HTTP/1.1\r\n\r\n", 400},                        // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},  // two Hosts
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: y\r\n folded\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nBad Name: y\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nName : y\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nNoColon\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: a\x01z\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: a\rb\r\n\r\n", 400},
      {"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET /%4 HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET noslash HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET * HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length:\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999999999\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5, 6\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    Request req;
    BodyFraming body;
    EXPECT_EQ(ParseRequestHead(c.head, &req, &body).status, c.status) << c.head;
  }
}

// ".." at the root stays at the root: "/a/b/../../.." goes from "/a/b" over "/a" to "/" and
// remains there. Names that merely begin with dots, such as "..a", are ordinary segments.
TEST(CleanPathTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/", "/"},
      {"", "/"},
      {"/health", "/health"},
      {"/health/", "/health/"},
      {"//ws", "/ws"},
      {"/./health", "/health"},
      {"/a/../ws/", "/ws/"},
      {"/a/b/../../..", "/"},
      {"/a//b///c", "/a/b/c"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/..", "/"},
      {"/../x/", "/x/"},
      {"/.hidden/..a", "/.hidden/..a"},
      {"ws", "/ws"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(EscapePathTest, EscapesWhatCannotStandInAPath) {
  // '%', '?' and '#' would change how the path is read and CR LF would end the header line, so
  // they are escaped; 0xff shows that high bytes give two proper digits.
  EXPECT_EQ(EscapePath("/a b/%?#\r\n/\xff"), "/a%20b/%25%3F%23%0D%0A/%FF");
  EXPECT_EQ(EscapePath("/ok-._~!$&'()*+,;=:@"), "/ok-._~!$&'()*+,;=:@");
}

// The body mixes CRLF with bare LF, a hexadecimal size (1A is 26 letters), an extension and a
// trailer field.
TEST(ChunkedSkipperTest, SkipsWholeBodyInOnePieceOrByteByByte) {
  const std::string body =
      "5\r\nhello\r\n"
      "1A; name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n"
      "3\nxyz\n"
      "0\r\n"
      "Trailer: yes\r\n"
      "\r\n";
  const std::string after = "GET / HTTP/1.1\r\n";
  {
    ChunkedSkipper s;
    size_t used = 0;
    EXPECT_EQ(s.Feed(body + after, &used), ChunkedSkipper::kDone);
    // The start of the next request must be left unused, or the connection would lose it.
    EXPECT_EQ(used, body.size());
  }
  {
    ChunkedSkipper s;
    size_t total = 0;
    ChunkedSkipper::Status st = ChunkedSkipper::kNeedMore;
    for (size_t i = 0; i < body.size(); i++) {
      size_t used = 0;
      st = s.Feed(std::string_view(body).substr(i, 1), &used);
      total += used;
      // Ending early would leave the total short of the body's size, so kDone must come exactly
      // with the last byte.
      if (st != ChunkedSkipper::kNeedMore) break;
    }
    EXPECT_EQ(st, ChunkedSkipper::kDone);
    EXPECT_EQ(total, body.size());
  }
}

// In order: no hex digit, a byte too many after the data, text after the size that is no
// extension, an empty size line, a size too large, and a line of 5000 characters that passes the
// 4096 limit without ever ending.
TEST(ChunkedSkipperTest, RefusesMalformedChunks) {
  for (const std::string& bad :
       std::vector<std::string>{"zz\r\n", "5\r\nhelloX\r\n", "5 x\r\n", "\r\n",
                                "FFFFFFFFFFFFFFFFFFFF\r\n", std::string(5000, '1')}) {
    ChunkedSkipper s;
    size_t used = 0;
    EXPECT_EQ(s.Feed(bad, &used), ChunkedSkipper::kBad) << bad;
  }
}

TEST(HeaderTest, SetReplacesAllFieldsOfANameInPlace) {
  Header h;
  h.Add("A", "1");
  h.Add("B", "2");
  h.Add("a", "3");
  // The field "a" counts as the same name and is removed; the new one takes the place of the
  // first, so "B" stays second.
  h.Set("A", "x");
  ASSERT_EQ(h.Fields().size(), 2u);
  EXPECT_EQ(h.Fields()[0], (Header::Field{"A", "x"}));
  EXPECT_EQ(h.Fields()[1].first, "B");
  EXPECT_EQ(h.Get("c"), "");
  h.Add("Connection", "keep-alive, Upgrade");
  h.Add("connection", "x");
  EXPECT_TRUE(h.HasToken("CONNECTION", "upgrade"));
  // Found in the second field of that name, so the search must not stop at the first.
  EXPECT_TRUE(h.HasToken("connection", "X"));
  // "keep" is only the beginning of the token "keep-alive"; whole tokens are compared.
  EXPECT_FALSE(h.HasToken("connection", "keep"));
  h.Del("CONNECTION");
  EXPECT_FALSE(h.Has("Connection"));
}

// A host may be empty, and so may a port, but the colon before the port is required. An address
// that itself has colons needs brackets, which are not part of the host returned.
TEST(SplitHostPortTest, Table) {
  struct Case {
    const char* addr;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"0.0.0.0:8443", true, "0.0.0.0", "8443"},
      {"[::1]:0", true, "::1", "0"},
      {":8443", true, "", "8443"},
      {"localhost:", true, "localhost", ""},
      {":::8443", false, "", ""},
      {"::", false, "", ""},
      {"127.0.0.1", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1", false, "", ""},
      {"[::1]8443", false, "", ""},
      {"a]:1", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string_view host, port;
    const char* reason = "";
    ASSERT_EQ(SplitHostPort(c.addr, &host, &port, &reason), c.ok) << c.addr;
    // For a refused address the contents of host and port are left unchecked.
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.addr;
      EXPECT_EQ(port, c.port) << c.addr;
    }
  }
}

}  // namespace
}  // namespace tolvane::http

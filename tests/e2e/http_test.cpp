// The relay's HTTP face through the real binary: "/health", the 404 and redirect replies of the
// router, keep-alive, and every way the WebSocket handshake on "/ws" is refused or accepted
// (status, headers, body, log line, and the exact bytes of the 101 reply).
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/fixture.h"

namespace tolvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Fifteen characters of JSON and a newline, 16 bytes in all; the newline is part of the body.
constexpr char kHealthBody[] = "{\"status\":\"ok\"}\n";
constexpr char kNotFoundBody[] = "404 page not found\n";
// Serves twice: as the text to wait for in the log and as the start of the message that is then
// compared.
constexpr char kUpgradeError[] = "[relay] upgrade error: ";
// Only the first half of a log reason: the tests append the check that failed.
constexpr char kNotWebSocket[] = "websocket: the client is not using the websocket protocol: ";
constexpr char kBadKey[] =
    "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded "
    "value of 16-byte in length";
constexpr char kBadVersion[] =
    "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";

// `request` with its header line `name` removed.
std::string Without(std::string request, const std::string& name) {
  // The leading line break ties the match to the start of a header line, so the request line and
  // text inside a value are not hit; the colon keeps a longer header name from matching. The
  // comparison is case-sensitive.
  size_t at = request.find("\r\n" + name + ":");
  // The count runs from `at`, two short of the erased text's start, which makes it cover the
  // line's own line break too. In "G\r\nA: 1\r\nB: 2\r\n\r\n" with name "A", `at` is 1 and the
  // next break is at 7, so 6 characters go from position 3: "A: 1\r\n". A name that is not there
  // leaves the request unchanged, without a failure.
  if (at != std::string::npos) request.erase(at + 2, request.find("\r\n", at + 2) - at);
  return request;
}

// Helpers shared by the plain HTTP tests and, by inheritance, the handshake tests. Single-reply
// tests go through Exchange; those that need several replies or the raw bytes hold the client from
// Connect themselves.
class HttpEndpointsTest : public RelayTest {
 protected:
  static std::unique_ptr<RawClient> Connect() {
    auto c = RawClient::Connect("127.0.0.1", port());
    // gtest's ASSERT macros cannot be used in a function that returns a value, so the failure is
    // recorded here and callers must still check for null.
    if (!c) ADD_FAILURE() << "connect failed";
    return c;
  }
  static std::string Host() { return "127.0.0.1:" + std::to_string(port()); }

  // Sends `request` on a new connection and reads one reply.
  static std::optional<HttpResponse> Exchange(const std::string& request) {
    auto c = Connect();
    // A failed connect, a failed send and a missing reply all come back as nullopt, so callers
    // assert on the result before they read it. The client lives no longer than this call.
    if (!c || !c->SendRaw(request)) return std::nullopt;
    return c->ReadHttpResponse(20s);
  }

  static void ExpectPlainText(const HttpResponse& r) {
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  }
};

// The method plays no part, not even an unknown one such as BREW, and neither does a request body,
// the Host value or its absence in HTTP/1.0.
TEST_F(HttpEndpointsTest, HealthAnswersEveryMethodWithTheFixedStatus) {
  const std::vector<std::string> requests = {
      "GET /health HTTP/1.1\r\nHost: h\r\n\r\n",
      "POST /health HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
      "PUT /health HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}",
      "DELETE /health HTTP/1.1\r\nHost: h\r\n\r\n",
      "OPTIONS /health HTTP/1.1\r\nHost: h\r\n\r\n",
      "PATCH /health HTTP/1.1\r\nHost: other.example\r\n\r\n",
      "BREW /health HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /health HTTP/1.0\r\n\r\n",
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    auto r = Exchange(request);
    // Ends the test at the first request without a reply, because the checks below dereference
    // `r`.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("Content-Type"), "application/json");
    EXPECT_EQ(r->body, kHealthBody);
    EXPECT_EQ(r->body.size(), 16u);
  }
}

// Near misses of the two real routes: a trailing slash, another letter case, a longer name or a
// further segment is enough for a 404. The escaped slash in "/health%2F" does not lead to
// "/health" either.
TEST_F(HttpEndpointsTest, OtherPathsGetThePlainText404) {
  for (const char* path :
       {"/health/", "/ws/", "/", "/nope", "/healthz", "/Health", "/WS", "/health%2F", "/ws/x"}) {
    SCOPED_TRACE(path);
    auto r = Exchange(std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, kNotFoundBody);
    ExpectPlainText(*r);
  }
}

// Cleaning keeps a trailing slash: "/health/./" goes to "/health/", which the 404 test above shows
// is no route itself. "/ws/." loses its slash along with the dot. The query is carried over as it
// was sent.
TEST_F(HttpEndpointsTest, UncleanPathsRedirectToTheCleanFormWithTheQueryKept) {
  struct Case {
    const char* target;
    const char* location;
  };
  const Case cases[] = {
      {"/a/../health?x=1", "/health?x=1"},
      {"//health", "/health"},
      {"/./ws", "/ws"},
      {"/ws/.", "/ws"},
      {"/health/./", "/health/"},
      {"/a/b/../../ws?k=v&w", "/ws?k=v&w"},
      {"/x//y/./z", "/x/y/z"},  // not routed: redirected all the same
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = Exchange(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 307);
    // An exact comparison: the location is a bare path with its query, without scheme or host.
    EXPECT_EQ(r->Header("Location"), c.location);
  }
}

TEST_F(HttpEndpointsTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  auto c = Connect();
  ASSERT_TRUE(c);
  // One after the other...
  ASSERT_TRUE(c->SendRaw("GET /health HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto first = c->ReadHttpResponse(20s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, kHealthBody);
  // The 404 sits between two successful exchanges to show that an error reply leaves the
  // connection open as well.
  ASSERT_TRUE(c->SendRaw("GET /missing HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto second = c->ReadHttpResponse(20s);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, 404);
  EXPECT_EQ(second->body, kNotFoundBody);
  // ...and pipelined in one write.
  ASSERT_TRUE(
      c->SendRaw("POST /health HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
                 "GET /health HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Both replies are for "/health", so the second shows that the relay consumed the 3-byte POST
  // body: left unread, "abc" would run into the next request line. Each read must also stop at the
  // end of its own reply.
  for (int i = 0; i < 2; ++i) {
    auto r = c->ReadHttpResponse(20s);
    ASSERT_TRUE(r.has_value()) << "reply " << i;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, kHealthBody);
  }
}

// ---- The handshake on "/ws"

class HandshakeTest : public HttpEndpointsTest {
 protected:
  // Sends `request`, reads the reply and the relay's log line for it (the message part of
  // the first "[relay] upgrade error: " line after the request was sent).
  static void Refused(const std::string& request, int status, const std::string& body,
                      const std::string& log_reason) {
    // Taken before the request goes out. Each refusal logs the same prefix, so a search from the
    // start of the log could find the line of an earlier case.
    size_t from = relay().Lines().size();
    auto r = Exchange(request);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, body);
    // A refusal names the supported version whatever its cause, even when the version was not at
    // fault.
    EXPECT_EQ(r->Header("Sec-Websocket-Version"), "13");
    EXPECT_FALSE(r->HasHeader("Sec-WebSocket-Accept"));
    ExpectPlainText(*r);
    // The reply and the log line reach the test by separate ways, so the line may not be there yet
    // when the reply is.
    auto line = relay().WaitForLine(kUpgradeError, 20s, from);
    ASSERT_TRUE(line.has_value()) << "no upgrade error logged";
    // An empty `log_reason` asks only that the message begin with the prefix; the origin cases use
    // this, and their exact wording stays unchecked.
    if (log_reason.empty()) {
      EXPECT_EQ(LogMessage(*line).rfind(kUpgradeError, 0), 0u) << *line;
    } else {
      EXPECT_EQ(LogMessage(*line), kUpgradeError + log_reason);
    }
  }

  // A handshake request for "/ws" from a fresh client, with `extra` headers replacing the
  // defaults; the client is returned for the caller to send it on.
  static std::string Request(const Headers& extra = {}) {
    // This connection only helps to build the text. It is gone when the function returns, and
    // Refused sends the string over another one.
    auto c = Connect();
    return c ? c->HandshakeRequest("/ws", extra, RawClient::NewKey()) : "";
  }

  static void Accepted(const Headers& extra) {
    auto c = Connect();
    ASSERT_TRUE(c);
    HttpResponse r;
    EXPECT_TRUE(c->Handshake("/ws", extra, &r)) << "status " << r.status;
    EXPECT_EQ(r.status, 101);
  }
};

// Both the Connection and the Upgrade header are absent, yet the logged reason names Connection:
// that check comes first.
TEST_F(HandshakeTest, PlainRequestWithoutUpgradeHeadersIsRefused) {
  Refused("GET /ws HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n", 400, "Bad Request\n",
          std::string(kNotWebSocket) + "'upgrade' token not found in 'Connection' header");
}

// A request that breaks two rules is answered for the earlier check. POST without Upgrade gets 400
// for the missing token, not 405, and a foreign Origin with a bad key gets 403, not 400.
TEST_F(HandshakeTest, RefusalsInTheOrderOfTheChecks) {
  const std::string no_connection =
      std::string(kNotWebSocket) + "'upgrade' token not found in 'Connection' header";
  const std::string no_upgrade =
      std::string(kNotWebSocket) + "'websocket' token not found in 'Upgrade' header";
  const std::string not_get = std::string(kNotWebSocket) + "request method is not GET";
  struct Case {
    const char* what;
    std::string request;
    int status;
    const char* body;
    std::string reason;
  };
  std::string post = Request();
  // Replaces the three characters of "GET" at the start of the request; the headers stay valid, so
  // the method is the sole fault.
  post.replace(0, 3, "POST");
  // Made from the POST request, so that it has two faults and shows which one is reported.
  std::string post_without_upgrade = Without(post, "Upgrade");
  // Tokens must match whole, so "upgraded" does not count as "upgrade". An origin must match the
  // port too, which is why one without a port fails. For the keys, 16 bytes take 24 Base64
  // characters, the last two of them padding: 20 characters give 15 bytes, 24 with a single "="
  // give 17, and 22 without padding are refused although they carry enough bits.
  const Case cases[] = {
      {"Connection: keep-alive", Request({{"Connection", "keep-alive"}}), 400, "Bad Request\n",
       no_connection},
      {"Connection missing", Without(Request(), "Connection"), 400, "Bad Request\n", no_connection},
      {"Connection: upgraded", Request({{"Connection", "upgraded"}}), 400, "Bad Request\n",
       no_connection},
      {"Upgrade missing", Without(Request(), "Upgrade"), 400, "Bad Request\n", no_upgrade},
      {"Upgrade: h2c", Request({{"Upgrade", "h2c"}}), 400, "Bad Request\n", no_upgrade},
      {"POST before the upgrade check", post_without_upgrade, 400, "Bad Request\n", no_upgrade},
      {"POST", post, 405, "Method Not Allowed\n", not_get},
      {"PUT", "PUT" + Request().substr(3), 405, "Method Not Allowed\n", not_get},
      {"version 12", Request({{"Sec-WebSocket-Version", "12"}}), 400, "Bad Request\n", kBadVersion},
      {"version missing", Without(Request(), "Sec-WebSocket-Version"), 400, "Bad Request\n",
       kBadVersion},
      {"version 8, 12", Request({{"Sec-WebSocket-Version", "8, 12"}}), 400, "Bad Request\n",
       kBadVersion},
      {"other origin host", Request({{"Origin", "http://example.com"}}), 403, "Forbidden\n", ""},
      {"other origin port", Request({{"Origin", "http://127.0.0.1:1"}}), 403, "Forbidden\n", ""},
      {"origin without port", Request({{"Origin", "http://127.0.0.1"}}), 403, "Forbidden\n", ""},
      {"origin null", Request({{"Origin", "null"}}), 403, "Forbidden\n", ""},
      {"origin not a URL", Request({{"Origin", "://127.0.0.1:1"}}), 403, "Forbidden\n", ""},
      {"origin before the key", Request({{"Origin", "http://a.b"}, {"Sec-WebSocket-Key", "x"}}),
       403, "Forbidden\n", ""},
      {"key not Base64", Request({{"Sec-WebSocket-Key", "not base64 at all!!!!!=="}}), 400,
       "Bad Request\n", kBadKey},
      {"key of 15 bytes", Request({{"Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAA"}}), 400,
       "Bad Request\n", kBadKey},
      {"key of 17 bytes", Request({{"Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAAAAA="}}), 400,
       "Bad Request\n", kBadKey},
      {"key without padding", Request({{"Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAAAA"}}), 400,
       "Bad Request\n", kBadKey},
      {"key empty", Request({{"Sec-WebSocket-Key", ""}}), 400, "Bad Request\n", kBadKey},
      {"key missing", Without(Request(), "Sec-WebSocket-Key"), 400, "Bad Request\n", kBadKey},
  };
  // An ASSERT that fails inside Refused returns from that function alone, so the remaining cases
  // still run; the trace tells which one failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Refused(c.request, c.status, c.body, c.reason);
  }
}

TEST_F(HandshakeTest, AcceptedVariants) {
  const std::string origin = "http://" + Host();
  // The origin is compared by host and port, without regard to letter case; its scheme, path,
  // query and user part do not matter, and a request without Origin passes. Connection and version
  // are read as lists, where one fitting entry suffices: "8, 13" passes here while "8, 12" is
  // refused above.
  const Headers cases[] = {
      {},
      {{"Origin", origin}},
      {{"Origin", origin + "/some/page?q=1"}},
      {{"Origin", "http://user@" + Host()}},
      {{"Host", "Relay.Example:8443"}, {"Origin", "https://relay.EXAMPLE:8443"}},
      {{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "WebSocket"}},
      {{"Connection", "keep-alive,\tUPGRADE "}, {"Sec-WebSocket-Version", "8, 13"}},
      {{"Sec-WebSocket-Protocol", "chat"}, {"Sec-WebSocket-Extensions", "permessage-deflate"}},
  };
  for (const Headers& extra : cases) {
    std::string trace;
    for (const auto& [k, v] : extra) trace += k + ": " + v + "; ";
    SCOPED_TRACE(trace);
    Accepted(extra);
  }
}

// With a fixed key the accept value is fixed too, so the whole reply can be compared byte for
// byte, including header order and the absence of further headers.
TEST_F(HandshakeTest, TheAcceptReplyIsExactlyStatusThreeHeadersAndAnEmptyLine) {
  auto c = Connect();
  ASSERT_TRUE(c);
  // The sample key of RFC 6455 section 1.3; asking for a subprotocol and an extension changes
  // nothing in the reply.
  ASSERT_TRUE(c->SendRaw(c->HandshakeRequest("/ws",
                                             {{"Sec-WebSocket-Protocol", "chat, superchat"},
                                              {"Sec-WebSocket-Extensions", "permessage-deflate"}},
                                             "dGhlIHNhbXBsZSBub25jZQ==")));
  const std::string expected =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
      "\r\n";
  // Read the raw bytes: everything that arrives until the socket has been quiet for a while
  // after the expected length.
  std::string got;
  auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline) {
    struct pollfd pfd = {c->fd(), POLLIN, 0};
    // Once the expected length is there, a further 200 ms of silence is required, so that surplus
    // bytes are caught rather than left unread. Before that, a quiet second only leads to another
    // round until the deadline.
    int wait_ms = got.size() >= expected.size() ? 200 : 1000;
    if (::poll(&pfd, 1, wait_ms) <= 0) {
      if (got.size() >= expected.size()) break;
      continue;
    }
    char buf[4096];
    ssize_t n = ::recv(c->fd(), buf, sizeof buf, 0);
    // End of stream or an error stops the reading; the comparison below then shows what was
    // missing.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, expected);
}

TEST_F(HandshakeTest, DataSentWithTheRequestHeadClosesWithoutReply) {
  size_t from = relay().Lines().size();
  auto c = Connect();
  ASSERT_TRUE(c);
  std::string bytes = c->HandshakeRequest("/ws", {}, RawClient::NewKey());
  // The frame is appended to the head and sent in the same call, so the client does not wait for
  // the 101 reply before sending data.
  bytes += c->EncodeFrame(kOpText, RegisterJSON(UniqueKey(), "early", "use"));
  ASSERT_TRUE(c->SendRaw(bytes));
  // No parsed reply could also mean a partial one or mere silence. The empty buffer rules out the
  // first, and the end of the stream shows that the relay closed the connection.
  EXPECT_FALSE(c->ReadHttpResponse(20s).has_value());
  EXPECT_EQ(c->buffered(), 0u) << "the relay replied";
  EXPECT_TRUE(c->WaitForEof(20s));
  auto line = relay().WaitForLine(kUpgradeError, 20s, from);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(LogMessage(*line), std::string(kUpgradeError) +
                                   "websocket: client sent data before handshake is complete");
}

}  // namespace
}  // namespace tolvane::testing

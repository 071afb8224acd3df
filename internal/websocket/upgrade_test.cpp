// The handshake through a real HTTP server on loopback, plus a fake ResponseWriter for the
// hand-over failures that a real server cannot be made to produce.
#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/http/server.h"
#include "internal/loop/loop.h"
#include "internal/websocket/websocket.h"
#include "internal/websocket/wire_test.h"
#include "tests/support/ws_client.h"

namespace tolvane::websocket {
namespace {

using testing::RawClient;
using Headers = std::vector<std::pair<std::string, std::string>>;

// What the "/ws" handler saw: the error of each failed Upgrade, in order.
struct Outcomes {
  // Add runs on a server loop thread and Next on the test's thread, so the queue is touched only
  // with this lock held.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> errors;

  void Add(std::string e) {
    std::lock_guard<std::mutex> lock(mu);
    errors.push_back(std::move(e));
    cv.notify_all();
  }
  // Takes the oldest error. One call for each refused request keeps errors paired with the
  // requests that caused them. After 20 s without an error it returns nullopt, so a handler that
  // never reports fails the test instead of hanging it.
  std::optional<std::string> Next() {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate is checked before the first wait too, so an error added before this call is
    // returned at once.
    if (!cv.wait_for(lock, std::chrono::seconds(20), [this] { return !errors.empty(); })) {
      return std::nullopt;
    }
    std::string e = std::move(errors.front());
    errors.pop_front();
    return e;
  }
};

// Echoes every message; closes the connection when reading fails.
class Echo final : public ConnHandler {
 public:
  void OnMessage(Conn& c, MessageType type, std::string_view data, Handover*) override {
    // Shutdown makes the reading side fail, which brings OnReadError and its Close; the connection
    // is not closed in the middle of handing out a message.
    if (!c.WriteMessage(type, data).ok()) c.Shutdown(ErrorKind::kIO, "echo failed");
  }
  void OnPong(Conn&, std::string_view) override {}
  // The layer expects this: after OnReadError the connection still holds itself and its handler
  // until Close is called.
  void OnReadError(Conn& c, const ReadResult&) override { c.Close(); }
};

// The upgraded connections and their loops, so that the test can close those still open at
// its end.
struct Conns {
  std::mutex mu;
  // Weak, so that this list keeps no finished connection alive. The loop is stored beside it
  // because Close may run only on the connection's own loop thread.
  std::vector<std::pair<std::weak_ptr<Conn>, loop::Loop*>> all;
  void Add(const std::shared_ptr<Conn>& c, loop::Loop* l) {
    std::lock_guard<std::mutex> lock(mu);
    all.emplace_back(c, l);
  }
};

// An HTTP server on event loops whose "/ws" upgrades and then echoes every message, on the
// loop that served the handshake, until reading fails.
class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda holds its own references to the shared state instead of the fixture's `this`, so
    // that state lives as long as the handler does.
    server_.Handle("/ws", [outcomes = outcomes_, conns = conns_](http::ResponseWriter& w,
                                                                 const http::Request& r) {
      // A request whose query is "nomem" finds no memory for its connection (the first nothrow
      // allocation of the handshake).
      wiretest::FailNextNothrowNew(r.raw_query == "nomem");
      UpgradeResult u = Upgrade(w, r);
      wiretest::FailNextNothrowNew(false);
      // Upgrade has already sent the refusal or closed the socket by now, so the handler only
      // records the error and must not write a reply of its own.
      if (!u.err.ok()) {
        outcomes->Add(u.err.text());
        return;
      }
      // Recorded before Start, while `u.conn` still holds the connection; from Start on the
      // connection holds itself.
      conns->Add(u.conn, loop::Loop::Current());
      // Start must be given the calling thread's loop, which is the one serving this request. If
      // it fails, nothing will deliver a read error later, so the connection is closed here.
      if (!u.conn->Start(loop::Loop::Current(), std::make_shared<Echo>()).ok()) u.conn->Close();
    });
    // Port 0 lets the kernel pick a free port, which Dial asks for through Port(). A failure here
    // leaves SetUp before the thread exists, which is why TearDown checks joinable().
    ASSERT_TRUE(server_.Listen("127.0.0.1:0").ok());
    serve_ = std::thread([this] { (void)server_.Serve(); });
  }
  void TearDown() override {
    // The serving thread is stopped and joined before the open connections are closed and before
    // the members it uses are destroyed.
    server_.Shutdown();
    if (serve_.joinable()) serve_.join();
    // What is still open is closed on its loop.
    loops_->RunOnEach([this](loop::Loop& l) {
      std::lock_guard<std::mutex> lock(conns_->mu);
      for (auto& [w, at] : conns_->all) {
        // lock() gives null for a connection that is already gone. The test on `at` leaves each of
        // the others to the pass that runs on its own loop.
        if (auto c = w.lock(); c != nullptr && at == &l) c->Close();
      }
    });
  }

  std::unique_ptr<RawClient> Dial() {
    auto c = RawClient::Connect("127.0.0.1", server_.Port());
    // A function that returns a value cannot use ASSERT_NE, so a failed connect is reported here
    // and null is still returned; the callers use the result unchecked.
    EXPECT_NE(c, nullptr);
    return c;
  }

  std::shared_ptr<Outcomes> outcomes_ = std::make_shared<Outcomes>();
  std::shared_ptr<Conns> conns_ = std::make_shared<Conns>();
  // Declared before server_, whose initialiser dereferences it; the reverse order of destruction
  // also makes the loops outlive the server.
  std::unique_ptr<loop::LoopGroup> loops_ = [] {
    std::unique_ptr<loop::LoopGroup> g;
    EXPECT_TRUE(loop::LoopGroup::Start(2, &g).ok());
    return g;
  }();
  http::Server server_{*loops_};
  std::thread serve_;
};

// A valid key is 16 bytes in Base64: five full groups of three bytes give 20 characters, and the
// last byte gives two more and "==", 24 in all.
constexpr char kSampleKey[] = "dGhlIHNhbXBsZSBub25jZQ==";

// A request with the usual handshake headers, changed by `edits`: a field with an empty name
// removes the field named by its value; any other replaces or adds.
std::string Request(const std::string& method, const Headers& edits) {
  Headers h = {{"Host", "example.com:80"},
               {"Upgrade", "websocket"},
               {"Connection", "Upgrade"},
               {"Sec-WebSocket-Key", kSampleKey},
               {"Sec-WebSocket-Version", "13"}};
  for (const auto& [name, value] : edits) {
    if (name.empty()) {
      std::erase_if(h, [&](const auto& f) { return http::EqualFold(f.first, value); });
      continue;
    }
    bool replaced = false;
    // There is no break, so every field of that name gets the new value. Edits therefore cannot
    // produce a repeated header; a test that needs one inserts it into the finished text.
    for (auto& f : h) {
      if (http::EqualFold(f.first, name)) {
        f.second = value;
        replaced = true;
      }
    }
    if (!replaced) h.emplace_back(name, value);
  }
  std::string req = method + " /ws HTTP/1.1\r\n";
  for (const auto& [name, value] : h) req += name + ": " + value + "\r\n";
  // The empty line that ends the head is the last two characters, so text inserted at size() - 2
  // becomes further header fields.
  return req + "\r\n";
}

// These texts are compared whole, so a change of wording in Upgrade must be made here too. There
// is no constant for step 5, the origin check, whose error is matched only loosely.
const std::string kStep1 =
    "websocket: the client is not using the websocket protocol: 'upgrade' token not found in "
    "'Connection' header";
const std::string kStep2 =
    "websocket: the client is not using the websocket protocol: 'websocket' token not found in "
    "'Upgrade' header";
const std::string kStep3 =
    "websocket: the client is not using the websocket protocol: request method is not GET";
const std::string kStep4 =
    "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
const std::string kStep6 =
    "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded "
    "value of 16-byte in length";

struct RefusalCase {
  const char* name;
  std::string method;
  Headers edits;
  int status;
  std::string error;  // "" for the origin refusal, whose wording is free
};

// Most cases spoil one thing. Those that spoil two fix the order of the checks: a POST without a
// key must give 405, not 400, and a bad origin with a bad key must give 403.
TEST_F(UpgradeTest, RefusalsInOrder) {
  // Among the keys, 15 bytes encode to 20 characters, but 17 bytes encode to 24 with a single "=",
  // the length of a valid key. A check of the text's length alone would let that one through.
  const std::vector<RefusalCase> cases = {
      {"no Connection", "GET", {{"", "Connection"}}, 400, kStep1},
      {"Connection keep-alive", "GET", {{"Connection", "keep-alive"}}, 400, kStep1},
      {"Connection as part of a token", "GET", {{"Connection", "upgraded"}}, 400, kStep1},
      {"no Upgrade", "GET", {{"", "Upgrade"}}, 400, kStep2},
      {"Upgrade h2c", "GET", {{"Upgrade", "h2c"}}, 400, kStep2},
      {"POST", "POST", {}, 405, kStep3},
      {"POST without a key: the method comes first",
       "POST",
       {{"", "Sec-WebSocket-Key"}},
       405,
       kStep3},
      {"no version", "GET", {{"", "Sec-WebSocket-Version"}}, 400, kStep4},
      {"version 8", "GET", {{"Sec-WebSocket-Version", "8"}}, 400, kStep4},
      {"version 13 inside a token", "GET", {{"Sec-WebSocket-Version", "138"}}, 400, kStep4},
      {"origin of another host", "GET", {{"Origin", "http://evil.example"}}, 403, ""},
      {"origin of another port", "GET", {{"Origin", "http://example.com:81"}}, 403, ""},
      {"origin without port", "GET", {{"Origin", "http://example.com"}}, 403, ""},
      {"origin not a URL", "GET", {{"Origin", "null"}}, 403, ""},
      {"origin without scheme", "GET", {{"Origin", "example.com:80"}}, 403, ""},
      {"bad origin before bad key", "GET", {{"Origin", "x"}, {"Sec-WebSocket-Key", "x"}}, 403, ""},
      {"no key", "GET", {{"", "Sec-WebSocket-Key"}}, 400, kStep6},
      {"key without padding",
       "GET",
       {{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ"}},
       400,
       kStep6},
      {"key of 15 bytes", "GET", {{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25j"}}, 400, kStep6},
      {"key of 17 bytes", "GET", {{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQE="}}, 400, kStep6},
      {"key with a bad character",
       "GET",
       {{"Sec-WebSocket-Key", "dGhlIHNhbX!sZSBub25jZQ=="}},
       400,
       kStep6},
      {"key in URL-safe Base64",
       "GET",
       {{"Sec-WebSocket-Key", "dGhlIHNhbX-sZSBub25jZQ=="}},
       400,
       kStep6},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Dial();
    ASSERT_TRUE(client->SendRaw(Request(c.method, c.edits)));
    std::optional<testing::HttpResponse> resp = client->ReadHttpResponse();
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, c.status);
    // The supported version is announced with each refusal, also when the version was not the
    // fault.
    EXPECT_EQ(resp->Header("Sec-Websocket-Version"), "13");
    EXPECT_EQ(resp->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(resp->Header("X-Content-Type-Options"), "nosniff");
    // The client sees only the general status text, such as "Bad Request" for 400; the detailed
    // reason goes to the handler through UpgradeResult::err.
    EXPECT_EQ(resp->body, std::string(http::StatusText(c.status)) + "\n");
    // The handler adds its error after Upgrade returns, so the reply may reach the client first;
    // Next waits for it.
    std::optional<std::string> err = outcomes_->Next();
    ASSERT_TRUE(err.has_value());
    if (c.error.empty()) {
      EXPECT_TRUE(err->starts_with("websocket: ")) << *err;
      EXPECT_NE(err->find("origin"), std::string::npos) << *err;
    } else {
      EXPECT_EQ(*err, c.error);
    }
  }
}

TEST_F(UpgradeTest, ConnectionThatCannotBeSetUpIsRefusedWith503) {
  auto client = Dial();
  std::string nomem = Request("GET", {});
  // The request line comes first, so find hits the target there: "GET /ws HTTP/1.1" becomes "GET
  // /ws?nomem HTTP/1.1". The path still leads to the same handler, and the query makes it fail the
  // allocation.
  nomem.replace(nomem.find(" /ws "), 5, " /ws?nomem ");
  ASSERT_TRUE(client->SendRaw(nomem));
  std::optional<testing::HttpResponse> resp = client->ReadHttpResponse();
  ASSERT_TRUE(resp.has_value());
  // An HTTP reply is still possible because the connection is allocated before the socket is taken
  // over from the HTTP layer.
  EXPECT_EQ(resp->status, 503);
  EXPECT_EQ(resp->body, "Service Unavailable\n");
  std::optional<std::string> err = outcomes_->Next();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, kNoMemoryText);
  // The next handshake is served as usual.
  auto next = Dial();
  ASSERT_TRUE(next->SendRaw(Request("GET", {})));
  resp = next->ReadHttpResponse();
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 101);
}

TEST_F(UpgradeTest, AcceptedForms) {
  // The origin cases show what is compared: host without regard to case, and port. An https origin
  // passes for this plain HTTP request, and path, query and user info are ignored.
  const std::vector<std::pair<const char*, Headers>> cases = {
      {"plain", {}},
      {"tokens in lists, any case, blanks and tabs",
       {{"Connection", "keep-alive,\tUPGRADE "}, {"Upgrade", " WebSocket , h2c"}}},
      {"version in a list", {{"Sec-WebSocket-Version", "8, 13"}}},
      {"same origin in another case", {{"Origin", "HTTP://EXAMPLE.com:80"}}},
      {"same origin with a path", {{"Origin", "https://example.com:80/app?x=1"}}},
      {"same origin with user info", {{"Origin", "http://me@example.com:80"}}},
  };
  for (const auto& [name, edits] : cases) {
    SCOPED_TRACE(name);
    auto client = Dial();
    ASSERT_TRUE(client->SendRaw(Request("GET", edits)));
    std::optional<testing::HttpResponse> resp = client->ReadHttpResponse();
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, 101);
    // No case edits the key, so the accept value is the same for all of them.
    EXPECT_EQ(resp->Header("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // The echo shows that the handler was started and that frames pass both ways, which the 101
    // alone does not.
    ASSERT_TRUE(client->SendText("hi"));
    std::optional<testing::Message> m = client->ReadMessage();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->data, "hi");
  }
}

TEST_F(UpgradeTest, ConnectionTokenInARepeatedHeader) {
  auto client = Dial();
  std::string req = Request("GET", {{"", "Connection"}});
  // The token stands only in the second Connection field, so looking at just the first value would
  // refuse this request.
  req.insert(req.size() - 2, "Connection: keep-alive\r\nConnection: upgrade\r\n");
  ASSERT_TRUE(client->SendRaw(req));
  std::optional<testing::HttpResponse> resp = client->ReadHttpResponse();
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 101);
}

TEST_F(UpgradeTest, ReplyIsExactlyTheSwitchingProtocolsHead) {
  auto client = Dial();
  ASSERT_TRUE(client->SendRaw(Request("GET", {})));
  // Compared byte for byte, so an added field, such as a Date, or another order of fields fails
  // the test.
  const std::string want =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  std::string got;
  // TCP may deliver the head in pieces, so reading goes on until enough has come. Surplus bytes in
  // the last piece stay in `got` and make the comparison fail.
  while (got.size() < want.size()) {
    struct pollfd pfd = {client->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 20000), 1);
    char buf[512];
    ssize_t n = ::recv(client->fd(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, want);
  // Then the connection speaks WebSocket: an echo, and a close answered.
  ASSERT_TRUE(client->SendBinary(std::string(70000, 'b')));
  // 70000 bytes exceed 65535, so the frame needs the 64-bit length form, and they exceed
  // kReadBufferSize (65536), so the message does not fit in one read buffer.
  std::optional<testing::Message> m = client->ReadMessage();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->opcode, testing::kOpBinary);
  EXPECT_EQ(m->data, std::string(70000, 'b'));
  ASSERT_TRUE(client->SendClose(1000));
  std::optional<testing::Frame> f = client->ReadFrame();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->CloseCode(), 1000);
  // The peer's close frame ends reading on the server, so Echo::OnReadError calls Close, and the
  // end of the stream follows the echoed close frame.
  EXPECT_TRUE(client->WaitForEof());
}

TEST_F(UpgradeTest, RawClientHandshake) {
  auto client = Dial();
  testing::HttpResponse resp;
  ASSERT_TRUE(client->Handshake("/ws", {}, &resp));
  EXPECT_EQ(resp.status, 101);
  EXPECT_FALSE(resp.HasHeader("Sec-WebSocket-Protocol"));
  EXPECT_FALSE(resp.HasHeader("Sec-WebSocket-Extensions"));
}

TEST_F(UpgradeTest, DataSentWithTheRequestHeadClosesWithoutReply) {
  auto client = Dial();
  // Head and frame go out in one send so that the server finds the frame's bytes behind the head.
  // Sent later, the frame could arrive after the hand-over and be echoed as an ordinary message.
  ASSERT_TRUE(client->SendRaw(Request("GET", {}) + client->EncodeFrame(testing::kOpText, "early")));
  EXPECT_TRUE(client->WaitForEof());
  std::optional<std::string> err = outcomes_->Next();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, "websocket: client sent data before handshake is complete");
}

// A ResponseWriter whose hand-over is scripted.
class FakeWriter : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  void WriteHeader(int status) override {
    // The first status wins, and 0 means that nothing was written through this writer; the tests
    // below rely on that to tell a reply from silence.
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view body) override {
    // A body without a status implies 200, as in an ordinary HTTP reply.
    if (status_ == 0) status_ = 200;
    body_ += body;
  }
  // Each test must set hijack_ before calling Upgrade, since calling an empty std::function
  // throws.
  Error Hijack(UniqueFd* fd, std::string* buffered) override { return hijack_(fd, buffered); }

  http::Header header_;
  int status_ = 0;
  std::string body_;
  std::function<Error(UniqueFd*, std::string*)> hijack_;
};

// Passes each check of the handshake, so that Upgrade gets as far as Hijack. It has no Origin
// field, so no origin has to match the host.
http::Request GoodRequest() {
  http::Request r;
  r.method = "GET";
  r.target = r.path = "/ws";
  r.host = "example.com";
  r.header.Add("Host", "example.com");
  r.header.Add("Upgrade", "websocket");
  r.header.Add("Connection", "Upgrade");
  r.header.Add("Sec-WebSocket-Key", kSampleKey);
  r.header.Add("Sec-WebSocket-Version", "13");
  return r;
}

TEST(UpgradeHandOverTest, HijackFailureIs500) {
  FakeWriter w;
  // The descriptor is left unset, so the connection still belongs to the writer and the refusal
  // can go out as a normal 500.
  w.hijack_ = [](UniqueFd*, std::string*) { return Error::New("hijack: connection gone"); };
  UpgradeResult u = Upgrade(w, GoodRequest());
  EXPECT_EQ(u.conn, nullptr);
  EXPECT_EQ(u.err.text(), "hijack: connection gone");
  EXPECT_EQ(w.status_, 500);
  EXPECT_EQ(w.body_, "Internal Server Error\n");
  EXPECT_EQ(w.header_.Get("Sec-Websocket-Version"), "13");
}

TEST(UpgradeHandOverTest, BufferedBytesCloseTheSocket) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  UniqueFd peer(sv[1]);
  FakeWriter w;
  w.hijack_ = [&](UniqueFd* fd, std::string* buffered) {
    // From here the descriptor belongs to Upgrade, which must close it on failure; the test keeps
    // only the peer's end.
    fd->Reset(sv[0]);
    *buffered = "x";
    return Error();
  };
  UpgradeResult u = Upgrade(w, GoodRequest());
  EXPECT_EQ(u.conn, nullptr);
  EXPECT_EQ(u.err.text(), "websocket: client sent data before handshake is complete");
  // Once the socket has been handed over, no reply may go through the writer, so its status stays
  // 0.
  EXPECT_EQ(w.status_, 0);
  char c;
  // The receive blocks, so a socket left open would hang here rather than fail; a stray byte would
  // return 1.
  EXPECT_EQ(::recv(peer.get(), &c, 1, 0), 0);  // closed, nothing written
}

TEST(UpgradeHandOverTest, FailedReplyWriteClosesTheSocket) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ::close(sv[1]);
  FakeWriter w;
  w.hijack_ = [&](UniqueFd* fd, std::string*) {
    // The other end is already closed, so writing the 101 reply to this socket fails.
    fd->Reset(sv[0]);
    return Error();
  };
  UpgradeResult u = Upgrade(w, GoodRequest());
  EXPECT_EQ(u.conn, nullptr);
  EXPECT_FALSE(u.err.ok());
  EXPECT_NE(u.err.text().find("write"), std::string::npos) << u.err.text();
  EXPECT_EQ(w.status_, 0);
}

TEST(AcceptKeyTest, SampleFromTheRfc) {
  EXPECT_EQ(AcceptKey(kSampleKey), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The test client computes the accept value itself, so it is held to the same fixed result;
  // otherwise a mistake common to both sides would go unnoticed.
  EXPECT_EQ(RawClient::AcceptFor(kSampleKey), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace tolvane::websocket

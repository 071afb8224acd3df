// Conn over a real loopback TCP connection, driven frame by frame by the raw test client.
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/websocket/websocket.h"
#include "tests/support/ws_client.h"

namespace tolvane::websocket {
namespace {

using std::chrono::milliseconds;
using testing::Frame;
using testing::RawClient;
using Clock = std::chrono::steady_clock;

// An owned copy of a ReadResult, for reads that run on another thread.
struct Got {
  Error err;
  bool is_close_error = false;
  int close_code = 0;
  std::string close_reason;
  MessageType type = MessageType::Text;
  std::string data;
};

Got Copy(const ReadResult& r) {
  return Got{r.err, r.is_close_error, r.close_code, r.close_reason, r.type, std::string(r.data)};
}

std::string Pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

std::string CloseFramePayload(int code, std::string_view reason = {}) {
  std::string p;
  p += static_cast<char>(code >> 8);
  p += static_cast<char>(code & 0xFF);
  p += reason;
  return p;
}

// A server-side Conn and a raw client joined by a loopback TCP connection.
class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override { Connect(0); }

  // `small_buffers` shrinks the socket buffers so that a peer that stops reading blocks the
  // writer quickly.
  void Connect(int small_buffers) {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener.valid());
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    if (small_buffers > 0) {
      ::setsockopt(listener.get(), SOL_SOCKET, SO_SNDBUF, &small_buffers, sizeof small_buffers);
    }
    client_ = RawClient::Connect("127.0.0.1", ntohs(addr.sin_port));
    ASSERT_NE(client_, nullptr);
    if (small_buffers > 0) {
      ::setsockopt(client_->fd(), SOL_SOCKET, SO_RCVBUF, &small_buffers, sizeof small_buffers);
    }
    struct pollfd pfd = {listener.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 10000), 1);
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted.valid());
    Error err;
    conn_ = Conn::FromSocket(std::move(accepted), &err);
    ASSERT_NE(conn_, nullptr) << err.text();
  }

  std::future<Got> ReadAsync() {
    return std::async(std::launch::async, [c = conn_] { return Copy(c->ReadMessage()); });
  }

  static Got Wait(std::future<Got>& f) {
    EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return f.get();
  }

  // Closes the server side and checks that nothing but the end of the stream follows.
  void ExpectNothingButEof() {
    conn_->Close();
    EXPECT_FALSE(client_->ReadFrame(milliseconds(10000)).has_value());
    EXPECT_EQ(client_->buffered(), 0u);
    EXPECT_TRUE(client_->WaitForEof());
  }

  // Bytes the kernel holds unsent on the server socket.
  int ServerUnsent() {
    int n = 0;
    ::ioctl(conn_->fd(), SIOCOUTQ, &n);
    return n;
  }

  std::unique_ptr<RawClient> client_;
  std::shared_ptr<Conn> conn_;
};

TEST_F(ConnTest, ManySmallMessagesInOneSegment) {
  std::string wire;
  std::vector<std::string> sent;
  for (int i = 0; i < 200; ++i) {
    sent.push_back(Pattern(static_cast<size_t>(i % 130), i));
    wire += client_->EncodeFrame(i % 2 ? testing::kOpBinary : testing::kOpText, sent.back());
  }
  ASSERT_TRUE(client_->SendRaw(wire));
  for (int i = 0; i < 200; ++i) {
    ReadResult r = conn_->ReadMessage();
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.type, i % 2 ? MessageType::Binary : MessageType::Text);
    ASSERT_EQ(r.data, sent[i]) << i;
  }
}

TEST_F(ConnTest, MessagesOfEverySizeClass) {
  // Sizes around the length encodings and the read buffer; the largest go through the
  // message buffer.
  const std::vector<size_t> sizes = {0,     1,     7,     8,      125,    126,    65535,
                                     65536, 65521, 65522, 100000, 300000, 1048576};
  auto sender = std::async(std::launch::async, [&] {
    for (size_t i = 0; i < sizes.size(); ++i) {
      if (!client_->SendBinary(Pattern(sizes[i], i))) return false;
    }
    return true;
  });
  for (size_t i = 0; i < sizes.size(); ++i) {
    ReadResult r = conn_->ReadMessage();
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.type, MessageType::Binary);
    ASSERT_EQ(r.data.size(), sizes[i]);
    ASSERT_TRUE(r.data == Pattern(sizes[i], i)) << "size " << sizes[i];
  }
  EXPECT_TRUE(sender.get());
}

// Large frames back to back with small ones and a ping in one stream: the end of a large frame
// and the head of the next one arrive in one read.
TEST_F(ConnTest, LargeFramesBackToBackWithSmallOnes) {
  const std::vector<size_t> sizes = {70000, 3, 65536, 0, 1048576, 200000, 125, 65522};
  std::string wire;
  for (size_t i = 0; i < sizes.size(); ++i) {
    wire += client_->EncodeFrame(testing::kOpBinary, Pattern(sizes[i], 20 + i));
    if (i == 2) wire += client_->EncodeFrame(testing::kOpPing, "p");
  }
  auto sender = std::async(std::launch::async, [&] { return client_->SendRaw(wire); });
  for (size_t i = 0; i < sizes.size(); ++i) {
    ReadResult r = conn_->ReadMessage();
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    ASSERT_EQ(r.data.size(), sizes[i]);
    ASSERT_TRUE(r.data == Pattern(sizes[i], 20 + i)) << "size " << sizes[i];
  }
  EXPECT_TRUE(sender.get());
  std::optional<Frame> pong = client_->ReadFrame();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->opcode, testing::kOpPong);
  EXPECT_EQ(pong->payload, "p");
}

// A read that waits past the idle time gives back the read buffer, the message buffer and the
// unused stack; whatever was read already must survive it. The pauses are the condition under
// test (longer than the 1 s idle time), not a wait for an event.
TEST_F(ConnTest, MessagesSurviveIdlePausesAtEveryPoint) {
  const std::string small = Pattern(1000, 11);
  const std::string big = Pattern(300000, 12);
  const std::string small_wire = client_->EncodeFrame(testing::kOpBinary, small);
  const std::string big_wire = client_->EncodeFrame(testing::kOpBinary, big);
  const std::string part1 = client_->EncodeFrame(testing::kOpText, small, /*fin=*/false);
  const std::string part2 = client_->EncodeFrame(testing::kOpContinuation, big);
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent with a pause before each but the first
    std::string want;
  };
  const std::vector<Case> cases = {
      {"idle between messages", {"", small_wire}, small},
      {"inside a frame head", {small_wire.substr(0, 3), small_wire.substr(3)}, small},
      {"inside a small payload", {small_wire.substr(0, 500), small_wire.substr(500)}, small},
      {"inside a large payload", {big_wire.substr(0, 100000), big_wire.substr(100000)}, big},
      {"after a large frame's head", {big_wire.substr(0, 14), big_wire.substr(14)}, big},
      {"large after idle", {"", big_wire}, big},
      {"between fragments", {part1, part2}, small + big},
  };
  for (const Case& c : cases) {
    auto reader = ReadAsync();
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(milliseconds(1100));
      ASSERT_TRUE(client_->SendRaw(c.pieces[i])) << c.name;
    }
    Got got = Wait(reader);
    ASSERT_TRUE(got.err.ok()) << c.name << ": " << got.err.text();
    EXPECT_TRUE(got.data == c.want) << c.name;
  }
}

TEST_F(ConnTest, FragmentsAreJoinedAndControlFramesAnsweredBetweenThem) {
  std::string big = Pattern(150000, 3);
  std::vector<std::string> pongs;
  conn_->SetPongHandler([&](std::string_view p) { pongs.emplace_back(p); });
  auto sender = std::async(std::launch::async, [&] {
    std::string wire = client_->EncodeFrame(testing::kOpText, "abc", false);
    wire += client_->EncodeFrame(testing::kOpPing, "ping-1");
    wire += client_->EncodeFrame(testing::kOpContinuation, "", false);
    wire += client_->EncodeFrame(testing::kOpPong, "pong-1");
    wire += client_->EncodeFrame(testing::kOpContinuation, big, false);
    wire += client_->EncodeFrame(testing::kOpContinuation, "xyz", true);
    // A second, binary message right behind the first.
    wire += client_->EncodeFrame(testing::kOpBinary, "b", false);
    wire += client_->EncodeFrame(testing::kOpContinuation, "in", true);
    return client_->SendRaw(wire);
  });
  ReadResult r = conn_->ReadMessage();
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(r.type, MessageType::Text);
  EXPECT_TRUE(r.data == "abc" + big + "xyz");
  r = conn_->ReadMessage();
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(r.type, MessageType::Binary);
  EXPECT_EQ(r.data, "bin");
  EXPECT_TRUE(sender.get());
  EXPECT_EQ(pongs, std::vector<std::string>{"pong-1"});

  std::optional<Frame> pong = client_->ReadFrame();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->opcode, testing::kOpPong);
  EXPECT_TRUE(pong->fin);
  EXPECT_FALSE(pong->masked);
  EXPECT_EQ(pong->payload, "ping-1");
}

TEST_F(ConnTest, PingIsAnsweredWithItsPayload) {
  ASSERT_TRUE(client_->SendPing(""));
  ASSERT_TRUE(client_->SendPing(std::string(125, 'p')));
  ASSERT_TRUE(client_->SendText("after"));
  ReadResult r = conn_->ReadMessage();
  ASSERT_TRUE(r.err.ok());
  EXPECT_EQ(r.data, "after");
  for (std::string want : {std::string(), std::string(125, 'p')}) {
    std::optional<Frame> f = client_->ReadFrame();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->opcode, testing::kOpPong);
    EXPECT_EQ(f->payload, want);
  }
}

TEST_F(ConnTest, PongHandlerCanMoveTheDeadline) {
  Clock::time_point first = Clock::now() + milliseconds(300);
  conn_->SetReadDeadline(first);
  std::promise<std::string> pong;
  conn_->SetPongHandler([&](std::string_view p) {
    conn_->SetReadDeadline(Clock::now() + std::chrono::seconds(30));
    pong.set_value(std::string(p));
  });
  auto reader = ReadAsync();
  ASSERT_TRUE(client_->SendPong("k"));
  auto seen = pong.get_future();
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(seen.get(), "k");
  // The first deadline passes while the read waits; the moved one holds.
  std::this_thread::sleep_until(first + milliseconds(300));
  ASSERT_TRUE(client_->SendText("late"));
  Got g = Wait(reader);
  ASSERT_TRUE(g.err.ok()) << g.err.text();
  EXPECT_EQ(g.data, "late");
}

struct FaultCase {
  const char* name;
  std::function<std::string(RawClient&)> wire;
  std::string reason;
  int whole_messages_first = 0;  // good messages ahead of the fault
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class ProtocolFaultTest : public ConnTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ProtocolFaultTest, AnsweredWith1002AndTheJoinedReasons) {
  const FaultCase& c = GetParam();
  ASSERT_TRUE(client_->SendRaw(c.wire(*client_)));
  for (int i = 0; i < c.whole_messages_first; ++i) ASSERT_TRUE(conn_->ReadMessage().err.ok());
  ReadResult r = conn_->ReadMessage();
  EXPECT_EQ(r.err.text(), "websocket: " + c.reason);
  EXPECT_FALSE(r.is_close_error);
  std::optional<Frame> f = client_->ReadFrame();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->opcode, testing::kOpClose);
  EXPECT_TRUE(f->fin);
  EXPECT_FALSE(f->masked);
  EXPECT_EQ(f->CloseCode(), 1002);
  EXPECT_EQ(f->CloseReason(), c.reason);
  // The failure is final, and the close frame ends all writing.
  EXPECT_EQ(conn_->ReadMessage().err.text(), "websocket: " + c.reason);
  EXPECT_FALSE(conn_->WriteMessage(MessageType::Text, "late").ok());
  EXPECT_FALSE(conn_->WriteBufferedText("late").ok());
  EXPECT_FALSE(conn_->WritePing("").ok());
  ExpectNothingButEof();
}

std::function<std::string(RawClient&)> One(uint8_t opcode, std::string payload, bool fin = true,
                                           bool masked = true, uint8_t rsv = 0) {
  return [=](RawClient& c) { return c.EncodeFrame(opcode, payload, fin, masked, rsv); };
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ProtocolFaultTest,
    ::testing::Values(
        FaultCase{"Rsv1", One(1, "x", true, true, 4), "RSV1 set"},
        FaultCase{"Rsv2", One(1, "x", true, true, 2), "RSV2 set"},
        FaultCase{"Rsv3", One(2, "x", true, true, 1), "RSV3 set"},
        FaultCase{"AllRsv", One(1, "x", true, true, 7), "RSV1 set, RSV2 set, RSV3 set"},
        FaultCase{"ContinuationAfterFin", One(0, "x"), "continuation after FIN"},
        FaultCase{"ContinuationAfterWholeMessage",
                  [](RawClient& c) {
                    return c.EncodeFrame(1, "o", false) + c.EncodeFrame(0, "k") +
                           c.EncodeFrame(0, "x");
                  },
                  "continuation after FIN", 1},
        FaultCase{"DataBeforeFin",
                  [](RawClient& c) { return c.EncodeFrame(1, "a", false) + c.EncodeFrame(2, "b"); },
                  "data before FIN"},
        FaultCase{"BadOpcode3", One(3, "x"), "bad opcode 3"},
        FaultCase{"BadOpcode11", One(11, ""), "bad opcode 11"},
        FaultCase{"LongControl", One(9, std::string(126, 'x')), "len > 125 for control"},
        FaultCase{"ControlWithoutFin", One(10, "x", false), "FIN not set on control"},
        FaultCase{"Unmasked", One(1, "hello", true, false), "bad MASK"},
        FaultCase{"EverythingAtOnce", One(8, std::string(200, 'x'), false, false, 5),
                  "RSV1 set, RSV3 set, len > 125 for control, FIN not set on control, bad MASK"},
        FaultCase{"RsvAndOpcodeAndMask", One(15, "", true, false, 4),
                  "RSV1 set, bad opcode 15, bad MASK"},
        FaultCase{"CloseCode999", One(8, CloseFramePayload(999)), "bad close code 999"},
        FaultCase{"CloseCode1004", One(8, CloseFramePayload(1004)), "bad close code 1004"},
        FaultCase{"CloseCode1005", One(8, CloseFramePayload(1005)), "bad close code 1005"},
        FaultCase{"CloseCode1006", One(8, CloseFramePayload(1006)), "bad close code 1006"},
        FaultCase{"CloseCode1014", One(8, CloseFramePayload(1014)), "bad close code 1014"},
        FaultCase{"CloseCode2999", One(8, CloseFramePayload(2999, "r")), "bad close code 2999"},
        FaultCase{"CloseCode5000", One(8, CloseFramePayload(5000)), "bad close code 5000"},
        FaultCase{"CloseReasonNotUtf8", One(8, CloseFramePayload(1000, "ok\xff")),
                  "invalid utf8 payload in close frame"},
        FaultCase{"CloseReasonSurrogate", One(8, CloseFramePayload(4000, "\xed\xa0\x80")),
                  "invalid utf8 payload in close frame"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

struct CloseCase {
  std::string payload;
  int code;
  std::string reason;
  std::string text;
  std::string reply;  // payload of the close frame sent back
};

class CloseTest : public ConnTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseTest, EchoesTheCodeWithoutReason) {
  const CloseCase& c = GetParam();
  ASSERT_TRUE(client_->SendFrame(testing::kOpClose, c.payload));
  ReadResult r = conn_->ReadMessage();
  EXPECT_TRUE(r.is_close_error);
  EXPECT_EQ(r.close_code, c.code);
  EXPECT_EQ(r.close_reason, c.reason);
  EXPECT_EQ(r.err.text(), c.text);
  std::optional<Frame> f = client_->ReadFrame();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->opcode, testing::kOpClose);
  EXPECT_EQ(f->payload, c.reply);
  EXPECT_EQ(conn_->ReadMessage().err.text(), c.text);
  EXPECT_FALSE(conn_->WriteMessage(MessageType::Binary, "late").ok());
  ExpectNothingButEof();
}

INSTANTIATE_TEST_SUITE_P(
    Codes, CloseTest,
    ::testing::Values(CloseCase{CloseFramePayload(1000), 1000, "", "websocket: close 1000 (normal)",
                                CloseFramePayload(1000)},
                      CloseCase{CloseFramePayload(1001, "gone"), 1001, "gone",
                                "websocket: close 1001 (going away): gone",
                                CloseFramePayload(1001)},
                      CloseCase{CloseFramePayload(4000, "bye now"), 4000, "bye now",
                                "websocket: close 4000: bye now", CloseFramePayload(4000)},
                      CloseCase{CloseFramePayload(1011, "\xc3\xa9"), 1011, "\xc3\xa9",
                                "websocket: close 1011 (internal server error): \xc3\xa9",
                                CloseFramePayload(1011)},
                      CloseCase{"", 1005, "", "websocket: close 1005 (no status)", ""},
                      CloseCase{"x", 1005, "", "websocket: close 1005 (no status)", ""}));

TEST(CloseErrorTextTest, NamesAndReasons) {
  EXPECT_EQ(CloseErrorText(1006, "unexpected EOF"),
            "websocket: close 1006 (abnormal closure): unexpected EOF");
  EXPECT_EQ(CloseErrorText(1009, ""), "websocket: close 1009 (message too big)");
  EXPECT_EQ(CloseErrorText(1010, ""), "websocket: close 1010 (mandatory extension missing)");
  EXPECT_EQ(CloseErrorText(1015, "x"), "websocket: close 1015 (TLS handshake error): x");
  EXPECT_EQ(CloseErrorText(1012, ""), "websocket: close 1012");
  EXPECT_EQ(CloseErrorText(3000, "r"), "websocket: close 3000: r");
}

TEST_F(ConnTest, ReadLimitAllowsExactlyTheLimit) {
  conn_->SetReadLimit(1048576);
  std::string exact = Pattern(1048576, 9);
  auto sender = std::async(std::launch::async, [&] {
    // Once whole, once in three fragments.
    std::string wire = client_->EncodeFrame(testing::kOpBinary, exact);
    wire += client_->EncodeFrame(testing::kOpText, exact.substr(0, 1000), false);
    wire += client_->EncodeFrame(testing::kOpContinuation, exact.substr(1000, 500000), false);
    wire += client_->EncodeFrame(testing::kOpContinuation, exact.substr(501000), true);
    return client_->SendRaw(wire);
  });
  for (int i = 0; i < 2; ++i) {
    ReadResult r = conn_->ReadMessage();
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_TRUE(r.data == exact);
  }
  EXPECT_TRUE(sender.get());
}

TEST_F(ConnTest, ReadLimitExceededIsAnsweredBeforeThePayload) {
  conn_->SetReadLimit(1048576);
  // Only the head of a 1048577-byte frame: the server must not wait for the payload.
  std::string head = client_->EncodeFrame(testing::kOpBinary, std::string(1048577, 'x'));
  head.resize(14);
  ASSERT_TRUE(client_->SendRaw(head));
  ReadResult r = conn_->ReadMessage();
  EXPECT_EQ(r.err.text(), "websocket: read limit exceeded");
  EXPECT_FALSE(r.is_close_error);
  std::optional<Frame> f = client_->ReadFrame();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->opcode, testing::kOpClose);
  EXPECT_EQ(f->payload, CloseFramePayload(1009));
  EXPECT_EQ(conn_->ReadMessage().err.text(), "websocket: read limit exceeded");
  ExpectNothingButEof();
}

TEST_F(ConnTest, ReadLimitCountsEveryFragment) {
  conn_->SetReadLimit(1048576);
  std::string wire = client_->EncodeFrame(testing::kOpText, std::string(600000, 'a'), false);
  // Only the head of the second fragment, which takes the message one byte over the limit.
  std::string second =
      client_->EncodeFrame(testing::kOpContinuation, std::string(448577, 'b')).substr(0, 14);
  auto sender = std::async(std::launch::async, [&] { return client_->SendRaw(wire + second); });
  ReadResult r = conn_->ReadMessage();
  EXPECT_EQ(r.err.text(), "websocket: read limit exceeded");
  EXPECT_TRUE(sender.get());
  std::optional<Frame> f = client_->ReadFrame();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->payload, CloseFramePayload(1009));
}

TEST_F(ConnTest, LengthWithTopBitSetFailsWithoutCloseFrame) {
  std::string wire = "\x82\xff";
  wire += '\x80';
  wire += std::string(7, '\0');
  wire += "mask";
  ASSERT_TRUE(client_->SendRaw(wire));
  ReadResult r = conn_->ReadMessage();
  EXPECT_EQ(r.err.text(), "websocket: read limit exceeded");
  ExpectNothingButEof();
}

TEST_F(ConnTest, EndOfStreamIsAbnormalClosure) {
  const std::string text = "websocket: close 1006 (abnormal closure): unexpected EOF";
  // Inside a frame: a head and part of the payload.
  std::string wire = client_->EncodeFrame(testing::kOpText, "hello world");
  wire.resize(wire.size() - 3);
  ASSERT_TRUE(client_->SendRaw(wire));
  client_->ShutdownWrite();
  ReadResult r = conn_->ReadMessage();
  EXPECT_TRUE(r.is_close_error);
  EXPECT_EQ(r.close_code, 1006);
  EXPECT_EQ(r.close_reason, "unexpected EOF");
  EXPECT_EQ(r.err.text(), text);
  EXPECT_EQ(conn_->ReadMessage().err.text(), text);
}

TEST_F(ConnTest, EndOfStreamBetweenFrames) {
  ASSERT_TRUE(client_->SendText("one"));
  client_->ShutdownWrite();
  EXPECT_EQ(conn_->ReadMessage().data, "one");
  ReadResult r = conn_->ReadMessage();
  EXPECT_EQ(r.close_code, 1006);
  EXPECT_EQ(r.err.text(), "websocket: close 1006 (abnormal closure): unexpected EOF");
}

TEST_F(ConnTest, DeadlineIsATimeOutAndFinal) {
  conn_->SetReadDeadline(Clock::now() + milliseconds(100));
  ReadResult r = conn_->ReadMessage();
  EXPECT_EQ(r.err.text(), kReadTimeoutText);
  EXPECT_FALSE(r.is_close_error);
  // Even with data waiting and the deadline lifted, the failure stays.
  ASSERT_TRUE(client_->SendText("too late"));
  conn_->SetReadDeadline(Clock::time_point::max());
  EXPECT_EQ(conn_->ReadMessage().err.text(), kReadTimeoutText);
}

TEST_F(ConnTest, TextIsNotCheckedForUtf8) {
  ASSERT_TRUE(client_->SendText("\xff\xfe"));
  ReadResult r = conn_->ReadMessage();
  ASSERT_TRUE(r.err.ok());
  EXPECT_EQ(r.data, "\xff\xfe");
}

// ---- Writing

struct FrameShape {
  uint8_t opcode;
  bool fin;
  size_t len;
  int len_form;
};

std::vector<FrameShape> ReadShapes(RawClient& c, size_t count, std::string* joined) {
  std::vector<FrameShape> out;
  for (size_t i = 0; i < count; ++i) {
    std::optional<Frame> f = c.ReadFrame();
    if (!f) break;
    EXPECT_FALSE(f->masked);
    EXPECT_EQ(f->rsv, 0);
    out.push_back({f->opcode, f->fin, f->payload.size(), f->len_form});
    *joined += f->payload;
  }
  return out;
}

bool operator==(const FrameShape& a, const FrameShape& b) {
  return a.opcode == b.opcode && a.fin == b.fin && a.len == b.len && a.len_form == b.len_form;
}

std::ostream& operator<<(std::ostream& os, const FrameShape& s) {
  return os << "{op " << int(s.opcode) << (s.fin ? " FIN" : "") << " len " << s.len << " form "
            << s.len_form << "}";
}

TEST_F(ConnTest, BufferedTextSplitsAtTheSendBuffer) {
  struct Case {
    size_t size;
    std::vector<FrameShape> frames;
  };
  const std::vector<Case> cases = {
      {0, {{1, true, 0, 7}}},
      {125, {{1, true, 125, 7}}},
      {126, {{1, true, 126, 16}}},
      {65535, {{1, true, 65535, 16}}},
      {65536, {{1, true, 65536, 64}}},
      {65537, {{1, false, 65536, 64}, {0, true, 1, 7}}},
      {131072, {{1, false, 65536, 64}, {0, true, 65536, 64}}},
      {131100, {{1, false, 65536, 64}, {0, false, 65536, 64}, {0, true, 28, 7}}},
      {131101, {{1, false, 131101, 64}, {0, true, 0, 7}}},
      {500000, {{1, false, 500000, 64}, {0, true, 0, 7}}},
  };
  for (const Case& c : cases) {
    std::string payload = Pattern(c.size, static_cast<unsigned>(c.size));
    auto writer = std::async(std::launch::async, [&] { return conn_->WriteBufferedText(payload); });
    std::string joined;
    std::vector<FrameShape> got = ReadShapes(*client_, c.frames.size(), &joined);
    EXPECT_TRUE(writer.get().ok());
    EXPECT_EQ(got, c.frames) << "size " << c.size;
    EXPECT_TRUE(joined == payload) << "size " << c.size;
  }
  // Every message came out whole, with nothing in between.
  ASSERT_TRUE(conn_->WriteMessage(MessageType::Text, "end").ok());
  std::optional<testing::Message> m = client_->ReadMessage();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->data, "end");
}

TEST_F(ConnTest, WriteMessageIsOneFrameWhateverTheSize) {
  const std::vector<FrameShape> cases = {
      {2, true, 0, 7},      {2, true, 125, 7},    {1, true, 126, 16},
      {2, true, 65535, 16}, {1, true, 65536, 64}, {2, true, 200000, 64},
  };
  for (const FrameShape& want : cases) {
    std::string payload = Pattern(want.len, 5);
    auto type = want.opcode == 1 ? MessageType::Text : MessageType::Binary;
    auto writer =
        std::async(std::launch::async, [&] { return conn_->WriteMessage(type, payload); });
    std::string joined;
    std::vector<FrameShape> got = ReadShapes(*client_, 1, &joined);
    EXPECT_TRUE(writer.get().ok());
    EXPECT_EQ(got, std::vector<FrameShape>{want});
    EXPECT_TRUE(joined == payload);
  }
  ASSERT_TRUE(conn_->WritePing("are you there").ok());
  std::optional<Frame> f = client_->ReadFrame();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->opcode, testing::kOpPing);
  EXPECT_EQ(f->payload, "are you there");
  EXPECT_FALSE(conn_->WritePing(std::string(126, 'x')).ok());
}

TEST_F(ConnTest, WritesAfterCloseFailAtOnce) {
  conn_->Close();
  EXPECT_EQ(conn_->fd(), -1);
  EXPECT_FALSE(conn_->WriteMessage(MessageType::Text, "x").ok());
  EXPECT_FALSE(conn_->WriteBufferedText("x").ok());
  EXPECT_FALSE(conn_->WritePing("").ok());
  EXPECT_FALSE(conn_->ReadMessage().err.ok());
  EXPECT_TRUE(client_->WaitForEof());
  EXPECT_EQ(client_->buffered(), 0u);
}

TEST_F(ConnTest, WriteToVanishedPeerFailsThenFailsAtOnce) {
  client_->Close();
  Error err;
  for (int i = 0; i < 1000 && err.ok(); ++i) {
    err = conn_->WriteMessage(MessageType::Binary, std::string(65536, 'x'));
  }
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(conn_->WriteMessage(MessageType::Binary, "x"), err);
  EXPECT_EQ(conn_->WritePing(""), err);
}

class SlowPeerTest : public ConnTest {
 protected:
  void SetUp() override { Connect(4096); }
};

// Socket buffers small enough that a few hundred KiB fill them, large enough for a brisk flow.
class SmallBuffersTest : public ConnTest {
 protected:
  void SetUp() override { Connect(65536); }
};

// More than the socket buffers of a peer that does not read can hold, less than the hard limit.
constexpr size_t kStuck = 4 << 20;

TEST_F(SlowPeerTest, WritesNeverWaitAndAStalledQueueFailsTheConnection) {
  auto reader = ReadAsync();
  conn_->SetWriteTimeout(milliseconds(200));
  // The client never reads: the write is queued and returns.
  ASSERT_TRUE(conn_->WriteMessage(MessageType::Binary, std::string(kStuck, 'x')).ok());
  EXPECT_GT(conn_->Queued(), 0u);
  EXPECT_TRUE(conn_->Congested());
  // Without progress the connection fails, and its reader with it (not as a close error).
  Got g = Wait(reader);
  EXPECT_FALSE(g.err.ok());
  EXPECT_FALSE(g.is_close_error);
  // A waiting sender is let go; later writes fail at once, with the time-out.
  conn_->WaitUncongested();
  Error err = conn_->WriteMessage(MessageType::Text, "x");
  EXPECT_EQ(err.text(), kWriteTimeoutText);
  EXPECT_EQ(conn_->WriteBufferedText("x"), err);
  EXPECT_EQ(conn_->WritePing(""), err);
  EXPECT_EQ(conn_->Queued(), 0u);
}

TEST_F(SlowPeerTest, QueueBeyondTheHardLimitFailsTheConnection) {
  auto reader = ReadAsync();
  const std::string mib(1 << 20, 'x');
  Error err;
  size_t written = 0;
  while (err.ok() && written <= kSendHardLimit + (2 << 20)) {
    err = conn_->WriteMessage(MessageType::Binary, mib);
    written += mib.size();
  }
  ASSERT_FALSE(err.ok()) << "queued " << written << " bytes";
  EXPECT_GT(written, kSendHardLimit);
  Got g = Wait(reader);
  EXPECT_FALSE(g.err.ok());
  EXPECT_FALSE(g.is_close_error);
  EXPECT_EQ(conn_->WriteMessage(MessageType::Text, "x"), err);
}

TEST_F(SmallBuffersTest, ReadingGoesOnWhileTheQueueIsFullAndEverythingArrivesInOrder) {
  const std::string big = Pattern(2 << 20, 7);
  ASSERT_TRUE(conn_->WriteMessage(MessageType::Binary, big).ok());
  ASSERT_GT(conn_->Queued(), 0u);
  ASSERT_TRUE(conn_->WriteBufferedText(Pattern(200000, 8)).ok());
  ASSERT_TRUE(client_->SendPing("p"));
  ASSERT_TRUE(client_->SendText("still reading"));
  ReadResult r = conn_->ReadMessage();
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(r.data, "still reading");
  ASSERT_TRUE(conn_->WritePing("after").ok());
  // The client reads at last: the messages whole and in the order written, the pong between
  // messages, never inside one.
  std::optional<testing::Message> m = client_->ReadMessage();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->opcode, testing::kOpBinary);
  EXPECT_TRUE(m->data == big);
  m = client_->ReadMessage();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->opcode, testing::kOpText);
  EXPECT_TRUE(m->data == Pattern(200000, 8));
  std::optional<Frame> f = client_->ReadFrame();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->opcode, testing::kOpPong);
  EXPECT_EQ(f->payload, "p");
  f = client_->ReadFrame();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->opcode, testing::kOpPing);
  EXPECT_EQ(f->payload, "after");
  EXPECT_EQ(conn_->Queued(), 0u);
  EXPECT_FALSE(conn_->Congested());
}

TEST_F(SmallBuffersTest, SenderThatWaitsForDrainingKeepsPaceWithTheReader) {
  conn_->SetWriteTimeout(milliseconds(10000));
  constexpr int kMessages = 40;
  auto writer = std::async(std::launch::async, [&] {
    size_t peak = 0;
    for (int i = 0; i < kMessages; ++i) {
      Error err = conn_->WriteMessage(MessageType::Binary, Pattern(256 << 10, i));
      if (!err.ok()) return err.text();
      peak = std::max(peak, conn_->Queued());
      if (conn_->Congested()) conn_->WaitUncongested();
    }
    // A sender that waits keeps the queue near the high-water mark.
    return peak <= kSendHighWater + (256 << 10) ? std::string() : "peak " + std::to_string(peak);
  });
  for (int i = 0; i < kMessages; ++i) {
    std::optional<testing::Message> m = client_->ReadMessage(std::chrono::seconds(30));
    ASSERT_TRUE(m.has_value()) << "message " << i;
    ASSERT_TRUE(m->data == Pattern(256 << 10, i)) << "message " << i;
  }
  EXPECT_EQ(writer.get(), "");
}

TEST_F(SmallBuffersTest, CloseSendsWhatIsQueuedFirst) {
  const std::string big = Pattern(1 << 20, 3);
  ASSERT_TRUE(conn_->WriteMessage(MessageType::Binary, big).ok());
  ASSERT_GT(conn_->Queued(), 0u);
  auto reader = std::async(std::launch::async, [&] { return client_->ReadMessage(); });
  conn_->Close();
  std::optional<testing::Message> m = reader.get();
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->data == big);
  EXPECT_TRUE(client_->WaitForEof());
}

TEST_F(SlowPeerTest, CloseGivesUpOnAQueueThatDoesNotDrain) {
  ASSERT_TRUE(conn_->WriteMessage(MessageType::Binary, std::string(kStuck, 'x')).ok());
  auto closer = std::async(std::launch::async, [&] { conn_->Close(); });
  ASSERT_EQ(closer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(conn_->Queued(), 0u);
  EXPECT_FALSE(conn_->WriteMessage(MessageType::Text, "x").ok());
}

}  // namespace
}  // namespace tolvane::websocket

// Conn, the read side: messages of every size and in fragments, control frames between them,
// protocol faults and close frames, the read limit, the end of the stream, reads cut over
// several turns of the loop, and a sender's reading paused while its recipients drain.
#include "internal/websocket/conn_fixture_test.h"

namespace tolvane::websocket {
namespace {

TEST_F(ConnTest, ManySmallMessagesInOneSegment) {
  std::string wire;
  std::vector<std::string> sent;
  for (int i = 0; i < 200; ++i) {
    sent.push_back(Pattern(static_cast<size_t>(i % 130), i));
    wire += client_->EncodeFrame(i % 2 ? testing::kOpBinary : testing::kOpText, sent.back());
  }
  ASSERT_TRUE(client_->SendRaw(wire));
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    EXPECT_MESSAGE(rec_->Next(), i % 2 ? MessageType::Binary : MessageType::Text, sent[i]);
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
    SCOPED_TRACE(sizes[i]);
    EXPECT_MESSAGE(rec_->Next(), MessageType::Binary, Pattern(sizes[i], i));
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
    SCOPED_TRACE(sizes[i]);
    EXPECT_MESSAGE(rec_->Next(), MessageType::Binary, Pattern(sizes[i], 20 + i));
  }
  EXPECT_TRUE(sender.get());
  std::optional<Frame> pong = client_->ReadFrame();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->opcode, testing::kOpPong);
  EXPECT_EQ(pong->payload, "p");
}

TEST_F(ConnTest, FragmentsAreJoinedAndControlFramesAnsweredBetweenThem) {
  std::string big = Pattern(150000, 3);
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
  Event e = rec_->Next();
  ASSERT_EQ(e.kind, Event::kPong);
  EXPECT_EQ(e.data, "pong-1");
  EXPECT_MESSAGE(rec_->Next(), MessageType::Text, "abc" + big + "xyz");
  EXPECT_MESSAGE(rec_->Next(), MessageType::Binary, "bin");
  EXPECT_TRUE(sender.get());

  std::optional<Frame> pong = client_->ReadFrame();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->opcode, testing::kOpPong);
  EXPECT_TRUE(pong->fin);
  EXPECT_FALSE(pong->masked);
  EXPECT_EQ(pong->payload, "ping-1");
}

TEST_F(ConnTest, PingIsAnsweredWithItsPayload) {
  for (std::string payload : {std::string(), std::string(125, 'p')}) {
    ASSERT_TRUE(client_->SendPing(payload));
    std::optional<Frame> f = client_->ReadFrame();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->opcode, testing::kOpPong);
    EXPECT_EQ(f->payload, payload);
  }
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
  for (int i = 0; i < c.whole_messages_first; ++i) {
    ASSERT_EQ(rec_->Next().kind, Event::kMessage);
  }
  Event e = rec_->Next();
  ASSERT_EQ(e.kind, Event::kError) << ::testing::PrintToString(e);
  EXPECT_EQ(e.result.err.text(), "websocket: " + c.reason);
  EXPECT_EQ(e.result.err.kind(), ErrorKind::kProtocol);
  EXPECT_FALSE(e.result.is_close_error);
  EXPECT_FALSE(e.result.ended_by_relay);
  std::optional<Frame> f = client_->ReadFrame();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->opcode, testing::kOpClose);
  EXPECT_TRUE(f->fin);
  EXPECT_FALSE(f->masked);
  EXPECT_EQ(f->CloseCode(), 1002);
  EXPECT_EQ(f->CloseReason(), c.reason);
  // The close frame ends all writing.
  EXPECT_FALSE(conn_->WriteMessage(MessageType::Text, "late").ok());
  EXPECT_FALSE(WriteSplit(*conn_, "late").ok());
  EXPECT_FALSE(conn_->WritePing("").ok());
  ExpectNothingButEof();
  EXPECT_EQ(rec_->Errors(), 1);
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
        FaultCase{"CloseCode999", One(8, ClosePayload(999)), "bad close code 999"},
        FaultCase{"CloseCode1004", One(8, ClosePayload(1004)), "bad close code 1004"},
        FaultCase{"CloseCode1005", One(8, ClosePayload(1005)), "bad close code 1005"},
        FaultCase{"CloseCode1006", One(8, ClosePayload(1006)), "bad close code 1006"},
        FaultCase{"CloseCode1014", One(8, ClosePayload(1014)), "bad close code 1014"},
        FaultCase{"CloseCode2999", One(8, ClosePayload(2999, "r")), "bad close code 2999"},
        FaultCase{"CloseCode5000", One(8, ClosePayload(5000)), "bad close code 5000"},
        FaultCase{"CloseReasonNotUtf8", One(8, ClosePayload(1000, "ok\xff")),
                  "invalid utf8 payload in close frame"},
        FaultCase{"CloseReasonSurrogate", One(8, ClosePayload(4000, "\xed\xa0\x80")),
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
  Event e = rec_->Next();
  ASSERT_EQ(e.kind, Event::kError) << ::testing::PrintToString(e);
  EXPECT_TRUE(e.result.is_close_error);
  EXPECT_FALSE(e.result.ended_by_relay);
  EXPECT_EQ(e.result.err.kind(), ErrorKind::kClosed);
  EXPECT_EQ(e.result.close_code, c.code);
  EXPECT_EQ(e.result.close_reason, c.reason);
  EXPECT_EQ(e.result.err.text(), c.text);
  std::optional<Frame> f = client_->ReadFrame();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->opcode, testing::kOpClose);
  EXPECT_EQ(f->payload, c.reply);
  EXPECT_FALSE(conn_->WriteMessage(MessageType::Binary, "late").ok());
  ExpectNothingButEof();
}

INSTANTIATE_TEST_SUITE_P(
    Codes, CloseTest,
    ::testing::Values(CloseCase{ClosePayload(1000), 1000, "", "websocket: close 1000 (normal)",
                                ClosePayload(1000)},
                      CloseCase{ClosePayload(1001, "gone"), 1001, "gone",
                                "websocket: close 1001 (going away): gone", ClosePayload(1001)},
                      CloseCase{ClosePayload(4000, "bye now"), 4000, "bye now",
                                "websocket: close 4000: bye now", ClosePayload(4000)},
                      CloseCase{ClosePayload(1011, "\xc3\xa9"), 1011, "\xc3\xa9",
                                "websocket: close 1011 (internal server error): \xc3\xa9",
                                ClosePayload(1011)},
                      CloseCase{"", 1005, "", "websocket: close 1005 (no status)", ""},
                      CloseCase{"x", 1005, "", "websocket: close 1005 (no status)", ""}));

TEST_F(ConnTest, ReadLimitAllowsExactlyTheLimit) {
  OnLoop([&] { conn_->SetReadLimit(1048576); });
  std::string exact = Pattern(1048576, 9);
  auto sender = std::async(std::launch::async, [&] {
    // Once whole, once in three fragments.
    std::string wire = client_->EncodeFrame(testing::kOpBinary, exact);
    wire += client_->EncodeFrame(testing::kOpText, exact.substr(0, 1000), false);
    wire += client_->EncodeFrame(testing::kOpContinuation, exact.substr(1000, 500000), false);
    wire += client_->EncodeFrame(testing::kOpContinuation, exact.substr(501000), true);
    return client_->SendRaw(wire);
  });
  EXPECT_MESSAGE(rec_->Next(), MessageType::Binary, exact);
  EXPECT_MESSAGE(rec_->Next(), MessageType::Text, exact);
  EXPECT_TRUE(sender.get());
}

TEST_F(ConnTest, ReadLimitExceededIsAnsweredBeforeThePayload) {
  OnLoop([&] { conn_->SetReadLimit(1048576); });
  // Only the head of a 1048577-byte frame: the server must not wait for the payload.
  std::string head = client_->EncodeFrame(testing::kOpBinary, std::string(1048577, 'x'));
  head.resize(14);
  ASSERT_TRUE(client_->SendRaw(head));
  Event e = rec_->Next();
  ASSERT_EQ(e.kind, Event::kError) << ::testing::PrintToString(e);
  EXPECT_EQ(e.result.err.text(), "websocket: read limit exceeded");
  EXPECT_EQ(e.result.err.kind(), ErrorKind::kLimit);
  EXPECT_FALSE(e.result.is_close_error);
  EXPECT_FALSE(e.result.ended_by_relay);
  std::optional<Frame> f = client_->ReadFrame();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->opcode, testing::kOpClose);
  EXPECT_EQ(f->payload, ClosePayload(1009));
  ExpectNothingButEof();
}

TEST_F(ConnTest, ReadLimitCountsEveryFragment) {
  OnLoop([&] { conn_->SetReadLimit(1048576); });
  std::string wire = client_->EncodeFrame(testing::kOpText, std::string(600000, 'a'), false);
  // Only the head of the second fragment, which takes the message one byte over the limit.
  std::string second =
      client_->EncodeFrame(testing::kOpContinuation, std::string(448577, 'b')).substr(0, 14);
  auto sender = std::async(std::launch::async, [&] { return client_->SendRaw(wire + second); });
  Event e = rec_->Next();
  ASSERT_EQ(e.kind, Event::kError) << ::testing::PrintToString(e);
  EXPECT_EQ(e.result.err.text(), "websocket: read limit exceeded");
  EXPECT_TRUE(sender.get());
  std::optional<Frame> f = client_->ReadFrame();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->payload, ClosePayload(1009));
}

TEST_F(ConnTest, LengthWithTopBitSetFailsWithoutCloseFrame) {
  std::string wire = "\x82\xff";
  wire += '\x80';
  wire += std::string(7, '\0');
  wire += "mask";
  ASSERT_TRUE(client_->SendRaw(wire));
  Event e = rec_->Next();
  ASSERT_EQ(e.kind, Event::kError) << ::testing::PrintToString(e);
  EXPECT_EQ(e.result.err.text(), "websocket: read limit exceeded");
  ExpectNothingButEof();
}

TEST_F(ConnTest, EndOfStreamIsAbnormalClosure) {
  const std::string text = "websocket: close 1006 (abnormal closure): unexpected EOF";
  // Inside a frame: a head and part of the payload.
  std::string wire = client_->EncodeFrame(testing::kOpText, "hello world");
  wire.resize(wire.size() - 3);
  ASSERT_TRUE(client_->SendRaw(wire));
  client_->ShutdownWrite();
  Event e = rec_->Next();
  ASSERT_EQ(e.kind, Event::kError) << ::testing::PrintToString(e);
  EXPECT_TRUE(e.result.is_close_error);
  EXPECT_FALSE(e.result.ended_by_relay);
  EXPECT_EQ(e.result.close_code, 1006);
  EXPECT_EQ(e.result.close_reason, "unexpected EOF");
  EXPECT_EQ(e.result.err.text(), text);
  EXPECT_EQ(e.result.err.kind(), ErrorKind::kClosed);
  ExpectNothingButEof();
}

TEST_F(ConnTest, EndOfStreamBetweenFrames) {
  ASSERT_TRUE(client_->SendText("one"));
  client_->ShutdownWrite();
  EXPECT_MESSAGE(rec_->Next(), MessageType::Text, "one");
  Event e = rec_->Next();
  ASSERT_EQ(e.kind, Event::kError) << ::testing::PrintToString(e);
  EXPECT_EQ(e.result.close_code, 1006);
  EXPECT_EQ(e.result.err.text(), "websocket: close 1006 (abnormal closure): unexpected EOF");
}

TEST_F(ConnTest, TextIsNotCheckedForUtf8) {
  ASSERT_TRUE(client_->SendText("\xff\xfe"));
  EXPECT_MESSAGE(rec_->Next(), MessageType::Text, "\xff\xfe");
}

// A read whose messages cause many writes (a broadcast to a big group) is handed out over
// several turns of the loop once another connection of the loop has something to read: that
// connection's message is handled before the read's last, and every message still arrives
// once, in order.
TEST_F(ConnTest, AReadThatCausesManyWritesLetsAnotherConnectionInBetween) {
  Peer& sender = NewPeer(0, true, 0);
  Peer& other = NewPeer(0, true, 0);
  Peer& far = NewPeer(0, true, 1);
  constexpr int kMessages = 2000;
  constexpr int kCopies = 40;      // 41 deliveries a message
  int handled = 0, other_at = -1;  // the first loop's thread only
  HookScope hook(this, sender);
  HookScope other_hook(this, other);
  const std::string poke = other.client->EncodeFrame(testing::kOpText, "poke");
  sender.rec->SetMessageHook(
      [&, f = far.conn](Conn&, MessageType, std::string_view data, Handover* handover) {
        if (handled++ == 0) {
          ASSERT_TRUE(other.client->SendRaw(poke));
        }
        for (int k = 0; k < kCopies; ++k)
          (void)f->WriteMessage(MessageType::Binary, data, handover);
      });
  other.rec->SetMessageHook(
      [&](Conn&, MessageType, std::string_view, Handover*) { other_at = handled; });
  std::string wire;  // 20 KB: one read
  for (int i = 0; i < kMessages; ++i) {
    char body[4] = {static_cast<char>(i >> 8), static_cast<char>(i), 'm', 'x'};
    wire += sender.client->EncodeFrame(testing::kOpBinary, std::string(body, 4));
  }
  ASSERT_TRUE(sender.client->SendRaw(wire));
  for (int i = 0; i < kMessages; ++i) {
    for (int k = 0; k < kCopies; ++k) {
      std::optional<testing::Message> m = far.client->ReadMessage(kWait);
      ASSERT_TRUE(m.has_value()) << "message " << i << " copy " << k;
      ASSERT_EQ(m->data.size(), 4u);
      ASSERT_EQ((static_cast<uint8_t>(m->data[0]) << 8) | static_cast<uint8_t>(m->data[1]), i);
    }
  }
  EXPECT_MESSAGE(other.rec->Next(), MessageType::Text, "poke");
  OnLoop([&] {
    EXPECT_GT(other_at, 0);
    EXPECT_LT(other_at, kMessages);
  });
}

// A broadcast read cut over many turns (each message shared by a dozen recipients on two
// loops) carries its recipients' flushes from turn to turn: every recipient still gets every
// message once, in order, whether on the sender's loop or another.
TEST_F(ConnTest, ABroadcastCutOverManyTurnsReachesEveryRecipientInOrder) {
  Peer& sender = NewPeer(0, true, 0);
  std::vector<Peer*> recipients;
  for (int i = 0; i < 12; ++i) recipients.push_back(&NewPeer(0, true, i % 2));
  constexpr int kMessages = 20000;  // 13 deliveries each: a 64 KiB read is cut at least once
  std::vector<std::shared_ptr<Conn>> conns;
  for (Peer* r : recipients) conns.push_back(r->conn);
  HookScope hook(this, sender);
  sender.rec->SetMessageHook([&conns](Conn&, MessageType type, std::string_view data, Handover*) {
    auto shared = std::make_shared<const std::string>(data);
    for (auto& c : conns) (void)c->WriteMessage(type, shared);
  });
  std::string wire;
  for (int i = 0; i < kMessages; ++i) {
    char body[4] = {static_cast<char>(i >> 8), static_cast<char>(i), 'b', 'x'};
    wire += sender.client->EncodeFrame(testing::kOpBinary, std::string(body, 4));
  }
  ASSERT_TRUE(sender.client->SendRaw(wire));
  for (size_t r = 0; r < recipients.size(); ++r) {
    for (int i = 0; i < kMessages; ++i) {
      std::optional<testing::Message> m = recipients[r]->client->ReadMessage(kWait);
      ASSERT_TRUE(m.has_value()) << "recipient " << r << " message " << i;
      ASSERT_EQ(m->data.size(), 4u);
      ASSERT_EQ((static_cast<uint8_t>(m->data[0]) << 8) | static_cast<uint8_t>(m->data[1]),
                i & 0xFFFF)
          << "recipient " << r;
    }
  }
}

TEST_F(ConnTest, WaitForDrainPausesTheSendersReadingUntilBelowLowWater) {
  Peer& sender = NewPeer(0);
  Peer& recipient = NewPeer(65536);
  // What the recipient's queue held when the second message was handed out.
  std::atomic<size_t> queued_at_second{~size_t{0}};
  std::atomic<bool> congested_at_second{true};
  HookScope hook(this, sender);
  sender.rec->SetMessageHook([&, to = recipient.conn](Conn& c, MessageType type,
                                                      std::string_view data, Handover* handover) {
    if (data == "second") {
      queued_at_second = to->Queued();
      congested_at_second = to->Congested();
    }
    (void)to->WriteMessage(type, data, handover);
    if (to->Congested()) {
      std::shared_ptr<Conn> r[] = {to};
      c.WaitForDrain(r);
    }
  });
  // The first is being written while the second waits behind it, more than the high-water mark.
  const std::string big = Pattern(3 << 20, 1), behind = Pattern(kBeyond, 2);
  ASSERT_TRUE(sender.client->SendRaw(sender.client->EncodeFrame(testing::kOpBinary, big) +
                                     sender.client->EncodeFrame(testing::kOpBinary, behind) +
                                     sender.client->EncodeFrame(testing::kOpText, "second")));
  EXPECT_MESSAGE(sender.rec->Next(), MessageType::Binary, big);
  EXPECT_MESSAGE(sender.rec->Next(), MessageType::Binary, behind);
  // The second message is there to be read; the loop goes round twice and still holds it.
  OnLoop([] {});
  OnLoop([] {});
  EXPECT_EQ(sender.rec->Pending(), 0u);
  EXPECT_TRUE(recipient.conn->Congested());
  // The recipient's peer reads at last.
  std::optional<testing::Message> m = recipient.client->ReadMessage(kWait);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->data == big);
  EXPECT_MESSAGE(sender.rec->Next(), MessageType::Text, "second");
  // At most the low-water mark beyond the message being written.
  EXPECT_LE(queued_at_second.load(), kSendLowWater + behind.size() + kMaxFrameHeadSize);
  EXPECT_FALSE(congested_at_second.load());
  m = recipient.client->ReadMessage(kWait);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->data == behind);
  m = recipient.client->ReadMessage();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->data, "second");
}

TEST_F(ConnTest, SenderThatWaitsForDrainingKeepsPaceWithTheReader) {
  ExpectPacedForwarding(NewPeer(0), NewPeer(65536), false);
}

// The same between connections of two loops: the recipient's writes come from the sender's
// loop.
TEST_F(ConnTest, BackPressureAcrossLoops) {
  ExpectPacedForwarding(NewPeer(0, true, 0), NewPeer(65536, true, 1), true);
}

}  // namespace
}  // namespace tolvane::websocket

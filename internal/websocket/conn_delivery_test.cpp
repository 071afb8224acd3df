// Conn, what crosses loops: the small writes of a read gathered per recipient, the middling
// frames of a full read sent by the recipient's loop, and large messages whose reader's buffer
// the recipient's loop takes over.
#include "internal/websocket/conn_fixture_test.h"

namespace tolvane::websocket {
namespace {

// Many messages read at once, forwarded to connections of the same loop and of another one and
// answered on the reading connection itself: small ones are gathered and sent when the read is
// over, large ones go as they come; every connection sees its messages whole and in order.
TEST_F(ConnTest, MessagesForwardedFromOneReadArriveWholeAndInOrder) {
  Peer& sender = NewPeer(0, true, 0);
  Peer& near = NewPeer(0, true, 0);
  Peer& far = NewPeer(0, true, 1);
  const std::vector<size_t> sizes = {0, 1, 125, 126, 4095, 4096, 4097, 100000, 64, 1024};
  constexpr int kMessages = 600;
  auto body = [&](int i) { return Pattern(sizes[i % sizes.size()], static_cast<unsigned>(i)); };
  int handled = 0;  // the sender's loop thread only
  HookScope hook(this, sender);
  sender.rec->SetMessageHook([&, n = near.conn, f = far.conn](Conn& c, MessageType type,
                                                              std::string_view data,
                                                              Handover* handover) {
    const int i = handled++;
    (void)(i % 2 == 0 ? n : f)->WriteMessage(type, data, handover);
    if (i % 50 == 0) (void)c.WriteMessage(MessageType::Text, "ack " + std::to_string(i));
  });
  std::string wire;
  for (int i = 0; i < kMessages; ++i)
    wire += sender.client->EncodeFrame(testing::kOpBinary, body(i));
  auto writer = std::async(std::launch::async, [&] { return sender.client->SendRaw(wire, kWait); });
  for (int i = 0; i < kMessages; ++i) {
    std::optional<testing::Message> m = (i % 2 == 0 ? near : far).client->ReadMessage(kWait);
    ASSERT_TRUE(m.has_value()) << "message " << i;
    ASSERT_TRUE(m->data == body(i)) << "message " << i;
  }
  for (int i = 0; i < kMessages; i += 50) {
    std::optional<testing::Message> m = sender.client->ReadMessage(kWait);
    ASSERT_TRUE(m.has_value()) << "ack " << i;
    EXPECT_EQ(m->data, "ack " + std::to_string(i));
  }
  EXPECT_TRUE(writer.get());
}

// Large messages written to connections of another loop go out from the reader's message
// buffer, which the writes take over; the reader gathers the next ones in a buffer of its own
// again, or in one handed back, never in one still being written. Sizes around the hand-over
// mark, messages in several frames, a message written to two connections, and small ones in
// between: each recipient gets every message whole and in order, and the memory budget is
// back to nothing once the connections are gone.
TEST_F(ConnTest, LargeMessagesWrittenByAnotherLoopArriveWholeAndInOrder) {
  auto budget = std::make_shared<MemoryBudget>(0);
  Peer& sender = NewPeer(0, false, 0);
  Peer& near = NewPeer(0, false, 0);
  Peer& far = NewPeer(0, false, 1);
  Peer& far2 = NewPeer(0, false, 1);
  for (Peer* p : {&sender, &near, &far, &far2}) {
    p->conn->SetBudget(budget);
    Start(p);
  }
  // Around both marks: from kHandOverIdleMin a message is handed over when the recipient's
  // queue holds bytes or no other connection of its loop reads large messages (as none here
  // does); from kHandOverMin always.
  const size_t kMark = Conn::kHandOverMin, kIdle = Conn::kHandOverIdleMin;
  const std::vector<size_t> sizes = {kMark,     1 << 20, 10,    kMark - 1, 300000, 0,
                                     kMark + 1, 700000,  kIdle, kIdle - 1, 65536,  65536};
  constexpr int kMessages = 48;
  auto body = [&](int i) { return Pattern(sizes[i % sizes.size()], static_cast<unsigned>(i)); };
  // Message i goes to near (i % 3 == 0), to far (1), or to far and far2 (2).
  int handled = 0;  // the sender's loop thread only
  HookScope hook(this, sender);
  sender.rec->SetMessageHook(
      [&, n = near.conn, f = far.conn, f2 = far2.conn](Conn&, MessageType type,
                                                       std::string_view data, Handover* handover) {
        const int i = handled++;
        if (i % 3 == 0) {
          EXPECT_TRUE(n->WriteMessage(type, data, handover).ok());
        } else {
          EXPECT_TRUE(f->WriteMessage(type, data, handover).ok());
          if (i % 3 == 2) {
            EXPECT_TRUE(f2->WriteMessage(type, data, handover).ok());
          }
        }
      });
  auto writer = std::async(std::launch::async, [&] {
    for (int i = 0; i < kMessages; ++i) {
      const std::string b = body(i);
      // Every fourth message in three frames.
      const std::string wire =
          i % 4 != 3
              ? sender.client->EncodeFrame(testing::kOpBinary, b)
              : sender.client->EncodeFrame(testing::kOpBinary, b.substr(0, b.size() / 3), false) +
                    sender.client->EncodeFrame(testing::kOpContinuation,
                                               b.substr(b.size() / 3, b.size() / 3), false) +
                    sender.client->EncodeFrame(testing::kOpContinuation,
                                               b.substr(2 * (b.size() / 3)));
      if (!sender.client->SendRaw(wire, kWait)) return false;
    }
    return true;
  });
  auto read = [&](Peer& p, int i) {
    std::optional<testing::Message> m = p.client->ReadMessage(kWait);
    ASSERT_TRUE(m.has_value()) << "message " << i;
    ASSERT_TRUE(m->data == body(i)) << "message " << i << " of " << sizes[i % sizes.size()];
  };
  // Each recipient is read by a thread of its own, so that none holds the others up.
  auto read_all = [&](Peer& p, int from, bool twice) {
    return std::async(std::launch::async, [&, from, twice] {
      for (int i = 0; i < kMessages; ++i) {
        if (i % 3 == from || (twice && i % 3 == 2)) read(p, i);
      }
    });
  };
  auto a = read_all(near, 0, false);
  auto b = read_all(far, 1, true);
  auto c = read_all(far2, 2, false);
  a.get();
  b.get();
  c.get();
  EXPECT_TRUE(writer.get());
  // The connections are closed and let go (the hook holds three of them).
  sender.rec->SetMessageHook(nullptr);
  CloseAndExpectBudgetEmpty({&sender, &near, &far, &far2}, *budget);
}

// Messages of 32-128 KiB for a recipient that reads nothing for a while: from the second on its
// queue holds bytes, so each takes the reader's buffer with it, and the reader gathers the next
// one in a buffer of its own while the earlier ones wait in the queue. None may be gathered in a
// buffer still queued: once the recipient reads, every message is whole and in order, and the
// budget is back to nothing when the connections are gone.
TEST_F(ConnTest, LargeMessagesQueuedForASlowRecipientKeepTheirBytes) {
  auto budget = std::make_shared<MemoryBudget>(0);
  Peer& sender = NewPeer(0, false, 0);
  Peer& far = NewPeer(16 << 10, false, 1);
  for (Peer* p : {&sender, &far}) {
    p->conn->SetBudget(budget);
    Start(p);
  }
  const size_t kIdle = Conn::kHandOverIdleMin;
  const std::vector<size_t> sizes = {65536, kIdle, Conn::kHandOverMin - 1, 65536, 100000};
  constexpr int kMessages = 24;  // about 1.6 MiB in all, below the queue's hard limit
  auto body = [&](int i) { return Pattern(sizes[i % sizes.size()], static_cast<unsigned>(i)); };
  std::promise<void> all_handled;
  int handled = 0;  // the sender's loop thread only
  HookScope hook(this, sender);
  sender.rec->SetMessageHook(
      [&, f = far.conn](Conn&, MessageType type, std::string_view data, Handover* handover) {
        EXPECT_TRUE(f->WriteMessage(type, data, handover).ok());
        if (++handled == kMessages) all_handled.set_value();
      });
  auto writer = std::async(std::launch::async, [&] {
    for (int i = 0; i < kMessages; ++i) {
      if (!sender.client->SendRaw(sender.client->EncodeFrame(testing::kOpBinary, body(i)), kWait)) {
        return false;
      }
    }
    return true;
  });
  ASSERT_EQ(all_handled.get_future().wait_for(kWait), std::future_status::ready);
  EXPECT_GT(far.conn->Queued(), 0u);
  for (int i = 0; i < kMessages; ++i) {
    std::optional<testing::Message> m = far.client->ReadMessage(kWait);
    ASSERT_TRUE(m.has_value()) << "message " << i;
    ASSERT_TRUE(m->data == body(i)) << "message " << i << " of " << sizes[i % sizes.size()];
  }
  EXPECT_TRUE(writer.get());
  sender.rec->SetMessageHook(nullptr);
  CloseAndExpectBudgetEmpty({&sender, &far}, *budget);
}

// A burst that fills every read: the middling frames for a connection of another loop are
// gathered by the read and sent by that connection's loop, the small ones that follow them go
// the same way, and a large one or a write to a connection of the reader's own loop in between
// keeps its place. Sizes on both sides of the marks, each message followed by a small notice to
// the same recipient now and then: each recipient gets every message whole and in order, and
// the budget is back to nothing once the connections are gone.
TEST_F(ConnTest, MiddlingFramesOfAFullReadKeepTheirOrderOnAnotherLoop) {
  auto budget = std::make_shared<MemoryBudget>(0);
  Peer& sender = NewPeer(0, false, 0);
  Peer& near = NewPeer(0, false, 0);
  Peer& far = NewPeer(0, false, 1);
  for (Peer* p : {&sender, &near, &far}) {
    p->conn->SetBudget(budget);
    Start(p);
  }
  const size_t kIdle = Conn::kHandOverIdleMin;
  const std::vector<size_t> sizes = {64,    4097, kIdle, 1024, kIdle - 1, 16384, 4096, 8192,
                                     20000, 100,  16384, 3,    65536,     16384, 4095};
  constexpr int kMessages = 600;  // about 8 MiB, sent at once
  auto body = [&](int i) { return Pattern(sizes[i % sizes.size()], static_cast<unsigned>(i)); };
  // Message i goes to near when i % 7 == 0, else to far; after every fifth, far is also sent a
  // notice of its number.
  auto notice = [](int i) { return "notice " + std::to_string(i); };
  int handled = 0;  // the sender's loop thread only
  HookScope hook(this, sender);
  sender.rec->SetMessageHook([&, n = near.conn, f = far.conn](Conn&, MessageType type,
                                                              std::string_view data,
                                                              Handover* handover) {
    const int i = handled++;
    EXPECT_TRUE((i % 7 == 0 ? n : f)->WriteMessage(type, data, handover).ok());
    if (i % 5 == 0) {
      EXPECT_TRUE(f->WriteMessage(MessageType::Text, notice(i)).ok());
    }
  });
  std::string wire;
  for (int i = 0; i < kMessages; ++i) {
    wire += sender.client->EncodeFrame(testing::kOpBinary, body(i));
  }
  auto writer = std::async(std::launch::async, [&] { return sender.client->SendRaw(wire, kWait); });
  auto near_read = std::async(std::launch::async, [&] {
    for (int i = 0; i < kMessages; i += 7) {
      std::optional<testing::Message> m = near.client->ReadMessage(kWait);
      ASSERT_TRUE(m.has_value()) << "message " << i;
      ASSERT_TRUE(m->data == body(i)) << "message " << i;
    }
  });
  for (int i = 0; i < kMessages; ++i) {
    if (i % 7 != 0) {
      std::optional<testing::Message> m = far.client->ReadMessage(kWait);
      ASSERT_TRUE(m.has_value()) << "message " << i;
      ASSERT_TRUE(m->data == body(i)) << "message " << i << " of " << sizes[i % sizes.size()];
    }
    if (i % 5 == 0) {
      std::optional<testing::Message> m = far.client->ReadMessage(kWait);
      ASSERT_TRUE(m.has_value()) << "notice " << i;
      ASSERT_EQ(m->data, notice(i));
    }
  }
  near_read.get();
  EXPECT_TRUE(writer.get());
  sender.rec->SetMessageHook(nullptr);
  CloseAndExpectBudgetEmpty({&sender, &near, &far}, *budget);
}

// A close frame that the reading thread sends while its read gathers middling frames for that
// connection goes behind them: the peer gets every message written before the close, whole and
// in order, then the close, and nothing after it.
TEST_F(ConnTest, ACloseDuringAFullReadFollowsWhatTheReadGathered) {
  Peer& sender = NewPeer(0, false, 0);
  Peer& far = NewPeer(0, false, 1);
  for (Peer* p : {&sender, &far}) Start(p);
  constexpr int kMessages = 40, kCloseAfter = 29;  // 16 KiB each: a few full reads
  auto body = [](int i) { return Pattern(16384, static_cast<unsigned>(i)); };
  int handled = 0;  // the sender's loop thread only
  HookScope hook(this, sender);
  sender.rec->SetMessageHook(
      [&, f = far.conn](Conn&, MessageType type, std::string_view data, Handover* handover) {
        const int i = handled++;
        const bool ok = f->WriteMessage(type, data, handover).ok();
        EXPECT_EQ(ok, i <= kCloseAfter) << "message " << i;
        if (i == kCloseAfter) f->ShutdownWithClose(1001, "going away", ErrorKind::kClosed, "test");
      });
  std::string wire;
  for (int i = 0; i < kMessages; ++i)
    wire += sender.client->EncodeFrame(testing::kOpBinary, body(i));
  auto writer = std::async(std::launch::async, [&] { return sender.client->SendRaw(wire, kWait); });
  for (int i = 0; i <= kCloseAfter; ++i) {
    std::optional<Frame> f = far.client->ReadFrame();
    ASSERT_TRUE(f.has_value()) << "message " << i;
    ASSERT_EQ(f->opcode, testing::kOpBinary) << "message " << i;
    ASSERT_TRUE(f->payload == body(i)) << "message " << i;
  }
  std::optional<Frame> close = far.client->ReadFrame();
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->CloseCode(), 1001);
  EXPECT_FALSE(far.client->ReadFrame().has_value());
  EXPECT_TRUE(writer.get());
  sender.rec->SetMessageHook(nullptr);
}

}  // namespace
}  // namespace tolvane::websocket

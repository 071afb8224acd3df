// Conn, the watch, on loops whose clock the test moves: the idle release of the message buffer,
// the read deadline, the message time limit, and a send queue that makes no progress or stays
// congested for too long.
#include <sys/mman.h>
#include <unistd.h>

#include "internal/websocket/conn_fixture_test.h"

namespace tolvane::websocket {
namespace {

// A connection that has handed out a message gives back its message buffer after 1 s without
// data, unless a message is open: whatever was read already must survive it. Each case begins
// with the buffer in use (a large message read just before), pauses after its first piece for
// longer than the idle time by the loops' clock, and ends with the buffer given back.
TEST_F(ConnClockTest, MessagesSurviveIdlePausesAtEveryPoint) {
  constexpr auto kIdle = seconds(2);  // longer than the idle time
  // What the message buffer holds is counted against a budget, and so is seen.
  auto budget = std::make_shared<MemoryBudget>(0);
  Peer& p = NewPeer(0, false);
  p.conn->SetBudget(budget);
  Start(&p);
  RawClient& client = *p.client;
  const std::string small = Pattern(1000, 11);
  const std::string big = Pattern(300000, 12);
  const std::string small_wire = client.EncodeFrame(testing::kOpBinary, small);
  const std::string big_wire = client.EncodeFrame(testing::kOpBinary, big);
  const std::string part1 = client.EncodeFrame(testing::kOpText, small, /*fin=*/false);
  const std::string part2 = client.EncodeFrame(testing::kOpContinuation, big);
  struct Case {
    const char* name;
    std::string first, rest;  // with the pause between
    std::string want;
    bool given_back;  // during the pause: no message is open
  };
  const std::vector<Case> cases = {
      {"idle between messages", "", small_wire, small, true},
      {"inside a frame head", small_wire.substr(0, 3), small_wire.substr(3), small, true},
      {"inside a small payload", small_wire.substr(0, 500), small_wire.substr(500), small, false},
      {"inside a large payload", big_wire.substr(0, 100000), big_wire.substr(100000), big, false},
      {"after a large frame's head", big_wire.substr(0, 14), big_wire.substr(14), big, false},
      {"large after idle", "", big_wire, big, true},
      {"between fragments", part1, part2, small + big, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client.SendRaw(big_wire));
    EXPECT_MESSAGE(p.rec->Next(), MessageType::Binary, big);
    ASSERT_TRUE(client.SendRaw(c.first));
    Settle(p);
    const size_t before = p.conn->Held();
    ASSERT_GT(before, 0u) << "the message buffer is not in use";
    Advance(kIdle);
    EXPECT_EQ(p.conn->Held(), c.given_back ? 0 : before);
    EXPECT_EQ(budget->Held(), p.conn->Held());
    ASSERT_TRUE(client.SendRaw(c.rest));
    Event e = p.rec->Next();
    ASSERT_EQ(e.kind, Event::kMessage) << ::testing::PrintToString(e);
    EXPECT_TRUE(e.data == c.want);
    Settle(p);
    Advance(kIdle);
    EXPECT_EQ(p.conn->Held(), 0u) << "the message buffer was kept after the message";
    EXPECT_EQ(budget->Held(), 0u);
  }
}

bool Mapped(const void* p) {
  static const uintptr_t kPage = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  unsigned char v;
  void* page = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) & ~(kPage - 1));
  return ::mincore(page, 1, &v) == 0;
}

// No connection holds a read buffer: a whole small message is handed out from the loop's own
// buffer, the same for every connection; a message gathered from several frames lies in the
// connection's message buffer, which is given back after 1 s without data.
TEST_F(ConnClockTest, ReadBufferIsTheLoopsAndTheMessageBufferGoesWhenIdle) {
  Peer& other = NewPeer(0);
  ASSERT_TRUE(client_->SendText("one"));
  Event a = rec_->Next();
  ASSERT_TRUE(other.client->SendText("two"));
  Event b = other.rec->Next();
  ASSERT_EQ(a.kind, Event::kMessage);
  ASSERT_EQ(b.kind, Event::kMessage);
  // Both lie in the one buffer of the loop.
  const auto distance = a.view > b.view ? a.view - b.view : b.view - a.view;
  EXPECT_LT(static_cast<size_t>(distance), Conn::kReadBufferSize);

  std::string big = Pattern(200000, 1);
  ASSERT_TRUE(client_->SendRaw(client_->EncodeFrame(testing::kOpBinary, big.substr(0, 10), false) +
                               client_->EncodeFrame(testing::kOpContinuation, big.substr(10))));
  Event m = rec_->Next();
  ASSERT_EQ(m.kind, Event::kMessage);
  ASSERT_TRUE(m.data == big);
  ASSERT_NE(m.view, a.view);
  const char* last_page = m.view + big.size() - 1;
  // Mapped until the connection has been idle for a while (the loop gives it back then).
  Settle(peer_);
  Advance(milliseconds(500));
  EXPECT_TRUE(Mapped(m.view));
  Advance(seconds(1));
  EXPECT_FALSE(Mapped(m.view));
  EXPECT_FALSE(Mapped(last_page));
  // And the connection reads on as before.
  ASSERT_TRUE(client_->SendRaw(client_->EncodeFrame(testing::kOpText, "a", false) +
                               client_->EncodeFrame(testing::kOpContinuation, "b")));
  EXPECT_MESSAGE(rec_->Next(), MessageType::Text, "ab");
}

TEST_F(ConnClockTest, PongHandlerCanMoveTheDeadline) {
  OnLoop([&] { conn_->SetReadDeadline(clock_.Now() + milliseconds(300)); });
  rec_->SetPongHook(
      [this](Conn& c, std::string_view) { c.SetReadDeadline(clock_.Now() + seconds(30)); });
  ASSERT_TRUE(client_->SendPong("k"));
  Event e = rec_->Next();
  ASSERT_EQ(e.kind, Event::kPong);
  EXPECT_EQ(e.data, "k");
  // The first deadline passes; the moved one holds, to its end.
  Advance(seconds(1));
  Advance(seconds(28));
  ASSERT_TRUE(client_->SendText("late"));
  EXPECT_MESSAGE(rec_->Next(), MessageType::Text, "late");
  Advance(seconds(2));
  Event end = rec_->Next();
  ASSERT_EQ(end.kind, Event::kError) << ::testing::PrintToString(end);
  EXPECT_EQ(end.result.err.text(), kReadTimeoutText);
}

TEST_F(ConnClockTest, DeadlineIsATimeOutAndFinal) {
  OnLoop([&] { conn_->SetReadDeadline(clock_.Now() + milliseconds(100)); });
  Advance(milliseconds(99));
  EXPECT_EQ(rec_->Pending(), 0u) << "failed before its deadline";
  Advance(milliseconds(1));
  Event e = rec_->Next();
  ASSERT_EQ(e.kind, Event::kError) << ::testing::PrintToString(e);
  EXPECT_EQ(e.result.err.text(), kReadTimeoutText);
  EXPECT_EQ(e.result.err.kind(), ErrorKind::kTimeout);
  EXPECT_FALSE(e.result.is_close_error);
  EXPECT_FALSE(e.result.ended_by_relay);
  // Even with data waiting and the deadline lifted, nothing more is handed out.
  ASSERT_TRUE(client_->SendText("too late"));
  OnLoop([&] { conn_->SetReadDeadline(Clock::time_point::max()); });
  ExpectNothingButEof();
  EXPECT_EQ(rec_->Errors(), 1);
}

TEST_F(ConnClockTest, WritesNeverWaitAndAStalledQueueFailsTheConnection) {
  Peer& slow = NewPeer(4096);
  Peer& sender = NewPeer(0);
  slow.conn->SetWriteTimeout(milliseconds(200));
  const Clock::time_point start = clock_.Now();
  // The client never reads: the writes are queued and return. One message being written does
  // not congest the connection; what is queued behind it does.
  ASSERT_TRUE(slow.conn->WriteMessage(MessageType::Binary, std::string(kStuck, 'x')).ok());
  EXPECT_GT(slow.conn->Queued(), 0u);
  EXPECT_FALSE(slow.conn->Congested());
  ASSERT_TRUE(slow.conn->WriteMessage(MessageType::Binary, std::string(kBeyond, 'x')).ok());
  EXPECT_TRUE(slow.conn->Congested());
  // A sender waits for it to drain.
  OnLoop([&] {
    std::shared_ptr<Conn> r[] = {slow.conn};
    sender.conn->WaitForDrain(r);
  });
  ASSERT_TRUE(sender.client->SendText("after"));
  // Without progress the connection fails once the limit has passed, and its reading with it
  // (not as a close error).
  ASSERT_TRUE(AdvanceUntil(milliseconds(50), [&] { return slow.rec->Pending() > 0; }));
  EXPECT_GE(clock_.Now() - start, milliseconds(200));
  Event e = slow.rec->Next();
  ASSERT_EQ(e.kind, Event::kError) << ::testing::PrintToString(e);
  EXPECT_EQ(e.result.err.text(), kWriteTimeoutText);
  EXPECT_FALSE(e.result.is_close_error);
  EXPECT_TRUE(e.result.ended_by_relay);
  // The waiting sender is let go; later writes fail at once, with the time-out.
  EXPECT_MESSAGE(sender.rec->Next(), MessageType::Text, "after");
  Error err = slow.conn->WriteMessage(MessageType::Text, "x");
  EXPECT_EQ(err.text(), kWriteTimeoutText);
  EXPECT_EQ(err.kind(), ErrorKind::kTimeout);
  EXPECT_EQ(WriteSplit(*slow.conn, "x"), err);
  EXPECT_EQ(slow.conn->WritePing(""), err);
  EXPECT_EQ(slow.conn->Queued(), 0u);
  EXPECT_FALSE(slow.conn->Congested());
}

// A sender forwards each message to a recipient and waits while the recipient is congested.
void Forward(Peer& from, const std::shared_ptr<Conn>& to) {
  from.rec->SetMessageHook(
      [to](Conn& c, MessageType type, std::string_view data, Handover* handover) {
        (void)to->WriteMessage(type, data, handover);
        if (to->Congested()) {
          std::shared_ptr<Conn> r[] = {to};
          c.WaitForDrain(r);
        }
      });
}

// The trickle reads all along: the loops' clock moves on by a tenth of the limit at a time, each
// time once the recipient's peer has read another 16 KiB.
TEST_F(ConnClockTest, RecipientCongestedForTooLongFailsWhateverTrickleItReads) {
  constexpr auto kLimit = seconds(3);
  Peer& sender = NewPeer(0);
  Peer& recipient = NewPeer(65536);
  // A progress limit that the trickle keeps meeting.
  recipient.conn->SetWriteTimeout(milliseconds(10000));
  recipient.conn->SetSlowConsumerLimit(kLimit);
  Forward(sender, recipient.conn);
  const Clock::time_point start = clock_.Now();
  const Clock::time_point give_up = Clock::now() + kWait;
  ASSERT_TRUE(sender.client->SendBinary(Pattern(kStuck, 2)));
  ASSERT_TRUE(sender.client->SendBinary(Pattern(kBeyond, 3)));
  EXPECT_EQ(sender.rec->Next().kind, Event::kMessage);
  EXPECT_EQ(sender.rec->Next().kind, Event::kMessage);
  ASSERT_TRUE(sender.client->SendText("after"));
  recipient.client->SetReadPace(256 << 10, 4096);
  std::atomic<bool> failed{false};
  std::atomic<uint64_t> read_so_far{0};
  auto trickle = std::async(std::launch::async, [&] {
    while (!failed && !recipient.client->peer_closed() && Clock::now() < give_up) {
      (void)recipient.client->ReadMessage(milliseconds(50));
      read_so_far = recipient.client->bytes_read();
    }
    return recipient.client->bytes_read();
  });
  bool read_on = true;
  while (recipient.rec->Pending() == 0 && read_on) {
    const uint64_t was = read_so_far;
    while (read_so_far < was + (16 << 10) && (read_on = Clock::now() < give_up)) {
      std::this_thread::sleep_for(milliseconds(1));  // polls the reader's count
    }
    Advance(milliseconds(kLimit) / 10);
  }
  Event e = recipient.rec->Next();
  failed = true;
  ASSERT_EQ(e.kind, Event::kError) << ::testing::PrintToString(e);
  EXPECT_GE(clock_.Now() - start, kLimit);
  EXPECT_EQ(e.result.err.text(), kSlowConsumerText);
  EXPECT_EQ(e.result.err.kind(), ErrorKind::kTimeout);
  EXPECT_TRUE(e.result.ended_by_relay);
  // The sender is let go.
  EXPECT_MESSAGE(sender.rec->Next(), MessageType::Text, "after");
  uint64_t read = trickle.get();
  EXPECT_GT(read, uint64_t{64} << 10);  // it did read, all along
  EXPECT_LT(read, kStuck);
}

// A message must be complete within the message time limit of its first frame: pongs and empty
// continuation frames do not keep it open; messages that complete in time are untouched.
TEST_F(ConnClockTest, AMessageMustCompleteWithinItsTimeLimit) {
  OnLoop([&] { conn_->SetMessageTimeout(milliseconds(500)); });
  // Each in time, though together they take longer than the limit.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(client_->SendFrame(testing::kOpText, "ab", false));
    Settle(peer_);
    Advance(milliseconds(450));
    ASSERT_TRUE(client_->SendFrame(testing::kOpContinuation, "c", true));
    EXPECT_MESSAGE(rec_->Next(), MessageType::Text, "abc");
  }
  ASSERT_TRUE(client_->SendFrame(testing::kOpText, "open", false));
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(client_->SendPong(""));
    ASSERT_TRUE(client_->SendFrame(testing::kOpContinuation, "", false));
    Settle(peer_);
    Advance(milliseconds(50));
  }
  EXPECT_EQ(rec_->Errors(), 0) << "ended before its limit";
  // At 550 ms, whatever came meanwhile.
  Advance(milliseconds(100));
  Event e;
  do {
    e = rec_->Next();
  } while (e.kind == Event::kPong);
  ASSERT_EQ(e.kind, Event::kError) << ::testing::PrintToString(e);
  EXPECT_EQ(e.result.err.text(), std::string(kMessageTimeoutText) + "500 ms");
  EXPECT_TRUE(e.result.ended_by_relay);
  EXPECT_EQ(e.result.cause, EndCause::kMessageTimeout);
  std::optional<Frame> f;
  do {
    f = client_->ReadFrame();
  } while (f && f->opcode != testing::kOpClose);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->CloseCode(), 1008);
}

}  // namespace
}  // namespace tolvane::websocket

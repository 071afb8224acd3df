// Conn's life: a handler that closes or throws, an end from another thread, AbortAll, writes
// after the close, bytes queued before Start, the close that sends what is queued first (for a
// while), and what a connection counts against the memory budget.
#include <netinet/tcp.h>

#include "internal/websocket/conn_fixture_test.h"

namespace tolvane::websocket {
namespace {

TEST_F(ConnTest, HandlerThatClosesOnTheReadErrorLetsTheConnectionGo) {
  rec_->CloseOnError();
  ASSERT_TRUE(client_->SendClose(1000));
  Event e = rec_->Next();
  ASSERT_EQ(e.kind, Event::kError);
  std::optional<Frame> f = client_->ReadFrame();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->CloseCode(), 1000);
  EXPECT_TRUE(client_->WaitForEof());
  std::weak_ptr<Conn> weak = conn_;
  conn_.reset();
  peer_.conn.reset();
  OnLoop([] {});
  OnLoop([] {});
  EXPECT_TRUE(weak.expired());
}

// Shutdown from another thread ends reading with its own kind and reason, whether the
// connection is reading or waiting for a recipient to drain.
TEST_F(ConnTest, ShutdownEndsReadingWithItsReason) {
  Peer& congested = NewPeer(4096);
  for (size_t n : {kStuck, kBeyond}) {
    ASSERT_TRUE(congested.conn->WriteMessage(MessageType::Binary, std::string(n, 'x')).ok());
  }
  ASSERT_TRUE(congested.conn->Congested());
  Peer& waiting = NewPeer(0);
  OnLoop([&] {
    std::shared_ptr<Conn> r[] = {congested.conn};
    waiting.conn->WaitForDrain(r);
  });
  for (Peer* p : {&peer_, &waiting}) {
    p->conn->Shutdown(ErrorKind::kClosed, "replaced");
    Event e = p->rec->Next();
    ASSERT_EQ(e.kind, Event::kError) << ::testing::PrintToString(e);
    EXPECT_EQ(e.result.err.text(), "replaced");
    EXPECT_EQ(e.result.err.kind(), ErrorKind::kClosed);
    EXPECT_TRUE(e.result.ended_by_relay);
    EXPECT_FALSE(e.result.is_close_error);
    EXPECT_EQ(p->conn->WriteMessage(MessageType::Text, "x"), e.result.err);
    EXPECT_TRUE(p->client->WaitForEof());
  }
}

// A handler that throws while the loop tells it of an end that came from another thread (an
// allocation failure, say) costs its connection only: the socket ends, and the loop serves its
// other connections on.
TEST_F(ConnTest, AnExceptionFromTheHandlerOfACrossThreadEndCostsThatConnectionOnly) {
  Peer& other = NewPeer(0);
  rec_->ThrowOnError();
  conn_->ShutdownWithClose(1001, "going away", ErrorKind::kClosed, "relay stopping");
  Event e = rec_->Next();
  ASSERT_EQ(e.kind, Event::kError) << ::testing::PrintToString(e);
  EXPECT_TRUE(e.result.ended_by_relay);
  std::optional<Frame> f = client_->ReadFrame();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->CloseCode(), 1001);
  EXPECT_TRUE(client_->WaitForEof());
  EXPECT_FALSE(conn_->WriteMessage(MessageType::Text, "x").ok());
  ASSERT_TRUE(other.client->SendText("still here"));
  EXPECT_MESSAGE(other.rec->Next(), MessageType::Text, "still here");
}

// A handler that throws while it is handed a message (an allocation failure, say) costs its
// connection only: the socket ends, and the loop serves its other connections on.
TEST_F(ConnTest, AnExceptionFromTheHandlerOfAMessageCostsThatConnectionOnly) {
  Peer& other = NewPeer(0);
  HookScope hook(this, peer_);
  rec_->SetMessageHook(
      [](Conn&, MessageType, std::string_view, Handover*) { throw std::bad_alloc(); });
  ASSERT_TRUE(client_->SendText("boom"));
  EXPECT_TRUE(client_->WaitForEof());
  EXPECT_FALSE(conn_->WriteMessage(MessageType::Text, "x").ok());
  ASSERT_TRUE(other.client->SendText("still here"));
  EXPECT_MESSAGE(other.rec->Next(), MessageType::Text, "still here");
}

// AbortAll ends every connection of its loop at once, reading, paused or closing, and no other.
TEST_F(ConnTest, AbortAllEndsEveryConnectionOfItsLoop) {
  Peer& closing = NewPeer(4096);
  ASSERT_TRUE(closing.conn->WriteMessage(MessageType::Binary, std::string(kStuck, 'x')).ok());
  Peer& waiting = NewPeer(0);
  OnLoop([&] {
    std::shared_ptr<Conn> r[] = {closing.conn};
    waiting.conn->WaitForDrain(r);
    closing.conn->Close();  // waits for its queue
  });
  Peer& elsewhere = NewPeer(0, true, 1);
  OnLoop([this] { Conn::AbortAll(group_->At(0)); });
  for (Peer* p : {&peer_, &waiting}) {
    Event e = p->rec->Next();
    ASSERT_EQ(e.kind, Event::kError) << ::testing::PrintToString(e);
    EXPECT_EQ(e.result.err.kind(), ErrorKind::kClosed);
    EXPECT_FALSE(p->conn->WriteMessage(MessageType::Text, "x").ok());
    EXPECT_TRUE(p->client->WaitForEof());
  }
  EXPECT_EQ(closing.rec->Pending(), 0u);  // closed already: nothing more to tell
  EXPECT_TRUE(closing.client->WaitForEof());
  EXPECT_LT(closing.client->bytes_read(), kStuck);
  // The other loop's connection reads on.
  ASSERT_TRUE(elsewhere.client->SendText("still here"));
  EXPECT_MESSAGE(elsewhere.rec->Next(), MessageType::Text, "still here");
}

TEST_F(ConnTest, WritesAfterCloseFailAtOnce) {
  OnLoop([&] { conn_->Close(); });
  EXPECT_EQ(conn_->fd(), -1);
  EXPECT_FALSE(conn_->WriteMessage(MessageType::Text, "x").ok());
  EXPECT_FALSE(WriteSplit(*conn_, "x").ok());
  EXPECT_FALSE(conn_->WritePing("").ok());
  EXPECT_TRUE(client_->WaitForEof());
  EXPECT_EQ(client_->buffered(), 0u);
  EXPECT_EQ(rec_->Pending(), 0u);  // a close is not a read error
}

TEST_F(ConnTest, BytesQueuedBeforeStartLeaveOnceStarted) {
  Peer& p = NewPeer(65536, false);
  const std::string big = Pattern(2 << 20, 4);
  ASSERT_TRUE(p.conn->WriteRaw(big).ok());
  EXPECT_GT(p.conn->Queued(), 0u);
  Start(&p);
  std::string got;
  while (got.size() < big.size()) {
    struct pollfd pfd = {p.client->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 30000), 1);
    char buf[65536];
    ssize_t n = ::recv(p.client->fd(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_TRUE(got == big);
  ASSERT_TRUE(p.client->SendText("then frames"));
  EXPECT_MESSAGE(p.rec->Next(), MessageType::Text, "then frames");
}

TEST_F(ConnTest, CloseSendsWhatIsQueuedFirst) {
  Peer& p = NewPeer(65536);
  const std::string big = Pattern(1 << 20, 3);
  ASSERT_TRUE(p.conn->WriteMessage(MessageType::Binary, big).ok());
  ASSERT_GT(p.conn->Queued(), 0u);
  OnLoop([&] { p.conn->Close(); });  // returns at once
  // Writes after the close fail at once, though the queue is still being sent.
  EXPECT_EQ(p.conn->WriteMessage(MessageType::Text, "after the close").kind(), ErrorKind::kClosed);
  EXPECT_EQ(WriteSplit(*p.conn, std::make_shared<const std::string>("x")).kind(),
            ErrorKind::kClosed);
  EXPECT_FALSE(p.conn->WritePing("").ok());
  std::optional<testing::Message> m = p.client->ReadMessage();
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->data == big);
  EXPECT_TRUE(p.client->WaitForEof());
}

TEST_F(ConnClockTest, CloseGivesUpOnAQueueThatDoesNotDrain) {
  Peer& p = NewPeer(4096);
  ASSERT_TRUE(p.conn->WriteMessage(MessageType::Binary, std::string(kStuck, 'x')).ok());
  OnLoop([&] { p.conn->Close(); });
  // The queue is dropped after a while (1 s), without the peer reading.
  Advance(milliseconds(900));
  EXPECT_GT(p.conn->Queued(), 0u);
  Advance(milliseconds(200));
  EXPECT_EQ(p.conn->Queued(), 0u);
  EXPECT_FALSE(p.conn->WriteMessage(MessageType::Text, "x").ok());
  EXPECT_TRUE(p.client->WaitForEof());
  EXPECT_LT(p.client->bytes_read(), kStuck);
}

// The head of a masked binary frame announcing `len` bytes (all mask bytes 0, so the payload
// goes as it is).
std::string BinaryHead(uint64_t len, bool fin = true) {
  std::string h;
  h.push_back(static_cast<char>((fin ? 0x80 : 0) | kOpBinary));
  h.push_back(static_cast<char>(0x80 | 127));
  for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>(len >> (8 * i)));
  h.append(4, '\0');
  return h;
}

// Whether the peer reset the connection: the client's socket is closed (a FIN alone would leave
// it waiting for its own close).
bool SawReset(RawClient& c) {
  const Clock::time_point until = Clock::now() + kWait;
  while (Clock::now() < until) {
    struct tcp_info info = {};
    socklen_t len = sizeof info;
    if (::getsockopt(c.fd(), IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
        info.tcpi_state == TCP_CLOSE) {
      return true;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  return false;
}

template <class F>
bool Eventually(F f) {
  const Clock::time_point until = Clock::now() + kWait;
  while (!f()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

// A frame head announcing 1 MiB costs the budget nothing; the payload counts as it fills the
// message buffer, in pages, and the whole goes once the message has been handed out and let go.
TEST_F(ConnTest, TheBudgetCountsWhatArrivesNotWhatIsAnnounced) {
  auto budget = std::make_shared<MemoryBudget>(0);
  Peer& p = NewPeer(0, false);
  p.conn->SetBudget(budget);
  Start(&p);
  ASSERT_TRUE(p.client->SendRaw(BinaryHead(1 << 20)));
  Settle(p);
  EXPECT_EQ(budget->Held(), 0u);
  EXPECT_EQ(p.conn->Held(), 0u);
  ASSERT_TRUE(p.client->SendRaw(std::string(100 << 10, 'a')));
  ASSERT_TRUE(Eventually([&] { return p.conn->Held() >= (100u << 10); })) << p.conn->Held();
  EXPECT_LE(p.conn->Held(), (100u << 10) + 4096);
  EXPECT_EQ(budget->Held(), p.conn->Held());
  ASSERT_TRUE(p.client->SendRaw(std::string((1 << 20) - (100 << 10), 'a')));
  Event e = p.rec->Next();
  ASSERT_EQ(e.kind, Event::kMessage) << ::testing::PrintToString(e);
  EXPECT_EQ(e.data.size(), 1u << 20);
  CloseAndExpectBudgetEmpty({&p}, *budget);
}

// Over the budget the connections that hold the most fail first, whatever they hold it in (a
// message being read, what their owner keeps for them), until the rest is under the limit; the
// connection failed is reset, and the others live on.
TEST_F(ConnTest, OverTheBudgetTheBiggestHoldersFailFirstAndAreReset) {
  auto budget = std::make_shared<MemoryBudget>(size_t{1} << 20);
  Peer& owner_big = NewPeer(0, false);
  Peer& reading = NewPeer(0, false);
  Peer& small = NewPeer(0, false);
  Peer& last = NewPeer(0, false);
  for (Peer* p : {&owner_big, &reading, &small, &last}) {
    p->conn->SetBudget(budget);
    p->rec->CloseOnError();
    Start(p);
  }
  owner_big.conn->CountHeld(600 << 10);
  small.conn->CountHeld(100);
  ASSERT_TRUE(reading.client->SendRaw(BinaryHead(1 << 20) + std::string(300 << 10, 'r')));
  ASSERT_TRUE(Eventually([&] { return reading.conn->Held() >= (300u << 10); }));
  last.conn->CountHeld(200 << 10);  // 1.1 MiB held: one must go
  Event e = owner_big.rec->Next();
  ASSERT_EQ(e.kind, Event::kError) << ::testing::PrintToString(e);
  EXPECT_EQ(e.result.err.text(), kOverBudgetText);
  EXPECT_TRUE(e.result.ended_by_relay);
  EXPECT_EQ(e.result.cause, EndCause::kOverBudget);
  EXPECT_TRUE(SawReset(*owner_big.client));
  // What it held goes with it, and nobody else is failed for it.
  owner_big.conn.reset();
  ASSERT_TRUE(Eventually([&] { return budget->Held() < (1u << 20); })) << budget->Held();
  std::this_thread::sleep_for(milliseconds(100));
  for (Peer* p : {&reading, &small, &last}) {
    EXPECT_EQ(p->rec->Pending(), 0u);
    EXPECT_FALSE(p->conn->Failed());
  }
  ASSERT_TRUE(reading.client->SendRaw(std::string((1 << 20) - (300 << 10), 'r')));
  Event m = reading.rec->Next();
  ASSERT_EQ(m.kind, Event::kMessage) << ::testing::PrintToString(m);
}

}  // namespace
}  // namespace tolvane::websocket

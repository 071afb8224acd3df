// Conn, the write side: frames as given, writers on many threads, the send queue and its hard
// limit, the failure of a write, and the pong that goes ahead of later writes.
#include "internal/websocket/conn_fixture_test.h"

namespace tolvane::websocket {
namespace {

// Pings read at once are answered once, with the last one's payload, and that pong goes ahead
// of whatever the reading of the frames behind it writes: a peer that floods pings costs one
// write per read, and the order of what a client sees does not change.
TEST_F(ConnTest, PingsReadTogetherAreAnsweredOnceAheadOfLaterWrites) {
  rec_->SetMessageHook([](Conn& c, MessageType, std::string_view data, Handover*) {
    (void)c.WriteMessage(MessageType::Text, "echo " + std::string(data));
  });
  ASSERT_TRUE(client_->SendRaw(client_->EncodeFrame(testing::kOpPing, "first") +
                               client_->EncodeFrame(testing::kOpPing, "second") +
                               client_->EncodeFrame(testing::kOpText, "x")));
  EXPECT_MESSAGE(rec_->Next(), MessageType::Text, "x");
  ASSERT_TRUE(client_->SendPing("third"));
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    std::optional<Frame> f = client_->ReadFrame();
    ASSERT_TRUE(f.has_value());
    seen.push_back(std::to_string(f->opcode) + " " + f->payload);
  }
  const std::vector<std::string> want = {"10 second", "1 echo x", "10 third"};
  EXPECT_EQ(seen, want);
}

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

TEST_F(ConnTest, FragmentsAreFramedAsGiven) {
  struct Case {
    std::vector<size_t> sizes;
    std::vector<FrameShape> frames;
  };
  const std::vector<Case> cases = {
      {{0}, {{1, true, 0, 7}}},
      {{125}, {{1, true, 125, 7}}},
      {{126}, {{1, true, 126, 16}}},
      {{65535}, {{1, true, 65535, 16}}},
      {{65536}, {{1, true, 65536, 64}}},
      {{65536, 1}, {{1, false, 65536, 64}, {0, true, 1, 7}}},
      {{65536, 65536}, {{1, false, 65536, 64}, {0, true, 65536, 64}}},
      {{65536, 65536, 28}, {{1, false, 65536, 64}, {0, false, 65536, 64}, {0, true, 28, 7}}},
      {{131101, 0}, {{1, false, 131101, 64}, {0, true, 0, 7}}},
      {{3 << 20, 0}, {{1, false, 3 << 20, 64}, {0, true, 0, 7}}},
  };
  auto parts = [](const std::string& payload, const std::vector<size_t>& sizes) {
    std::vector<std::string_view> out;
    size_t at = 0;
    for (size_t n : sizes) {
      out.push_back(std::string_view(payload).substr(at, n));
      at += n;
    }
    return out;
  };
  auto total = [](const std::vector<size_t>& sizes) {
    size_t n = 0;
    for (size_t s : sizes) n += s;
    return n;
  };
  for (const Case& c : cases) {
    std::string payload = Pattern(total(c.sizes), static_cast<unsigned>(c.sizes.size()));
    // Writes return at once: what the socket does not take is queued.
    EXPECT_TRUE(conn_->WriteFragments(MessageType::Text, parts(payload, c.sizes)).ok());
    std::string joined;
    std::vector<FrameShape> got = ReadShapes(*client_, c.frames.size(), &joined);
    EXPECT_EQ(got, c.frames) << "frames " << c.sizes.size();
    EXPECT_TRUE(joined == payload) << "frames " << c.sizes.size();
  }
  // The same from a shared buffer.
  for (const Case& c : cases) {
    auto shared = std::make_shared<const std::string>(Pattern(total(c.sizes), 3));
    EXPECT_TRUE(
        conn_->WriteFragments(MessageType::Text, parts(*shared, c.sizes), SharedPayload(shared))
            .ok());
    std::string joined;
    std::vector<FrameShape> got = ReadShapes(*client_, c.frames.size(), &joined);
    EXPECT_EQ(got, c.frames);
    EXPECT_TRUE(joined == *shared);
  }
  // And from the connection's own loop, which writes a large shared buffer a slice at a time.
  for (const Case& c : cases) {
    auto shared = std::make_shared<const std::string>(Pattern(total(c.sizes), 5));
    OnLoop([&] {
      EXPECT_TRUE(
          conn_->WriteFragments(MessageType::Text, parts(*shared, c.sizes), SharedPayload(shared))
              .ok());
    });
    std::string joined;
    std::vector<FrameShape> got = ReadShapes(*client_, c.frames.size(), &joined);
    EXPECT_EQ(got, c.frames);
    EXPECT_TRUE(joined == *shared);
  }
  // Four fragments are refused.
  const std::string_view four[4] = {"a", "b", "c", "d"};
  EXPECT_EQ(conn_->WriteFragments(MessageType::Text, four).kind(), ErrorKind::kLimit);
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
    EXPECT_TRUE(conn_->WriteMessage(type, payload).ok());
    std::string joined;
    std::vector<FrameShape> got = ReadShapes(*client_, 1, &joined);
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

// Writers on several threads at once: each message arrives whole, each thread's in its order.
// The writers hold back while the queue is congested (the hard limit would fail the
// connection otherwise).
TEST_F(ConnTest, WritesFromManyThreadsStayWhole) {
  constexpr int kThreads = 4, kEach = 60;
  const size_t sizes[] = {10, 1000, 65537, 131101, 200000};
  auto payload = [&](int t, int i) {
    std::string p = std::to_string(t) + ":" + std::to_string(i) + ":";
    return p + Pattern(sizes[(t + i) % 5], t * 1000 + i);
  };
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  struct Joiner {
    std::vector<std::thread> threads;
    std::atomic<bool>* stop;
    ~Joiner() {
      *stop = true;
      for (auto& t : threads) t.join();
    }
  } writers{{}, &stop};
  for (int t = 0; t < kThreads; ++t) {
    writers.threads.emplace_back([&, t] {
      for (int i = 0; i < kEach && !stop; ++i) {
        while (conn_->Congested() && !stop) std::this_thread::sleep_for(milliseconds(1));
        std::string p = payload(t, i);
        Error err = i % 3 == 0   ? WriteSplit(*conn_, p)
                    : i % 3 == 1 ? conn_->WriteMessage(MessageType::Binary, p)
                                 : WriteSplit(*conn_, std::make_shared<const std::string>(p));
        if (!err.ok() || !conn_->WritePing("p").ok()) failures.fetch_add(1);
      }
    });
  }
  int next[kThreads] = {};
  for (int n = 0; n < kThreads * kEach; ++n) {
    std::optional<testing::Message> m = client_->ReadMessage(kWait);
    ASSERT_TRUE(m.has_value()) << "message " << n << ", failed writes " << failures.load();
    int t = std::stoi(m->data);
    ASSERT_TRUE(t >= 0 && t < kThreads) << m->data.substr(0, 20);
    ASSERT_TRUE(m->data == payload(t, next[t])) << "thread " << t << " message " << next[t];
    ++next[t];
  }
  EXPECT_EQ(failures.load(), 0);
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
  EXPECT_EQ(rec_->Next().kind, Event::kError);
}

TEST_F(ConnTest, QueueBeyondTheHardLimitFailsTheConnection) {
  Peer& slow = NewPeer(4096);
  const std::string mib(1 << 20, 'x');
  Error err;
  size_t written = 0;
  while (err.ok() && written <= kSendHardLimit + (2 << 20)) {
    err = slow.conn->WriteMessage(MessageType::Binary, mib);
    written += mib.size();
  }
  ASSERT_FALSE(err.ok()) << "queued " << written << " bytes";
  EXPECT_EQ(err.text(), kQueueLimitText);
  EXPECT_EQ(err.kind(), ErrorKind::kLimit);
  EXPECT_GT(written, kSendHardLimit);
  Event e = slow.rec->Next();
  ASSERT_EQ(e.kind, Event::kError) << ::testing::PrintToString(e);
  EXPECT_EQ(e.result.err, err);
  EXPECT_FALSE(e.result.is_close_error);
  EXPECT_TRUE(e.result.ended_by_relay);
  EXPECT_EQ(slow.conn->WriteMessage(MessageType::Text, "x"), err);
  EXPECT_EQ(slow.conn->Queued(), 0u);
}

TEST_F(ConnTest, ReadingGoesOnWhileTheQueueIsFullAndEverythingArrivesInOrder) {
  Peer& p = NewPeer(65536);
  const std::string big = Pattern(2 << 20, 7);
  ASSERT_TRUE(p.conn->WriteMessage(MessageType::Binary, big).ok());
  ASSERT_GT(p.conn->Queued(), 0u);
  ASSERT_TRUE(WriteSplit(*p.conn, Pattern(200000, 8)).ok());
  ASSERT_TRUE(p.client->SendPing("p"));
  ASSERT_TRUE(p.client->SendText("still reading"));
  EXPECT_MESSAGE(p.rec->Next(), MessageType::Text, "still reading");
  ASSERT_TRUE(p.conn->WritePing("after").ok());
  // The client reads at last: the messages whole and in the order written; the pong and the
  // ping fall between messages, never inside one (the pong may wait for the queue to drain).
  std::optional<testing::Message> m = p.client->ReadMessage();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->opcode, testing::kOpBinary);
  EXPECT_TRUE(m->data == big);
  m = p.client->ReadMessage();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->opcode, testing::kOpText);
  EXPECT_TRUE(m->data == Pattern(200000, 8));
  std::vector<std::pair<int, std::string>> control;
  for (int i = 0; i < 2; ++i) {
    std::optional<Frame> f = p.client->ReadFrame();
    ASSERT_TRUE(f.has_value());
    control.emplace_back(f->opcode, f->payload);
  }
  std::sort(control.begin(), control.end());
  const std::vector<std::pair<int, std::string>> want = {{testing::kOpPing, "after"},
                                                         {testing::kOpPong, "p"}};
  EXPECT_EQ(control, want);
  EXPECT_EQ(p.conn->Queued(), 0u);
  EXPECT_FALSE(p.conn->Congested());
}

// A pong that cannot go at once waits for no more than what is queued already: it goes ahead of
// the next frame written, so that a queue that never empties does not hold it back for good.
TEST_F(ConnTest, WaitingPongGoesAheadOfTheNextWrite) {
  Peer& p = NewPeer(65536);
  const std::string big = Pattern(2 << 20, 9);
  ASSERT_TRUE(p.conn->WriteMessage(MessageType::Binary, big).ok());
  ASSERT_GT(p.conn->Queued(), 0u);
  ASSERT_TRUE(p.client->SendPing("p1"));
  ASSERT_TRUE(p.client->SendText("sync"));
  EXPECT_MESSAGE(p.rec->Next(), MessageType::Text, "sync");  // the ping has been seen
  ASSERT_TRUE(p.conn->WriteMessage(MessageType::Text, "next").ok());
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    std::optional<Frame> f = p.client->ReadFrame(kWait);
    ASSERT_TRUE(f.has_value());
    seen.push_back(std::to_string(f->opcode) + " " +
                   (f->payload.size() > 10 ? std::to_string(f->payload.size()) : f->payload));
  }
  const std::vector<std::string> want = {"2 " + std::to_string(big.size()), "10 p1", "1 next"};
  EXPECT_EQ(seen, want);
}

}  // namespace
}  // namespace tolvane::websocket

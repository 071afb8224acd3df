// Conn over real loopback TCP connections on an event loop, driven frame by frame by the raw
// test client; a recording handler tells the test what the connection handed out, in order.
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/loop/loop.h"
#include "internal/websocket/websocket.h"
#include "internal/websocket/wire_test.h"
#include "tests/support/manual_clock.h"
#include "tests/support/ws_client.h"

namespace tolvane::websocket {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Frame;
using testing::RawClient;
using wiretest::ClosePayload;
using wiretest::Pattern;
using Clock = std::chrono::steady_clock;

// A text message in fragments of at most 64 KiB, three at most (the last takes the rest).
std::vector<std::string_view> Split(std::string_view p) {
  std::vector<std::string_view> parts;
  while (parts.size() < 2 && p.size() > 65536) {
    parts.push_back(p.substr(0, 65536));
    p.remove_prefix(65536);
  }
  parts.push_back(p);
  return parts;
}
Error WriteSplit(Conn& c, std::string_view p) {
  return c.WriteFragments(MessageType::Text, Split(p));
}
Error WriteSplit(Conn& c, const SharedPayload& p) {
  return c.WriteFragments(MessageType::Text, Split(*p), p);
}

constexpr auto kWait = seconds(30);
// More than the socket buffers of a peer that does not read can hold, less than the hard limit.
constexpr size_t kStuck = 4 << 20;
// What is queued beyond the message being written congests a connection: a message of kStuck
// stays queued, and this behind it congests.
constexpr size_t kBeyond = 2 << 20;

// One call of the handler, copied.
struct Event {
  enum Kind { kNone, kMessage, kPong, kError };
  Kind kind = kNone;
  MessageType type = MessageType::Text;
  std::string data;  // message or pong payload
  ReadResult result;
  const char* view = nullptr;  // where the data lay during the call
};

void PrintTo(const Event& e, std::ostream* os) {
  static const char* const kNames[] = {"none", "message", "pong", "read error"};
  *os << kNames[e.kind];
  if (e.kind == Event::kError) {
    *os << " \"" << e.result.err.text() << "\"";
  } else if (e.kind != Event::kNone) {
    *os << " of " << e.data.size() << " bytes";
  }
}

// Records every call, in order; optional hooks run first, on the loop thread.
class Recorder final : public ConnHandler {
 public:
  using MessageHook = std::function<void(Conn&, MessageType, std::string_view, Handover*)>;
  using PongHook = std::function<void(Conn&, std::string_view)>;

  void SetMessageHook(MessageHook h) {
    std::lock_guard<std::mutex> lock(mu_);
    on_message_ = std::move(h);
  }
  void SetPongHook(PongHook h) {
    std::lock_guard<std::mutex> lock(mu_);
    on_pong_ = std::move(h);
  }
  void CloseOnError() {
    std::lock_guard<std::mutex> lock(mu_);
    close_on_error_ = true;
  }
  // OnReadError throws std::bad_alloc once it has recorded the error.
  void ThrowOnError() {
    std::lock_guard<std::mutex> lock(mu_);
    throw_on_error_ = true;
  }

  void OnMessage(Conn& c, MessageType type, std::string_view data, Handover* handover) override {
    MessageHook hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      hook = on_message_;
    }
    if (hook) hook(c, type, data, handover);
    Event e;
    e.kind = Event::kMessage;
    e.type = type;
    e.data = std::string(data);
    e.view = data.data();
    Push(std::move(e));
  }
  void OnPong(Conn& c, std::string_view payload) override {
    PongHook hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      hook = on_pong_;
    }
    if (hook) hook(c, payload);
    Event e;
    e.kind = Event::kPong;
    e.data = std::string(payload);
    Push(std::move(e));
  }
  void OnReadError(Conn& c, const ReadResult& r) override {
    bool close, fail;
    {
      std::lock_guard<std::mutex> lock(mu_);
      close = close_on_error_;
      fail = throw_on_error_;
      ++errors_;
    }
    Event e;
    e.kind = Event::kError;
    e.result = r;
    Push(std::move(e));
    if (fail) throw std::bad_alloc();
    if (close) c.Close();
  }

  // The next event, waiting for it up to `timeout`; kind kNone when none came.
  Event Next(Clock::duration timeout = kWait) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, timeout, [this] { return !events_.empty(); })) return Event();
    Event e = std::move(events_.front());
    events_.pop_front();
    return e;
  }
  size_t Pending() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_.size();
  }
  int Errors() {
    std::lock_guard<std::mutex> lock(mu_);
    return errors_;
  }

 private:
  void Push(Event e) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  MessageHook on_message_;
  PongHook on_pong_;
  bool close_on_error_ = false;
  bool throw_on_error_ = false;
  int errors_ = 0;
};

// A server-side Conn, its handler and the raw client at the other end of the TCP connection.
struct Peer {
  size_t loop = 0;  // the index of its loop
  std::unique_ptr<RawClient> client;
  std::shared_ptr<Conn> conn;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
};

// Connections on two event loops; the first unless a test says otherwise. The loops run on the
// steady clock, or with `manual_clock_` (ConnClockTest) on clock_, which only the test moves.
class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(loop::LoopGroup::Start(2, &group_, std::chrono::microseconds(0),
                                       manual_clock_ ? clock_.Fn() : loop::ClockFn())
                    .ok());
    Connect(0, true, &peer_);
    client_ = peer_.client.get();
    conn_ = peer_.conn;
    rec_ = peer_.rec;
  }

  void TearDown() override {
    // Every connection is closed on its loop and then let go.
    std::vector<std::weak_ptr<Conn>> conns;
    for (Peer* p : peers_) {
      p->rec->SetMessageHook(nullptr);
      p->rec->SetPongHook(nullptr);
      p->client.reset();
      if (p->conn == nullptr) continue;
      conns.push_back(p->conn);
      OnLoop([&] { p->conn->Close(); }, p->loop);
      p->conn.reset();
    }
    conn_.reset();
    Clock::time_point until = Clock::now() + kWait;
    for (auto& w : conns) {
      while (!w.expired() && Clock::now() < until) {
        // A close waits for its queue for a while, by the loops' clock.
        if (manual_clock_) clock_.Advance(milliseconds(100));
        group_->RunOnEach([](loop::Loop&) {});
        std::this_thread::sleep_for(milliseconds(10));
      }
      EXPECT_TRUE(w.expired()) << "a connection was not let go after its close";
    }
    group_.reset();
  }

  // Runs `fn` on loop `index` and waits for it.
  // Clears a peer's message hook when it goes out of scope and waits until no call of the hook
  // is running on any loop: declared after the locals a hook refers to, it lets the hook go
  // before they do, whichever way the test ends.
  class HookScope {
   public:
    HookScope(ConnTest* t, Peer& p) : t_(t), p_(p) {}
    ~HookScope() {
      p_.rec->SetMessageHook(nullptr);
      t_->group_->RunOnEach([](loop::Loop&) {});  // runs once each loop's handlers are done
    }
    HookScope(const HookScope&) = delete;
    HookScope& operator=(const HookScope&) = delete;

   private:
    ConnTest* t_;
    Peer& p_;
  };

  void OnLoop(const std::function<void()>& fn, size_t index = 0) {
    group_->RunOnEach([&](loop::Loop& l) {
      if (l.Index() == index) fn();
    });
  }

  // Waits until `p`'s connection has read what its client sent (neither socket holds any of it
  // any more) and its loop has handled it.
  void Settle(Peer& p) {
    const Clock::time_point until = Clock::now() + kWait;
    for (;;) {
      int unsent = 0, unread = 0;
      ASSERT_EQ(::ioctl(p.client->fd(), SIOCOUTQ, &unsent), 0);
      OnLoop([&] { (void)::ioctl(p.conn->fd(), SIOCINQ, &unread); }, p.loop);
      if (unsent == 0 && unread == 0) break;
      ASSERT_LT(Clock::now(), until) << unsent << " bytes unsent, " << unread << " unread";
      std::this_thread::sleep_for(milliseconds(1));  // polls socket queues, which have no event
    }
    // Bytes read but left for a later turn are handed out then.
    OnLoop([] {}, p.loop);
    OnLoop([] {}, p.loop);
  }

  // Moves the loops' clock (ConnClockTest) on by `d` and lets every loop run its timers due by
  // then (the first round may have looked at them just before the move).
  void Advance(Clock::duration d) {
    clock_.Advance(d);
    group_->RunOnEach([](loop::Loop&) {});
    group_->RunOnEach([](loop::Loop&) {});
  }

  // Moves the loops' clock on by `step` at a time until `done` holds, for up to an hour of the
  // loops' time; whether it held.
  template <class F>
  bool AdvanceUntil(Clock::duration step, F done) {
    for (Clock::duration moved{}; !done(); moved += step) {
      if (moved >= std::chrono::hours(1)) return false;
      Advance(step);
    }
    return true;
  }

  // Another connection. `small_buffers` shrinks the socket buffers so that a peer that stops
  // reading fills them quickly.
  Peer& NewPeer(int small_buffers, bool start = true, size_t loop = 0) {
    more_.push_back(std::make_unique<Peer>());
    Peer* p = more_.back().get();
    p->loop = loop;
    Connect(small_buffers, start, p);
    if (HasFatalFailure()) throw std::runtime_error("no connection");
    return *p;
  }

  void Connect(int small_buffers, bool start, Peer* p) {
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
    p->client = RawClient::Connect("127.0.0.1", ntohs(addr.sin_port), RawClient::kDefaultTimeout,
                                   small_buffers);
    ASSERT_NE(p->client, nullptr);
    struct pollfd pfd = {listener.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 10000), 1);
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted.valid());
    Error err;
    p->conn = Conn::New(&err);
    ASSERT_NE(p->conn, nullptr) << err.text();
    ASSERT_TRUE(p->conn->Attach(std::move(accepted)).ok());
    peers_.push_back(p);
    if (start) Start(p);
  }

  void Start(Peer* p) {
    Error err;
    OnLoop([&] { err = p->conn->Start(&group_->At(p->loop), p->rec); }, p->loop);
    ASSERT_TRUE(err.ok()) << err.text();
  }

  // Closes the server side and checks that nothing but the end of the stream follows, and that
  // the handler heard of nothing more.
  void ExpectNothingButEof() {
    OnLoop([&] { conn_->Close(); });
    EXPECT_FALSE(client_->ReadFrame(milliseconds(10000)).has_value());
    EXPECT_EQ(client_->buffered(), 0u);
    EXPECT_TRUE(client_->WaitForEof());
    OnLoop([] {});
    EXPECT_EQ(rec_->Pending(), 0u);
  }

  // Closes and lets go of `peers` once every loop's handlers are done (a message hook may hold
  // them), then waits for `budget` to count nothing: what their queues and readers held is
  // given back once the last reference goes, on whichever loop that is.
  void CloseAndExpectBudgetEmpty(std::initializer_list<Peer*> peers, const MemoryBudget& budget) {
    group_->RunOnEach([](loop::Loop&) {});
    for (Peer* p : peers) {
      OnLoop([&] { p->conn->Close(); }, p->loop);
      p->conn.reset();
    }
    const Clock::time_point until = Clock::now() + kWait;
    while (budget.Held() != 0 && Clock::now() < until) {
      group_->RunOnEach([](loop::Loop&) {});
      std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_EQ(budget.Held(), 0u);
  }

  // `sender` forwards 40 messages of 256 KiB to `recipient`, whose peer reads them, and waits
  // while the recipient is congested; with `alternate_shared` every other write is from a
  // buffer shared with no one else. Every message arrives whole and in order, and a sender that
  // waits keeps the queue near the high-water mark.
  void ExpectPacedForwarding(Peer& sender, Peer& recipient, bool alternate_shared) {
    recipient.conn->SetWriteTimeout(milliseconds(10000));
    std::atomic<size_t> peak{0};
    std::atomic<int> count{0};
    HookScope hook(this, sender);
    sender.rec->SetMessageHook(
        [to = recipient.conn, alternate_shared, &peak, &count](
            Conn& c, MessageType type, std::string_view data, Handover* handover) {
          Error err = alternate_shared && count++ % 2
                          ? to->WriteMessage(type, std::make_shared<const std::string>(data))
                          : to->WriteMessage(type, data, handover);
          EXPECT_TRUE(err.ok()) << err.text();
          peak = std::max(peak.load(), to->Queued());
          if (to->Congested()) {
            std::shared_ptr<Conn> r[] = {to};
            c.WaitForDrain(r);
          }
        });
    constexpr int kMessages = 40;
    auto writer = std::async(std::launch::async, [&] {
      for (int i = 0; i < kMessages; ++i) {
        if (!sender.client->SendRaw(
                sender.client->EncodeFrame(testing::kOpBinary, Pattern(256 << 10, i)), kWait)) {
          return false;
        }
      }
      return true;
    });
    for (int i = 0; i < kMessages; ++i) {
      std::optional<testing::Message> m = recipient.client->ReadMessage(kWait);
      ASSERT_TRUE(m.has_value()) << "message " << i;
      ASSERT_TRUE(m->data == Pattern(256 << 10, i)) << "message " << i;
    }
    EXPECT_TRUE(writer.get());
    // The high-water mark beyond the message being written, and the message that crossed it.
    EXPECT_LE(peak.load(), kSendHighWater + 2 * ((256 << 10) + kMaxFrameHeadSize));
  }

  bool manual_clock_ = false;
  testing::ManualClock clock_;
  std::unique_ptr<loop::LoopGroup> group_;
  std::vector<Peer*> peers_;
  std::vector<std::unique_ptr<Peer>> more_;
  Peer peer_;
  RawClient* client_ = nullptr;
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Recorder> rec_;
};

// The same on loops whose clock only the test moves: for the deadlines, the idle release of the
// message buffer, the message time limit and the watch of the send queue.
class ConnClockTest : public ConnTest {
 protected:
  ConnClockTest() { manual_clock_ = true; }
};

#define EXPECT_MESSAGE(event, want_type, want_data)                      \
  do {                                                                   \
    const Event& e_ = (event);                                           \
    ASSERT_EQ(e_.kind, Event::kMessage) << ::testing::PrintToString(e_); \
    EXPECT_EQ(e_.type, want_type);                                       \
    ASSERT_EQ(e_.data.size(), std::string_view(want_data).size());       \
    EXPECT_TRUE(e_.data == (want_data));                                 \
  } while (0)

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

TEST_F(ConnTest, TextIsNotCheckedForUtf8) {
  ASSERT_TRUE(client_->SendText("\xff\xfe"));
  EXPECT_MESSAGE(rec_->Next(), MessageType::Text, "\xff\xfe");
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

// ---- Back-pressure: a sender forwards each message to a recipient and waits while the
// recipient is congested.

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

}  // namespace
}  // namespace tolvane::websocket

namespace tolvane::websocket {
namespace {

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

// The fixture of the WebSocket connection's tests (conn_test.cpp: life, close and the memory
// budget; conn_read_test.cpp: frames, control frames, limits, turns and drain waits;
// conn_write_test.cpp: framing, the send queue and pongs; conn_watch_test.cpp: deadlines, time
// limits, the idle release and the watch of the send queue; conn_delivery_test.cpp: what crosses
// loops). Conn runs over real loopback TCP connections on event loops, driven frame by frame by
// the raw test client; a recording handler tells the test what the connection handed out, in
// order.
#pragma once

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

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
namespace conntest {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Frame;
using testing::RawClient;
using wiretest::ClosePayload;
using wiretest::Pattern;
using Clock = std::chrono::steady_clock;

// A text message in fragments of at most 64 KiB, three at most (the last takes the rest).
inline std::vector<std::string_view> Split(std::string_view p) {
  std::vector<std::string_view> parts;
  while (parts.size() < 2 && p.size() > 65536) {
    parts.push_back(p.substr(0, 65536));
    p.remove_prefix(65536);
  }
  parts.push_back(p);
  return parts;
}
inline Error WriteSplit(Conn& c, std::string_view p) {
  return c.WriteFragments(MessageType::Text, Split(p));
}
inline Error WriteSplit(Conn& c, const SharedPayload& p) {
  return c.WriteFragments(MessageType::Text, Split(*p), p);
}

inline constexpr auto kWait = seconds(30);
// More than the socket buffers of a peer that does not read can hold, less than the hard limit.
inline constexpr size_t kStuck = 4 << 20;
// What is queued beyond the message being written congests a connection: a message of kStuck
// stays queued, and this behind it congests.
inline constexpr size_t kBeyond = 2 << 20;

// One call of the handler, copied.
struct Event {
  enum Kind { kNone, kMessage, kPong, kError };
  Kind kind = kNone;
  MessageType type = MessageType::Text;
  std::string data;  // message or pong payload
  ReadResult result;
  const char* view = nullptr;  // where the data lay during the call
};

inline void PrintTo(const Event& e, std::ostream* os) {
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

}  // namespace conntest

using namespace conntest;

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

}  // namespace tolvane::websocket

#define EXPECT_MESSAGE(event, want_type, want_data)                      \
  do {                                                                   \
    const Event& e_ = (event);                                           \
    ASSERT_EQ(e_.kind, Event::kMessage) << ::testing::PrintToString(e_); \
    EXPECT_EQ(e_.type, want_type);                                       \
    ASSERT_EQ(e_.data.size(), std::string_view(want_data).size());       \
    EXPECT_TRUE(e_.data == (want_data));                                 \
  } while (0)

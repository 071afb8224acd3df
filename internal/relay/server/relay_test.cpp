// In-process tests of the connection life that depend on time: keep-alive pings, the read
// deadline, its renewal by pongs and messages, and the write time-out. The server runs with
// short intervals; assertions only rely on lower bounds ("not before"), never on promptness.
#include "internal/relay/server/relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/log/log.h"
#include "tests/support/manual_clock.h"
#include "tests/support/ws_client.h"

namespace tolvane::relay {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::RawClient;

// A friend of Relay: it listens (so that the bound port of "host:0" is known), serves on a
// thread of its own and stops, the steps that Run takes but the last.
class RelayTest : public ::testing::Test {
 protected:
  void Start(RelayOptions options) {
    log::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
    server_ = std::make_unique<Relay>("127.0.0.1:0", options);
    ASSERT_TRUE(server_->Listen().ok());
    serve_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
    if (serve_.joinable()) serve_.join();
    log::SetSink(nullptr);
  }

  std::unique_ptr<RawClient> Open() {
    auto c = RawClient::Connect("127.0.0.1", server_->Port());
    EXPECT_TRUE(c && c->Handshake());
    return c;
  }
  std::unique_ptr<RawClient> Join(const std::string& id, const std::string& mode = "use") {
    auto c = Open();
    std::string reg = "{\"type\":\"register\",\"hash\":\"k\",\"mode\":\"" + mode +
                      "\",\"client_id\":\"" + id + "\"}";
    EXPECT_TRUE(c->SendText(reg));
    EXPECT_TRUE(WaitForLine("client registered: id=" + id + " "));
    return c;
  }
  bool WaitForLine(const std::string& needle, std::chrono::seconds timeout = 30s) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, timeout, [&] {
      for (const auto& l : lines_)
        if (l.find(needle) != std::string::npos) return true;
      return false;
    });
  }
  // Sends a JSON ping and reads on (past whatever was queued before it) until its pong.
  static bool PingIsAnswered(RawClient& c) {
    if (!c.SendText("{\"type\":\"ping\"}")) return false;
    for (int i = 0; i < 5000; i++) {
      auto m = c.ReadMessage(30s);
      if (!m) return false;
      if (m->data == "{\"type\":\"pong\"}\n") return true;
    }
    return false;
  }
  // Moves the relay's clock (given as `clock_.Fn()`) on by `d` once every loop has finished
  // what it was doing (a handshake whose reply the client has read may still be setting its
  // deadline), then lets every loop run what fell due (the first round may have looked at its
  // timers just before the move).
  void Advance(Clock::duration d) {
    server_->Loops().RunOnEach([](loop::Loop&) {});
    clock_.Advance(d);
    server_->Loops().RunOnEach([](loop::Loop&) {});
    server_->Loops().RunOnEach([](loop::Loop&) {});
  }
  bool HasLine(const std::string& needle) {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

  testing::ManualClock clock_;  // the relay's clock in the tests that give it
  std::unique_ptr<Relay> server_;
  std::thread serve_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

namespace {

TEST_F(RelayTest, FirstPingComesOnePeriodAfterRegistrationThenEveryPeriod) {
  constexpr auto kPeriod = 1000ms;
  Start({.ping_period = kPeriod, .read_timeout = 60s, .write_timeout = 10s});
  // Taken before the registration is sent: the pinger starts later than this.
  Clock::time_point registered = Clock::now();
  auto c = Join("p");
  std::vector<Clock::time_point> pings;
  while (pings.size() < 3) {
    auto f = c->ReadFrame(30s);
    ASSERT_TRUE(f);
    if (f->opcode != testing::kOpPing) continue;
    EXPECT_EQ(f->payload, "");
    EXPECT_TRUE(f->fin);
    pings.push_back(Clock::now());
  }
  // Ping k comes no earlier than k periods after the registration; a late receipt can only
  // make these larger. And ticks do not bunch up: each gap is at least half a period.
  for (size_t k = 0; k < pings.size(); ++k) EXPECT_GE(pings[k] - registered, (k + 1) * kPeriod);
  for (size_t k = 1; k < pings.size(); ++k) EXPECT_GE(pings[k] - pings[k - 1], kPeriod / 2);
}

TEST_F(RelayTest, PeerAnsweringPingsOutlivesTheReadDeadline) {
  Start({.ping_period = 100ms, .read_timeout = 1500ms, .write_timeout = 10s});
  auto c = Join("alive");
  Clock::time_point start = Clock::now();
  int pongs = 0;
  // Answer every ping for several read deadlines' worth of time.
  while (Clock::now() - start < 4s) {
    auto f = c->ReadFrame(30s);
    ASSERT_TRUE(f) << "connection dropped although every ping was answered";
    ASSERT_EQ(f->opcode, testing::kOpPing);
    ASSERT_TRUE(c->SendPong(f->payload));
    pongs++;
  }
  EXPECT_GT(pongs, 3);
  EXPECT_FALSE(HasLine("client unregistered: id=alive "));
  // Once it stops answering, the deadline drops it: unregistered, no read-error line.
  EXPECT_TRUE(c->WaitForEof(30s));
  EXPECT_TRUE(WaitForLine("client unregistered: id=alive "));
  EXPECT_FALSE(HasLine("read error from alive"));
}

TEST_F(RelayTest, MessagesRenewTheDeadlineButTheRegistrationDoesNot) {
  Start({.ping_period = 60s, .read_timeout = 1500ms, .write_timeout = 10s});
  // Silent before registering: dropped with the time-out's text.
  auto silent = Open();
  EXPECT_TRUE(silent->WaitForEof(30s));
  EXPECT_TRUE(WaitForLine("[relay] read error during registration: "));

  // Messages keep a registered client alive; pings are never sent (period 60 s).
  auto talker = Join("talker");
  Clock::time_point start = Clock::now();
  while (Clock::now() - start < 3s) {
    ASSERT_TRUE(talker->SendText("{\"type\":\"ping\"}"));
    auto m = talker->ReadMessage(30s);
    ASSERT_TRUE(m) << "dropped although it kept sending";
    std::this_thread::sleep_for(200ms);  // pacing the client, well inside the deadline
  }
  EXPECT_TRUE(talker->WaitForEof(30s));
  Clock::time_point dropped = Clock::now();
  EXPECT_TRUE(WaitForLine("client unregistered: id=talker "));
  EXPECT_GE(dropped - start, 3s);
}

TEST_F(RelayTest, LateRegistrationKeepsTheHandshakeDeadline) {
  // The deadline runs from the handshake and the registration does not renew it. The first
  // ping is due one period after the registration, so a client that registers between
  // (deadline - period) and the deadline is dropped without a ping; were the deadline renewed
  // by the registration, it would fall a second after that ping, which would then arrive. On
  // the relay's clock, which only the test moves: registered 3.5 s after the handshake, the
  // client is dropped once the clock passes 6 s, and the ping (due at 8.5 s) never comes.
  constexpr auto kPeriod = 5000ms, kDeadline = 6000ms, kRegisterAfter = 3500ms;
  static_assert(kRegisterAfter + kPeriod > kDeadline && kPeriod < kDeadline);
  Start({.ping_period = kPeriod,
         .read_timeout = kDeadline,
         .write_timeout = 10s,
         .clock = clock_.Fn()});
  auto c = Open();
  Advance(kRegisterAfter);
  ASSERT_TRUE(c->SendText(
      "{\"type\":\"register\",\"hash\":\"k\",\"mode\":\"use\",\"client_id\":\"late\"}"));
  ASSERT_TRUE(WaitForLine("client registered: id=late "));
  EXPECT_FALSE(HasLine("client unregistered: id=late "));
  Advance(kDeadline - kRegisterAfter + 1ms);
  auto f = c->ReadFrame(30s);
  EXPECT_FALSE(f.has_value()) << "a frame arrived, opcode " << int(f ? f->opcode : 0);
  EXPECT_TRUE(WaitForLine("client unregistered: id=late "));
}

TEST_F(RelayTest, ClientThatStopsReadingIsDroppedAndDoesNotHoldTheGroup) {
  Start({.ping_period = 60s, .read_timeout = 60s, .write_timeout = 500ms});
  auto sink = Join("sink", "use");  // never reads
  auto share = Join("share", "share");
  auto other = Join("other", "use");
  // Flood the non-reading client with device lists until its socket buffers fill up and the
  // write times out; the relay then drops it.
  std::string list = "{\"type\":\"device_list\",\"pad\":\"" + std::string(60000, 'x') + "\"}";
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    while (!stop) (void)other->ReadMessage(100ms);
  });
  bool dropped = false;
  for (int i = 0; i < 2000 && !dropped; i++) {
    ASSERT_TRUE(share->SendText(list));
    if (i % 20 == 19) dropped = HasLine("client unregistered: id=sink ");
  }
  EXPECT_TRUE(WaitForLine("client unregistered: id=sink "));
  stop = true;
  drain.join();
  // The rest of the group still works.
  EXPECT_TRUE(PingIsAnswered(*share));
}

TEST_F(RelayTest, RegistrationDeadlineIsAbsoluteWhateverControlFramesArrive) {
  Start({.ping_period = 60s, .read_timeout = 1500ms, .write_timeout = 10s});
  Clock::time_point handshake = Clock::now();
  auto c = Open();
  // Unsolicited pongs and pings well inside the deadline, until the relay gives up.
  bool eof = false;
  while (!eof && Clock::now() - handshake < 20s) {
    (void)c->SendPong("keep");
    (void)c->SendPing("keep");
    eof = c->WaitForEof(200ms);
  }
  EXPECT_TRUE(eof) << "control frames renewed the registration deadline";
  EXPECT_GE(Clock::now() - handshake, 1500ms);
  EXPECT_TRUE(WaitForLine("[relay] dropping connection from 127.0.0.1:"));
  EXPECT_TRUE(WaitForLine("[relay] read error during registration: websocket: read timed out"));
}

TEST_F(RelayTest, RecipientThatKeepsItsSenderPausedIsDroppedAsASlowConsumer) {
  // The progress limit is long, so only the slow-consumer rule can drop the trickling reader.
  Start({.ping_period = 60s,
         .read_timeout = 60s,
         .write_timeout = 60s,
         .slow_consumer_limit = 1500ms});
  auto slow = Join("slow", "use");
  auto share = Join("sharer", "share");
  std::atomic<bool> stop{false};
  // Reads a little now and then: its queue moves, but never drains below the low-water mark.
  std::thread trickle([&] {
    while (!stop) {
      (void)slow->ReadFrame(100ms);
      std::this_thread::sleep_for(500ms);
    }
  });
  std::string list = "{\"type\":\"device_list\",\"pad\":\"" + std::string(60000, 'x') + "\"}";
  // Sends stall while the relay does not read the paused sharer, and go on once it reads.
  std::atomic<bool> stop_sending{false};
  std::thread sender([&] {
    for (int i = 0; i < 5000 && !stop_sending; i++) {
      if (!share->SendText(list)) break;
    }
  });
  EXPECT_TRUE(WaitForLine("[relay] dropping slow: websocket: congested for too long"));
  EXPECT_TRUE(WaitForLine("client unregistered: id=slow "));
  stop_sending = true;
  sender.join();
  stop = true;
  trickle.join();
  // The sharer reads again: its ping is answered.
  EXPECT_TRUE(PingIsAnswered(*share));
}

TEST_F(RelayTest, OverTheMemoryBudgetAQueueFailsAndReadersStay) {
  // Each of three sharers fills the queue of its own non-reading user with denials (addressed,
  // so every queue holds bytes of its own); back-pressure stops each sharer at about 1 MiB
  // queued, so together they pass a 2 MiB budget, which no single queue could.
  Start({.ping_period = 60s, .read_timeout = 60s, .write_timeout = 60s, .memory_budget = 2 << 20});
  constexpr int kPairs = 3;
  std::vector<std::unique_ptr<RawClient>> users, sharers;
  for (int i = 0; i < kPairs; i++) users.push_back(Join("big" + std::to_string(i), "use"));
  for (int i = 0; i < kPairs; i++) sharers.push_back(Join("sh" + std::to_string(i), "share"));
  auto reader = Join("reader", "use");
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    while (!stop) (void)reader->ReadMessage(100ms);
  });
  std::vector<std::thread> senders;
  for (int i = 0; i < kPairs; i++) {
    senders.emplace_back([&, i] {
      std::string denial = "{\"type\":\"device_denied\",\"target_client\":\"big" +
                           std::to_string(i) + "\",\"bus_id\":\"" + std::string(60000, 'b') + "\"}";
      for (int n = 0; n < 2000 && !stop; n++) {
        if (!sharers[i]->SendRaw(sharers[i]->EncodeFrame(testing::kOpText, denial), 2s)) break;
      }
    });
  }
  EXPECT_TRUE(WaitForLine("websocket: over the relay's memory budget"));
  stop = true;
  for (auto& t : senders) t.join();
  drain.join();
  EXPECT_TRUE(HasLine("[relay] dropping big"));
  EXPECT_FALSE(HasLine("[relay] dropping reader"));
  EXPECT_FALSE(HasLine("[relay] dropping sh"));
}

TEST_F(RelayTest, ReplacedConnectionIsClosedAndItsSuccessorStays) {
  Start({.ping_period = 60s, .read_timeout = 60s, .write_timeout = 10s});
  auto first = Join("twin");
  auto second = Join("twin");
  EXPECT_TRUE(first->WaitForEof(30s));
  EXPECT_TRUE(WaitForLine("[relay] dropping twin: replaced by a newer connection"));
  // The successor is still a member: its ping is answered and nobody saw it leave.
  ASSERT_TRUE(second->SendText("{\"type\":\"ping\"}"));
  auto m = second->ReadMessage(30s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "{\"type\":\"pong\"}\n");
}

}  // namespace
}  // namespace tolvane::relay

// In-process tests of the connection life that depend on time: keep-alive pings, the read
// deadline, its renewal by pongs and messages, and the write time-out. The server runs with
// short intervals; assertions only rely on lower bounds ("not before"), never on promptness.
#include "internal/relay/server/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/log/log.h"
#include "tests/support/ws_client.h"

namespace tolvane::relay {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::RawClient;

class ServerTest : public ::testing::Test {
 protected:
  void Start(ServerOptions options) {
    log::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
    server_ = NewServer("127.0.0.1:0", options);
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
  bool HasLine(const std::string& needle) {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

  std::unique_ptr<Server> server_;
  std::thread serve_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

TEST_F(ServerTest, FirstPingComesOnePeriodAfterRegistrationThenEveryPeriod) {
  Start({.ping_period = 300ms, .read_timeout = 60s, .write_timeout = 10s});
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
  EXPECT_GE(pings[0] - registered, 300ms);
  // Ticks keep the period: three pings take at least two more periods.
  EXPECT_GE(pings[2] - pings[0], 2 * 300ms - 50ms);
}

TEST_F(ServerTest, PeerAnsweringPingsOutlivesTheReadDeadline) {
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

TEST_F(ServerTest, MessagesRenewTheDeadlineButTheRegistrationDoesNot) {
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

TEST_F(ServerTest, LateRegistrationKeepsTheHandshakeDeadline) {
  // The deadline runs from the handshake and the registration does not renew it; registering
  // late puts the first ping after that deadline, so the peer is dropped without a ping.
  Start({.ping_period = 2000ms, .read_timeout = 4000ms, .write_timeout = 10s});
  // Taken before the handshake: the relay's deadline starts later than this.
  Clock::time_point handshake = Clock::now();
  auto c = Open();
  std::this_thread::sleep_until(handshake + 3000ms);  // later than one ping period
  ASSERT_TRUE(c->SendText(
      "{\"type\":\"register\",\"hash\":\"k\",\"mode\":\"use\",\"client_id\":\"late\"}"));
  ASSERT_TRUE(WaitForLine("client registered: id=late "));
  auto f = c->ReadFrame(30s);
  EXPECT_FALSE(f.has_value()) << "a frame arrived, opcode " << int(f ? f->opcode : 0);
  EXPECT_GE(Clock::now() - handshake, 4000ms);
  EXPECT_TRUE(WaitForLine("client unregistered: id=late "));
}

TEST_F(ServerTest, ClientThatStopsReadingIsDroppedAndDoesNotHoldTheGroup) {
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
  ASSERT_TRUE(share->SendText("{\"type\":\"ping\"}"));
  bool got_pong = false;
  for (int i = 0; i < 5000 && !got_pong; i++) {
    auto m = share->ReadMessage(30s);
    ASSERT_TRUE(m);
    got_pong = m->data == "{\"type\":\"pong\"}\n";
  }
  EXPECT_TRUE(got_pong);
}

}  // namespace
}  // namespace tolvane::relay

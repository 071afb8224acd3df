// Fixture for end-to-end tests: one real relay process per test suite on a free loopback
// port, and raw clients that connect and register into groups.
//
// RelayTest starts the relay once for the suite (SetUpTestSuite) and kills it at the end; each
// test uses its own group keys (UniqueKey) so tests never see each other's clients. Clients
// are used by the test's own thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/relay_process.h"
#include "tests/support/ws_client.h"

namespace tolvane::testing {

using namespace std::chrono_literals;

// The message part of a log line "YYYY/MM/DD HH:MM:SS file.cpp:LINE: message".
inline std::string LogMessage(const std::string& line) {
  static const std::regex kLine(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [A-Za-z0-9_.-]+\.cpp:[1-9]\d*: (.*)$)");
  std::smatch m;
  if (!std::regex_match(line, m, kLine)) return "not a log line: " + line;
  return m[1].str();
}

class RelayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Error err;
    relay_ = StartRelayOnFreePort({}, &err).release();
    ASSERT_NE(relay_, nullptr) << err.text();
  }
  static void TearDownTestSuite() {
    delete relay_;
    relay_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(relay_, nullptr); }
  // A sanitizer report from the relay (built with sanitizers in those builds) does not end it,
  // so every test looks for one in its log.
  void TearDown() override {
    if (relay_ == nullptr) return;
    std::string err = relay_->StderrText();
    for (const char* marker : {"Sanitizer", "runtime error:"}) {
      EXPECT_EQ(err.find(marker), std::string::npos) << "relay reported a fault:\n" << err;
    }
  }

  static RelayProcess& relay() { return *relay_; }
  static int port() { return relay_->port(); }

  // A group key of 32 bytes that no other test uses.
  static std::string UniqueKey() {
    static std::atomic<int> n{0};
    std::string key = "group-key-" + std::to_string(++n) + "-";
    key.resize(32, 'k');
    return key;
  }

  // A connected client after a successful handshake on "/ws".
  static std::unique_ptr<RawClient> Open() {
    auto c = RawClient::Connect("127.0.0.1", port());
    if (!c) ADD_FAILURE() << "connect failed";
    if (c && !c->Handshake()) {
      ADD_FAILURE() << "handshake failed";
      return nullptr;
    }
    return c;
  }

  static std::string RegisterJSON(const std::string& hash, const std::string& id,
                                  const std::string& mode, const std::string& name = "") {
    return "{\"type\":\"register\",\"hash\":\"" + hash + "\",\"mode\":\"" + mode +
           "\",\"client_id\":\"" + id + "\",\"name\":\"" + name + "\"}";
  }

  // Opens a client and registers it, then waits until the relay has logged the registration,
  // so that later clients' notices are ordered after it.
  static std::unique_ptr<RawClient> Join(const std::string& hash, const std::string& id,
                                         const std::string& mode, const std::string& name = "") {
    size_t from = relay().Lines().size();
    auto c = Open();
    if (!c) return nullptr;
    if (!c->SendText(RegisterJSON(hash, id, mode, name))) ADD_FAILURE() << "send failed";
    std::string needle = "[hub] client registered: id=" + id + " ";
    if (!relay().WaitForLine(needle, 20s, from)) ADD_FAILURE() << "no registration line for " << id;
    return c;
  }

  // Reads the next whole message and returns its payload (text or binary); "" with a failure
  // recorded if none arrives.
  static std::string Next(RawClient& c, RawClient::Ms timeout = 10s) {
    auto m = c.ReadMessage(timeout);
    if (!m) {
      ADD_FAILURE() << "no message arrived";
      return "";
    }
    return m->data;
  }

  // Sends a JSON "ping" from `sender` and waits for its "pong". A connection's messages are
  // handled in order and every forward is written before the handler returns, so once the pong
  // is back, everything `sender` sent before has reached its recipients' sockets. Returns false
  // if another message arrived at `sender` first (it is lost to the caller) or none came.
  static bool Barrier(RawClient& sender) {
    if (!sender.SendText("{\"type\":\"ping\"}")) return false;
    auto m = sender.ReadMessage(20s);
    return m && m->data == "{\"type\":\"pong\"}\n";
  }

  // True if nothing is waiting on `c`. Call it after a Barrier on the client whose message
  // could have reached `c`: anything sent to `c` is then already in its socket.
  static bool Quiet(RawClient& c, RawClient::Ms quiet = 100ms) { return c.NothingArrives(quiet); }

 private:
  static inline RelayProcess* relay_ = nullptr;
};

// A RelayTest whose clients have short names within one group of the test's own: client IDs
// and tunnel ids carry a tag unique to the test, so tests never meet each other's clients or
// tunnels, even in a group they share.
class GroupTest : public RelayTest {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    static std::atomic<int> tests{0};
    tag_ = std::to_string(++tests);
    hash_ = UniqueKey();
  }

  // The client ID used for the short name `name` in this test.
  std::string Id(const std::string& name) const { return name + "-" + tag_; }

  // A 16-byte tunnel id, unique to this test and `name`.
  std::string Tid(const std::string& name) const {
    std::string t = name + "#" + tag_;
    EXPECT_LE(t.size(), 16u) << t;
    t.resize(16, '_');
    return t;
  }

  RawClient& C(const std::string& name) { return *clients_.at(name); }

  // Registers the named clients in order, in group `hash` (default: the test's group), then
  // reads the "client_joined" notices that earlier members of this call got for later ones.
  void JoinAll(const std::vector<std::pair<std::string, std::string>>& members,
               std::string hash = "") {
    if (hash.empty()) hash = hash_;
    for (const auto& [name, mode] : members) {
      auto c = Join(hash, Id(name), mode);
      ASSERT_NE(c, nullptr);
      clients_[name] = std::move(c);
    }
    for (size_t i = 0; i < members.size(); ++i) {
      for (size_t j = i + 1; j < members.size(); ++j) {
        EXPECT_EQ(Next(C(members[i].first)), "{\"type\":\"client_joined\",\"client_id\":\"" +
                                                 Id(members[j].first) + "\",\"mode\":\"" +
                                                 members[j].second + "\",\"name\":\"\"}\n");
      }
    }
  }

  // `frame` sent by `from` arrives at `to` as one binary message with the same bytes.
  void ExpectPasses(const std::string& from, const std::string& to, const std::string& frame) {
    ASSERT_TRUE(C(from).SendBinary(frame));
    auto m = C(to).ReadMessage(20s);
    ASSERT_TRUE(m.has_value()) << "frame from " << from << " did not reach " << to;
    EXPECT_EQ(m->opcode, kOpBinary);
    EXPECT_TRUE(m->data == frame) << "frame changed: " << m->data.size() << " bytes arrived of "
                                  << frame.size();
  }

  // `frame` sent by `from` reaches no client of the test.
  void ExpectDropped(const std::string& from, const std::string& frame) {
    ASSERT_TRUE(C(from).SendBinary(frame));
    ASSERT_TRUE(Barrier(C(from)));
    ExpectAllQuiet();
  }

  void ExpectAllQuiet() {
    for (auto& [name, c] : clients_) EXPECT_TRUE(Quiet(*c)) << name << " received something";
  }

  std::string tag_;
  std::string hash_;
  std::map<std::string, std::unique_ptr<RawClient>> clients_;
};

}  // namespace tolvane::testing

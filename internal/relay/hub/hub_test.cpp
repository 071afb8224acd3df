#include "internal/relay/hub/hub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/log/log.h"
#include "internal/metrics/metrics.h"
#include "internal/relay/hub/fake_conn_test.h"

namespace tolvane::relay {
namespace {

using namespace std::chrono_literals;

constexpr char kHashA[] = "group-key-alpha-0001";
constexpr char kHashB[] = "group-key-bravo-0002";
constexpr char kHashC[] = "group-key-charlie-03";
constexpr char kTunnel[] = "0123456789abcdef";  // 16 bytes
constexpr char kTunnel2[] = "fedcba9876543210";

std::string Grant(std::string_view target, std::string_view bus, std::string_view tunnel) {
  return std::string(R"({"type":"device_granted","target_client":")") + std::string(target) +
         R"(","bus_id":")" + std::string(bus) + R"(","tunnel_id":")" + std::string(tunnel) +
         R"(","request_id":"r1","dev_id":7,"speed":3})";
}
std::string Release(std::string_view target, std::string_view bus) {
  return std::string(R"({"type":"release_device","target_client":")") + std::string(target) +
         R"(","bus_id":")" + std::string(bus) + R"("})";
}
std::string RelayedRelease(std::string_view bus, std::string_view from, std::string_view target) {
  return std::string(R"({"bus_id":")") + std::string(bus) + R"(","from_client":")" +
         std::string(from) + R"(","target_client":")" + std::string(target) +
         R"(","type":"release_device"})" + "\n";
}
std::string Joined(std::string_view id, std::string_view mode, std::string_view name) {
  return std::string(R"({"type":"client_joined","client_id":")") + std::string(id) +
         R"(","mode":")" + std::string(mode) + R"(","name":")" + std::string(name) + "\"}\n";
}
std::string Left(std::string_view id) {
  return std::string(R"({"type":"client_left","client_id":")") + std::string(id) + "\"}\n";
}

// The message part of a log line: from "[hub] " (or "[relay] ") on, without the line feed.
std::string Message(std::string_view line) {
  size_t at = line.find("[hub] ");
  if (at == std::string_view::npos) at = line.find("[relay] ");
  if (at == std::string_view::npos) return std::string(line);
  line.remove_prefix(at);
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return std::string(line);
}

struct Peer {
  std::shared_ptr<Client> client;
  std::shared_ptr<FakeConn> conn;
};

using Writes = std::map<std::string, std::vector<Write>>;

}  // namespace

// A friend of Hub, for the count of tunnel records examined.
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> l(log_mu_);
      logs_.push_back(Message(line));
    });
  }
  void TearDown() override { log::SetSink(nullptr); }

  // A fresh hub with no peers.
  void Reset() {
    peers_.clear();
    hub_ = MakeHub();
  }
  // A hub on the test's clock.
  std::unique_ptr<Hub> MakeHub() {
    HubOptions options;
    options.clock = [this] { return std::chrono::steady_clock::time_point(now_.load()); };
    return NewHub(std::move(options));
  }
  // The tunnel records that the hub's grants, releases and departures have examined so far.
  uint64_t Visits() const { return hub_->tunnel_visits_.load(); }
  void Advance(std::chrono::milliseconds d) { now_ = now_.load() + d; }
  // A fresh hub, with no peers, whose group changes are handed on after every change, to a
  // queue that RunDeferred works off.
  void UseDeferringHub() {
    HubOptions options;
    options.defer = [this](std::function<void()> fn) {
      std::lock_guard<std::mutex> l(deferred_mu_);
      deferred_.push_back(std::move(fn));
    };
    options.departure_slice = std::chrono::nanoseconds(0);
    peers_.clear();
    hub_ = NewHub(std::move(options));
  }
  // Runs what was handed on, and what that hands on, in order; returns how many ran.
  size_t RunDeferred() {
    size_t n = 0;
    for (;; n++) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> l(deferred_mu_);
        if (deferred_.empty()) return n;
        fn = std::move(deferred_.front());
        deferred_.pop_front();
      }
      fn();
    }
  }

  Peer MakePeer(std::string id, std::string hash, std::string mode, std::string name = "") {
    auto conn = std::make_shared<FakeConn>();
    return {std::make_shared<Client>(std::move(id), std::move(hash), std::move(mode),
                                     std::move(name), conn),
            conn};
  }
  // Creates and registers a peer known to the test as `label`.
  Peer& Add(const std::string& label, std::string id, std::string hash, std::string mode,
            std::string name = "") {
    Peer p = MakePeer(std::move(id), std::move(hash), std::move(mode), std::move(name));
    hub_->Register(p.client);
    return peers_[label] = p;
  }
  Peer& P(const std::string& label) {
    auto it = peers_.find(label);
    EXPECT_NE(it, peers_.end()) << label;
    return it->second;
  }
  void SendText(const std::string& label, std::string_view data) {
    hub_->HandleTextMessage(P(label).client, data);
  }
  void SendFrame(const std::string& label, std::string_view data) {
    hub_->HandleBinaryMessage(P(label).client, data);
  }

  // Forgets every write and log line so far.
  void Settle() {
    for (auto& [label, p] : peers_) p.conn->Take();
    TakeLogs();
  }
  std::vector<std::string> TakeLogs() {
    std::lock_guard<std::mutex> l(log_mu_);
    std::vector<std::string> out;
    out.swap(logs_);
    return out;
  }
  // Every known peer got exactly the writes in `want` since the last check; the others none.
  void ExpectWrites(const Writes& want) {
    for (const auto& [label, v] : want) EXPECT_TRUE(peers_.count(label)) << label;
    for (auto& [label, p] : peers_) {
      auto it = want.find(label);
      EXPECT_EQ(p.conn->Take(), it == want.end() ? std::vector<Write>{} : it->second)
          << "writes to " << label;
    }
  }
  // The log lines since the last check; a wanted line ending in '*' is a prefix.
  void ExpectLogs(const std::vector<std::string>& want) {
    std::vector<std::string> got = TakeLogs();
    ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
    for (size_t i = 0; i < want.size(); i++) {
      if (!want[i].empty() && want[i].back() == '*') {
        std::string prefix = want[i].substr(0, want[i].size() - 1);
        EXPECT_EQ(got[i].substr(0, prefix.size()), prefix);
        EXPECT_GT(got[i].size(), prefix.size()) << got[i];
      } else {
        EXPECT_EQ(got[i], want[i]);
      }
    }
  }

  std::atomic<std::chrono::steady_clock::duration> now_{std::chrono::hours(1)};
  std::mutex deferred_mu_;
  std::deque<std::function<void()>> deferred_;
  std::unique_ptr<Hub> hub_ = MakeHub();
  std::map<std::string, Peer> peers_;
  std::mutex log_mu_;
  std::vector<std::string> logs_;
};

namespace {

// ---- Registration and presence -------------------------------------------------------------

TEST_F(HubTest, JoinNoticesReachOtherMembersOnly) {
  Add("a", "a", kHashA, "share", "Alpha");
  ExpectWrites({});  // the first member is alone and hears nothing
  ExpectLogs({"[hub] client registered: id=a hash=group-ke..0001 mode=share name=Alpha"});

  Add("b", "b", kHashA, "use", "Bee");
  ExpectWrites({{"a", {JSON(Joined("b", "use", "Bee"))}}});
  Add("x", "x", kHashB, "use", "Other group");
  ExpectWrites({});  // different keys never hear of each other
  Add("c", "c", kHashA, "use", "");
  ExpectWrites({{"a", {JSON(Joined("c", "use", ""))}}, {"b", {JSON(Joined("c", "use", ""))}}});

  hub_->Unregister(P("c").client);
  ExpectWrites({{"a", {JSON(Left("c"))}}, {"b", {JSON(Left("c"))}}});
  TakeLogs();
  hub_->Unregister(P("x").client);  // last of its group: logged, nobody told
  ExpectWrites({});
  ExpectLogs({"[hub] client unregistered: id=x name=Other group"});
}

TEST_F(HubTest, LastMemberLeavingRemovesGroup) {
  Add("a", "a", kHashA, "use");
  hub_->Unregister(P("a").client);
  ExpectLogs({"*", "[hub] client unregistered: id=a name="});
  // The group is gone: a second Unregister does nothing at all.
  hub_->Unregister(P("a").client);
  ExpectLogs({});
  // A later registration with that key starts afresh, alone.
  Add("b", "b", kHashA, "use");
  Add("c", "c", kHashA, "share");
  ExpectWrites({{"b", {JSON(Joined("c", "share", ""))}}});
}

// A client that registers with the ID of a live member takes its place (a reconnect): the old
// connection is evicted, nothing it still sends is handled in the group, and its departure
// leaves the new member, the tunnels naming the ID and the other members be.
TEST_F(HubTest, ReplacementUnderSameID) {
  Add("old", "a", kHashA, "use", "first");
  Add("b", "b", kHashA, "share");
  Add("c", "c", kHashB, "share");
  SendText("b", Grant("a", "1-1", kTunnel));
  Settle();

  Add("new", "a", kHashA, "use", "second");
  // Every member but the new one hears of "a" again; the replaced record hears nothing.
  ExpectWrites({{"b", {JSON(Joined("a", "use", "second"))}}});
  ExpectLogs({"[hub] client registered: id=a hash=group-ke..0001 mode=use name=second"});
  EXPECT_EQ(P("old").conn->evictions(), 1);
  EXPECT_EQ(P("old").conn->close_code(), 4000);
  EXPECT_EQ(P("old").conn->close_reason(), "replaced");
  EXPECT_EQ(P("new").conn->evictions() + P("b").conn->evictions(), 0);

  // Lookups by ID find the new record only, and the tunnel naming "a" is the new one's.
  SendText("b", R"({"type":"device_list"})");
  SendFrame("b", kTunnel);
  SendFrame("new", kTunnel);
  ExpectWrites(
      {{"new", {Text(R"({"type":"device_list"})"), Binary(kTunnel)}}, {"b", {Binary(kTunnel)}}});

  // Nothing the replaced client sends is handled in the group.
  SendFrame("old", kTunnel);
  SendText("old", R"({"type":"device_released","bus_id":"1-1"})");
  SendText("old", R"({"type":"request_device","target_client":"b","bus_id":"1-1"})");
  SendText("old", R"({"type":"device_denied","target_client":"b"})");
  SendText("old", Grant("b", "1-2", kTunnel2));
  SendText("old", Release("b", "1-1"));
  ExpectWrites({});
  ExpectLogs({});
  SendFrame("b", kTunnel2);
  SendFrame("b", kTunnel);
  ExpectWrites({{"new", {Binary(kTunnel)}}});

  // The old connection ends: nothing changes.
  hub_->Unregister(P("old").client);
  ExpectWrites({});
  ExpectLogs({});
  SendFrame("b", kTunnel);
  SendText("b", R"({"type":"device_list"})");
  ExpectWrites({{"new", {Binary(kTunnel), Text(R"({"type":"device_list"})")}}});

  // The new connection ends: its entry and the tunnel naming "a" go.
  hub_->Unregister(P("new").client);
  ExpectWrites({{"b", {JSON(Left("a"))}}});
  ExpectLogs({"[hub] client unregistered: id=a name=second"});
  SendFrame("b", kTunnel);
  hub_->Unregister(P("b").client);
  hub_->Unregister(P("new").client);  // gone already: nothing
  ExpectWrites({});
  ExpectLogs({"[hub] client unregistered: id=b name="});
}

TEST_F(HubTest, RegistrationLogLines) {
  struct Case {
    std::string hash, id, mode, name, want_registered, want_unregistered;
  };
  const std::vector<Case> cases = {
      {"abcdefghijklm", "id1", "use", "n",
       "[hub] client registered: id=id1 hash=abcdefgh..jklm "
       "mode=use name=n",
       "[hub] client unregistered: id=id1 name=n"},
      // A 64-byte key shows 12 of its bytes.
      {"01234567" + std::string(52, '-') + "wxyz", "id2", "share", "",
       "[hub] client registered: id=id2 hash=01234567..wxyz mode=share name=",
       "[hub] client unregistered: id=id2 name="},
      // Keys under 13 bytes would show whole: both pieces stay empty.
      {"abcdefghijkl", "id3", "use", "n", "[hub] client registered: id=id3 hash=.. mode=use name=n",
       "[hub] client unregistered: id=id3 name=n"},
      {"k", "id4", "use", "n", "[hub] client registered: id=id4 hash=.. mode=use name=n",
       "[hub] client unregistered: id=id4 name=n"},
      // Client-supplied strings cannot break or forge a line.
      {"\x01"
       "bcdefgh-middle-wx\n\\",
       "a\nb", "use", "x\\y\tz\x7f",
       "[hub] client registered: id=a\\nb hash=\\x01bcdefgh..wx\\n\\\\ mode=use "
       "name=x\\\\y\\tz\\x7f",
       "[hub] client unregistered: id=a\\nb name=x\\\\y\\tz\\x7f"},
      // Cut by bytes, even inside a multi-byte character; the halves are shown escaped.
      {"abcdefg\xc3\xa9-middle-\xc3\xa9xyz", "id5", "use", "",
       "[hub] client registered: id=id5 hash=abcdefg\\xc3..\\xa9xyz mode=use name=",
       "[hub] client unregistered: id=id5 name="},
      // C1 and bidirectional controls and separators, and a long name cut where its escaped
      // text, with the note of the cut, would pass 256 bytes.
      {kHashA,
       "\xc2\x9b"
       "2J\xe2\x80\xae",
       "use", "\xe2\x80\xa8" + std::string(300, 'n'),
       "[hub] client registered: id=\\xc2\\x9b2J\\xe2\\x80\\xae hash=group-ke..0001 mode=use "
       "name=\\xe2\\x80\\xa8" +
           std::string(229, 'n') + "...(+71 bytes)",
       "[hub] client unregistered: id=\\xc2\\x9b2J\\xe2\\x80\\xae name=\\xe2\\x80\\xa8" +
           std::string(229, 'n') + "...(+71 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_registered);
    Reset();
    Peer& p = Add("p", c.id, c.hash, c.mode, c.name);
    hub_->Unregister(p.client);
    ExpectLogs({c.want_registered, c.want_unregistered});
  }
}

TEST_F(HubTest, FailedWriteDoesNotStopFanOut) {
  Add("s", "s", kHashA, "share");
  Add("u1", "u1", kHashA, "use");
  Add("u2", "u2", kHashA, "use");
  Add("u3", "u3", kHashA, "use");
  Settle();
  const int before = P("u2").conn->attempts();
  P("u2").conn->SetFail(true);
  const std::string list = R"({"type":"device_list"})";
  SendText("s", list);
  Add("n", "n", kHashA, "use");
  ExpectWrites({{"u1", {Text(list), JSON(Joined("n", "use", ""))}},
                {"u3", {Text(list), JSON(Joined("n", "use", ""))}},
                {"s", {JSON(Joined("n", "use", ""))}}});
  EXPECT_EQ(P("u2").conn->attempts() - before, 2);
}

// ---- Signalling ----------------------------------------------------------------------------

// The population of every row: group A has two sharing and two using clients; group B reuses
// two of A's IDs; group C holds one client whose ID has a line break.
class SignallingTest : public HubTest {
 protected:
  void Build() {
    Reset();
    Add("A.s1", "s1", kHashA, "share");
    Add("A.s2", "s2", kHashA, "share");
    Add("A.u1", "u1", kHashA, "use");
    Add("A.u2", "u2", kHashA, "use");
    Add("B.s1", "s1", kHashB, "share");
    Add("B.u1", "u1", kHashB, "use");
    Add("C.e", "e\nvil", kHashC, "use");
    Settle();
  }
};

TEST_F(SignallingTest, SummaryTable) {
  const std::string list =
      "{ \"type\" : \"device_list\",\"devices\":[{\"bus_id\":\"1-1\",\"n\":{\"x\":[1,2]}}],"
      "\"Extra\":true}\n";
  const std::string released = R"({"type":"device_released","bus_id":"1-1"})";
  const std::string grant = Grant("u1", "1-1", kTunnel);
  const std::string denial =
      R"({"type":"device_denied","target_client":"u1","bus_id":"1-1","request_id":"r1",)"
      R"("reason":"busy","more":[1]})";
  const std::string relayed_request =
      "{\"bus_id\":\"1-1\",\"from_client\":\"u1\",\"request_id\":\"\",\"target_client\":\"s1\","
      "\"type\":\"request_device\"}\n";
  struct Case {
    std::string name, sender, data;
    Writes want;
    std::vector<std::string> logs;
  };
  const std::vector<Case> cases = {
      {"ping", "A.u1", R"({"type":"ping"})", {{"A.u1", {JSON("{\"type\":\"pong\"}\n")}}}, {}},
      {"ping, key in capitals",
       "A.u1",
       R"({"TYPE":"ping"})",
       {{"A.u1", {JSON("{\"type\":\"pong\"}\n")}}},
       {}},
      {"device_list from share",
       "A.s1",
       list,
       {{"A.u1", {Text(list)}}, {"A.u2", {Text(list)}}},
       {}},
      {"device_list from use", "A.u1", list, {}, {}},
      {"device_released from use", "A.u1", released, {{"A.u2", {Text(released)}}}, {}},
      {"device_released from share",
       "A.s2",
       released,
       {{"A.u1", {Text(released)}}, {"A.u2", {Text(released)}}},
       {}},
      {"request_device, spoofed from_client and extra keys",
       "A.u1",
       R"({"type":"request_device","target_client":"s1","bus_id":"1-1","from_client":"s2",)"
       R"("extra":{"a":1}})",
       {{"A.s1", {JSON(relayed_request)}}},
       {}},
      {"request_device, keys in capitals",
       "A.u1",
       R"({"Type":"request_device","TARGET_CLIENT":"s1","Bus_Id":"1-1","REQUEST_ID":"r9"})",
       {{"A.s1",
         {JSON("{\"bus_id\":\"1-1\",\"from_client\":\"u1\",\"request_id\":\"r9\","
               "\"target_client\":\"s1\",\"type\":\"request_device\"}\n")}}},
       {}},
      {"request_device to a use member",
       "A.u1",
       R"({"type":"request_device","target_client":"u2","bus_id":"1-1"})",
       {},
       {}},
      {"request_device to nobody",
       "A.u1",
       R"({"type":"request_device","target_client":"zz","bus_id":"1-1"})",
       {},
       {}},
      {"request_device to itself",
       "A.s1",
       R"({"type":"request_device","target_client":"s1","bus_id":"2-1","request_id":"q"})",
       {{"A.s1",
         {JSON("{\"bus_id\":\"2-1\",\"from_client\":\"s1\",\"request_id\":\"q\","
               "\"target_client\":\"s1\",\"type\":\"request_device\"}\n")}}},
       {}},
      {"request_device that fails to decode",
       "A.u1",
       R"({"type":"request_device","target_client":"s1","bus_id":5})",
       {},
       {}},
      {"device_granted",
       "A.s1",
       grant,
       {{"A.u1", {Text(grant)}}},
       {"[hub] tunnel created: 0123456789abcdef (share=s1, use=u1, device=1-1)"}},
      {"device_granted to a share member",
       "A.s1",
       Grant("s2", "1-1", kTunnel),
       {{"A.s2", {Text(Grant("s2", "1-1", kTunnel))}}},
       {"[hub] tunnel created: 0123456789abcdef (share=s1, use=s2, device=1-1)"}},
      {"device_granted to nobody",
       "A.s1",
       Grant("zz", "1-1", kTunnel),
       {},
       {"[hub] tunnel created: 0123456789abcdef (share=s1, use=zz, device=1-1)"}},
      {"device_granted, key in capitals, passed on as sent",
       "A.s1",
       R"({"type":"device_granted","Target_Client":"u1","tunnel_id":"t"})",
       {{"A.u1", {Text(R"({"type":"device_granted","Target_Client":"u1","tunnel_id":"t"})")}}},
       {"[hub] tunnel created: t (share=s1, use=u1, device=)"}},
      {"device_granted, values escaped in the log",
       "A.s1",
       R"({"type":"device_granted","target_client":"a\nb","bus_id":"\\","tunnel_id":"x\ry"})",
       {},
       {"[hub] tunnel created: x\\ry (share=s1, use=a\\nb, device=\\\\)"}},
      {"device_denied", "A.s1", denial, {{"A.u1", {Text(denial)}}}, {}},
      {"device_denied that fails to decode",
       "A.s1",
       R"({"type":"device_denied","target_client":"u1","reason":5})",
       {},
       {}},
      {"release_device",
       "A.u1",
       Release("s1", "1-1") + "\n",
       {{"A.s1", {JSON(RelayedRelease("1-1", "u1", "s1"))}}},
       {}},
      {"release_device to a use member, spoofed from_client",
       "A.u2",
       R"({"type":"release_device","target_client":"u1","from_client":"s1"})",
       {{"A.u1", {JSON(RelayedRelease("", "u2", "u1"))}}},
       {}},
      {"release_device to nobody", "A.u1", Release("zz", "1-1"), {}, {}},
      {"release_device that fails to decode",
       "A.u1",
       R"({"type":"release_device","target_client":"s1","bus_id":[]})",
       {},
       {}},
      {"not JSON", "A.u1", "not json", {}, {"[hub] invalid message from u1: *"}},
      {"type not a string", "A.u1", R"({"type":5})", {}, {"[hub] invalid message from u1: *"}},
      {"two objects", "A.u1", R"({"type":"ping"}{})", {}, {"[hub] invalid message from u1: *"}},
      {"invalid, sender escaped", "C.e", "[", {}, {"[hub] invalid message from e\\nvil: *"}},
      {"invalid, control byte shown escaped",
       "A.u1",
       "\x01\n",
       {},
       {"[hub] invalid message from u1: invalid character '\\x01'*"}},
      {"no type", "A.u1", "{}", {}, {"[hub] unknown message type from u1: "}},
      {"null", "A.u1", "null", {}, {"[hub] unknown message type from u1: "}},
      {"PING", "A.u1", R"({"type":"PING"})", {}, {"[hub] unknown message type from u1: PING"}},
      {"register",
       "A.u1",
       R"({"type":"register","hash":"h"})",
       {},
       {"[hub] unknown message type from u1: register"}},
      {"pong", "A.u1", R"({"type":"pong"})", {}, {"[hub] unknown message type from u1: pong"}},
      {"client_joined",
       "A.u1",
       R"({"type":"client_joined"})",
       {},
       {"[hub] unknown message type from u1: client_joined"}},
      {"unknown type, escaped",
       "C.e",
       R"({"type":"a\nb\\c\u0001"})",
       {},
       {"[hub] unknown message type from e\\nvil: a\\nb\\\\c\\x01"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build();
    SendText(c.sender, c.data);
    ExpectWrites(c.want);
    ExpectLogs(c.logs);
  }
}

TEST_F(SignallingTest, GrantThatFailsToDecodeChangesNothing) {
  struct Case {
    std::string value;
    bool decodes;
  };
  const std::vector<Case> cases = {
      {"-1", false},  {"4294967296", false}, {"1.5", false},
      {"1e3", false}, {"true", false},       {"\"5\"", false},
      {"0", true},    {"4294967295", true},  {"null", true},
      {"", true},  // the key left out
  };
  for (const char* field : {"dev_id", "speed"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(field) + "=" + c.value);
      Build();
      std::string grant =
          R"({"type":"device_granted","target_client":"u1","bus_id":"1-1","tunnel_id":")" +
          std::string(kTunnel) + "\"";
      if (!c.value.empty()) grant += ",\"" + std::string(field) + "\":" + c.value;
      grant += "}";
      SendText("A.s1", grant);
      if (c.decodes) {
        ExpectWrites({{"A.u1", {Text(grant)}}});
        ExpectLogs({"[hub] tunnel created: 0123456789abcdef (share=s1, use=u1, device=1-1)"});
      } else {
        ExpectWrites({});
        ExpectLogs({});
      }
      SendFrame("A.u1", kTunnel);  // routes only if the tunnel was stored
      ExpectWrites(c.decodes ? Writes{{"A.s1", {Binary(kTunnel)}}} : Writes{});
    }
  }
}

TEST_F(SignallingTest, ReleaseMatching) {
  Build();
  const std::string t1 = "tunnel-one-00001", t2 = "tunnel-two-00002", t3 = "tunnel-three-003",
                    tb = "tunnel-group-b-4";
  SendText("A.s1", Grant("u1", "1-1", t1));
  SendText("A.s1", Grant("u1", "1-1", t2));
  SendText("A.s2", Grant("u1", "2-2", t3));
  SendText("B.s1", Grant("u1", "9-9", tb));  // another group, same use ID
  Settle();

  // The sharing end does not remove the tunnel, but its release is relayed.
  SendText("A.s1", Release("u1", "1-1"));
  ExpectWrites({{"A.u1", {JSON(RelayedRelease("1-1", "s1", "u1"))}}});
  ExpectLogs({});

  // t2 took the place of t1 (same sharer, user and bus id): one release closes it, then none.
  SendText("A.u1", Release("s1", "1-1"));
  ExpectLogs({"[hub] tunnel closed: " + t2});
  SendText("A.u1", Release("s1", "1-1"));
  ExpectLogs({});
  ExpectWrites(
      {{"A.s1",
        {JSON(RelayedRelease("1-1", "u1", "s1")), JSON(RelayedRelease("1-1", "u1", "s1"))}}});
  SendFrame("A.s1", t1);
  SendFrame("A.s1", t2);
  ExpectWrites({});

  // The target names the sharing end: an absent one matches nothing; s2 closes t3.
  SendText("A.u1", Release("zz", "2-2"));
  ExpectLogs({});
  SendText("A.u1", Release("s2", "2-2"));
  ExpectLogs({"[hub] tunnel closed: " + t3});
  ExpectWrites({{"A.s2", {JSON(RelayedRelease("2-2", "u1", "s2"))}}});
  // The search stays in the sender's group: A's u1 cannot close the tunnel that B's s1 granted
  // to B's u1, whose release does.
  SendText("A.u1", Release("s1", "9-9"));
  ExpectLogs({});
  SendFrame("B.u1", tb);
  ExpectWrites({{"B.s1", {Binary(tb)}}, {"A.s1", {JSON(RelayedRelease("9-9", "u1", "s1"))}}});
  SendText("B.u1", Release("s1", "9-9"));
  ExpectLogs({"[hub] tunnel closed: " + tb});
  SendFrame("B.u1", tb);
  ExpectWrites({{"B.s1", {JSON(RelayedRelease("9-9", "u1", "s1"))}}});
}

// The hub's figures in the metrics (series name with labels -> value).
std::map<std::string, double> HubFigures() {
  std::map<std::string, double> out;
  std::string text = metrics::Render();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

// A grant by a sharer for a bus id that it has granted to the same user under another tunnel id
// (a user that lost its connection and asked again) replaces the older tunnel: it is closed and
// logged so, frames route on the new id only, and a release finds the live one. Grants that
// differ in the user, the bus id or the sharer keep every tunnel, as does a grant that stores
// nothing.
TEST_F(SignallingTest, AGrantAgainForTheSameUserAndBusIDReplacesTheOlderTunnel) {
  const std::string t1 = "tunnel-one-00001", t2 = "tunnel-two-00002", t3 = "tunnel-three-003";
  Build();
  const auto before = HubFigures().at("tolvane_tunnels");
  SendText("A.s1", Grant("u1", "1-1", t1));
  Settle();
  SendText("A.s1", Grant("u1", "1-1", t2));
  ExpectWrites({{"A.u1", {Text(Grant("u1", "1-1", t2))}}});
  ExpectLogs({"[hub] tunnel closed: " + t1,
              "[hub] tunnel created: " + t2 + " (share=s1, use=u1, device=1-1)"});
  EXPECT_EQ(HubFigures().at("tolvane_tunnels") - before, 1);
  SendFrame("A.u1", t1);
  SendFrame("A.s1", t1);
  ExpectWrites({});
  SendFrame("A.u1", t2 + "up");
  SendFrame("A.s1", t2 + "down");
  ExpectWrites({{"A.s1", {Binary(t2 + "up")}}, {"A.u1", {Binary(t2 + "down")}}});
  // The old id is gone: another client may grant it.
  SendText("A.s2", Grant("u2", "2-2", t1));
  ExpectLogs({"[hub] tunnel created: " + t1 + " (share=s2, use=u2, device=2-2)"});
  SendText("A.u2", Release("s2", "2-2"));
  Settle();
  // The user's release closes the live tunnel, and nothing is left.
  SendText("A.u1", Release("s1", "1-1"));
  ExpectLogs({"[hub] tunnel closed: " + t2});
  EXPECT_EQ(HubFigures().at("tolvane_tunnels"), before);
  Settle();

  // Another user, another bus id, another sharer, the same sharer's ID in another group: each
  // tunnel stays.
  SendText("A.s1", Grant("u1", "1-1", t1));
  SendText("A.s1", Grant("u2", "1-1", t2));
  SendText("A.s1", Grant("u1", "1-2", t3));
  SendText("A.s2", Grant("u1", "1-1", "tunnel-s2-00004"));
  SendText("B.s1", Grant("u1", "1-1", "tunnel-b-000005"));
  std::vector<std::string> logs = TakeLogs();
  EXPECT_EQ(
      std::count_if(logs.begin(), logs.end(),
                    [](const std::string& l) { return l.starts_with("[hub] tunnel created"); }),
      5)
      << ::testing::PrintToString(logs);
  EXPECT_EQ(logs.size(), 5u);
  EXPECT_EQ(HubFigures().at("tolvane_tunnels") - before, 5);
  Settle();
  // A grant that stores nothing (its id is another client's) leaves the older tunnel be.
  SendText("A.s1", Grant("u1", "1-1", "tunnel-s2-00004"));
  ExpectLogs({"[hub] tunnel not stored: *"});
  SendFrame("A.u1", t1);
  ExpectWrites({{"A.s1", {Binary(t1)}}, {"A.u1", {Text(Grant("u1", "1-1", "tunnel-s2-00004"))}}});
  // Re-granting its own id for the same bus id replaces just that tunnel, as before.
  SendText("A.s1", Grant("u1", "1-1", t1));
  ExpectLogs({"[hub] tunnel created: " + t1 + " (share=s1, use=u1, device=1-1)"});
  EXPECT_EQ(HubFigures().at("tolvane_tunnels") - before, 5);
}

TEST_F(SignallingTest, UnregisterPurgesTheTunnelsOfItsGroupOnly) {
  Build();
  SendText("A.s1", Grant("u1", "1-1", "tunnel-a-0000001"));
  SendText("A.s1", Grant("u2", "1-2", "tunnel-a-0000002"));
  SendText("B.s1", Grant("u1", "1-1", "tunnel-b-0000003"));  // names "s1" in another group
  SendText("A.u2", Grant("s1", "1-3", "tunnel-a-0000004"));  // "s1" as use end
  SendText("A.u2", Grant("u1", "1-4", "tunnel-a-0000005"));  // does not name "s1"
  SendText("B.u1", Grant("s1", "1-5", "tunnel-b-0000006"));  // "s1" as use end, group B
  Settle();
  SendFrame("A.u2", "tunnel-a-0000004");
  ExpectWrites({{"A.s1", {Binary("tunnel-a-0000004")}}});
  SendFrame("B.u1", "tunnel-b-0000003");
  SendFrame("B.s1", "tunnel-b-0000006");
  ExpectWrites({{"B.s1", {Binary("tunnel-b-0000003")}}, {"B.u1", {Binary("tunnel-b-0000006")}}});

  // The log line follows the purge and the notices: it is written after the group's hold.
  const int writes_before = P("A.u1").conn->attempts() + P("A.u2").conn->attempts();
  int writes_at_log = -1;
  log::SetSink([&](std::string_view line) {
    if (line.find("client unregistered") != std::string_view::npos) {
      writes_at_log = P("A.u1").conn->attempts() + P("A.u2").conn->attempts() - writes_before;
    }
    std::lock_guard<std::mutex> l(log_mu_);
    logs_.push_back(Message(line));
  });
  hub_->Unregister(P("A.s1").client);
  EXPECT_EQ(writes_at_log, 2);
  ExpectLogs({"[hub] client unregistered: id=s1 name="});
  ExpectWrites(
      {{"A.u1", {JSON(Left("s1"))}}, {"A.u2", {JSON(Left("s1"))}}, {"A.s2", {JSON(Left("s1"))}}});

  // A's tunnels naming "s1" are gone; B's, which name a client of the same ID in B, stay.
  for (const char* t : {"tunnel-a-0000001", "tunnel-a-0000002"}) SendFrame("A.u1", t);
  for (const char* t : {"tunnel-a-0000002", "tunnel-a-0000004"}) SendFrame("A.u2", t);
  ExpectWrites({});
  SendFrame("B.u1", "tunnel-b-0000003");
  SendFrame("B.s1", "tunnel-b-0000006");
  ExpectWrites({{"B.s1", {Binary("tunnel-b-0000003")}}, {"B.u1", {Binary("tunnel-b-0000006")}}});
  SendFrame("A.u1", "tunnel-a-0000005");
  ExpectWrites({{"A.u2", {Binary("tunnel-a-0000005")}}});
}

// ---- Forwarding ----------------------------------------------------------------------------

class ForwardingTest : public HubTest {
 protected:
  void Build() {
    Reset();
    Add("G.s", "s", kHashA, "share");
    Add("G.u", "u", kHashA, "use");
    Add("G.t", "t", kHashA, "use");
    Add("H.u", "u", kHashB, "use");    // the use end's ID, in a group without "s"
    Add("K.s", "s", kHashC, "share");  // both end IDs in a third group
    Add("K.u", "u", kHashC, "use");
    Settle();
  }
};

TEST_F(ForwardingTest, Routing) {
  const std::string t = kTunnel;
  const std::string payload = t + std::string("\x00\xff payload", 10);
  struct Case {
    std::string name, granter, grant, sender, frame;
    Writes want;
  };
  const std::vector<Case> cases = {
      {"15 bytes is no frame", "G.s", Grant("u", "1", t), "G.u", t.substr(0, 15), {}},
      {"16 bytes is a frame", "G.s", Grant("u", "1", t), "G.u", t, {{"G.s", {Binary(t)}}}},
      {"use to share", "G.s", Grant("u", "1", t), "G.u", payload, {{"G.s", {Binary(payload)}}}},
      {"share to use", "G.s", Grant("u", "1", t), "G.s", payload, {{"G.u", {Binary(payload)}}}},
      {"third member", "G.s", Grant("u", "1", t), "G.t", payload, {}},
      {"unknown id", "G.s", Grant("u", "1", t), "G.u", kTunnel2 + std::string("x"), {}},
      {"self tunnel echoes",
       "G.s",
       Grant("s", "1", t),
       "G.s",
       payload,
       {{"G.s", {Binary(payload)}}}},
      {"other end missing from the sender's group", "G.s", Grant("u", "1", t), "H.u", payload, {}},
      // Both end IDs are in group K, but the tunnel belongs to G.
      {"tunnel of another group", "G.s", Grant("u", "1", t), "K.u", payload, {}},
      {"tunnel of another group, share end", "G.s", Grant("u", "1", t), "K.s", payload, {}},
      {"escaped tunnel id is stored decoded",
       "G.s",
       R"({"type":"device_granted","target_client":"u","tunnel_id":"\u0030123456789abc\u0064ef"})",
       "G.u",
       payload,
       {{"G.s", {Binary(payload)}}}},
      {"17-byte tunnel id never matches",
       "G.s",
       Grant("u", "1", t + "X"),
       "G.u",
       t + "X" + "payload",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build();
    SendText(c.granter, c.grant);
    Settle();
    SendFrame(c.sender, c.frame);
    ExpectWrites(c.want);
    ExpectLogs({});
  }
}

TEST_F(ForwardingTest, FollowsTunnelTable) {
  Build();
  SendText("G.s", Grant("u", "1-1", kTunnel));
  Settle();
  SendFrame("G.s", kTunnel);
  ExpectWrites({{"G.u", {Binary(kTunnel)}}});
  // A second grant under the same id re-routes.
  SendText("G.s", Grant("t", "1-1", kTunnel));
  Settle();
  SendFrame("G.s", kTunnel);
  SendFrame("G.u", kTunnel);  // no longer an end
  ExpectWrites({{"G.t", {Binary(kTunnel)}}});
  // After the release the id routes nowhere.
  SendText("G.t", Release("s", "1-1"));
  Settle();
  SendFrame("G.s", kTunnel);
  SendFrame("G.t", kTunnel);
  ExpectWrites({});
}

// ---- Group isolation and bounds ------------------------------------------------------------

// A replaced client whose group has since emptied stores nothing and reaches nobody, so fresh
// clients that take the same IDs later find no tunnel they did not grant.
TEST_F(HubTest, ReplacedClientInEmptiedGroupStoresNothing) {
  Add("old", "a", kHashA, "share");
  Add("new", "a", kHashA, "share");
  hub_->Unregister(P("new").client);  // the group is empty now
  Settle();
  SendText("old", Grant("b", "1-1", kTunnel));
  SendText("old", Grant("a", "1-2", kTunnel2));
  hub_->Unregister(P("old").client);
  ExpectLogs({});
  ExpectWrites({});

  Add("a", "a", kHashA, "share");
  Add("b", "b", kHashA, "use");
  Settle();
  SendFrame("b", kTunnel);
  SendFrame("a", kTunnel);
  SendFrame("a", kTunnel2);
  ExpectWrites({});
  // A release by the fresh "b" finds nothing to close either.
  SendText("b", Release("a", "1-1"));
  ExpectLogs({});
}

// Unregister and release examine the tunnels that name their own client, however many other
// tunnels the hub holds.
TEST_F(HubTest, DepartureAndReleaseVisitOnlyTheirOwnTunnels) {
  for (int others : {10, 2000}) {
    SCOPED_TRACE(others);
    Reset();
    Add("s", "s", kHashA, "share");
    Add("u", "u", kHashA, "use");
    Add("x", "x", kHashA, "share");
    Add("bs", "s", kHashB, "share");  // the leaving client's ID in another group
    for (int i = 0; i < others; i++) {
      const std::string bus = std::to_string(i);
      SendText(i % 2 ? "x" : "bs", Grant(i % 2 ? "y" : "u", bus, "other-" + bus));
    }
    SendText("s", Grant("u", "1-1", "mine-1"));
    SendText("s", Grant("u", "1-2", "mine-2"));
    SendText("x", Grant("s", "1-3", "mine-3"));  // "s" as the use end
    Settle();

    uint64_t before = Visits();
    SendText("u", Release("s", "1-2"));
    EXPECT_LE(Visits() - before, 2u) << "release_device visited other tunnels";
    ExpectWrites({{"s", {JSON(RelayedRelease("1-2", "u", "s"))}}});
    before = Visits();
    hub_->Unregister(P("s").client);
    EXPECT_EQ(Visits() - before, 2u) << "Unregister visited other tunnels";
    ExpectLogs(
        {std::string("[hub] tunnel closed: mine-2"), "[hub] client unregistered: id=s name="});
    SendFrame("u", "mine-1");
    SendFrame("x", "mine-3");
    ExpectWrites({{"u", {JSON(Left("s"))}}, {"x", {JSON(Left("s"))}}});
  }
}

// A grant beyond one of the bounds on what a client ID keeps in its group stores nothing,
// leaves the table as it was, is logged and is passed on all the same.
TEST_F(HubTest, GrantsBeyondTheBoundsStoreNoTunnel) {
  auto tid = [](int i) {
    std::string t = "tunnel-" + std::to_string(i);
    t.resize(16, '.');
    return t;
  };
  const std::string kCount = "the client already has 1024 tunnels";
  const std::string kBytes =
      "the client's tunnel ids, client ids and bus ids would exceed 65536 bytes";
  Add("s", "s", kHashA, "share");
  Add("s2", "s2", kHashA, "share");
  Add("u", "u", kHashA, "use");
  Add("bs", "s", kHashB, "share");  // the same ID in another group has bounds of its own
  Add("bu", "u", kHashB, "use");
  SendText("s2", Grant("u", "2-2", tid(-1)));
  for (int i = 0; i < 1024; i++) SendText("s", Grant("u", "x-" + std::to_string(i), tid(i)));
  Settle();

  struct Case {
    std::string sender, grant, log_end;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"s", Grant("u", "1-1", tid(1024)), kCount, false},
      // The tunnel of another client under this id stays.
      {"s", Grant("u", "1-1", tid(-1)), kCount, false},
      {"s2", Grant("u", "2-3", tid(1025)), "", true},
      {"bs", Grant("u", "3-3", tid(1026)), "", true},
      // Replacing one of its own tunnels keeps the count.
      {"s", Grant("u", "1-9", tid(5)), "", true},
      // s2 keeps two tunnels of 16 + 1 + 3 bytes each; one more fills its 64 KiB exactly.
      {"s2", Grant("u", std::string(65536 - 16 - 1, 'b'), tid(1027)), kBytes, false},
      {"s2", Grant("u", std::string(65536 - 2 * 20 - 16 - 1, 'b'), tid(1027)), "", true},
      {"s2", Grant("u", "", tid(1028)), kBytes, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grant.substr(0, 120));
    SendText(c.sender, c.grant);
    const std::string target = c.sender == "bs" ? "bu" : "u";
    ExpectWrites({{target, {Text(c.grant)}}});
    std::vector<std::string> logs = TakeLogs();
    ASSERT_EQ(logs.size(), 1u);
    if (c.stored) {
      EXPECT_TRUE(logs[0].starts_with("[hub] tunnel created: ")) << logs[0];
    } else {
      EXPECT_TRUE(logs[0].starts_with("[hub] tunnel not stored: ")) << logs[0];
      EXPECT_TRUE(logs[0].ends_with(c.log_end)) << logs[0];
    }
  }
  SendFrame("u", tid(1024));
  ExpectWrites({});
  SendFrame("u", tid(-1));
  SendFrame("u", tid(1027));
  ExpectWrites({{"s2", {Binary(tid(-1)), Binary(tid(1027))}}});
  SendFrame("u", tid(5));
  ExpectWrites({{"s", {Binary(tid(5))}}});

  // A release makes room for one more; a departure for all of them.
  SendText("u", Release("s", "1-9"));
  SendText("s", Grant("u", "1-1", tid(2000)));
  SendText("s", Grant("u", "1-2", tid(2001)));
  ExpectLogs(
      {"[hub] tunnel closed: " + tid(5), "[hub] tunnel created: *", "[hub] tunnel not stored: *"});
  hub_->Unregister(P("s").client);
  Add("s", "s", kHashA, "share");
  Settle();
  SendText("s", Grant("u", "1-2", tid(2001)));
  ExpectLogs({"[hub] tunnel created: *"});
}

// The gauges follow joins, replacements, grants, releases and departures, and go back to where
// they were once the hub is gone; grants beyond the bounds are counted by reason.
TEST_F(HubTest, MetricsFollowTheHub) {
  const auto before = HubFigures();
  auto delta = [&](const std::string& name) { return HubFigures().at(name) - before.at(name); };
  auto tid = [](int i) {
    std::string t = "metric-" + std::to_string(i);
    t.resize(16, '.');
    return t;
  };
  Add("s", "s", kHashA, "share");
  Add("u", "u", kHashA, "use");
  Add("bs", "s", kHashB, "share");
  EXPECT_EQ(delta("tolvane_groups"), 2);
  EXPECT_EQ(delta("tolvane_clients{mode=\"share\"}"), 2);
  EXPECT_EQ(delta("tolvane_clients{mode=\"use\"}"), 1);
  // A replacement under another mode moves the client from one mode to the other.
  Add("bs", "s", kHashB, "use");
  EXPECT_EQ(delta("tolvane_clients{mode=\"share\"}"), 1);
  EXPECT_EQ(delta("tolvane_clients{mode=\"use\"}"), 2);

  SendText("s", Grant("u", std::string(65536, 'b'), tid(5)));
  for (int i = 0; i < 1025; i++) SendText("s", Grant("u", "1-" + std::to_string(i), tid(i)));
  SendText("u", Release("s", "1-0"));
  EXPECT_EQ(delta("tolvane_tunnels"), 1023);
  EXPECT_EQ(delta("tolvane_grants_not_stored_total{reason=\"tunnel_limit\"}"), 1);
  EXPECT_EQ(delta("tolvane_grants_not_stored_total{reason=\"byte_limit\"}"), 1);
  EXPECT_EQ(delta("tolvane_text_messages_total{type=\"device_granted\"}"), 1026);
  EXPECT_EQ(delta("tolvane_text_messages_total{type=\"release_device\"}"), 1);
  SendFrame("u", tid(7) + "x");
  SendFrame("u", tid(0) + "x");  // released
  EXPECT_EQ(delta("tolvane_tunnel_frames_forwarded_total"), 1);
  EXPECT_EQ(delta("tolvane_tunnel_bytes_forwarded_total"), 17);
  EXPECT_EQ(delta("tolvane_tunnel_frames_dropped_total{reason=\"no_tunnel\"}"), 1);

  hub_->Unregister(P("u").client);
  EXPECT_EQ(delta("tolvane_unregistrations_total"), 1);
  EXPECT_EQ(delta("tolvane_tunnels"), 0);
  Add("u2", "u2", kHashA, "use");
  SendText("s", Grant("u2", "1-1", tid(1)));
  EXPECT_EQ(delta("tolvane_tunnels"), 1);
  // The hub goes with its groups, members and tunnels.
  Reset();
  for (const char* g : {"tolvane_groups", "tolvane_tunnels", "tolvane_clients{mode=\"share\"}",
                        "tolvane_clients{mode=\"use\"}"}) {
    EXPECT_EQ(delta(g), 0) << g;
  }
}

// Every client value in a signalling log line is escaped and cut; the messages themselves
// pass unchanged.
TEST_F(SignallingTest, LogLinesEscapeAndCutClientValues) {
  const std::string c1 =
      "\xc2\x9b"
      "31m\xc2\x9d"
      "0;t\xe2\x80\xae\xe2\x80\xa8";  // raw in JSON
  const std::string shown = "\\xc2\\x9b31m\\xc2\\x9d0;t\\xe2\\x80\\xae\\xe2\\x80\\xa8";
  const std::string big(1 << 20, 'b');
  const std::string cut = std::string(237, 'b') + "...(+1048339 bytes)";
  struct Case {
    std::string name, sender, data, log;
  };
  const std::vector<Case> cases = {
      {"unknown type", "A.u1", "{\"type\":\"" + c1 + "\"}",
       "[hub] unknown message type from u1: " + shown},
      {"long unknown type", "A.u1", "{\"type\":\"" + big + "\"}",
       "[hub] unknown message type from u1: " + cut},
      // The reader's error shows the offending byte of a C1 control escaped.
      {"invalid message", "A.u1", c1, "[hub] invalid message from u1: invalid character '\\xc2'*"},
      {"grant", "A.s1", Grant(c1, c1, c1),
       "[hub] tunnel created: " + shown + " (share=s1, use=" + shown + ", device=" + shown + ")"},
      {"long grant refused", "A.s1", Grant("u1", big, big),
       "[hub] tunnel not stored: " + cut + " (share=s1, use=u1, device=" + cut +
           "): the client's tunnel ids, client ids and bus ids would exceed 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build();
    SendText(c.sender, c.data);
    ExpectLogs({c.log});
    Settle();
  }

  // A name of 70 KB still reaches the other members whole.
  Build();
  const std::string name(70000, 'n');
  Add("A.n", "n\xc2\x9b", kHashA, "use", name);
  std::vector<Write> got = P("A.s1").conn->Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], JSON(Joined("n\xc2\x9b", "use", name)));
  ExpectLogs({"[hub] client registered: id=n\\xc2\\x9b hash=group-ke..0001 mode=use name=" +
              std::string(239, 'n') + "...(+69761 bytes)"});
}

// ---- Lock discipline -----------------------------------------------------------------------

// A forward parked inside its write holds the hub lock shared: other readers proceed.
TEST_F(HubTest, ReadersRunBesideParkedForward) {
  Add("s", "s", kHashA, "share");
  Add("u", "u", kHashA, "use");
  Add("s2", "s2", kHashB, "share");
  Add("u2", "u2", kHashB, "use");
  SendText("s", Grant("u", "1", kTunnel));
  SendText("s2", Grant("u2", "1", kTunnel2));
  Settle();
  P("u").conn->BlockNext();
  std::thread forward([&] { SendFrame("s", kTunnel); });
  ASSERT_TRUE(P("u").conn->WaitParked());
  SendFrame("s2", kTunnel2);
  SendText("s2", R"({"type":"device_list"})");
  ExpectWrites({{"u2", {Binary(kTunnel2), Text(R"({"type":"device_list"})")}}});
  P("u").conn->Release();
  forward.join();
  ExpectWrites({{"u", {Binary(kTunnel)}}});
}

// A registration parked inside a notice holds the hub lock exclusively; a "ping" is still
// answered, since the answer takes no hub lock.
TEST_F(HubTest, PingTakesNoHubLock) {
  Add("m", "m", kHashA, "use");
  Add("x", "x", kHashB, "use");
  Settle();
  P("m").conn->BlockNext();
  Peer n = MakePeer("n", kHashA, "use");
  std::thread reg([&] { hub_->Register(n.client); });
  ASSERT_TRUE(P("m").conn->WaitParked());
  std::thread ping([&] { SendText("x", R"({"type":"ping"})"); });
  EXPECT_TRUE(P("x").conn->WaitWrites(1, 30s)) << "the ping waited for the hub lock";
  P("m").conn->Release();
  reg.join();
  ping.join();
  ExpectWrites({{"x", {JSON("{\"type\":\"pong\"}\n")}}, {"m", {JSON(Joined("n", "use", ""))}}});
}

// The tunnel-created line is written with no hub lock held: while the grant is parked in the
// logger, an operation that needs the lock exclusively completes.
TEST_F(HubTest, GrantLogsWithoutHubLock) {
  Add("s", "s", kHashA, "share");
  Settle();
  std::mutex m;
  std::condition_variable cv;
  bool parked = false, release = false;
  log::SetSink([&](std::string_view line) {
    if (line.find("tunnel created") == std::string_view::npos) return;
    std::unique_lock<std::mutex> l(m);
    parked = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  });
  std::thread grant([&] { SendText("s", Grant("u", "1", kTunnel)); });
  {
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, 60s, [&] { return parked; }));
  }
  std::atomic<bool> done{false};
  std::thread writer([&] {
    SendText("s", Release("nobody", "1"));  // the group's lock held exclusively, logs nothing
    done = true;
    std::lock_guard<std::mutex> l(m);
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> l(m);
    EXPECT_TRUE(cv.wait_for(l, 30s, [&] { return done.load(); }))
        << "the grant held the hub lock while logging";
    release = true;
    cv.notify_all();
  }
  grant.join();
  writer.join();
}

// ---- Groups and their locks ----------------------------------------------------------------

// A group inside a presence notice holds only its own lock: registrations, departures,
// signalling and frames of other groups go on meanwhile.
TEST_F(HubTest, OtherGroupsGoOnWhileAGroupIsInsideANotice) {
  const std::string list = R"({"type":"device_list"})";
  Peer joiner;
  struct Case {
    std::string name;
    std::function<void()> busy;  // writes a notice to "m" of group A
  };
  const std::vector<Case> cases = {
      {"join", [&] { hub_->Register(joiner.client); }},
      {"departure", [&] { hub_->Unregister(P("l").client); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Add("m", "m", kHashA, "use");
    Add("l", "l", kHashA, "use");
    Add("s", "s", kHashB, "share");
    Add("u", "u", kHashB, "use");
    joiner = MakePeer("n", kHashA, "use");
    SendText("s", Grant("u", "1-1", kTunnel));
    Settle();
    P("m").conn->BlockNext();
    std::thread busy(c.busy);
    ASSERT_TRUE(P("m").conn->WaitParked());
    auto elsewhere = std::async(std::launch::async, [&] {
      SendFrame("s", kTunnel);
      Peer v = MakePeer("v", kHashB, "use");
      hub_->Register(v.client);
      SendText("s", list);
      hub_->Unregister(v.client);
      Peer w = MakePeer("w", kHashC, "use");  // a group formed and gone
      hub_->Register(w.client);
      hub_->Unregister(w.client);
    });
    const bool done = elsewhere.wait_for(30s) == std::future_status::ready;
    P("m").conn->Release();
    busy.join();
    elsewhere.wait();
    EXPECT_TRUE(done) << "another group waited for the busy one";
    EXPECT_EQ(P("u").conn->Take(),
              (std::vector<Write>{Binary(kTunnel), JSON(Joined("v", "use", "")), Text(list),
                                  JSON(Left("v"))}));
    EXPECT_EQ(P("s").conn->Take(),
              (std::vector<Write>{JSON(Joined("v", "use", "")), JSON(Left("v"))}));
  }
}

// A group's entry outlives the member whose group key it was found under: when that member
// leaves or is replaced, and its record is gone, the group is still found by its key.
TEST_F(HubTest, GroupOutlivesTheMemberItWasFoundBy) {
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "left");
    Reset();
    {
      Peer first = MakePeer("a", std::string(kHashA), "share");  // the key's own copy
      hub_->Register(first.client);
      if (replace) {
        Add("b", "a", kHashA, "share");
        hub_->Unregister(first.client);
      } else {
        Add("b", "b", kHashA, "share");
        hub_->Unregister(first.client);
      }
    }
    Settle();
    Add("c", "c", kHashA, "use");
    ExpectWrites({{"b", {JSON(Joined("c", "use", ""))}}});
    hub_->Unregister(P("b").client);
    ExpectWrites({{"c", {JSON(Left(replace ? "a" : "b"))}}});
  }
}

// A broadcast is copied or encoded once: every recipient is handed the same buffer.
TEST_F(HubTest, BroadcastsShareOneBuffer) {
  const std::string list = R"({"type":"device_list","devices":[{"bus_id":"1-1"}]})";
  const std::string released = R"({"type":"device_released","bus_id":"1-1"})";
  Add("s", "s", kHashA, "share");
  Add("u1", "u1", kHashA, "use");
  Add("u2", "u2", kHashA, "use");
  Add("u3", "u3", kHashA, "use");
  Settle();
  Peer n = MakePeer("n", kHashA, "use");
  struct Case {
    std::string name;
    std::function<void()> send;
    std::vector<std::string> recipients;
    Write want;
  };
  const std::vector<Case> cases = {
      {"device_list", [&] { SendText("s", list); }, {"u1", "u2", "u3"}, Text(list)},
      {"device_released", [&] { SendText("u1", released); }, {"u2", "u3"}, Text(released)},
      {"client_joined",
       [&] { hub_->Register(n.client); },
       {"s", "u1", "u2", "u3"},
       JSON(Joined("n", "use", ""))},
      {"client_left",
       [&] { hub_->Unregister(n.client); },
       {"s", "u1", "u2", "u3"},
       JSON(Left("n"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, size_t> before;
    for (auto& [label, p] : peers_) before[label] = p.conn->shared().size();
    c.send();
    std::set<const std::string*> buffers;
    Writes want;
    for (const std::string& r : c.recipients) {
      want[r] = {c.want};
      std::vector<ClientConn::SharedPayload> got = P(r).conn->shared();
      ASSERT_EQ(got.size(), before[r] + 1) << r;
      buffers.insert(got.back().get());
    }
    ExpectWrites(want);
    EXPECT_EQ(buffers.size(), 1u);
  }
}

// ---- Tunnel ids, releases and what is passed on ---------------------------------------------

// A live tunnel id belongs to the client that granted it: a grant from any other client under
// that id is passed on but stores nothing; the granter may replace its own tunnel.
TEST_F(SignallingTest, TunnelIDBelongsToItsGranter) {
  const std::string inUse = "): tunnel id in use";
  struct Case {
    std::string name, sender, grant, target, log;
    std::string frameFrom;  // then sends a frame on the id
    Writes frameWant;
  };
  const std::vector<Case> cases = {
      {"another sharing client",
       "A.s2",
       Grant("u2", "1-1", kTunnel),
       "A.u2",
       "[hub] tunnel not stored: 0123456789abcdef (share=s2, use=u2, device=1-1" + inUse,
       "A.s1",
       {{"A.u1", {Binary(kTunnel)}}}},
      {"a using client naming itself",
       "A.u2",
       Grant("u2", "1-1", kTunnel),
       "A.u2",
       "[hub] tunnel not stored: 0123456789abcdef (share=u2, use=u2, device=1-1" + inUse,
       "A.u2",
       {}},
      {"the using end",
       "A.u1",
       Grant("s1", "1-1", kTunnel),
       "A.s1",
       "[hub] tunnel not stored: 0123456789abcdef (share=u1, use=s1, device=1-1" + inUse,
       "A.u1",
       {{"A.s1", {Binary(kTunnel)}}}},
      {"the granter replaces its own",
       "A.s1",
       Grant("u2", "1-2", kTunnel),
       "A.u2",
       "[hub] tunnel created: 0123456789abcdef (share=s1, use=u2, device=1-2)",
       "A.s1",
       {{"A.u2", {Binary(kTunnel)}}}},
      {"the granter's ID in another group",
       "B.s1",
       Grant("u1", "1-1", kTunnel),
       "B.u1",
       "[hub] tunnel created: 0123456789abcdef (share=s1, use=u1, device=1-1)",
       "A.s1",
       {{"A.u1", {Binary(kTunnel)}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build();
    SendText("A.s1", Grant("u1", "1-1", kTunnel));
    Settle();
    SendText(c.sender, c.grant);
    ExpectWrites({{c.target, {Text(c.grant)}}});
    ExpectLogs({c.log});
    SendFrame(c.frameFrom, kTunnel);
    ExpectWrites(c.frameWant);
  }

  // Once released, the id is free for another client.
  Build();
  SendText("A.s1", Grant("u1", "1-1", kTunnel));
  SendText("A.u1", Release("s1", "1-1"));
  Settle();
  SendText("A.s2", Grant("u2", "2-2", kTunnel));
  ExpectLogs({"[hub] tunnel created: 0123456789abcdef (share=s2, use=u2, device=2-2)"});
  SendFrame("A.u2", kTunnel);
  ExpectWrites({{"A.u2", {Text(Grant("u2", "2-2", kTunnel))}}, {"A.s2", {Binary(kTunnel)}}});
}

// A release removes only the tunnel whose using end is the sender, whose bus id matches and
// whose sharing end is the release's target: bus ids repeat across sharing machines.
TEST_F(SignallingTest, ReleaseNamesTheSharingEnd) {
  const std::string t1 = "tunnel-s1-u1-1-1", t2 = "tunnel-s2-u1-1-1", t3 = "tunnel-s1-u1-2-2",
                    t4 = "tunnel-s1-u2-1-1";
  struct Case {
    std::string sender, target, bus, closed;  // closed: the tunnel that goes, or none
  };
  const std::vector<Case> cases = {
      {"A.u1", "s1", "1-1", t1}, {"A.u1", "s2", "1-1", t2}, {"A.u1", "s1", "2-2", t3},
      {"A.u2", "s1", "1-1", t4}, {"A.u1", "s2", "2-2", ""}, {"A.u1", "zz", "1-1", ""},
      {"A.u2", "s2", "1-1", ""}, {"A.s1", "u1", "1-1", ""},
  };
  // Each tunnel, its using and its sharing end.
  const std::vector<std::array<std::string, 3>> tunnels = {
      {t1, "A.u1", "A.s1"}, {t2, "A.u1", "A.s2"}, {t3, "A.u1", "A.s1"}, {t4, "A.u2", "A.s1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sender + " releases " + c.bus + " of " + c.target);
    Build();
    SendText("A.s1", Grant("u1", "1-1", t1));
    SendText("A.s2", Grant("u1", "1-1", t2));
    SendText("A.s1", Grant("u1", "2-2", t3));
    SendText("A.s1", Grant("u2", "1-1", t4));
    Settle();
    SendText(c.sender, Release(c.target, c.bus));
    ExpectLogs(c.closed.empty() ? std::vector<std::string>{}
                                : std::vector<std::string>{"[hub] tunnel closed: " + c.closed});
    Settle();
    Writes want;
    for (const auto& [t, use, share] : tunnels) {
      SendFrame(use, t);
      if (t != c.closed) want[share].push_back(Binary(t));
    }
    ExpectWrites(want);
  }
}

// A text message that is not valid UTF-8 is not passed on as received (standard clients fail
// their connection on it); what the relay decodes and writes anew is handled as before.
TEST_F(SignallingTest, TextPassedOnOnlyAsValidUTF8) {
  const std::string notUtf8 = "[hub] invalid message from *";
  auto list = [](std::string_view v) {
    return R"({"type":"device_list","devices":[{"bus_id":")" + std::string(v) + R"("}]})";
  };
  struct Case {
    std::string name, sender, data;
    Writes want;
    std::vector<std::string> logs;
  };
  const std::vector<Case> cases = {
      {"device_list, a stray byte", "A.s1", list("1\xff"), {}, {notUtf8}},
      {"device_list, an encoded surrogate", "A.s1", list("\xed\xa0\x80"), {}, {notUtf8}},
      {"device_list, an overlong form", "A.s1", list("\xc0\xaf"), {}, {notUtf8}},
      {"device_list, a cut sequence", "A.s1", list("\xe2\x82"), {}, {notUtf8}},
      {"device_list, past U+10FFFF", "A.s1", list("\xf4\x90\x80\x80"), {}, {notUtf8}},
      {"device_list, a byte past many ASCII ones",
       "A.s1",
       list(std::string(40, 'a') + "\x80"),
       {},
       {notUtf8}},
      {"device_list, valid characters",
       "A.s1",
       list("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"),
       {{"A.u1", {Text(list("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"))}},
        {"A.u2", {Text(list("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"))}}},
       {}},
      {"device_list from a using client", "A.u1", list("\xff"), {}, {}},
      {"device_released",
       "A.s1",
       "{\"type\":\"device_released\",\"bus_id\":\"\xff\"}",
       {},
       {notUtf8}},
      {"device_granted", "A.s1", Grant("u1", "\xff", kTunnel), {}, {notUtf8}},
      {"device_denied",
       "A.s1",
       "{\"type\":\"device_denied\",\"target_client\":\"u1\",\"reason\":\"\xfe\"}",
       {},
       {notUtf8}},
      {"request_device is written anew",
       "A.u1",
       "{\"type\":\"request_device\",\"target_client\":\"s1\",\"bus_id\":\"1\xff\"}",
       {{"A.s1",
         {JSON("{\"bus_id\":\"1\xef\xbf\xbd\",\"from_client\":\"u1\",\"request_id\":\"\","
               "\"target_client\":\"s1\",\"type\":\"request_device\"}\n")}}},
       {}},
      {"release_device is written anew",
       "A.u1",
       "{\"type\":\"release_device\",\"target_client\":\"s1\",\"bus_id\":\"1\xff\"}",
       {{"A.s1", {JSON(RelayedRelease("1\xef\xbf\xbd", "u1", "s1"))}}},
       {}},
      {"ping",
       "A.u1",
       "{\"type\":\"ping\",\"x\":\"\xff\"}",
       {{"A.u1", {JSON("{\"type\":\"pong\"}\n")}}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build();
    SendText(c.sender, c.data);
    ExpectWrites(c.want);
    ExpectLogs(c.logs);
  }
  // A grant dropped for its bytes stores no tunnel.
  Build();
  SendText("A.s1", Grant("u1", "\xff", kTunnel));
  SendFrame("A.u1", kTunnel);
  ExpectWrites({});
  EXPECT_EQ(TakeLogs(),
            (std::vector<std::string>{"[hub] invalid message from s1: text is not valid UTF-8"}));
}

// ---- Log lines that clients cause ------------------------------------------------------------

// Each client may cause a few lines of each kind per second; the rest are counted, and the
// count is written before the next line of that kind or once the second is over.
TEST_F(SignallingTest, ClientLogLinesAreRateLimited) {
  struct Case {
    std::string name, sender, data, line, suppressed, other;  // other: a line of the other kind
  };
  const std::vector<Case> cases = {
      {"invalid message", "A.u1", "not json", "[hub] invalid message from u1: *",
       "invalid message lines from u1 suppressed", R"({"type":"zz"})"},
      {"not UTF-8", "A.s1", "{\"type\":\"device_list\",\"x\":\"\xff\"}",
       "[hub] invalid message from s1: text is not valid UTF-8",
       "invalid message lines from s1 suppressed", R"({"type":"zz"})"},
      {"unknown type, sender escaped", "C.e", R"({"type":"zz"})",
       "[hub] unknown message type from e\\nvil: zz",
       "unknown message type lines from e\\nvil suppressed", "not json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build();
    auto send = [&](int n) {
      for (int i = 0; i < n; i++) SendText(c.sender, c.data);
    };
    send(8);
    ExpectLogs(std::vector<std::string>(5, c.line));
    Advance(999ms);
    send(1);
    hub_->FlushLogLimits();  // the second is not over: nothing to say yet
    ExpectLogs({});
    // Other clients, and the other kind of line, have budgets of their own.
    SendText("A.s2", c.data);
    SendText(c.sender, c.other);
    EXPECT_EQ(TakeLogs().size(), 2u);
    // A new second: a line of the other kind owes nothing of this kind's count...
    Advance(1s);
    SendText(c.sender, c.other);
    EXPECT_EQ(TakeLogs().size(), 1u);
    // ...which comes before this kind's next line.
    send(7);
    ExpectLogs({"[hub] 4 " + c.suppressed, c.line, c.line, c.line, c.line, c.line});
    // What is still owed is written once its second is over, whether or not a line comes: not
    // when the client leaves (a client that comes and goes would write a count each time).
    hub_->Unregister(P(c.sender).client);
    ExpectLogs({"[hub] client unregistered: id=*"});
    Advance(1s);
    hub_->FlushLogLimits();
    ExpectLogs({"[hub] 2 " + c.suppressed});
    hub_->FlushLogLimits();
    ExpectLogs({});
  }
}

// Registrations, takeovers and departures are limited per group key and client ID, whatever
// connection causes them: a storm of connections taking one ID over and over logs a few lines a
// second. Other IDs, and the same ID in another group, have budgets of their own, and budgets
// no longer in use are forgotten.
TEST_F(HubTest, PresenceLogLinesAreLimitedPerClientID) {
  const std::string id(255, 'i');
  std::vector<Peer> storm;
  for (int i = 0; i < 50; i++) {
    storm.push_back(MakePeer(id, kHashA, "use", "n"));
    hub_->Register(storm.back().client);
    if (i == 0) continue;
    // What the server logs about the connection taken over, and its departure (which changes
    // nothing, and is not logged).
    if (hub_->AllowLine(*storm[i - 1].client, ClientLine::kTakeover)) {
      TOLVANE_LOG("[relay] dropping %s: replaced", id.c_str());
    }
    hub_->Unregister(storm[i - 1].client);
  }
  std::vector<std::string> got = TakeLogs();
  auto count = [&](std::string_view prefix) {
    return std::count_if(got.begin(), got.end(),
                         [&](const std::string& l) { return l.starts_with(prefix); });
  };
  EXPECT_EQ(count("[hub] client registered: id=" + id), 5);
  EXPECT_EQ(count("[relay] dropping " + id), 5);
  EXPECT_EQ(got.size(), 10u) << ::testing::PrintToString(got);
  // Another ID, and this ID in another group, log as usual.
  Add("other", "other", kHashA, "use");
  Add("elsewhere", id, kHashB, "use");
  ExpectLogs({"[hub] client registered: id=other*", "[hub] client registered: id=" + id + "*"});

  // Once the second is over the counts are written, one line per kind; then the budgets that
  // were used are forgotten.
  Advance(1s);
  hub_->FlushLogLimits();
  ExpectLogs({"[hub] 45 client registered lines from " + id + " suppressed",
              "[hub] 44 takeover lines from " + id + " suppressed"});
  hub_->Unregister(storm.back().client);
  hub_->Unregister(P("other").client);
  hub_->Unregister(P("elsewhere").client);
  EXPECT_EQ(TakeLogs().size(), 3u);

  // Departures too: a client that comes and goes under one ID.
  for (int i = 0; i < 20; i++) {
    Peer p = MakePeer("c", kHashA, "use", "n");
    hub_->Register(p.client);
    hub_->Unregister(p.client);
  }
  EXPECT_EQ(TakeLogs().size(), 10u);
  Advance(1s);
  hub_->FlushLogLimits();
  ExpectLogs({"[hub] 15 client registered lines from c suppressed",
              "[hub] 15 client unregistered lines from c suppressed"});
}

// With departures left to the thread already handling its group's departures, the others
// return at once; that thread hands the rest on after its slice (here: after each departure),
// and the members hear every departure once, in the order the departures came.
TEST_F(HubTest, DeparturesWaitForNobodyAndKeepTheirOrder) {
  UseDeferringHub();
  Add("stay", "stay", "k", "use");
  for (int i = 0; i < 5; i++)
    Add(std::string("m").append(std::to_string(i)), std::string("m").append(std::to_string(i)), "k",
        "use");
  Settle();
  // m0's departure parks in its notice to "stay", holding the group.
  P("stay").conn->BlockNext();
  std::thread first([&] { hub_->Unregister(P("m0").client); });
  ASSERT_TRUE(P("stay").conn->WaitParked());
  // The later departures are queued behind it and return while the group is held.
  for (int i = 1; i < 5; i++)
    hub_->Unregister(P(std::string("m").append(std::to_string(i))).client);
  P("stay").conn->Release();
  first.join();
  // Each later departure is done in a turn of its own, handed on through `defer`.
  EXPECT_EQ(RunDeferred(), 4u);
  std::vector<Write> want;
  for (int i = 0; i < 5; i++)
    want.push_back(JSON(Left(std::string("m").append(std::to_string(i)))));
  EXPECT_EQ(P("stay").conn->Take(), want);
  // A member that is leaving hears of no departure after its own was asked for (m0's notice
  // may have reached it before).
  for (int i = 1; i < 5; i++) {
    for (const Write& w : P(std::string("m").append(std::to_string(i))).conn->Take()) {
      EXPECT_EQ(w, JSON(Left("m0"))) << "m" << i;
    }
  }
  // Nothing is left queued: the next departure is done at once.
  Add("late", "late", "k", "use");
  Settle();
  hub_->Unregister(P("late").client);
  EXPECT_EQ(P("stay").conn->Take(), std::vector<Write>{JSON(Left("late"))});
  EXPECT_EQ(RunDeferred(), 0u);
}

// A join into a group whose changes another thread is handling returns at once; it is done in
// its turn, after the departure before it, and its `done` says so.
TEST_F(HubTest, JoinWaitsForNobodyAndKeepsItsTurn) {
  UseDeferringHub();
  Add("stay", "stay", "k", "use");
  Add("gone", "gone", "k", "use");
  Settle();
  P("stay").conn->BlockNext();
  std::thread leaving([&] { hub_->Unregister(P("gone").client); });
  ASSERT_TRUE(P("stay").conn->WaitParked());
  Peer late = MakePeer("late", "k", "share");
  std::atomic<int> done{0};
  EXPECT_FALSE(hub_->Register(late.client, [&] { done++; }));
  P("stay").conn->Release();
  leaving.join();
  RunDeferred();
  EXPECT_EQ(done.load(), 1);
  EXPECT_EQ(P("stay").conn->Take(),
            (std::vector<Write>{JSON(Left("gone")), JSON(Joined("late", "share", ""))}));
  // Registered: its messages are handled in the group.
  hub_->HandleTextMessage(late.client, R"({"type":"device_list","devices":[]})");
  EXPECT_EQ(P("stay").conn->Take().size(), 1u);
  hub_->Unregister(late.client);
}

}  // namespace
}  // namespace tolvane::relay

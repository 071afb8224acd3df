// Several groups signal and forward at once while other clients join and leave. Checks that
// members that stayed lost no notice and saw joins and departures in the order the hub made
// them, and that signalling and frames arrived complete and in order. Meant for ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/log/log.h"
#include "internal/relay/hub/fake_conn_test.h"
#include "internal/relay/hub/hub.h"

namespace tolvane::relay {
namespace {

#if defined(TOLVANE_SANITIZED)
constexpr int kCycles = 40;
constexpr int kRounds = 150;
#else
constexpr int kCycles = 200;
constexpr int kRounds = 1000;
#endif
constexpr int kGroups = 3;
constexpr int kChurners = 3;

struct Peer {
  std::shared_ptr<Client> client;
  std::shared_ptr<FakeConn> conn;
};

Peer MakePeer(std::string id, std::string hash, std::string mode) {
  auto conn = std::make_shared<FakeConn>();
  return {std::make_shared<Client>(std::move(id), std::move(hash), std::move(mode), "", conn),
          conn};
}

// "+id" for a join, "-id" for a departure, from a notice or a log line; empty otherwise.
std::string NoticeEvent(const Write& w) {
  constexpr std::string_view kJoined = R"({"type":"client_joined","client_id":")";
  constexpr std::string_view kLeft = R"({"type":"client_left","client_id":")";
  std::string_view b = w.bytes;
  char sign;
  if (b.substr(0, kJoined.size()) == kJoined) {
    sign = '+';
    b.remove_prefix(kJoined.size());
  } else if (b.substr(0, kLeft.size()) == kLeft) {
    sign = '-';
    b.remove_prefix(kLeft.size());
  } else {
    return "";
  }
  return sign + std::string(b.substr(0, b.find('"')));
}
std::string LogEvent(std::string_view line) {
  constexpr std::string_view kReg = "[hub] client registered: id=";
  constexpr std::string_view kUnreg = "[hub] client unregistered: id=";
  size_t at;
  char sign;
  if ((at = line.find(kReg)) != std::string_view::npos) {
    sign = '+';
    line.remove_prefix(at + kReg.size());
  } else if ((at = line.find(kUnreg)) != std::string_view::npos) {
    sign = '-';
    line.remove_prefix(at + kUnreg.size());
  } else {
    return "";
  }
  return sign + std::string(line.substr(0, line.find(' ')));
}

std::string Tunnel(int g) {
  std::string t = "tunnel-group-" + std::to_string(g);
  t.resize(16, '.');
  return t;
}
std::string FramePayload(int g, int i) { return Tunnel(g) + std::to_string(i); }

TEST(HubConcurrencyTest, SignallingAndForwardingWhileMembersComeAndGo) {
  std::mutex log_mu;
  std::vector<std::string> events;  // joins and departures, in the order the hub made them
  log::SetSink([&](std::string_view line) {
    std::string e = LogEvent(line);
    if (e.empty()) return;
    std::lock_guard<std::mutex> l(log_mu);
    events.push_back(std::move(e));
  });

  // The log records every join and departure: on this clock each line of the per-client log
  // budgets comes a second after the one before, so none is left out.
  std::atomic<int64_t> seconds{0};
  HubOptions options;
  options.clock = [&] {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds.fetch_add(1)));
  };
  auto hub = NewHub(std::move(options));
  // Members that stay: a sharing client "s" and two using clients per group.
  std::vector<std::map<std::string, Peer>> stay(kGroups);
  for (int g = 0; g < kGroups; g++) {
    std::string hash = "concurrency-group-" + std::to_string(g);
    for (const auto& [id, mode] :
         {std::pair{"s", "share"}, std::pair{"u1", "use"}, std::pair{"u2", "use"}}) {
      std::string full = std::string("g") + std::to_string(g) + "-" + id;
      stay[g][id] = MakePeer(full, hash, mode);
      hub->Register(stay[g][id].client);
    }
    hub->HandleTextMessage(stay[g]["s"].client, R"({"type":"device_granted","target_client":"g)" +
                                                    std::to_string(g) + R"(-u1","tunnel_id":")" +
                                                    Tunnel(g) + "\"}");
  }
  for (auto& group : stay) {
    for (auto& [id, p] : group) p.conn->Take();
  }
  {
    std::lock_guard<std::mutex> l(log_mu);
    events.clear();
  }

  const std::string list = R"({"type":"device_list","devices":[]})";
  std::vector<std::thread> threads;
  for (int g = 0; g < kGroups; g++) {
    std::string hash = "concurrency-group-" + std::to_string(g);
    std::string gs = std::string("g") + std::to_string(g) + "-";
    // Clients that join and leave, a fresh connection each time.
    for (int c = 0; c < kChurners; c++) {
      threads.emplace_back([&hub, hash, id = gs + "c" + std::to_string(c)] {
        for (int i = 0; i < kCycles; i++) {
          Peer p = MakePeer(id, hash, "use");
          hub->Register(p.client);
          hub->HandleTextMessage(p.client, R"({"type":"ping"})");
          hub->Unregister(p.client);
        }
      });
    }
    // The sharing client: device lists, frames to u1, grants and requests to itself.
    threads.emplace_back([&, g, gs] {
      Peer& s = stay[g]["s"];
      for (int i = 0; i < kRounds; i++) {
        hub->HandleTextMessage(s.client, list);
        hub->HandleBinaryMessage(s.client, FramePayload(g, i));
        hub->HandleTextMessage(s.client, R"({"type":"device_granted","target_client":")" + gs +
                                             R"(u2","bus_id":"2-2","tunnel_id":"side-)" + gs +
                                             "\"}");
      }
    });
    // u1 sends frames back; u2 releases its device and asks for another.
    threads.emplace_back([&, g] {
      Peer& u1 = stay[g]["u1"];
      for (int i = 0; i < kRounds; i++) hub->HandleBinaryMessage(u1.client, FramePayload(g, i));
    });
    threads.emplace_back([&, g, gs] {
      Peer& u2 = stay[g]["u2"];
      for (int i = 0; i < kRounds; i++) {
        hub->HandleTextMessage(u2.client, R"({"type":"release_device","target_client":")" + gs +
                                              R"(s","bus_id":"2-2"})");
        hub->HandleTextMessage(u2.client, R"({"type":"request_device","target_client":")" + gs +
                                              R"(s","bus_id":"1-1"})");
      }
    });
  }
  for (auto& t : threads) t.join();
  log::SetSink(nullptr);

  for (int g = 0; g < kGroups; g++) {
    SCOPED_TRACE("group " + std::to_string(g));
    std::string gs = std::string("g") + std::to_string(g) + "-";
    std::vector<std::string> want;
    for (const std::string& e : events) {
      if (e.compare(1, gs.size(), gs) == 0) want.push_back(e);
    }
    ASSERT_EQ(want.size(), size_t{2 * kChurners * kCycles});

    std::map<std::string, std::vector<Write>> got;
    for (auto& [id, p] : stay[g]) got[id] = p.conn->Take();
    for (auto& [id, writes] : got) {
      SCOPED_TRACE(id);
      std::vector<std::string> notices;
      for (const Write& w : writes) {
        if (std::string e = NoticeEvent(w); !e.empty()) notices.push_back(e);
      }
      EXPECT_EQ(notices, want);
    }

    // Frames arrive whole and in order in both directions; u1 gets every device list.
    std::vector<Write> frames_to_s, frames_to_u1;
    int lists_to_u1 = 0, lists_to_u2 = 0, requests_to_s = 0, releases_to_s = 0;
    for (const Write& w : got["s"]) {
      if (w.kind == WriteKind::kBinary) frames_to_s.push_back(w);
      if (w.bytes.find(R"("type":"request_device")") != std::string::npos) requests_to_s++;
      if (w.bytes.find(R"("type":"release_device")") != std::string::npos) releases_to_s++;
    }
    for (const Write& w : got["u1"]) {
      if (w.kind == WriteKind::kBinary) frames_to_u1.push_back(w);
      if (w == Text(list)) lists_to_u1++;
    }
    for (const Write& w : got["u2"]) lists_to_u2 += w == Text(list);
    ASSERT_EQ(frames_to_s.size(), size_t{kRounds});
    ASSERT_EQ(frames_to_u1.size(), size_t{kRounds});
    for (int i = 0; i < kRounds; i++) {
      EXPECT_EQ(frames_to_s[i], Binary(FramePayload(g, i)));
      EXPECT_EQ(frames_to_u1[i], Binary(FramePayload(g, i)));
    }
    EXPECT_EQ(lists_to_u1, kRounds);
    EXPECT_EQ(lists_to_u2, kRounds);
    EXPECT_EQ(requests_to_s, kRounds);
    EXPECT_EQ(releases_to_s, kRounds);
  }
}

// Groups that form, empty and form again under the same few keys, from several threads at once:
// every registration lands in the one live group of its key, so what a client hears of another
// ID alternates between joins and departures, and nothing is left behind at the end.
TEST(HubConcurrencyTest, GroupsFormAndEmptyUnderTheSameKeys) {
  log::SetSink([](std::string_view) {});
  auto hub = NewHub();
  constexpr int kKeys = 3;
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  std::atomic<int> broken{0};  // notices about one ID that did not alternate
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCycles; i++) {
        std::string hash = "forming-group-", id = "t";
        hash += std::to_string((t + i) % kKeys);
        id += std::to_string(t);
        Peer p = MakePeer(id, hash, t % 2 ? "use" : "share");
        hub->Register(p.client);
        hub->HandleTextMessage(p.client, R"({"type":"device_released"})");
        hub->Unregister(p.client);
        // Of each other ID, this client heard joins and departures by turns.
        std::map<std::string, char> last;
        for (const Write& w : p.conn->Take()) {
          const std::string e = NoticeEvent(w);
          if (e.empty()) continue;
          auto [it, fresh] = last.try_emplace(std::string(e.begin() + 1, e.end()), e[0]);
          if (!fresh && it->second == e[0]) broken++;
          it->second = e[0];
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(broken.load(), 0);

  // Every group emptied: a first client of each key is alone, and only a second one joins it.
  for (int k = 0; k < kKeys; k++) {
    const std::string hash = "forming-group-" + std::to_string(k);
    Peer a = MakePeer("a", hash, "use"), b = MakePeer("b", hash, "use");
    hub->Register(a.client);
    hub->Register(b.client);
    EXPECT_EQ(a.conn->Take(), std::vector<Write>{JSON("{\"type\":\"client_joined\",\"client_id\":"
                                                      "\"b\",\"mode\":\"use\",\"name\":\"\"}\n")});
    EXPECT_TRUE(b.conn->Take().empty());
    hub->Unregister(a.client);
    hub->Unregister(b.client);
  }
  log::SetSink(nullptr);
}

}  // namespace
}  // namespace tolvane::relay

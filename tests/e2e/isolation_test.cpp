// End-to-end tests of what a client cannot do through the real relay binary: reach the tunnels
// of a group whose key it does not know, leave tunnels behind after it is gone, or make the
// relay keep or log more than a bounded amount for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/fixture.h"

namespace tolvane::testing {
namespace {

using namespace std::chrono_literals;

class IsolationE2E : public GroupTest {
 protected:
  static std::string GrantJSON(const std::string& target, const std::string& bus,
                               const std::string& tid) {
    return "{\"type\":\"device_granted\",\"target_client\":\"" + target + "\",\"bus_id\":\"" + bus +
           "\",\"tunnel_id\":\"" + tid + "\"}";
  }

  // Sends a grant from `from` and waits for its log line, which begins with `logged`.
  void SendGrant(RawClient& from, const std::string& grant, const std::string& logged) {
    size_t at = relay().Lines().size();
    ASSERT_TRUE(from.SendText(grant));
    EXPECT_TRUE(relay().WaitForLine(logged, 20s, at).has_value()) << logged;
  }

  // Registers `id` in a group of its own, outside the test's groups.
  void JoinElsewhere(const std::string& name, const std::string& id, const std::string& mode) {
    auto c = Join(UniqueKey(), id, mode);
    ASSERT_NE(c, nullptr);
    clients_[name] = std::move(c);
  }

  static long RelayRssKiB() {
    std::ifstream status("/proc/" + std::to_string(relay().pid()) + "/status");
    std::string key;
    long value = -1;
    while (status >> key) {
      if (key == "VmRSS:") {
        status >> value;
        break;
      }
    }
    return value;
  }
};

// A client in a group of its own that knows only another group's client IDs and tunnel id
// leaves that group's tunnel as it was, whatever it sends and however it leaves.
TEST_F(IsolationE2E, ClientsOfAnotherGroupCannotTouchATunnel) {
  // The names of case n's clients: the victims "S<n>" and "U<n>", the attacker "H<n>".
  auto name = [](char role, int n) { return std::string(1, role).append(std::to_string(n)); };
  struct Case {
    std::string name;
    std::function<void(int n)> attack;
  };
  const std::vector<Case> cases = {
      {"release under the victim's use ID",
       [&](int n) {
         JoinElsewhere(name('H', n), Id(name('U', n)), "use");
         RawClient& h = C(name('H', n));
         ASSERT_TRUE(h.SendText("{\"type\":\"release_device\",\"target_client\":\"" +
                                Id(name('S', n)) + "\",\"bus_id\":\"1-1\"}"));
         ASSERT_TRUE(Barrier(h));
       }},
      {"leaving under the victim's share ID",
       [&](int n) {
         const std::string id = Id(name('S', n));
         JoinElsewhere(name('H', n), id, "share");
         size_t at = relay().Lines().size();
         C(name('H', n)).SendClose(1000);
         ASSERT_TRUE(relay().WaitForLine("[hub] client unregistered: id=" + id + " ", 20s, at));
         clients_.erase(name('H', n));
       }},
      {"grant with the victim's tunnel id",
       [&](int n) {
         JoinElsewhere(name('H', n), Id(name('X', n)), "share");
         const std::string tid = Tid(name('t', n));
         SendGrant(C(name('H', n)), GrantJSON("nobody", "1-1", tid),
                   "[hub] tunnel created: " + tid);
       }},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    const int n = static_cast<int>(i);
    const std::string s = name('S', n), u = name('U', n), tid = Tid(name('t', n));
    JoinAll({{s, "share"}, {u, "use"}}, UniqueKey());
    const std::string grant = GrantJSON(Id(u), "1-1", tid);
    SendGrant(C(s), grant, "[hub] tunnel created: " + tid);
    EXPECT_EQ(Next(C(u)), grant);

    cases[i].attack(n);
    ExpectPasses(u, s, tid + "after the attack");
    ExpectPasses(s, u, tid + "after the attack");
  }
}

// A client replaced under its ID is closed by the relay; a grant it sends once the group has
// emptied stores nothing, so fresh clients that take the same IDs find no tunnel that they did
// not grant.
TEST_F(IsolationE2E, ReplacedClientInAnEmptiedGroupLeavesNoTunnelBehind) {
  const size_t start = relay().Lines().size();
  auto old_a = Join(hash_, Id("A"), "share");
  auto new_a = Join(hash_, Id("A"), "share");
  ASSERT_TRUE(old_a && new_a);
  EXPECT_TRUE(relay().WaitForLine(
      "[relay] dropping " + Id("A") + ": replaced by a newer connection of the same client", 20s,
      start));
  size_t at = relay().Lines().size();
  new_a->SendClose(1000);
  ASSERT_TRUE(relay().WaitForLine("[hub] client unregistered: id=" + Id("A") + " ", 20s, at));

  const std::string tid = Tid("t");
  (void)old_a->SendText(GrantJSON(Id("B"), "1-1", tid));  // may fail: the relay has closed it
  EXPECT_TRUE(old_a->WaitForEof(20s));

  JoinAll({{"A", "share"}, {"B", "use"}});
  ExpectDropped("B", tid + "from the fresh use end");
  ExpectDropped("A", tid + "from the fresh share end");
  for (const std::string& l : relay().Lines()) {
    EXPECT_EQ(l.find("[hub] tunnel created: " + tid), std::string::npos) << l;
  }
}

// Grants with 256 KiB tunnel ids and bus ids reach their target whole, store no tunnel, and
// log one short line each; the granting client can still grant tunnels of a usual size.
TEST_F(IsolationE2E, HugeGrantsStoreNoTunnelAndLogShortLines) {
  JoinAll({{"S", "share"}, {"U", "use"}});
  const std::string long_value(256 * 1024, 'v');
  size_t at = relay().Lines().size();
  for (int i = 0; i < 20; i++) {
    const std::string grant =
        GrantJSON(Id("U"), long_value + std::to_string(i), long_value + std::to_string(i));
    ASSERT_TRUE(C("S").SendText(grant));
    EXPECT_TRUE(Next(C("U")) == grant) << "grant " << i << " changed on the way";
  }
  // The log is written by a thread of its own: wait for the line of a later message of S,
  // which comes after every line its grants caused.
  ASSERT_TRUE(C("S").SendText("{\"type\":\"after-grants\"}"));
  const std::string needle = "[hub] unknown message type from " + Id("S") + ": after-grants";
  std::optional<size_t> end =
      relay().WaitForLineIndex([&](std::string_view l) { return l.ends_with(needle); }, 20s, at);
  ASSERT_TRUE(end.has_value());
  std::vector<std::string> lines = relay().Lines();
  int refused = 0;
  for (size_t i = at; i < *end; i++) {
    EXPECT_LT(lines[i].size(), 2048u) << lines[i].substr(0, 200);
    if (lines[i].find("[hub] tunnel not stored: " + std::string(200, 'v')) != std::string::npos &&
        lines[i].find("...(+") != std::string::npos) {
      refused++;
    }
  }
  EXPECT_EQ(refused, 20);

  const std::string tid = Tid("ok");
  SendGrant(C("S"), GrantJSON(Id("U"), "1-1", tid), "[hub] tunnel created: " + tid);
  Next(C("U"));
  ExpectPasses("U", "S", tid + "payload");
}

// Idle registered clients cost the relay about the size of their registration fields, not a
// multiple of it. Measured as a difference, so that what the relay holds anyway (and whatever
// earlier tests left in it) cancels out: clients with 1 MiB of fields against as many with
// small ones, each set joining the same relay one after the other.
TEST_F(IsolationE2E, IdleClientsKeepAboutTheSizeOfTheirFields) {
#if defined(TOLVANE_SANITIZED)
  GTEST_SKIP() << "the sanitizers' allocator keeps freed memory in quarantine";
#else
  constexpr int kClients = 8;
  constexpr size_t kHalf = 512 * 1024;
  constexpr long kFieldsKiB = 2 * kHalf / 1024;  // about 1 MiB: half the group key, half the name
  int joined = 0;
  auto join = [&](size_t key_extra, size_t name_length) {
    for (int i = 0; i < kClients; i++) {
      const std::string name = std::string("C").append(std::to_string(joined++));
      auto c =
          Join(UniqueKey().append(key_extra, 'k'), Id(name), "use", std::string(name_length, 'n'));
      ASSERT_NE(c, nullptr);
      ASSERT_TRUE(Barrier(*c));
      clients_[name] = std::move(c);
    }
  };
  // A connection gives its idle memory back after 1 s without data; the least of the samples
  // over 2 s is what stays.
  auto settled = [] {
    long least = RelayRssKiB();
    for (auto end = std::chrono::steady_clock::now() + 2s;
         std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(100ms);  // polls a value that has no event to wait for
      least = std::min(least, RelayRssKiB());
    }
    return least;
  };
  // Every loop has served a connection before the measuring starts.
  for (int round = 0; round < 4; round++) join(0, 8);
  const long base = settled();
  ASSERT_GT(base, 0);
  join(0, 8);
  const long small = settled();
  const long per_connection = std::max(0L, small - base) / kClients;
  join(kHalf, kHalf - 200);
  // The fields, and nothing proportional to them besides: a copy of the registration message
  // or of one field would add half their size or more.
  const long limit = kFieldsKiB + kFieldsKiB / 4;
  long fields = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 30s;;) {
    fields = (RelayRssKiB() - small) / kClients - per_connection;
    if (fields <= limit || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(100ms);  // polls a value that has no event to wait for
  }
  EXPECT_LE(fields, limit) << "resident KiB per client for " << kFieldsKiB
                           << " KiB of fields, beyond the " << per_connection
                           << " KiB a client with small fields takes";
#endif
}

}  // namespace
}  // namespace tolvane::testing

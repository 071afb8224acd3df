// The relay binary under memory exhaustion: with its address space limited, clients sending
// large messages make allocations fail; each failure costs its own connection (logged once),
// never the process, and the relay serves again once the load is gone. Without a bound on
// malloc's arenas, a tight limit leaves the loops almost no memory from the start, and a flood
// of connections still costs connections only.
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/relay_process.h"
#include "tests/support/ws_client.h"

namespace tolvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 30s;

// VmSize of process `pid` in bytes, from /proc/PID/status; 0 if unknown.
uint64_t VmSize(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmSize:") {
      uint64_t kb = 0;
      in >> kb;
      return kb << 10;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

std::string Register(const std::string& id) {
  std::string hash = "exhaustion-" + id + "-";
  hash.resize(32, 'k');
  return "{\"type\":\"register\",\"hash\":\"" + hash + "\",\"mode\":\"share\",\"client_id\":\"" +
         id + "\",\"name\":\"\"}";
}

// A client that connected, shook hands and registered as `id`; the relay logged it.
std::unique_ptr<RawClient> Join(RelayProcess& relay, const std::string& id) {
  size_t from = relay.Lines().size();
  auto c = RawClient::Connect("127.0.0.1", relay.port());
  if (!c) {
    ADD_FAILURE() << "connect failed";
    return nullptr;
  }
  if (!c->Handshake()) {
    ADD_FAILURE() << "handshake failed";
    return nullptr;
  }
  if (!c->SendText(Register(id))) {
    ADD_FAILURE() << "sending the registration failed";
    return nullptr;
  }
  if (!relay.WaitForLine("[hub] client registered: id=" + id + " ", kWait, from)) {
    ADD_FAILURE() << "no registration line";
    return nullptr;
  }
  return c;
}

TEST(ExhaustionTest, AllocationFailuresCostTheirConnectionsOnlyAndServiceRecovers) {
#if defined(TOLVANE_SANITIZED)
  GTEST_SKIP() << "sanitizer run-times reserve far more address space than any limit allows";
#endif
  // One malloc arena: a thread's arena is a 64 MiB reservation, which no useful limit leaves
  // room for, and without one glibc maps every small allocation a page of its own.
  const std::vector<std::string> env = {"MALLOC_ARENA_MAX=1"};
  // The relay's own address space once it has served a client, measured on a first run.
  uint64_t base = 0;
  {
    Error err;
    auto probe = StartRelayOnFreePort({.env = env}, &err);
    ASSERT_NE(probe, nullptr) << err.text();
    auto c = Join(*probe, "probe");
    ASSERT_NE(c, nullptr);
    base = VmSize(probe->pid());
  }
  ASSERT_GT(base, 0u);
  // Room for the threads and read buffers of a dozen connections and a few of their 1 MB
  // messages, not for all of them.
  const uint64_t limit = base + (8 << 20);
  Error err;
  auto relay = StartRelayOnFreePort({.env = env, .limits = {{RLIMIT_AS, limit, limit}}}, &err);
  ASSERT_NE(relay, nullptr) << err.text();

  constexpr int kClients = 12;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    auto c = Join(*relay, "heavy-" + std::to_string(i));
    ASSERT_NE(c, nullptr) << "client " << i << " did not register:\n" << relay->StderrText();
    clients.push_back(std::move(c));
  }
  const std::string big(1000000, 'x');
  for (int round = 0; round < 2; ++round) {
    // A client whose connection failed may not take the bytes any more.
    for (auto& c : clients) (void)c->SendBinary(big);
  }
  ASSERT_TRUE(relay->WaitForLine("[relay] connection failed: std::bad_alloc", kWait))
      << "no allocation failed under the limit:\n"
      << relay->StderrText();
  for (auto& c : clients) c->Close();
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(
        relay->WaitForLine("[hub] client unregistered: id=heavy-" + std::to_string(i) + " ", kWait))
        << relay->StderrText();
  }
  ASSERT_FALSE(relay->ExitStatus()) << relay->StderrText();

  // With the load gone, a new client is served, large message included.
  auto later = Join(*relay, "later");
  ASSERT_NE(later, nullptr) << relay->StderrText();
  ASSERT_TRUE(later->SendBinary(big));
  ASSERT_TRUE(later->SendText("{\"type\":\"ping\"}"));
  auto pong = later->ReadMessage(kWait);
  ASSERT_TRUE(pong) << relay->StderrText();
  EXPECT_EQ(pong->data, "{\"type\":\"pong\"}\n");
  EXPECT_FALSE(relay->ExitStatus());
}

// Runs the calling thread (and what it forks) on at most `n` of its CPUs while it lives: the
// relay makes one loop per CPU it may run on.
class FewerCPUs {
 public:
  explicit FewerCPUs(int n) {
    if (::sched_getaffinity(0, sizeof was_, &was_) != 0) return;
    cpu_set_t fewer;
    CPU_ZERO(&fewer);
    for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < n; ++c) {
      if (CPU_ISSET(c, &was_)) {
        CPU_SET(c, &fewer);
        ++taken;
      }
    }
    set_ = ::sched_setaffinity(0, sizeof fewer, &fewer) == 0;
  }
  ~FewerCPUs() {
    if (set_) ::sched_setaffinity(0, sizeof was_, &was_);
  }

 private:
  cpu_set_t was_;
  bool set_ = false;
};

TEST(ExhaustionTest, TightAddressSpaceWithoutArenaBoundAFloodCostsConnectionsOnly) {
#if defined(TOLVANE_SANITIZED)
  GTEST_SKIP() << "sanitizer run-times reserve far more address space than any limit allows";
#endif
  // Eight loops, each with its stack and (memory permitting) its own malloc arena, in 160 MB:
  // allocations on the loops fail from the first connections on.
  FewerCPUs cpus(8);
  constexpr uint64_t kLimit = 160 << 20;
  constexpr int kRounds = 3;
  constexpr int kConnections = 1500;
  const std::string payload(70000, 'x');
  for (int round = 0; round < kRounds; ++round) {
    Error err;
    auto relay = StartRelayOnFreePort({.limits = {{RLIMIT_AS, kLimit, kLimit}}}, &err);
    ASSERT_NE(relay, nullptr) << err.text();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kConnections && !relay->ExitStatus(); ++i) {
      auto c = RawClient::Connect("127.0.0.1", relay->port(), 1s);
      if (!c) continue;  // refused: allowed
      const std::string key = RawClient::NewKey();
      if (!c->SendRaw(c->HandshakeRequest("/ws", {}, key), 1s)) continue;
      auto reply = c->ReadHttpResponse(1s);
      if (!reply || reply->status != 101) continue;
      const std::string id = "flood-" + std::to_string(i);
      (void)c->SendText(Register(id));
      (void)c->SendBinary(std::string_view(payload).substr(0, (i % 4) * 20000 + 10));
      clients.push_back(std::move(c));
    }
    clients.clear();
    // The relay reads the closes of the flood's connections (and whatever they sent), or dies
    // meanwhile: a death shows within the first moments.
    for (auto until = std::chrono::steady_clock::now() + 2s;
         !relay->ExitStatus() && std::chrono::steady_clock::now() < until;) {
      auto c = RawClient::Connect("127.0.0.1", relay->port(), 200ms);
      if (c) (void)c->SendRaw("GET /health HTTP/1.1\r\nHost: x\r\n\r\n", 200ms);
      if (c) (void)c->ReadHttpResponse(200ms);
    }
    if (const std::optional<int> status = relay->ExitStatus()) {
      FAIL() << "round " << round << ": the relay "
             << (WIFSIGNALED(*status)
                     ? "was killed by signal " + std::to_string(WTERMSIG(*status))
                     : "exited with status " + std::to_string(WEXITSTATUS(*status)))
             << ":\n"
             << relay->StderrText();
    }
    EXPECT_EQ(relay->StderrText().find("failed to register TLS destructor"), std::string::npos);
  }
}

}  // namespace
}  // namespace tolvane::testing

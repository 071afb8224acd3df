// The relay's threads are fixed by its event loops, not by its connections: idle clients in
// every state (a keep-alive HTTP connection, a request head on its way, a WebSocket awaiting its
// registration, registered clients) leave the thread count as it was.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/fixture.h"

namespace tolvane::testing {
namespace {

// The Threads: line of /proc/PID/status; -1 if unknown.
int ThreadCount(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "Threads:") {
      int n = -1;
      in >> n;
      return n;
    }
    in.ignore(1 << 20, '\n');
  }
  return -1;
}

class ThreadsTest : public RelayTest {};

TEST_F(ThreadsTest, IdleConnectionsInEveryStateHoldNoThread) {
  constexpr int kRegistered = 2000;
  constexpr int kEach = 50;  // of every other state
  // The test's own descriptors: one per client.
  struct rlimit rl;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  rl.rlim_cur = rl.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < kRegistered + 3 * kEach + 64) GTEST_SKIP() << "open-file limit too low";

  // A connection that has been served once leaves everything the relay starts lazily started.
  auto first = Join(UniqueKey(), "threads-first", "use");
  ASSERT_NE(first, nullptr);
  const int before = ThreadCount(relay().pid());
  ASSERT_GT(before, 0);

  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kEach; ++i) {
    // Keep-alive after a reply.
    auto keep = RawClient::Connect("127.0.0.1", port());
    ASSERT_NE(keep, nullptr);
    ASSERT_TRUE(keep->SendRaw("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(keep->ReadHttpResponse());
    clients.push_back(std::move(keep));
    // Half a request head.
    auto half = RawClient::Connect("127.0.0.1", port());
    ASSERT_NE(half, nullptr);
    ASSERT_TRUE(half->SendRaw("GET /health HTTP/1.1\r\nHo"));
    clients.push_back(std::move(half));
    // Upgraded, not registered.
    auto waiting = Open();
    ASSERT_NE(waiting, nullptr);
    clients.push_back(std::move(waiting));
  }
  const std::string key = UniqueKey();
  for (int i = 0; i < kRegistered; ++i) {
    auto c = Open();
    ASSERT_NE(c, nullptr) << "client " << i;
    ASSERT_TRUE(c->SendText(RegisterJSON(key + std::to_string(i), "threads-" +
                                         std::to_string(i), "share")));
    clients.push_back(std::move(c));
  }
  // Every registration has been handled once each registered client's ping answer is back.
  for (size_t i = clients.size() - kRegistered; i < clients.size(); ++i) {
    ASSERT_TRUE(Barrier(*clients[i])) << "client " << i;
  }
  EXPECT_EQ(ThreadCount(relay().pid()), before);
}

}  // namespace
}  // namespace tolvane::testing

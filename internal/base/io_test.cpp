/*
 * Exercises the iovec, time-out and write helpers: a table of part lists for the first, real clock
 * readings for the second, and a pipe drained by a second thread for the third.
 */
#include "internal/base/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tolvane {
namespace {

TEST(IoTest, AdvanceIovecSkipsWhatWasSent) {
  struct Case {
    std::vector<std::string> parts;
    size_t sent;
    std::vector<std::string> left;
  } cases[] = {
      {{"abc", "de"}, 0, {"abc", "de"}},
      {{"abc", "de"}, 2, {"c", "de"}},
      {{"abc", "de"}, 3, {"de"}},
      {{"abc", "de"}, 4, {"e"}},
      {{"abc", "de"}, 5, {}},
      {{"", "", "ab"}, 0, {"ab"}},
      {{"a", "", "bc"}, 1, {"bc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.parts) + " " + std::to_string(c.sent));
    // The iovecs need writable pointers, so they point into a copy that must outlive the
    // comparison.
    std::vector<std::string> parts = c.parts;
    std::vector<iovec> vec;
    for (std::string& p : parts) vec.push_back({p.data(), p.size()});
    iovec* iov = vec.data();
    int n = static_cast<int>(vec.size());
    AdvanceIovec(&iov, &n, c.sent);
    std::vector<std::string> left;
    for (int i = 0; i < n; i++)
      left.emplace_back(static_cast<char*>(iov[i].iov_base), iov[i].iov_len);
    EXPECT_EQ(left, c.left);
  }
}

TEST(IoTest, PollTimeoutRoundsUpAndKnowsNoDeadline) {
  using Clock = std::chrono::steady_clock;
  EXPECT_EQ(PollTimeout(Clock::time_point::max()), -1);
  EXPECT_EQ(PollTimeout(Clock::now() - std::chrono::seconds(1)), 0);
  // Never early: a poll for the answer ends no sooner than the deadline (10.5 ms is not 10).
  const auto deadline = Clock::now() + std::chrono::microseconds(10500);
  const int soon = PollTimeout(deadline);
  const auto after = Clock::now();
  // PollTimeout read the clock before `after` was taken, so its answer must cover at least the
  // time still left here.
  EXPECT_GE(std::chrono::milliseconds(soon), deadline - after);
  // 10.5 ms rounds up to 11; time spent before the call can only lower it.
  EXPECT_LE(soon, 11);
  EXPECT_EQ(PollTimeout(Clock::now() + std::chrono::hours(24 * 365)), 1 << 30);
}

TEST(IoTest, WriteAllWritesEverythingOrFails) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::string data(1 << 20, 'w');  // more than a pipe holds: several writes
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_TRUE(WriteAll(fds[1], data));
  ::close(fds[1]);
  // The reader stops at end of file, so the write end is closed before the join; only after it may
  // this thread read `got`.
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_FALSE(WriteAll(-1, "x"));
}

}  // namespace
}  // namespace tolvane

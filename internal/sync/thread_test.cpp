// Threads with a chosen stack size, exceptions stopped at the thread's entry, and giving back
// unused stack pages.
#include "internal/sync/thread.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/log/log.h"

namespace tolvane::sync {
namespace {

bool Resident(uintptr_t addr) {
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  unsigned char v = 0;
  if (::mincore(reinterpret_cast<void*>(addr & ~(page - 1)), page, &v) != 0) return false;
  return v & 1;
}

// Touches 64 KiB of stack and returns the address of its deepest byte.
__attribute__((noinline)) uintptr_t TouchDeepStack() {
  volatile char deep[64 << 10];
  for (size_t i = 0; i < sizeof deep; i += 512) deep[i] = static_cast<char>(i);
  return reinterpret_cast<uintptr_t>(&deep[0]);
}

__attribute__((noinline)) int UseStackAgain(int n) {
  volatile char buf[32 << 10];
  std::memset(const_cast<char*>(buf), n, sizeof buf);
  int sum = 0;
  for (size_t i = 0; i < sizeof buf; i += 4096) sum += buf[i];
  return sum;
}

TEST(ThreadTest, StartRunsAndJoins) {
  std::atomic<int> ran{0};
  {
    Thread t;
    ASSERT_TRUE(t.Start([&] { ran = 1; }).ok());
    EXPECT_TRUE(t.joinable());
  }
  EXPECT_EQ(ran.load(), 1);
}

// Log lines of the test, and a wait for one.
class LogLines {
 public:
  LogLines() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  ~LogLines() { log::SetSink(nullptr); }
  bool WaitFor(const std::string& text) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const std::string& l : lines_) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

struct ThrowCase {
  std::function<void()> raise;
  std::string text;
};

const ThrowCase kThrowCases[] = {
    {[] { throw std::bad_alloc(); }, "std::bad_alloc"},
    {[] { throw std::runtime_error("unit broke"); }, "unit broke"},
    {[] { throw 7; }, "unknown exception"},
};

// An exception that leaves a thread's function ends that thread alone, with one log line.
TEST(ThreadTest, ExceptionEndsOnlyItsThreadAndIsLogged) {
  for (const ThrowCase& c : kThrowCases) {
    SCOPED_TRACE(c.text);
    LogLines logs;
    {
      Thread t;
      ASSERT_TRUE(t.Start(c.raise).ok());
    }  // joined
    EXPECT_TRUE(logs.WaitFor("[relay] thread stopped by an exception: " + c.text));
    ASSERT_TRUE(StartDetached(c.raise).ok());
    EXPECT_TRUE(logs.WaitFor("[relay] thread stopped by an exception: " + c.text));
  }
}

TEST(ThreadTest, RunCatchingReportsAndLogsAFailedUnit) {
  LogLines logs;
  int ran = 0;
  EXPECT_TRUE(RunCatching("unit", [&] { ran++; }));
  for (const ThrowCase& c : kThrowCases) {
    EXPECT_FALSE(RunCatching("unit", c.raise));
    EXPECT_TRUE(logs.WaitFor("[relay] unit stopped by an exception: " + c.text));
  }
  EXPECT_EQ(ran, 1);
}

TEST(ThreadTest, ReleaseUnusedStackDropsDeepPagesAndTheThreadGoesOn) {
  uintptr_t deep = 0;
  bool before = false, after = false;
  int sum = 0;
  Thread t;
  ASSERT_TRUE(t.Start([&] {
                 deep = TouchDeepStack();
                 before = Resident(deep);
                 ReleaseUnusedStack();
                 after = Resident(deep);
                 sum = UseStackAgain(1);  // the released pages come back as zeros, then used
               }).ok());
  t.Join();
  if (!before) GTEST_SKIP() << "the deep frame is not on the thread's stack here";
  EXPECT_FALSE(after);
  EXPECT_EQ(sum, 8);
}

TEST(ThreadTest, ReleaseUnusedStackOnTheMainThreadDoesNothing) {
  // Only checks that it returns and the caller's frame is intact.
  volatile int mark = 42;
  ReleaseUnusedStack();
  EXPECT_EQ(mark, 42);
}

}  // namespace
}  // namespace tolvane::sync

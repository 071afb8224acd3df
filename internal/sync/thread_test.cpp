// Threads with a chosen stack size, and giving back unused stack pages.
#include "internal/sync/thread.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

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

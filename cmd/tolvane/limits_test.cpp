// The descriptor table grown at start-up: to the soft limit, or to the most reserved when the
// limit is higher, with nothing left open. Each case runs in a child of its own, whose table
// starts as small as a fresh process's.
#include "cmd/tolvane/limits.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tolvane::cmd {
namespace {

// The table's size as /proc/self/status gives it ("FDSize:"), or -1. Only system calls: this
// runs in a child forked from a process with threads.
long TableSize() {
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[8192];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char* p = std::strstr(buf, "FDSize:");
  return p == nullptr ? -1 : std::strtol(p + 7, nullptr, 10);
}

// In a child with the soft limit at `soft`: reserves, then writes the table's size, and whether
// the lowest free descriptor is what it was before and the mark reserved up to is free, to
// `out`.
void Child(rlim_t soft, int out) {
  rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(2);
  lim.rlim_cur = soft;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(3);
  int before = ::eventfd(0, EFD_CLOEXEC);
  ::close(before);
  ReserveDescriptorTable();
  int after = ::eventfd(0, EFD_CLOEXEC);
  const int mark = static_cast<int>(std::min<rlim_t>(soft, kReservedDescriptors) - 1);
  const bool mark_free = ::fcntl(mark, F_GETFD) < 0 && errno == EBADF;
  long result[2] = {TableSize(), after == before && mark_free ? 1L : 0L};
  (void)!::write(out, result, sizeof result);
  ::_exit(0);
}

TEST(ReserveDescriptorTableTest, GrowsTheTableToTheLimitOrTheMostReservedAndLeavesNothingOpen) {
  rlimit lim;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  struct Case {
    rlim_t soft;
    long want;  // the least table size expected
  };
  const Case cases[] = {
      {std::min<rlim_t>(1000, lim.rlim_max),
       static_cast<long>(std::min<rlim_t>(1000, lim.rlim_max))},
      {lim.rlim_max, static_cast<long>(std::min<rlim_t>(lim.rlim_max, kReservedDescriptors))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.soft);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) Child(c.soft, fds[1]);
    ::close(fds[1]);
    long result[2] = {-1, 0};
    ASSERT_EQ(::read(fds[0], result, sizeof result), static_cast<ssize_t>(sizeof result));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_GE(result[0], c.want);
    // Never more than the reservation needs: the kernel rounds up to a power of two.
    EXPECT_LE(result[0], 2 * c.want);
    EXPECT_EQ(result[1], 1) << "a descriptor was left open";
  }
}

}  // namespace
}  // namespace tolvane::cmd

/*
 * Turns partial writes and deadlines into plain loops and arithmetic; the functions keep no state
 * and do not call each other.
 */
#include "internal/base/io.h"

#include <unistd.h>

#include <cerrno>

namespace tolvane {

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part of the data, so the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void AdvanceIovec(iovec** iov, int* iovcnt, size_t n) {
  while (*iovcnt > 0 && n >= (*iov)->iov_len) {
    n -= (*iov)->iov_len;
    ++*iov;
    --*iovcnt;
  }
  if (*iovcnt > 0) {
    (*iov)->iov_base = static_cast<char*>((*iov)->iov_base) + n;
    (*iov)->iov_len -= n;
  }
}

int PollTimeout(std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  if (deadline == Clock::time_point::max()) return -1;
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // Capped before the cast, since a far deadline's count may not fit an int.
  return ms > 1 << 30 ? 1 << 30 : static_cast<int>(ms);
}

}  // namespace tolvane

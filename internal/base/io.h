// Low-level descriptor helpers shared by the layers that write to sockets and streams: writing
// a whole buffer to a blocking descriptor, advancing an iovec array past the bytes a partial
// send took, and the poll() time-out that waits until a deadline. Any thread.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <string_view>

namespace tolvane {

// Writes all of `data` to the blocking descriptor `fd`, retrying after EINTR; false (errno set)
// when a write fails.
bool WriteAll(int fd, std::string_view data);

// Moves *iov / *iovcnt past the first `n` bytes (as a send that took n bytes leaves them):
// entries wholly sent are dropped, the first one left starts after its sent part. Entries of
// zero length at the front are dropped too. n must not exceed what the entries hold.
void AdvanceIovec(iovec** iov, int* iovcnt, size_t n);

// The poll() time-out in milliseconds until `deadline`: -1 for time_point::max() (no deadline),
// 0 once it has passed, otherwise rounded up, so that a wake-up is never early, and capped at
// 2^30 ms.
int PollTimeout(std::chrono::steady_clock::time_point deadline);

}  // namespace tolvane

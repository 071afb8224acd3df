#include "cmd/tolvane/limits.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace tolvane::cmd {

void RaiseOpenFileLimit() {
  rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == lim.rlim_max) return;
  rlim_t target = lim.rlim_max;
  if (target == RLIM_INFINITY) {
    // The soft limit may not exceed the kernel's ceiling, whatever the hard limit says.
    unsigned long long ceiling = 0;
    if (std::FILE* f = std::fopen("/proc/sys/fs/nr_open", "re")) {
      if (std::fscanf(f, "%llu", &ceiling) != 1) ceiling = 0;
      std::fclose(f);
    }
    if (ceiling == 0) return;
    target = static_cast<rlim_t>(ceiling);
  }
  if (target <= lim.rlim_cur) return;
  lim.rlim_cur = target;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

void ReserveDescriptorTable() {
  rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur < 2) return;
  const int top = static_cast<int>(
      std::min<rlim_t>(lim.rlim_cur, static_cast<rlim_t>(kReservedDescriptors)) - 1);
  // Taking the lowest free descriptor at or above `top` grows the table to cover it; a
  // descriptor of our own to copy, so that nothing the process holds is touched.
  const int base = ::eventfd(0, EFD_CLOEXEC);
  if (base < 0) return;
  const int high = ::fcntl(base, F_DUPFD_CLOEXEC, top);
  if (high >= 0) ::close(high);
  ::close(base);
}

}  // namespace tolvane::cmd

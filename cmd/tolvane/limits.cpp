#include "cmd/tolvane/limits.h"

#include <sys/resource.h>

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

}  // namespace tolvane::cmd

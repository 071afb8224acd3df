// Process limits the relay adjusts at start-up. Main thread, before any other thread exists.
#pragma once

namespace tolvane::cmd {

// Raises the soft limit on open descriptors (RLIMIT_NOFILE) to the hard limit, so that the
// number of clients is bounded by what the system allows rather than by a shell's default soft
// limit (often 1024). When the hard limit is unlimited, the kernel's ceiling
// (/proc/sys/fs/nr_open) is taken instead. Silent: a failure leaves the limit as it was.
void RaiseOpenFileLimit();

}  // namespace tolvane::cmd

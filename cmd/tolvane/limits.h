// Process limits the relay adjusts at start-up. Main thread, before any other thread exists.
#pragma once

namespace tolvane::cmd {

// Raises the soft limit on open descriptors (RLIMIT_NOFILE) to the hard limit, so that the
// number of clients is bounded by what the system allows rather than by a shell's default soft
// limit (often 1024). When the hard limit is unlimited, the kernel's ceiling
// (/proc/sys/fs/nr_open) is taken instead. Silent: a failure leaves the limit as it was.
void RaiseOpenFileLimit();

// The most descriptors the table is grown to ahead of need.
constexpr int kReservedDescriptors = 65536;

// Grows the process's descriptor table now to hold min(soft RLIMIT_NOFILE, kReservedDescriptors)
// descriptors, while only the main thread exists. The kernel grows the table by doubling as
// descriptors are taken; in a process of more than one thread each growth waits for an RCU grace
// period (15-20 ms on a small VM), and every thread that takes a descriptor meanwhile waits
// with it. A relay filling up with clients would stall every accept at 256, 512, ... open
// descriptors. Grown here it costs kernel memory only, 8 bytes a slot (512 KiB at the most), and
// the table is never shrunk. Silent: a failure leaves the table to grow as it would have.
void ReserveDescriptorTable();

}  // namespace tolvane::cmd

// Threads with a chosen stack size.
//
// StartDetached runs a function on a new detached thread whose stack is `stack_size` bytes
// (rounded up to what the system accepts); creation failure (no thread, no memory) is
// returned, never thrown. An exception that leaves a thread's function ends that thread only:
// it is logged ("[relay] thread stopped by an exception: <text>") and the process goes on.
// Long-lived loops catch inside with RunCatching, once per unit of work, so that one failed
// unit costs only itself.
// Thread is the joinable form: its destructor joins. Stack pages are reserved, not touched,
// so a thread costs resident memory only for the stack it really uses. ReleaseUnusedStack gives
// back the pages that a deeper call path touched once and the thread no longer uses.
//
// Any thread may start threads. A Thread object is owned by one thread at a time.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

#include "internal/base/error.h"

namespace tolvane::sync {

#if defined(TOLVANE_SANITIZED)
// Sanitizers need much more stack per frame.
inline constexpr size_t kDefaultStackSize = 4 << 20;
#else
inline constexpr size_t kDefaultStackSize = 256 << 10;
#endif

Error StartDetached(std::function<void()> fn, size_t stack_size = kDefaultStackSize);

// Runs `fn`; an exception that leaves it is logged as "[relay] <what> stopped by an exception:
// <text>" and swallowed. True when `fn` returned normally.
bool RunCatching(const char* what, const std::function<void()>& fn);

// Returns to the system the pages of the calling thread's stack that lie wholly below the
// caller's frame: they hold nothing live, and read as zeros when touched again. For a thread
// about to wait for long after a deep call path (a connection thread gone idle). Costs one
// madvise(); does nothing on the main thread or where the stack bounds are unknown.
void ReleaseUnusedStack();

class Thread {
 public:
  Thread() = default;
  ~Thread() { Join(); }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  Error Start(std::function<void()> fn, size_t stack_size = kDefaultStackSize);
  void Join();
  bool joinable() const { return started_; }

 private:
  pthread_t tid_{};
  bool started_ = false;
};

}  // namespace tolvane::sync

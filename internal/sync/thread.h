// Threads with a chosen stack size.
//
// StartDetached runs a function on a new detached thread whose stack is `stack_size` bytes
// (rounded up to what the system accepts); creation failure is returned, never thrown.
// Thread is the joinable form: its destructor joins. Stack pages are reserved, not touched,
// so a thread costs resident memory only for the stack it really uses.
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

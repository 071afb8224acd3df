#include "internal/sync/thread.h"

#include <limits.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cxxabi.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>

#include "internal/log/log.h"

namespace tolvane::sync {
namespace {

void* Trampoline(void* arg) {
  {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
    RunCatching("thread", *fn);
  }
  // The system keeps the stacks of ended threads for reuse: what this one touched goes back
  // now, instead of staying resident in that cache.
  ReleaseUnusedStack();
  return nullptr;
}

Error Create(pthread_t* tid, std::function<void()> fn, size_t stack_size, bool detached) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_size < static_cast<size_t>(PTHREAD_STACK_MIN)) stack_size = PTHREAD_STACK_MIN;
  pthread_attr_setstacksize(&attr, stack_size);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  std::function<void()>* heap_fn = nullptr;
  try {
    heap_fn = new std::function<void()>(std::move(fn));
  } catch (const std::bad_alloc&) {
    pthread_attr_destroy(&attr);
    return Error::New(ErrnoText("pthread_create", ENOMEM));
  }
  int rc = pthread_create(tid, &attr, Trampoline, heap_fn);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete heap_fn;
    return Error::New(ErrnoText("pthread_create", rc));
  }
  return Error();
}

// The lowest address of the calling thread's stack, or 0 when unknown (the main thread, whose
// bounds glibc finds only by reading /proc).
uintptr_t StackLow() {
  thread_local uintptr_t low = 0;
  thread_local bool known = false;
  if (!known) {
    known = true;
    pthread_attr_t attr;
    if (::getpid() != ::gettid() && pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) low = reinterpret_cast<uintptr_t>(addr);
      pthread_attr_destroy(&attr);
    }
  }
  return low;
}

}  // namespace

bool RunCatching(const char* what, const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation unwinds through here and must go on
  } catch (...) {
    TOLVANE_LOG("[relay] %s stopped by an exception: %s", what, CurrentExceptionText());
    return false;
  }
}

__attribute__((noinline)) void ReleaseUnusedStack() {
  static const uintptr_t kPage = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  uintptr_t low = (StackLow() + kPage - 1) & ~(kPage - 1);
  if (low == 0) return;
  // Room below this frame for the call into the kernel; a page that holds any of it stays.
  constexpr uintptr_t kRoom = 1024;
  uintptr_t frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  uintptr_t end = (frame - kRoom) & ~(kPage - 1);
  if (end <= low) return;
  ::syscall(SYS_madvise, low, end - low, MADV_DONTNEED);
}

Error StartDetached(std::function<void()> fn, size_t stack_size) {
  pthread_t tid;
  return Create(&tid, std::move(fn), stack_size, true);
}

Error Thread::Start(std::function<void()> fn, size_t stack_size) {
  Join();
  Error err = Create(&tid_, std::move(fn), stack_size, false);
  started_ = err.ok();
  return err;
}

void Thread::Join() {
  if (started_) {
    pthread_join(tid_, nullptr);
    started_ = false;
  }
}

}  // namespace tolvane::sync

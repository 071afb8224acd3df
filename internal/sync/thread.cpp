#include "internal/sync/thread.h"

#include <limits.h>

#include <memory>

namespace tolvane::sync {
namespace {

void* Trampoline(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

Error Create(pthread_t* tid, std::function<void()> fn, size_t stack_size, bool detached) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_size < static_cast<size_t>(PTHREAD_STACK_MIN)) stack_size = PTHREAD_STACK_MIN;
  pthread_attr_setstacksize(&attr, stack_size);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* heap_fn = new std::function<void()>(std::move(fn));
  int rc = pthread_create(tid, &attr, Trampoline, heap_fn);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete heap_fn;
    return Error::New(ErrnoText("pthread_create", rc));
  }
  return Error();
}

}  // namespace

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

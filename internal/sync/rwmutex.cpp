#include "internal/sync/rwmutex.h"

#include <cstdlib>

namespace tolvane::sync {

RWMutex::RWMutex() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // The non-recursive writer preference is the only glibc kind that really blocks new
  // readers while a writer waits (PREFER_WRITER_NP behaves like PREFER_READER_NP).
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  if (pthread_rwlock_init(&rw_, &attr) != 0) std::abort();
  pthread_rwlockattr_destroy(&attr);
}

RWMutex::~RWMutex() { pthread_rwlock_destroy(&rw_); }

void RWMutex::lock() {
  if (pthread_rwlock_wrlock(&rw_) != 0) std::abort();
}
bool RWMutex::try_lock() { return pthread_rwlock_trywrlock(&rw_) == 0; }
void RWMutex::unlock() { pthread_rwlock_unlock(&rw_); }
void RWMutex::lock_shared() {
  if (pthread_rwlock_rdlock(&rw_) != 0) std::abort();
}
bool RWMutex::try_lock_shared() { return pthread_rwlock_tryrdlock(&rw_) == 0; }
void RWMutex::unlock_shared() { pthread_rwlock_unlock(&rw_); }

}  // namespace tolvane::sync

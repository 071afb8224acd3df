// RWMutex: a reader/writer lock whose waiting writer holds back new readers.
//
// glibc's default rwlock (and so std::shared_mutex) lets new readers overtake a waiting
// writer, so a steady stream of readers can starve writers for ever. This one is a pthread
// rwlock configured to prefer writers: once a writer waits, new shared holds wait behind it.
// Not re-entrant: a thread must never ask for it while it already holds it.
//
// Meets the Lockable and SharedLockable requirements, so std::unique_lock and
// std::shared_lock work with it. Any thread may use it.
#pragma once

#include <pthread.h>

namespace tolvane::sync {

class RWMutex {
 public:
  RWMutex();
  ~RWMutex();
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rw_;
};

}  // namespace tolvane::sync

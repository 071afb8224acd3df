#include "internal/websocket/budget.h"

#include <pthread.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "internal/websocket/websocket.h"

namespace tolvane::websocket {

MemoryBudget::MemoryBudget(size_t limit) : limit_(limit) {
  if (limit_ == 0) return;
  thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "budget");
    Enforce();
  });
}

MemoryBudget::~MemoryBudget() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (!thread_.joinable()) return;
  // The last connection that referred to the budget may go on the budget's own thread.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

size_t MemoryBudget::DefaultLimit() {
  uint64_t mem = static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                 static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  // cgroup v2: "max" or a number of bytes.
  std::ifstream in("/sys/fs/cgroup/memory.max");
  std::string v;
  if (in >> v && v != "max") {
    try {
      uint64_t cg = std::stoull(v);
      if (cg > 0 && cg < mem) mem = cg;
    } catch (...) {
      // an unreadable limit leaves the physical memory
    }
  }
  return static_cast<size_t>(mem / 4);
}

void MemoryBudget::Add(size_t n) {
  size_t now = held_.fetch_add(n, std::memory_order_relaxed) + n;
  if (limit_ != 0 && now > limit_ && !over_.exchange(true)) {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  }
}

void MemoryBudget::Sub(size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }

void MemoryBudget::RefShared(const void* p, size_t n) {
  bool first;
  {
    std::lock_guard<std::mutex> lock(mu_);
    first = shared_[p]++ == 0;
  }
  if (first) Add(n);
}

void MemoryBudget::UnrefShared(const void* p, size_t n) {
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = shared_.find(p);
    if (it != shared_.end() && --it->second == 0) {
      shared_.erase(it);
      last = true;
    }
  }
  if (last) Sub(n);
}

void MemoryBudget::Track(Conn* c, std::weak_ptr<Conn> ref) {
  std::lock_guard<std::mutex> lock(mu_);
  tracked_[c] = std::move(ref);
}

void MemoryBudget::Untrack(Conn* c) {
  std::lock_guard<std::mutex> lock(mu_);
  tracked_.erase(c);
}

void MemoryBudget::Enforce() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || over_.load(); });
    if (stop_) return;
    while (Held() > limit_) {
      // The connection whose queue holds the most fails first.
      std::shared_ptr<Conn> victim;
      size_t most = 0;
      for (auto& [c, ref] : tracked_) {
        std::shared_ptr<Conn> conn = ref.lock();
        if (conn && conn->Queued() > most) {
          most = conn->Queued();
          victim = std::move(conn);
        }
      }
      if (!victim) break;  // what is held is not in any queue (messages being read)
      lock.unlock();
      victim->Shutdown(ErrorKind::kLimit, kOverBudgetText, EndCause::kOverBudget);
      victim.reset();
      lock.lock();
    }
    // From here on the next byte over the limit wakes the thread again.
    over_.store(false);
  }
}

}  // namespace tolvane::websocket

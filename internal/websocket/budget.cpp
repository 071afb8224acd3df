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

MemoryBudget::Shard& MemoryBudget::ShardOf(const void* p) {
  // Fibonacci hashing of the address: its top bits pick the shard.
  const uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)) * 0x9E3779B97F4A7C15u;
  return shards_[h >> 58];
}

void MemoryBudget::RefShared(const void* p, size_t n) {
  Shard& s = ShardOf(p);
  bool first;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    first = s.shared[p]++ == 0;
  }
  if (first) Add(n);
}

void MemoryBudget::UnrefShared(const void* p, size_t n) {
  Shard& s = ShardOf(p);
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.shared.find(p);
    if (it != s.shared.end() && --it->second == 0) {
      s.shared.erase(it);
      last = true;
    }
  }
  if (last) Sub(n);
}

void MemoryBudget::Track(Conn* c, std::weak_ptr<Conn> ref) {
  Shard& s = ShardOf(c);
  std::lock_guard<std::mutex> lock(s.mu);
  s.tracked[c] = std::move(ref);
}

void MemoryBudget::Untrack(Conn* c) {
  Shard& s = ShardOf(c);
  std::lock_guard<std::mutex> lock(s.mu);
  s.tracked.erase(c);
}

void MemoryBudget::Enforce() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || over_.load(); });
    if (stop_) return;
    lock.unlock();
    while (Held() > limit_) {
      // The connection whose queue holds the most fails first.
      std::shared_ptr<Conn> victim;
      size_t most = 0;
      for (Shard& s : shards_) {
        std::lock_guard<std::mutex> shard_lock(s.mu);
        for (auto& [c, ref] : s.tracked) {
          std::shared_ptr<Conn> conn = ref.lock();
          if (conn && conn->Queued() > most) {
            most = conn->Queued();
            victim = std::move(conn);
          }
        }
      }
      if (!victim) break;  // what is held is not in any queue (messages being read)
      victim->Shutdown(ErrorKind::kLimit, kOverBudgetText, EndCause::kOverBudget);
      victim.reset();
    }
    lock.lock();
    // From here on the next byte over the limit wakes the thread again.
    over_.store(false);
  }
}

}  // namespace tolvane::websocket

// MemoryBudget: one process-wide limit on the bytes the relay holds for its clients.
//
// Send queues report the bytes they copy, and the buffers they share with other queues once per
// buffer (however many queues refer to it); frame readers report their message buffers. When
// the bytes held pass the limit, the budget's own thread fails the connections whose send
// queues hold the most, one after the other, until the figure is back under the limit; each
// such connection ends like one whose queue went over its hard limit, with the reason
// kOverBudgetText.
//
// Shared by the server and every connection that counts against it. Every method may be
// called from any thread. The registries of shared buffers and of connections with queued bytes
// are spread over shards, each under its own lock, so that the loops' writes seldom meet on
// one; a shard's lock is taken after a connection's send lock, and the budget's thread takes a
// connection's send lock only with every shard's lock released.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace tolvane::websocket {

class Conn;

inline constexpr std::string_view kOverBudgetText = "websocket: over the relay's memory budget";

class MemoryBudget {
 public:
  // `limit` bytes; 0 means no limit (nothing is started).
  explicit MemoryBudget(size_t limit);
  ~MemoryBudget();
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // A quarter of the memory this process may use: the physical memory, or the cgroup's
  // memory limit when that is lower.
  static size_t DefaultLimit();

  size_t Limit() const { return limit_; }
  size_t Held() const { return held_.load(std::memory_order_relaxed); }
  // Whether `n` more bytes stay within the limit: memory kept only for reuse (a reader's spare
  // buffers) is kept only then, so that it never makes the budget fail a connection.
  bool HasRoomFor(size_t n) const { return limit_ == 0 || Held() + n <= limit_; }

  void Add(size_t n);
  void Sub(size_t n);
  // A queue refers to the shared buffer at `p` of `n` bytes / lets go of one reference.
  void RefShared(const void* p, size_t n);
  void UnrefShared(const void* p, size_t n);

  // Connections whose queues hold bytes, so that the largest can be found.
  void Track(Conn* c, std::weak_ptr<Conn> ref);
  void Untrack(Conn* c);

 private:
  void Enforce();

  const size_t limit_;
  std::atomic<size_t> held_{0};
  std::atomic<bool> over_{false};  // the thread has been woken for the current excess

  struct Shard {
    std::mutex mu;
    std::unordered_map<const void*, size_t> shared;  // buffer -> references from queues
    std::unordered_map<Conn*, std::weak_ptr<Conn>> tracked;
  };
  static constexpr size_t kShards = 64;
  Shard& ShardOf(const void* p);

  std::mutex mu_;  // stop_ and the thread's wake-ups
  std::condition_variable cv_;
  bool stop_ = false;
  std::array<Shard, kShards> shards_;
  std::thread thread_;
};

}  // namespace tolvane::websocket

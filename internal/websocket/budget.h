// MemoryBudget: one process-wide limit on the bytes the relay holds for its clients.
//
// What is counted is what is held, never what a peer announced: send queues report the bytes
// they copy, and the buffers they share with other queues once per buffer (however many queues
// refer to it); frame readers report the pages of their message buffers that payload has filled;
// a connection's owner reports what it keeps for the connection (a client's registration
// fields). When the bytes held pass the limit, the budget's own thread fails the connections
// that hold the most (queued, being read and kept for them together), one after the other, until
// what is left, less what the connections already failed are about to give back, is under the
// limit; each such connection ends like one whose queue went over its hard limit, with the
// reason kOverBudgetText.
//
// The limit is fixed, or follows a source (a quarter of the memory the process may use, see
// ProcessMemoryLimit), which the budget's thread reads again every recheck period.
//
// Shared by the server and every connection that counts against it. Every method may be
// called from any thread. The registries of shared buffers and of connections that hold bytes
// are spread over shards, each under its own lock, so that the loops' writes seldom meet on
// one; a shard's lock is taken after a connection's send lock, and the budget's thread takes a
// connection's send lock only with every shard's lock released.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace tolvane::websocket {

class Conn;

inline constexpr std::string_view kOverBudgetText = "websocket: over the relay's memory budget";

// The lowest memory limit of the control groups named in `self_cgroup` (the text of
// /proc/self/cgroup) and of their ancestors, as the files under `root` (/sys/fs/cgroup) give
// them: cgroup v2's memory.max (in the unified hierarchy at `root`, or at `root`/unified), v1's
// memory.limit_in_bytes (at `root`/memory). A group whose directory is not there (a
// namespace's view) is passed over; `root` itself, the group of a namespace, counts too.
// UINT64_MAX when no limit is set.
uint64_t CgroupMemoryLimit(std::string_view self_cgroup, const std::string& root);

// The memory this process may use: the physical memory, or the lowest limit of its own control
// groups (CgroupMemoryLimit over /proc/self/cgroup and /sys/fs/cgroup) when that is lower.
uint64_t ProcessMemoryLimit();

class MemoryBudget {
 public:
  // A fixed limit of `limit` bytes; 0 means no limit (nothing is started).
  explicit MemoryBudget(size_t limit);
  // A limit that follows `source` (bytes; 0 means no limit), read now and again every
  // `recheck` on the budget's thread; `on_change`, if given, is told every new value there.
  MemoryBudget(std::function<size_t()> source, std::chrono::milliseconds recheck,
               std::function<void(size_t)> on_change = {});
  ~MemoryBudget();
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // A quarter of ProcessMemoryLimit().
  static size_t DefaultLimit();

  size_t Limit() const { return limit_.load(std::memory_order_relaxed); }
  size_t Held() const { return held_.load(std::memory_order_relaxed); }
  // Whether `n` more bytes stay within the limit: memory kept only for reuse (a reader's spare
  // buffers) is kept only then, so that it never makes the budget fail a connection.
  bool HasRoomFor(size_t n) const {
    const size_t limit = Limit();
    return limit == 0 || Held() + n <= limit;
  }

  void Add(size_t n);
  void Sub(size_t n);
  // A queue refers to the shared buffer at `p` of `n` bytes / lets go of one reference.
  void RefShared(const void* p, size_t n);
  void UnrefShared(const void* p, size_t n);

  // Connections that hold bytes (Conn::Held), so that the largest can be found.
  void Track(Conn* c, std::weak_ptr<Conn> ref);
  void Untrack(Conn* c);

 private:
  void Run();
  // One round: fails the connections holding the most until the rest is under the limit;
  // whether it failed any.
  bool Enforce();
  void Recheck();

  std::atomic<size_t> limit_;
  const std::function<size_t()> source_;  // empty: the limit is fixed
  const std::chrono::milliseconds recheck_{0};
  const std::function<void(size_t)> on_change_;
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

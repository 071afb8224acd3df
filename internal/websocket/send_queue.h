// SendQueue: the bytes of one connection that its socket has not taken yet, in order.
//
// Bytes are kept in chunks: copies in chunks of 4 to 64 KiB, the first of an empty queue from
// 256 bytes (small writes behind a full socket
// share one allocation), and references to a buffer that several queues share (a broadcast is
// encoded once, and each recipient's queue holds a reference to it, not a copy). An empty queue
// holds at most one small chunk that it kept for its next write (spare_). Append allocates every
// chunk it needs before it copies anything, so a failed allocation leaves the queue as it was.
//
// Every byte held is counted in one process-wide figure (TotalQueued) as well, kept per thread
// so that the loops' writes do not meet on one cache line.
//
// A SendQueue is not thread-safe: its owner (a connection, under its send lock) serialises use.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/error.h"
#include "internal/websocket/shared_bytes.h"

namespace tolvane::websocket {

class MemoryBudget;

class SendQueue {
 public:
  // Where the bytes held are counted besides TotalQueued (none by default).
  void SetBudget(MemoryBudget* b) { budget_ = b; }

  SendQueue() = default;
  ~SendQueue();
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  bool empty() const { return head_ == nullptr; }
  size_t bytes() const { return bytes_; }
  // The bytes still to go of the write (one Append) at the head of the queue when that write is
  // a large one (kLargeWrite or more), else 0: what is queued beyond it is bytes() less this.
  static constexpr size_t kLargeWrite = 64 << 10;
  size_t head_write_left() const;
  // The bytes held as copies of this queue's own (references to shared buffers left out).
  size_t copied_bytes() const { return copied_; }

  // Appends `iov` less its first `skip` bytes. Parts that lie within `*shared` (when given) are
  // kept as references to it if they are large enough to be worth it; the rest is copied.
  // False when memory ran out: nothing was appended.
  bool Append(const struct iovec* iov, int iovcnt, size_t skip, const SharedBytes* shared);
  // Moves every byte of `from` (same budget, no write under way, none of its writes
  // kLargeWrite or more) behind this queue's, without copying: `from` is left empty.
  void Splice(SendQueue* from);
  // For a queue that only gathers many small writes at once, to be spliced whole into another:
  // chunks for copies grow with it (each twice its predecessor, up to 64 KiB), and its bytes
  // count in TotalQueued once spliced (one count per splice, not one per write).
  void SetGatherOnly() { gather_only_ = true; }

  // One sendmsg() of what the socket takes from the head of the queue, repeated until the
  // socket is full, the queue empty or `limit` bytes have gone (so that one connection's flush
  // does not hold its loop's other connections back for long). Returns the bytes sent, or an
  // error other than "the socket is full". With `unlocked`, the owner's lock (held on entry)
  // is let go around each sendmsg(): see Gather. Does nothing while a write is under way.
  Error Flush(int fd, size_t* sent, size_t limit = SIZE_MAX,
              std::unique_lock<std::mutex>* unlocked = nullptr);
  // Empties the queue; while a gathered write is under way (sending), the chunks it reads are
  // freed once Sent is told how it went.
  void Clear();

  // A write of the head of the queue made outside the owner's lock, so that other writers need
  // not wait for the socket: Gather fills `iov` (room for kMaxIov) with at most `limit` bytes
  // from the head, sets `*bytes` to how many, and marks the queue sending; once the write is
  // over, Sent (under the lock again) takes the bytes that went off the head. Meanwhile Append
  // adds behind what was gathered, Clear is put off, and neither Gather nor Flush may be used.
  static constexpr int kMaxIov = 64;
  int Gather(struct iovec* iov, size_t limit, size_t* bytes);
  void Sent(size_t n);
  bool sending() const { return sending_; }

  // All bytes that all queues hold now.
  static size_t TotalQueued();
  // Whether any queue took bytes since the last call (which clears it).
  static bool TakeUsed() { return used_.exchange(false, std::memory_order_relaxed); }

 private:
  struct Chunk;
  void Account(ptrdiff_t delta);

  void FreeChunk(Chunk* c);
  void Retire(Chunk* c);

  // The large writes in the queue, oldest first, as spans of the stream of bytes sent since
  // this was made (the queue's bytes follow `sent`); made when the first is appended. Up to
  // kMax are kept: one appended while all are taken counts as queued beyond the head's write
  // throughout, as small ones do.
  struct LargeWrites {
    static constexpr int kMax = 4;
    uint64_t sent = 0;
    struct Span {
      uint64_t begin, end;
    } spans[kMax];
    int first = 0;
    int n = 0;
  };
  std::unique_ptr<LargeWrites> large_;
  MemoryBudget* budget_ = nullptr;
  Chunk* head_ = nullptr;
  Chunk* tail_ = nullptr;
  // A small chunk (up to kMinChunk of storage) that the socket has emptied, kept for the next
  // write to the empty queue: a connection written a few small messages per turn of a
  // broadcast's sender costs no allocation per turn, and no free on another thread. Counted by
  // the budget while kept, kept only while the budget has room, freed by Clear.
  Chunk* spare_ = nullptr;
  size_t bytes_ = 0;
  size_t copied_ = 0;
  bool sending_ = false;
  bool gather_only_ = false;
  bool clear_due_ = false;  // Clear was called while sending
  // TotalQueued, in slots of the threads that queue and send (each on a cache line of its
  // own), summed when read.
  static constexpr size_t kTotalSlots = 64;
  struct alignas(64) TotalSlot {
    std::atomic<size_t> bytes{0};
  };
  static TotalSlot total_[kTotalSlots];
  alignas(64) static std::atomic<bool> used_;
};

// Errors of a send that leave the socket as it was: try again once it can take bytes.
bool RetryLater(int err);

}  // namespace tolvane::websocket

#include "internal/websocket/send_queue.h"

#include <errno.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "internal/websocket/budget.h"

namespace tolvane::websocket {
namespace {

constexpr size_t kMinChunk = 4 << 10;
// The first chunk of an empty queue is sized to what it takes (a notice behind a broadcast's
// reference is a few bytes), from this much.
constexpr size_t kMinFirstChunk = 256;
constexpr size_t kMaxChunk = 64 << 10;
// A part of a shared buffer shorter than this is copied rather than referenced.
constexpr size_t kMinShared = 4 << 10;

// Calls fn(p, n) for each part of `iov` left after its first `skip` bytes.
template <class Fn>
void ForEachPart(const struct iovec* iov, int iovcnt, size_t skip, Fn fn) {
  for (int i = 0; i < iovcnt; ++i) {
    const char* p = static_cast<const char*>(iov[i].iov_base);
    size_t n = iov[i].iov_len;
    if (skip >= n) {
      skip -= n;
      continue;
    }
    fn(p + skip, n - skip);
    skip = 0;
  }
}

}  // namespace

SendQueue::TotalSlot SendQueue::total_[SendQueue::kTotalSlots];
alignas(64) std::atomic<bool> SendQueue::used_{false};

namespace {

// The calling thread's slot of the process-wide total: threads are dealt slots in turn.
size_t ThreadSlot(size_t slots) {
  static std::atomic<size_t> next{0};
  thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed) % slots;
  return slot;
}

}  // namespace

size_t SendQueue::TotalQueued() {
  // Each slot may have wrapped below zero (bytes queued on one thread, sent on another); the
  // sum is right modulo 2^64.
  size_t sum = 0;
  for (const TotalSlot& s : total_) sum += s.bytes.load(std::memory_order_relaxed);
  return sum;
}

bool RetryLater(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS || err == ENOMEM;
}

// A run of queued bytes: [begin, end) of `base`, which is either the chunk's own storage (cap
// bytes after the header) or within the shared bytes `shared` refers to.
struct SendQueue::Chunk {
  Chunk* next = nullptr;
  const char* base = nullptr;
  size_t begin = 0;
  size_t end = 0;
  size_t cap = 0;  // own storage; 0 for a reference
  SharedBytes shared;
  char* storage() { return reinterpret_cast<char*>(this + 1); }

  static Chunk* NewOwned(size_t cap) {  // throws std::bad_alloc
    void* mem = ::operator new(sizeof(Chunk) + cap);
    auto* c = new (mem) Chunk();
    c->cap = cap;
    c->base = c->storage();
    return c;
  }
  static Chunk* NewShared(const SharedBytes& p, const char* from, size_t n) {
    void* mem = ::operator new(sizeof(Chunk));
    auto* c = new (mem) Chunk();
    c->shared = p;
    c->base = from;
    c->end = n;
    return c;
  }
  static void Free(Chunk* c) {
    c->~Chunk();
    ::operator delete(c);
  }
};

SendQueue::~SendQueue() { Clear(); }

size_t SendQueue::head_write_left() const {
  if (large_ == nullptr || large_->n == 0) return 0;
  const LargeWrites::Span& s = large_->spans[large_->first];
  return s.begin <= large_->sent ? static_cast<size_t>(s.end - large_->sent) : 0;
}

void SendQueue::Account(ptrdiff_t delta) {
  bytes_ += delta;
  if (gather_only_) return;  // counted when spliced
  // On the calling thread's own line (shared only with more threads than slots): the loops'
  // writes do not meet on one figure.
  total_[ThreadSlot(kTotalSlots)].bytes.fetch_add(static_cast<size_t>(delta),
                                                  std::memory_order_relaxed);
}

// Frees a chunk of the queue and takes its memory off the budget: a copy's storage, or one
// reference to a shared buffer.
void SendQueue::FreeChunk(Chunk* c) {
  if (budget_ != nullptr) {
    if (c->cap != 0) {
      budget_->Sub(c->cap);
    } else {
      budget_->UnrefShared(c->shared.data, c->shared.size);
    }
  }
  Chunk::Free(c);
}

// Frees a chunk that the socket has taken, or keeps it as the spare (see spare_).
void SendQueue::Retire(Chunk* c) {
  if (spare_ == nullptr && c->cap != 0 && c->cap <= kMinChunk &&
      (budget_ == nullptr || budget_->HasRoomFor(0))) {
    c->next = nullptr;
    c->begin = c->end = 0;
    spare_ = c;
    return;
  }
  FreeChunk(c);
}

void SendQueue::Clear() {
  if (sending_) {
    clear_due_ = true;
    return;
  }
  if (spare_ != nullptr) {
    FreeChunk(spare_);
    spare_ = nullptr;
  }
  while (head_ != nullptr) {
    Chunk* next = head_->next;
    FreeChunk(head_);
    head_ = next;
  }
  copied_ = 0;
  tail_ = nullptr;
  if (large_ != nullptr) large_->n = 0;
  if (bytes_ != 0) Account(-static_cast<ptrdiff_t>(bytes_));
}

bool SendQueue::Append(const struct iovec* iov, int iovcnt, size_t skip,
                       const SharedBytes* shared) {
  const char* sbegin = shared != nullptr && shared->owner ? shared->data : nullptr;
  const char* send = sbegin != nullptr ? sbegin + shared->size : nullptr;
  auto is_shared = [&](const char* p, size_t n) {
    return sbegin != nullptr && n >= kMinShared && p >= sbegin && p + n <= send;
  };
  // First pass: the chunks needed, allocated before anything is copied.
  Chunk* fresh = nullptr;
  Chunk* fresh_tail = nullptr;
  auto link = [&](Chunk* c) {
    (fresh_tail != nullptr ? fresh_tail->next : fresh) = c;
    fresh_tail = c;
  };
  size_t total = 0;
  size_t copied = 0;
  Chunk* spare = nullptr;  // spare_, when this write to an empty queue begins with a copy
  try {
    size_t room = tail_ != nullptr && tail_->cap > tail_->end ? tail_->cap - tail_->end : 0;
    size_t min_chunk = head_ == nullptr ? kMinFirstChunk : kMinChunk;
    if (gather_only_ && tail_ != nullptr)
      min_chunk = std::clamp(tail_->cap * 2, kMinChunk, kMaxChunk);
    size_t copy_run = 0;  // bytes to copy since the last reference
    auto plan_copies = [&] {
      if (copy_run > 0 && head_ == nullptr && fresh == nullptr && spare == nullptr &&
          spare_ != nullptr) {
        spare = spare_;
        room = spare->cap;
      }
      size_t need = copy_run > room ? copy_run - room : 0;
      room = room > copy_run ? room - copy_run : 0;
      while (need > 0) {
        Chunk* c = Chunk::NewOwned(std::clamp(need, min_chunk, kMaxChunk));
        link(c);
        size_t take = std::min(need, c->cap);
        room = c->cap - take;
        need -= take;
      }
      copy_run = 0;
    };
    ForEachPart(iov, iovcnt, skip, [&](const char* p, size_t n) {
      total += n;
      if (!is_shared(p, n)) copied += n;
      if (is_shared(p, n)) {
        plan_copies();
        link(Chunk::NewShared(*shared, p, n));
        room = 0;  // nothing is copied behind a reference into the chunk before it
      } else {
        copy_run += n;
      }
    });
    plan_copies();
  } catch (const std::bad_alloc&) {
    while (fresh != nullptr) {
      Chunk* next = fresh->next;
      Chunk::Free(fresh);
      fresh = next;
    }
    return false;
  }
  // Second pass: copy into the room of the old tail (or the spare) and the fresh chunks, in
  // order. The spare is counted by the budget already.
  if (spare != nullptr) {
    spare_ = nullptr;
    head_ = tail_ = spare;
  }
  Chunk* dst = tail_ != nullptr && tail_->cap > tail_->end ? tail_ : fresh;
  if (fresh != nullptr) {
    (tail_ != nullptr ? tail_->next : head_) = fresh;
    tail_ = fresh_tail;
    if (budget_ != nullptr) {
      for (Chunk* c = fresh; c != nullptr; c = c->next) {
        if (c->cap != 0) {
          budget_->Add(c->cap);
        } else {
          budget_->RefShared(c->shared.data, c->shared.size);
        }
      }
    }
  }
  ForEachPart(iov, iovcnt, skip, [&](const char* p, size_t n) {
    if (is_shared(p, n)) {
      // Its reference chunk is the next one without room for copies.
      while (dst->cap != 0) dst = dst->next;
      dst = dst->next;
      return;
    }
    while (n > 0) {
      while (dst->cap == 0 || dst->end == dst->cap) dst = dst->next;
      size_t take = std::min(n, dst->cap - dst->end);
      std::memcpy(dst->storage() + dst->end, p, take);
      dst->end += take;
      p += take;
      n -= take;
    }
  });
  if (total >= kLargeWrite) {
    if (large_ == nullptr) large_.reset(new (std::nothrow) LargeWrites());
    if (large_ != nullptr && large_->n < LargeWrites::kMax) {
      LargeWrites& l = *large_;
      const uint64_t begin = l.sent + bytes_;  // the queue's end, before this write
      l.spans[(l.first + l.n++) % LargeWrites::kMax] = {begin, begin + total};
    }
  }
  Account(static_cast<ptrdiff_t>(total));
  copied_ += copied;
  if (!used_.load(std::memory_order_relaxed)) used_.store(true, std::memory_order_relaxed);
  return true;
}

void SendQueue::Splice(SendQueue* from) {
  if (from->head_ == nullptr) return;
  (tail_ != nullptr ? tail_->next : head_) = from->head_;
  tail_ = from->tail_;
  bytes_ += from->bytes_;
  if (from->gather_only_ && !gather_only_) {
    total_[ThreadSlot(kTotalSlots)].bytes.fetch_add(from->bytes_, std::memory_order_relaxed);
  }
  copied_ += from->copied_;
  from->head_ = from->tail_ = nullptr;
  from->bytes_ = from->copied_ = 0;
}

int SendQueue::Gather(struct iovec* iov, size_t limit, size_t* bytes) {
  int n = 0;
  size_t room = limit;
  for (Chunk* c = head_; c != nullptr && n < kMaxIov && room > 0; c = c->next) {
    const size_t len = std::min(c->end - c->begin, room);
    iov[n++] = {const_cast<char*>(c->base + c->begin), len};
    room -= len;
  }
  *bytes = limit - room;
  sending_ = true;
  return n;
}

void SendQueue::Sent(size_t n) {
  sending_ = false;
  if (clear_due_) {
    clear_due_ = false;
    Clear();
    return;
  }
  Account(-static_cast<ptrdiff_t>(n));
  if (large_ != nullptr) {
    LargeWrites& l = *large_;
    l.sent += n;
    while (l.n > 0 && l.spans[l.first].end <= l.sent) {
      l.first = (l.first + 1) % LargeWrites::kMax;
      --l.n;
    }
  }
  while (n > 0) {
    size_t in_head = head_->end - head_->begin;
    if (n < in_head) {
      head_->begin += n;
      if (head_->cap != 0) copied_ -= n;
      break;
    }
    if (head_->cap != 0) copied_ -= in_head;
    n -= in_head;
    Chunk* next = head_->next;
    Retire(head_);
    head_ = next;
  }
  if (head_ == nullptr) tail_ = nullptr;
}

Error SendQueue::Flush(int fd, size_t* sent_total, size_t limit,
                       std::unique_lock<std::mutex>* unlocked) {
  *sent_total = 0;
  while (head_ != nullptr && !sending_ && *sent_total < limit) {
    struct iovec iov[kMaxIov];
    size_t want;
    struct msghdr mh = {};
    mh.msg_iov = iov;
    mh.msg_iovlen = static_cast<size_t>(Gather(iov, limit - *sent_total, &want));
    if (unlocked != nullptr) unlocked->unlock();
    ssize_t sent = ::sendmsg(fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
    int e = errno;
    if (unlocked != nullptr) unlocked->lock();
    Sent(sent > 0 ? static_cast<size_t>(sent) : 0);
    if (sent < 0) {
      if (e == EINTR) continue;
      if (RetryLater(e)) break;
      return Error::New(ErrnoText("write", e));
    }
    *sent_total += static_cast<size_t>(sent);
    if (static_cast<size_t>(sent) < want) break;  // the socket is full
  }
  return Error();
}

}  // namespace tolvane::websocket

// Conn, what crosses loops: the small writes of one read gathered per recipient (Cork), and the
// large messages whose reader's buffer is handed over to the recipient's own loop (Handover, in
// websocket.h), with the hint of which connections read large messages lately (LargeReaders).

#include <sys/uio.h>

#include <atomic>

#include "internal/websocket/conn_delivery.h"

namespace tolvane::websocket {

using namespace conn_detail;

// The connections of each loop that read large messages lately (the last two seen), so that a
// large message is handed over only to a connection whose loop is not busy reading large
// messages of another connection: with more tunnels than loops can carry two connections
// each, a loop that reads one tunnel's frames does not write another's too while a third loop
// reads and writes its own. Written by each loop's own thread, read by any: a hint, not locked.
namespace {

struct LargeReaders {
  static constexpr size_t kSlots = 64;  // loops are told apart by their index, modulo this
  std::atomic<const Conn*> conn[2] = {};
  std::atomic<int64_t> at[2] = {};  // the loop's time, in microseconds
};

LargeReaders g_large_readers[LargeReaders::kSlots];
constexpr int64_t kLargeReaderRecent = 1000;  // µs

int64_t Micros(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

}  // namespace

namespace conn_detail {

void NoteLargeRead(const loop::Loop& l, const Conn* c) {
  LargeReaders& r = g_large_readers[l.Index() % LargeReaders::kSlots];
  const int64_t now = Micros(l.Now());
  if (r.conn[0].load(std::memory_order_relaxed) != c) {
    r.conn[1].store(r.conn[0].load(std::memory_order_relaxed), std::memory_order_relaxed);
    r.at[1].store(r.at[0].load(std::memory_order_relaxed), std::memory_order_relaxed);
    r.conn[0].store(c, std::memory_order_relaxed);
  }
  r.at[0].store(now, std::memory_order_relaxed);
}

bool OtherLargeReader(const loop::Loop& l, const Conn* c, Clock::time_point now) {
  const LargeReaders& r = g_large_readers[l.Index() % LargeReaders::kSlots];
  const int64_t t = Micros(now);
  for (int i = 0; i < 2; ++i) {
    if (r.conn[i].load(std::memory_order_relaxed) != c &&
        t - r.at[i].load(std::memory_order_relaxed) < kLargeReaderRecent) {
      return true;
    }
  }
  return false;
}

}  // namespace conn_detail

void Conn::Uncork(bool hand_over, SendQueue* stage) {
  std::vector<std::shared_ptr<DrainWaiter>> drained;
  {
    std::lock_guard<std::mutex> lock(send_mu_);
    corked_ = false;
    if (staged_ == stage) staged_ = nullptr;
    if (state_ == State::kClosed || !write_err_.ok()) {
      stage->Clear();
      return;
    }
    // A close frame sent meanwhile (by another thread, or by this one outside the read) ends the
    // messages: what was gathered behind it is dropped, as a write after it would be refused.
    if (close_sent_) stage->Clear();
    hand_over = hand_over && !stage->empty();
    if (!stage->empty()) {
      if (queue_.empty()) last_progress_ = TimeOn(loop_);
      queue_.Splice(stage);
      if (queue_.copied_bytes() > kSendHardLimit) {
        MarkFailedLocked(Error::New(ErrorKind::kLimit, std::string(kQueueLimitText)), true,
                         EndCause::kQueueLimit);
        NotifyDrainedLocked(&drained);
      }
    }
    if (write_err_.ok() && hand_over && loop::Loop::Current() != loop_) {
      // This connection's own loop sends what the read queued, as it does a broadcast's: it
      // asks for write readiness itself if the socket does not take it all.
      UpdateQueuedLocked();
      if (!queue_.empty()) Wake(kWakeWatch | kWakeFlush);
      return;
    }
    if (write_err_.ok()) {
      FlushLocked();
      NotifyDrainedLocked(&drained);
      // What the socket did not take is watched like any write left queued.
      if (!queue_.empty() && registered_) WatchLocked();
    }
  }
  for (auto& w : drained) w->DrainedOne();
}

}  // namespace tolvane::websocket

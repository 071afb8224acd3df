// Conn's cross-loop delivery (conn_delivery.cpp): Cork gathers the small writes of one read per
// recipient; the large-reader hint says which connections of a loop read large messages lately.
// (Handover, in websocket.h, offers a large message being handed out to a write of another
// loop's connection, which may take the reader's buffer over.) Loop thread only, each for the read
// that its thread is handling. Internal to the WebSocket layer.
#pragma once

#include <memory>
#include <string_view>

#include "internal/websocket/conn_internal.h"

namespace tolvane::websocket {

// While a connection's read is handled on a loop thread, small messages that its handler writes
// to other connections (a tunnel's frames, a reply) are queued, and each connection written to
// sends them with one sendmsg when the read is over: a read of many small frames costs a write
// per recipient, not one per frame. The order of every connection's bytes is the order of its
// writes, as the queue keeps them.
//
// When the read filled what it asked for (more is waiting: reading is what bounds this loop),
// the cork hands over: messages from kCorkMax to kHandOverIdleMin for connections of other
// loops, and what the read writes to those connections after them, are gathered in a queue of
// the cork's own (no lock or cache line shared with the loop that sends), spliced behind the
// connection's queue when the read is over, and that connection's own loop, woken once, sends
// them. Reading and unmasking then run on this core and the sockets' writes on others, in
// batches of a read each, where the reader once wrote each such frame with a sendmsg of its
// own. Smaller messages stay with the reader, which sends them at the end of the read: moving
// their bytes to another core costs more than their write (measured: 1 KiB frames 1.4-1.8 GB/s
// handed over, 1.8 GB/s kept). A lone message is sent by the reader at once, without waiting
// for another loop.
class Conn::Cork {
 public:
  explicit Cork(LoopState* ls) : ls_(ls), active_(ls->cork == nullptr) {
    if (active_) ls->cork = this;
    for (SendQueue& q : stages_) q.SetGatherOnly();
  }
  ~Cork() {
    if (!active_) return;
    ls_->cork = nullptr;
    for (size_t i = 0; i < n_; ++i) {
      conns_[i]->Uncork(hand_over_, &stages_[i]);
      conns_[i].reset();
    }
  }
  Cork(const Cork&) = delete;
  Cork& operator=(const Cork&) = delete;

  // Whether the read being handled filled what it asked for (see above).
  void SetHandOver(bool on) { hand_over_ = hand_over_ || on; }
  bool HandsOver() const { return hand_over_; }

  // Whether `c` (locked by the caller) can be added: false when the cork is full.
  bool Add(Conn* c) { return AddAt(c) != nullptr; }
  // Adds `c` (locked by the caller) and returns the queue that gathers its messages while it
  // is corked; null when the cork is full.
  SendQueue* AddAt(Conn* c) {
    if (n_ == kMax) return nullptr;
    std::shared_ptr<Conn> ref = c->weak_from_this().lock();
    if (ref == nullptr) return nullptr;
    SendQueue* q = &stages_[n_];
    conns_[n_++] = std::move(ref);
    return q;
  }
  // Whether `q` is one of this cork's queues.
  bool Holds(const SendQueue* q) const { return q >= stages_ && q < stages_ + kMax; }

 private:
  static constexpr size_t kMax = 16;
  LoopState* ls_;
  bool active_;
  bool hand_over_ = false;
  size_t n_ = 0;
  std::shared_ptr<Conn> conns_[kMax];
  SendQueue stages_[kMax];
};

namespace conn_detail {

// Notes that `c`, of loop `l`, read a large message now.
void NoteLargeRead(const loop::Loop& l, const Conn* c);
// Whether a connection of `l` other than `c` read a large message lately (`now`: the caller's).
bool OtherLargeReader(const loop::Loop& l, const Conn* c, Clock::time_point now);

}  // namespace conn_detail
}  // namespace tolvane::websocket

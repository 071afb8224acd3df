// Conn, the write side: frame heads are built on the stack and sent with the payload in one
// sendmsg(), straight from the caller's bytes, when the send queue is empty; only what the socket
// does not take is queued (send_queue.h), and the loop asks for write readiness while bytes are
// queued. A write never waits for the peer. Every write is queued whole under the send lock, so
// a control frame can fall between two messages but never inside one. Congestion, drain waiters
// and the failure of a connection's writing are kept here too.

#include <errno.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "internal/metrics/metrics.h"
#include "internal/websocket/conn_delivery.h"

namespace tolvane::websocket {

using namespace conn_detail;

const metrics::Gauge conn_detail::kCongested(
    "tolvane_congested_connections", "", "WebSocket connections whose send queue is congested.");

// ---------------------------------------------------------------------------------------------
// Writing

Error Conn::UsableLocked() const {
  if (state_ == State::kClosed) return Error::New(ErrorKind::kClosed, std::string(kClosedText));
  if (!write_err_.ok()) return write_err_;
  if (close_sent_) return Error::New(ErrorKind::kClosed, std::string(kCloseSentText));
  return Error();
}

void Conn::DropQueueLocked() {
  queue_.Clear();
  pong_pending_ = false;
  queued_.store(0, std::memory_order_relaxed);
  UpdateTrackedLocked();
  if (congested_.exchange(false, std::memory_order_acq_rel)) kCongested.Dec();
}

void Conn::NotifyDrainedLocked(std::vector<std::shared_ptr<DrainWaiter>>* out) {
  if (drain_waiters_.empty()) return;
  if (congested_.load(std::memory_order_relaxed) && write_err_.ok() && state_ != State::kClosed)
    return;
  out->swap(drain_waiters_);
}

void Conn::MarkFailedLocked(const Error& err, bool shut_down, EndCause cause) {
  if (write_err_.ok()) {
    write_err_ = err;
    end_cause_ = cause;
  }
  failed_.store(true, std::memory_order_relaxed);
  switch (cause) {
    case EndCause::kWriteTimeout:
    case EndCause::kSlowConsumer:
    case EndCause::kQueueLimit:
    case EndCause::kOverBudget:
      // Ended for the peer's fault: what it did not take is dropped with the socket, not left
      // to an orphaned socket that would hold it in the kernel for minutes.
      SetLingerZeroLocked();
      break;
    default:
      break;
  }
  DropQueueLocked();
  UpdateInterestLocked();
  if (shut_down && !shut_down_ && fd_ >= 0) {
    shut_down_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }
}

void Conn::ResetOnClose() {
  std::lock_guard<std::mutex> lock(send_mu_);
  SetLingerZeroLocked();
}

void Conn::SetLingerZeroLocked() {
  if (linger_zero_ || fd_ < 0) return;
  struct linger lg = {1, 0};
  if (::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) == 0) linger_zero_ = true;
}

void Conn::Shutdown(ErrorKind kind, std::string_view reason, EndCause cause) {
  std::vector<std::shared_ptr<DrainWaiter>> drained;
  {
    std::lock_guard<std::mutex> lock(send_mu_);
    if (state_ == State::kClosed) return;
    MarkFailedLocked(Error::New(kind, std::string(reason)), true, cause);
    NotifyDrainedLocked(&drained);
  }
  for (auto& w : drained) w->DrainedOne();
}

void Conn::ShutdownWithClose(uint16_t code, std::string_view close_reason, ErrorKind kind,
                             std::string_view reason) {
  char payload[kMaxControlPayload];
  const size_t n = std::min(close_reason.size(), kMaxControlPayload - 2);
  payload[0] = static_cast<char>(code >> 8);
  payload[1] = static_cast<char>(code & 0xFF);
  std::memcpy(payload + 2, close_reason.data(), n);
  Error err;
  if (WriteControl(kOpClose, std::string_view(payload, n + 2), &err) != WriteOutcome::kOk) {
    Shutdown(kind, reason);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(send_mu_);
    if (state_ == State::kClosed || !write_err_.ok() || ending_) return;  // ending already
    ending_ = true;
    ending_err_ = Error::New(kind, std::string(reason));
    end_cause_ = EndCause::kShutdown;
  }
  Wake(kWakeEnd);
}

void Conn::UpdateQueuedLocked() {
  size_t bytes = queue_.bytes();
  queued_.store(bytes, std::memory_order_relaxed);
  UpdateTrackedLocked();
  // What is queued behind the message being written: a recipient of 1 MiB messages takes the
  // next one while it writes one.
  const size_t beyond = bytes - queue_.head_write_left();
  if (beyond > kSendHighWater) {
    if (!congested_.load(std::memory_order_relaxed)) {
      congested_since_ = TimeOn(loop_);
      congested_.store(true, std::memory_order_release);
      kCongested.Inc();
    }
  } else if (beyond <= kSendLowWater && congested_.load(std::memory_order_relaxed)) {
    congested_.store(false, std::memory_order_release);
    kCongested.Dec();
  }
}

void Conn::UpdateInterestLocked() {
  if (!registered_ || state_ == State::kClosed || fd_ < 0) return;
  uint32_t want = (want_read_ ? uint32_t{EPOLLIN | EPOLLRDHUP} : 0u) |
                  (!queue_.empty() && write_err_.ok() ? uint32_t{EPOLLOUT} : 0u);
  if (want == interest_) return;
  if (loop_->Modify(fd_, want, this).ok()) interest_ = want;
}

bool Conn::AddDrainWaiter(const std::shared_ptr<DrainWaiter>& waiter) {
  std::lock_guard<std::mutex> lock(send_mu_);
  if (!congested_.load(std::memory_order_relaxed) || state_ == State::kClosed || !write_err_.ok())
    return false;
  try {
    drain_waiters_.push_back(waiter);
  } catch (const std::bad_alloc&) {
    return false;  // the sender simply does not wait for this recipient
  }
  return true;
}

// Sends what the socket takes now from the head of the queue. While the connection's own loop
// is writing the queue (FlushOwnLocked), that write sends whatever is added behind it.
void Conn::FlushLocked(size_t limit) {
  size_t sent = 0;
  Error err = queue_.Flush(fd_, &sent, limit);
  FlushDone(sent, err);
}

void Conn::FlushOwnLocked(std::unique_lock<std::mutex>& lock) {
  // Only the loop thread closes the socket, so it stays open while the lock is let go.
  size_t sent = 0;
  Error err = queue_.Flush(fd_, &sent, kWriteSlice, &lock);
  if (!write_err_.ok()) return;  // failed meanwhile: its queue is gone
  FlushDone(sent, err);
}

void Conn::FlushDone(size_t sent, const Error& err) {
  if (sent > 0) last_progress_ = TimeOn(loop_);
  if (!err.ok()) {
    MarkFailedLocked(Error::New(ErrorKind::kIO, err.text()), false);
    return;
  }
  if (queue_.empty() && pong_pending_ && !close_sent_) {
    // The queue has drained: the waiting pong goes now.
    (void)SendPongLocked();
  }
  UpdateQueuedLocked();
  UpdateInterestLocked();
}

// Sends `iov` (one message or control frame, whole) or queues what the socket does not take.
// `data`: a message, whose loss must end the connection; otherwise a control frame or ping,
// which is given up when there is no memory to queue it.
Error Conn::SendLocked(struct iovec* iov, int iovcnt, bool data, const SharedBytes* shared,
                       Handover* handover) {
  if (pong_pending_) {
    // The waiting pong goes at this frame boundary, ahead of the new write: a queue that never
    // drains completely must not hold it back for good, and a pong held until the end of a read
    // stays ahead of anything written after its ping arrived.
    (void)SendPongLocked();
    if (!write_err_.ok()) return write_err_;
  }
  size_t total = TotalLength(iov, iovcnt);
  size_t sent = 0;
  // The read being handled by the calling thread's loop, if any.
  LoopState* const here = registered_ ? LoopState::Current() : nullptr;
  LoopState* const ls = data ? here : nullptr;
  if (data) CountDelivery(ls);
  Cork* cork = ls != nullptr ? ls->cork : nullptr;
  // A read that hands over gathers the middling messages it writes to connections of other
  // loops (and what follows them) in its cork's own queue (see Cork), behind whatever this
  // connection's queue holds.
  // (Another loop's read may be gathering for this connection meanwhile: a write of this
  // thread then goes straight to the queue, as any write that its read did not cause.)
  SendQueue* stage =
      here != nullptr && here->cork != nullptr && here->cork->Holds(staged_) ? staged_ : nullptr;
  if (shared == nullptr && cork != nullptr && cork->HandsOver() && total < kHandOverIdleMin &&
      (stage != nullptr || (total > kCorkMax && loop::Loop::Current() != loop_ &&
                            !OtherLargeReader(*loop_, this, loop::Loop::Current()->Now())))) {
    if (staged_ == nullptr && (staged_ = stage = cork->AddAt(this)) != nullptr) {
      stage->SetBudget(budget_.get());
    }
    if (stage != nullptr) {
      if (!stage->Append(iov, iovcnt, 0, nullptr)) {
        Error err = Error::New(ErrorKind::kNoMemory, std::string(kNoMemoryText));
        MarkFailedLocked(err, true, EndCause::kNoMemory);
        return err;
      }
      return Error();
    }
  }
  if (stage != nullptr) {
    // Any other write of this thread (a large message, a close frame) goes behind what its
    // read gathered so far.
    if (queue_.empty()) last_progress_ = TimeOn(loop_);
    queue_.Splice(stage);
  }
  const bool was_empty = queue_.empty();
  // A large message being read on another loop, written whole as one frame: its buffer is
  // handed over (see Handover), and the write goes the way of a broadcast's.
  if (Handover* h = handover; h != nullptr && shared == nullptr && data && registered_ &&
                              iovcnt == 2 && iov[1].iov_base == h->data_.data() &&
                              iov[1].iov_len == h->data_.size() && loop::Loop::Current() != loop_ &&
                              (h->data_.size() >= kHandOverMin || !was_empty ||
                               !OtherLargeReader(*loop_, this, h->from_->loop_->Now()))) {
    if (h->taken_.owner == nullptr) h->taken_ = h->from_->reader_.TakeMessageBuffer();
    if (h->taken_.owner != nullptr) shared = &h->taken_;
  }
  // A shared buffer (a broadcast) is queued and sent by the connection's own loop once the
  // message that caused it has been handled: one broadcast's writes run on every core at once,
  // the sender's loop wakes the others before it writes to its own, and a broadcast of megabytes
  // goes a slice at a time. The queue keeps the order of every write.
  const bool defer = shared != nullptr && registered_;
  const bool corked = !defer && data && registered_ && cork != nullptr && total <= kCorkMax &&
                      (corked_ || (was_empty && cork->Add(this)));
  if (was_empty && !defer && !corked) {
    struct msghdr mh = {};
    mh.msg_iov = iov;
    mh.msg_iovlen = static_cast<size_t>(iovcnt);
    for (;;) {
      ssize_t n = ::sendmsg(fd_, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        sent = static_cast<size_t>(n);
        break;
      }
      int e = errno;
      if (e == EINTR) continue;
      if (RetryLater(e)) break;
      Error err = Error::New(ErrorKind::kIO, ErrnoText("write", e));
      MarkFailedLocked(err, false);
      return err;
    }
    if (sent == total) return Error();
  }
  if (!queue_.Append(iov, iovcnt, sent, shared)) {
    Error err = Error::New(ErrorKind::kNoMemory, std::string(kNoMemoryText));
    // A frame not begun can be given up; one cut short leaves the stream unusable.
    if (!data && sent == 0) return err;
    MarkFailedLocked(err, true, EndCause::kNoMemory);
    return err;
  }
  // References to shared buffers (broadcasts) are counted by the memory budget, once each; the
  // hard limit bounds what this connection alone makes the relay keep.
  if (queue_.copied_bytes() > kSendHardLimit) {
    Error err = Error::New(ErrorKind::kLimit, std::string(kQueueLimitText));
    MarkFailedLocked(err, true, EndCause::kQueueLimit);
    return err;
  }
  if (was_empty) last_progress_ = TimeOn(loop_);
  if (corked) {
    // Sent, counted and watched when the read is over (Uncork): by then most of it has gone.
    corked_ = true;
    return Error();
  }
  UpdateQueuedLocked();
  if (defer) {
    // The loop flushes and asks for write readiness if the socket does not take it all; while
    // the queue holds bytes, either that is asked already or a flush is on its way.
    if (was_empty) Wake(kWakeWatch | kWakeFlush);
    return Error();
  }
  UpdateInterestLocked();
  if (was_empty && registered_) WatchLocked();
  return Error();
}

Error Conn::WriteFrames(const std::string_view* parts, const uint8_t* opcodes, const bool* fins,
                        int count, bool data, const SharedBytes* shared, Handover* handover) {
  constexpr int kMaxFrames = kMaxFragments;
  char heads[kMaxFrames][kMaxFrameHeadSize];
  struct iovec iov[2 * kMaxFrames];
  int n = 0;
  for (int i = 0; i < count && i < kMaxFrames; ++i) {
    iov[n++] = {heads[i], EncodeFrameHead(heads[i], opcodes[i], fins[i], parts[i].size())};
    if (!parts[i].empty()) iov[n++] = {const_cast<char*>(parts[i].data()), parts[i].size()};
  }
  std::lock_guard<std::mutex> lock(send_mu_);
  Error err = UsableLocked();
  if (!err.ok()) return err;
  return SendLocked(iov, n, data, shared, handover);
}

Error Conn::WriteMessage(MessageType type, std::string_view payload) {
  return WriteMessage(type, payload, nullptr);
}

Error Conn::WriteMessage(MessageType type, std::string_view payload, Handover* handover) {
  const uint8_t opcode = static_cast<uint8_t>(type);
  const bool fin = true;
  return WriteFrames(&payload, &opcode, &fin, 1, true, nullptr, handover);
}

Error Conn::WriteMessage(MessageType type, const SharedPayload& payload) {
  const uint8_t opcode = static_cast<uint8_t>(type);
  const bool fin = true;
  const std::string_view part(*payload);
  const SharedBytes shared(payload);
  return WriteFrames(&part, &opcode, &fin, 1, true, &shared);
}

Error Conn::WritePing(std::string_view payload) {
  if (payload.size() > kMaxControlPayload) {
    return Error::New(ErrorKind::kLimit, "websocket: ping payload longer than 125 bytes");
  }
  const uint8_t opcode = kOpPing;
  const bool fin = true;
  return WriteFrames(&payload, &opcode, &fin, 1, false, nullptr);
}

Error Conn::WriteFragments(MessageType type, std::span<const std::string_view> fragments) {
  return WriteFragments(type, fragments, nullptr);
}

Error Conn::WriteFragments(MessageType type, std::span<const std::string_view> fragments,
                           const SharedPayload& payload) {
  const SharedBytes shared(payload);
  return WriteFragments(type, fragments, &shared);
}

Error Conn::WriteFragments(MessageType type, std::span<const std::string_view> fragments,
                           const SharedBytes* shared) {
  if (fragments.empty() || fragments.size() > kMaxFragments) {
    return Error::New(ErrorKind::kLimit, "websocket: a message of 1 to 3 fragments");
  }
  uint8_t opcodes[kMaxFragments];
  bool fins[kMaxFragments];
  for (size_t i = 0; i < fragments.size(); ++i) {
    opcodes[i] = i == 0 ? static_cast<uint8_t>(type) : kOpContinuation;
    fins[i] = i + 1 == fragments.size();
  }
  return WriteFrames(fragments.data(), opcodes, fins, static_cast<int>(fragments.size()), true,
                     shared);
}

Error Conn::WriteRaw(std::string_view bytes) {
  struct iovec iov = {const_cast<char*>(bytes.data()), bytes.size()};
  std::lock_guard<std::mutex> lock(send_mu_);
  Error err = UsableLocked();
  if (!err.ok()) return err;
  return SendLocked(&iov, 1, true, nullptr);
}

Conn::WriteOutcome Conn::WriteControl(uint8_t opcode, std::string_view payload, Error* err) {
  char head[kMaxFrameHeadSize];
  struct iovec iov[2] = {{head, EncodeFrameHead(head, opcode, true, payload.size())},
                         {const_cast<char*>(payload.data()), payload.size()}};
  std::lock_guard<std::mutex> lock(send_mu_);
  if (state_ == State::kClosed || !write_err_.ok()) {
    *err = UsableLocked();
    return WriteOutcome::kFailed;
  }
  if (close_sent_) {
    *err = Error::New(ErrorKind::kClosed, std::string(kCloseSentText));
    return WriteOutcome::kGivenUp;
  }
  if (opcode == kOpPong && !queue_.empty()) {
    // At most one pong waits: it goes out ahead of the next write or once the queue has
    // drained, and a newer ping's pong replaces it (a peer that pings and never reads costs at
    // most one pong per write, not a queue of pongs).
    pong_.assign(payload.data(), payload.size());
    pong_pending_ = true;
    *err = Error();
    return WriteOutcome::kOk;
  }
  if (opcode == kOpClose && pong_pending_) {
    // The waiting pong goes before the close.
    Error perr = SendPongLocked();
    if (!perr.ok() && !write_err_.ok()) {
      *err = perr;
      return WriteOutcome::kFailed;
    }
  }
  *err = SendLocked(iov, payload.empty() ? 1 : 2, false, nullptr);
  if (!err->ok()) return write_err_.ok() ? WriteOutcome::kGivenUp : WriteOutcome::kFailed;
  if (opcode == kOpClose) close_sent_ = true;
  return WriteOutcome::kOk;
}

Conn::WriteOutcome Conn::HoldPong(std::string_view payload, Error* err) {
  std::lock_guard<std::mutex> lock(send_mu_);
  if (state_ == State::kClosed || !write_err_.ok()) {
    *err = UsableLocked();
    return WriteOutcome::kFailed;
  }
  *err = Error();
  if (close_sent_) return WriteOutcome::kGivenUp;
  pong_.assign(payload.data(), payload.size());
  pong_pending_ = true;
  pong_due_ = true;
  return WriteOutcome::kOk;
}

Error Conn::SendHeldPong() {
  pong_due_ = false;
  std::lock_guard<std::mutex> lock(send_mu_);
  // Behind a queue the pong waits on, as any pong does: it goes ahead of the next write or once
  // the queue has drained.
  if (!pong_pending_ || !queue_.empty() || close_sent_ || state_ == State::kClosed ||
      !write_err_.ok()) {
    return Error();
  }
  (void)SendPongLocked();
  return write_err_;  // a pong that could not be queued is given up, as any control frame
}

Error Conn::SendPongLocked() {
  pong_pending_ = false;
  char head[kMaxFrameHeadSize];
  struct iovec iov[2] = {{head, EncodeFrameHead(head, kOpPong, true, pong_.size())},
                         {pong_.data(), pong_.size()}};
  Error err = SendLocked(iov, pong_.empty() ? 1 : 2, false, nullptr);
  pong_.clear();
  return err;
}

}  // namespace tolvane::websocket

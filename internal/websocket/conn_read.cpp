// Conn, the read side: on readiness, one read() takes whatever has arrived into the loop's
// 64 KiB buffer and the frame reader (frame.h) is fed from there: a single-frame message that
// arrived whole is unmasked in place and handed out as a view, so the common small message costs
// no copy; only an unfinished frame's bytes stay with the connection. While a large frame's
// payload is on its way it is read straight into the reader's message buffer, together with at
// most the next frame's head. Control frames are answered here (ping, close), reading pauses
// and resumes here (back-pressure, a turn's end).

#include <errno.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "internal/websocket/conn_delivery.h"

namespace tolvane::websocket {

using namespace conn_detail;

// Hands the frame reader's output to the connection's handler, for one read (or the feeding of
// bytes a paused read left): while it lives, small writes to other connections are gathered
// (Cork), and the loops that queued writes are for are woken once, when it ends, so that each
// recipient sends every message of the read with one write.
//
// It also counts the turn: each message handed out and each message written while it is handled
// (to any connection, from this thread) is one delivery. Every kTurnDeliveries the turn looks
// whether the loop has other work ready (Loop::OthersReady); if so, or once the count reaches
// kTurnDeliveriesMax, the reader stops after the message and the rest waits for the loop's next
// turn.
class Conn::ReadTurn final : public FrameSink {
 public:
  explicit ReadTurn(Conn* c) : c_(c), ls_(c->loop_state_), outer_(ls_->reading), cork_(ls_) {
    ls_->reading = this;
    if (ls_->carrier == c) wakes_.Adopt(&ls_->carried);
  }
  ~ReadTurn() {
    ls_->reading = outer_;
    CarryOrHandOver(ls_);
  }
  ReadTurn(const ReadTurn&) = delete;
  ReadTurn& operator=(const ReadTurn&) = delete;

  // A message written while this read is handled.
  void CountDelivery() { ++deliveries_; }
  // The read filled what it asked for: the cork hands over (see Conn::Cork).
  void SetHandOver(bool on) {
    if (!on) return;
    if (ls_->cork != nullptr) ls_->cork->SetHandOver(true);
    // A loop that reads such a stream is busy: other loops keep writing what they read
    // themselves rather than hand it to this one (see OtherLargeReader).
    NoteLargeRead(*c_->loop_, c_);
  }

  bool OnMessage(MessageType type, std::string_view data) override {
    c_->release_due_ = true;
    Handover handover(c_, data);
    const bool large = data.size() >= kHandOverIdleMin;
    if (large) NoteLargeRead(*c_->loop_, c_);
    c_->handler_->OnMessage(*c_, type, data, large ? &handover : nullptr);
    ++deliveries_;
    if (deliveries_ >= check_at_ && c_->Reading()) {
      // Others wait for the loop, or the turn is at its longest: the rest waits for the next.
      if (deliveries_ >= kTurnDeliveriesMax || c_->loop_->OthersReady(c_)) {
        c_->yielded_ = true;
        return false;
      }
      check_at_ = deliveries_ + kTurnDeliveries;
    }
    return c_->Reading();
  }
  // A turn that ended on its limit with more to hand out keeps the posts its writes owe other
  // loops (the flushes of its recipients) for its next turn, up to kCarryTurns turns or
  // kCarryLimit: a recipient of a flood is then written every few turns, with the messages of
  // all of them, not a few messages at a time, while the loop's other connections still have
  // their turns between. One connection of a loop carries at a time; a timer hands what it
  // carries over at the latest.
  void CarryOrHandOver(LoopState* ls) {
    const bool mine = ls->carrier == c_;
    if (c_->yielded_ && c_->Reading() && (mine || ls->carrier == nullptr)) {
      const Clock::time_point now = c_->loop_->Now();
      const size_t turns = mine ? ls->carried_turns + 1 : 1;
      const Clock::time_point since = mine ? ls->carried_since : now;
      if (turns < kCarryTurns && now - since < kCarryLimit && wakes_.CarryInto(&ls->carried)) {
        ls->carrier = c_;
        ls->carried_turns = turns;
        ls->carried_since = since;
        if (!ls->carry_timer.Scheduled()) {
          ls->carry_loop = c_->loop_;
          ls->carry_timer.SetCallback([ls] { ls->HandOverCarried(); });
          ls->carry_loop->Schedule(&ls->carry_timer, since + kCarryLimit);
        }
        return;
      }
    }
    if (mine) {
      // What was carried is handed over with this batch's own, or now by a batch nested in
      // another (which adopted nothing).
      ls->EndCarry();
      ls->carried.HandOver();
    }
  }

  bool OnControl(uint8_t opcode, std::string_view payload) override {
    if (opcode == kOpPong) {
      c_->handler_->OnPong(*c_, payload);
      return c_->Reading();
    }
    if (opcode == kOpPing) {
      // The pong goes once what arrived with this ping has been read: of several pings read
      // at once only the last is answered, as RFC 6455 allows, so that a peer that floods
      // pings costs one write per read, not one per ping.
      Error err;
      if (c_->HoldPong(payload, &err) == WriteOutcome::kFailed) {
        c_->FailRead(FromError(err));
        return false;
      }
      return true;
    }
    // A close frame, valid: echoed with its code and no reason, then reading is over.
    int code = 1005;
    std::string reason;
    if (payload.size() >= 2) {
      code = (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
      reason = std::string(payload.substr(2));
    }
    char reply[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    Error ignored;
    c_->WriteControl(kOpClose, std::string_view(reply, code == 1005 ? 0 : 2), &ignored);
    c_->FailRead(CloseError(code, std::move(reason)));
    return false;
  }

 private:
  Conn* c_;
  LoopState* ls_;
  ReadTurn* outer_;
  size_t deliveries_ = 0;
  size_t check_at_ = kTurnDeliveries;
  loop::WakeBatch wakes_;  // ends after the cork: what uncorking queues is woken for too
  Cork cork_;
};

void Conn::CountDelivery(LoopState* ls) {
  if (ls != nullptr && ls->reading != nullptr) ls->reading->CountDelivery();
}

bool Conn::Reading() const { return !paused_ && !ReadOver(); }

void Conn::OnReadable(bool hangup) {
  if (state_ == State::kFailed) {
    // Only a hang-up can be reported now (read interest is off): nothing to read any more.
    std::lock_guard<std::mutex> lock(send_mu_);
    if (registered_ && fd_ >= 0) {
      loop_->Remove(fd_);
      registered_ = false;
    }
    return;
  }
  if (paused_) {
    // A hang-up while reading is paused: the peer reset the connection or the layer shut it
    // down; what it sent can no longer be read in order.
    if (hangup) {
      Error werr;
      {
        std::lock_guard<std::mutex> lock(send_mu_);
        werr = write_err_;
      }
      pending_.clear();
      FailRead(shut_down() ? EndedByRelay(werr) : CloseError(1006, "unexpected EOF"));
    }
    return;
  }
  if (yielded_ && !pending_.empty()) {
    // The rest of an earlier read goes first; the socket is read once it is handed out.
    FeedPending();
    return;
  }
  yielded_ = false;
  ReadTurn turn(this);
  char* buf = loop_->context().ReadBuffer();
  for (;;) {
    ssize_t got;
    size_t direct = 0;
    size_t asked;
    std::span<char> room = reader_.DirectRoom(kDirectMin);
    if (!room.empty()) {
      // Behind the payload: the next frame's head alone when the message is one to hand over
      // (the next such payload is then read straight into a buffer of its own too), else as
      // much as the buffer holds, so that a stream of middling frames is read a buffer at a
      // time, not a frame at a time.
      const size_t tail =
          reader_.MessageSizeSoFar() >= kHandOverIdleMin ? kMaxFrameHeadSize : kReadBufferSize;
      struct iovec iov[2] = {{room.data(), room.size()}, {buf, tail}};
      asked = room.size() + tail;
      got = ::readv(fd_, iov, 2);
      if (got > 0) direct = std::min(static_cast<size_t>(got), room.size());
    } else {
      asked = kReadBufferSize;
      got = ::read(fd_, buf, kReadBufferSize);
    }
    if (got > 0) {
      last_data_ = loop_->Now();
      turn.SetHandOver(static_cast<size_t>(got) == asked ||
                       static_cast<size_t>(got) >= kHandOverIdleMin);
      size_t rest = static_cast<size_t>(got) - direct;
      if (direct > 0 && !reader_.CommitDirect(direct, turn)) {
        // Paused by the message that this read completed: the rest waits.
        if (!ReadOver() && rest > 0) pending_.append(buf, rest);
        break;
      }
      size_t used = reader_.Feed(buf, rest, turn);
      if (reader_.fault() != FrameReader::Fault::kNone) {
        FailReader();
        break;
      }
      if (used < rest && !ReadOver()) {
        // Paused in the middle of what arrived: the rest waits with the connection.
        pending_.append(buf + used, rest - used);
      }
      break;
    }
    if (got == 0) {
      FailRead(shut_down() ? EndedByRelay(WriteError()) : CloseError(1006, "unexpected EOF"));
      return;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) break;
    FailRead(shut_down() ? EndedByRelay(WriteError())
                         : FromError(Error::New(ErrorKind::kIO, ErrnoText("read", e))));
    return;
  }
  NoteRead();
  if (pong_due_) {
    Error err = SendHeldPong();
    if (!err.ok()) {
      FailRead(FromError(err));
      return;
    }
  }
  AfterTurn();
  if (release_due_ && Reading() && reader_.HeldBytes() > 0) {
    if (!deadline_timer_.Scheduled() || deadline_timer_.Due() > last_data_ + kIdleAfter) {
      ArmDeadline();
    }
  } else {
    release_due_ = release_due_ && reader_.HeldBytes() > 0;
  }
}

bool Conn::shut_down() {
  std::lock_guard<std::mutex> lock(send_mu_);
  return shut_down_;
}

Error Conn::WriteError() {
  std::lock_guard<std::mutex> lock(send_mu_);
  return write_err_;
}

bool Conn::FeedPending() {
  yielded_ = false;
  ReadTurn turn(this);
  std::string buf = std::move(pending_);
  pending_.clear();
  turn.SetHandOver(buf.size() >= kDirectMin);
  size_t used = reader_.Feed(buf.data(), buf.size(), turn);
  if (reader_.fault() != FrameReader::Fault::kNone) {
    FailReader();
    return false;
  }
  if (used < buf.size() && !ReadOver()) {
    buf.erase(0, used);
    pending_ = std::move(buf);
  }
  NoteRead();
  if (pong_due_) {
    Error err = SendHeldPong();
    if (!err.ok()) FailRead(FromError(err));
  }
  AfterTurn();
  return Reading();
}

void Conn::NoteRead() {
  if (budget_ != nullptr) {
    const size_t now = reader_.CountedBytes();
    const size_t was = read_held_.load(std::memory_order_relaxed);
    if (now != was) {
      read_held_.store(now, std::memory_order_relaxed);
      if ((now > 0) != (was > 0)) {
        std::lock_guard<std::mutex> lock(send_mu_);
        UpdateTrackedLocked();
      }
    }
  }
  if (message_timeout_.count() <= 0 || ReadOver()) return;
  if (!reader_.MessageOpen()) {
    message_due_ = Clock::time_point::max();
    return;
  }
  if (reader_.MessagesBegun() == message_seen_ && message_due_ != Clock::time_point::max()) {
    return;  // the same message, still open
  }
  // A message begun by this read.
  message_seen_ = reader_.MessagesBegun();
  message_due_ = last_data_ + message_timeout_;
  if (!paused_ && (!deadline_timer_.Scheduled() || deadline_timer_.Due() > message_due_)) {
    loop_->Schedule(&deadline_timer_, message_due_);
  }
}

void Conn::AfterTurn() {
  if (!yielded_) return;
  if (pending_.empty() || !Reading()) {
    // Nothing left, or reading stopped: a resumed read feeds what is left itself.
    yielded_ = !pending_.empty() && Reading();
    return;
  }
  Wake(kWakeYield, true);
}

void Conn::FailReader() {
  switch (reader_.fault()) {
    case FrameReader::Fault::kProtocol:
      FailProtocol(reader_.FaultReason());
      return;
    case FrameReader::Fault::kTooBig: {
      char payload[2] = {static_cast<char>(1009 >> 8), static_cast<char>(1009 & 0xFF)};
      Error ignored;
      WriteControl(kOpClose, std::string_view(payload, 2), &ignored);
      FailRead(Failure(ErrorKind::kLimit, std::string(kReadLimitText)));
      return;
    }
    case FrameReader::Fault::kTooBigNoClose:
      FailRead(Failure(ErrorKind::kLimit, std::string(kReadLimitText)));
      return;
    case FrameReader::Fault::kNoMemory:
      FailRead(Failure(ErrorKind::kNoMemory, std::string(kNoMemoryText)));
      return;
    case FrameReader::Fault::kNone:
      return;
  }
}

void Conn::FailProtocol(const std::string& reason) {
  // Code and reason must fit in a control frame's 125 bytes.
  char payload[kMaxControlPayload];
  size_t n = std::min(reason.size(), kMaxControlPayload - 2);
  payload[0] = static_cast<char>(1002 >> 8);
  payload[1] = static_cast<char>(1002 & 0xFF);
  std::memcpy(payload + 2, reason.data(), n);
  Error ignored;
  WriteControl(kOpClose, std::string_view(payload, n + 2), &ignored);
  FailRead(Failure(ErrorKind::kProtocol, "websocket: " + reason));
}

void Conn::FailRead(ReadResult r) {
  if (ReadOver()) return;
  if (pong_due_) (void)SendHeldPong();  // the last ping read is answered, as it always is
  pending_.clear();
  message_due_ = Clock::time_point::max();
  if (loop_ != nullptr) loop_->Cancel(&deadline_timer_);
  {
    std::lock_guard<std::mutex> lock(send_mu_);
    state_ = State::kFailed;
    want_read_ = false;
    UpdateInterestLocked();
    // A connection the relay is ending with a close frame ends so, whatever its reading ran
    // into meanwhile (the peer's answer to that frame, say).
    if (ending_) r = EndedByRelay(ending_err_);
    if (r.ended_by_relay && r.cause == EndCause::kOther) r.cause = end_cause_;
  }
  handler_->OnReadError(*this, r);
}

void Conn::PauseReading() {
  if (paused_) return;
  paused_ = true;
  paused_at_ = TimeOn(loop_);
  std::lock_guard<std::mutex> lock(send_mu_);
  want_read_ = false;
  UpdateInterestLocked();
}

void Conn::ResumeReading() {
  if (!paused_) return;
  paused_ = false;
  if (ReadOver()) return;
  if (message_due_ != Clock::time_point::max()) {
    // Time spent paused is the relay's, not the peer's.
    message_due_ += TimeOn(loop_) - paused_at_;
    ArmDeadline();
  }
  {
    std::lock_guard<std::mutex> lock(send_mu_);
    want_read_ = true;
    UpdateInterestLocked();
  }
  if (!pending_.empty()) FeedPending();
}

void Conn::WaitForDrain(std::span<const std::shared_ptr<Conn>> recipients) {
  WaitForDrainOf(recipients.size(), [&](size_t i) -> Drainable* { return recipients[i].get(); });
}

void Conn::WaitForDrain(std::span<Drainable* const> recipients) {
  WaitForDrainOf(recipients.size(), [&](size_t i) { return recipients[i]; });
}

template <class At>
void Conn::WaitForDrainOf(size_t n, const At& at) {
  if (n == 0) return;
  drain_waits_.fetch_add(1);  // held while the waits are set up
  std::shared_ptr<Conn> self = shared_from_this();
  for (size_t i = 0; i < n; ++i) {
    Drainable* r = at(i);
    if (r == static_cast<Drainable*>(this)) continue;
    drain_waits_.fetch_add(1);
    if (!r->AddDrainWaiter(self)) drain_waits_.fetch_sub(1);
  }
  if (drain_waits_.fetch_sub(1) == 1) return;  // every recipient had drained already
  awaiting_drain_ = true;
  PauseReading();
}

void Conn::DrainedOne() {
  if (drain_waits_.fetch_sub(1) == 1) Wake(kWakeResume);
}

}  // namespace tolvane::websocket

// Conn: one server-side WebSocket connection on its event loop.
//
// Reading: on readiness, one read() takes whatever has arrived into the loop's 64 KiB buffer
// and the frame reader (frame.h) is fed from there: a single-frame message that arrived whole is
// unmasked in place and handed out as a view, so the common small message costs no copy; only
// an unfinished frame's bytes stay with the connection. While a large frame's payload is on its
// way it is read straight into the reader's message buffer, together with at most the next
// frame's head. A connection that has been quiet for 1 s gives back its message buffer.
//
// Writing: frame heads are built on the stack and sent with the payload in one sendmsg(),
// straight from the caller's bytes, when the send queue is empty; only what the socket does not
// take is queued (send_queue.h), and the loop asks for write readiness while bytes are queued.
// A write never waits for the peer. Every write is queued whole under the send lock, so a
// control frame can fall between two messages but never inside one. The buffered text writer
// frames its payload as a 65550-byte send buffer (64 KiB of payload and 14 bytes of head room)
// would, but needs no copy into one.
#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

#include "internal/websocket/websocket.h"

#include "internal/metrics/metrics.h"

namespace tolvane::websocket {
namespace {

using Clock = std::chrono::steady_clock;

// How long Close lets queued bytes (a close frame, an error reply) leave.
constexpr auto kCloseFlushLimit = std::chrono::seconds(1);
// A connection that has handed out a message gives back its message buffer after this long
// without data.
constexpr auto kIdleAfter = std::chrono::seconds(1);
// A payload with at least this much still to come is read straight into the message buffer.
constexpr size_t kDirectMin = 16 << 10;

constexpr std::string_view kClosedText = "websocket: use of closed connection";
constexpr std::string_view kCloseSentText = "websocket: close sent";

size_t TotalLength(const struct iovec* iov, int iovcnt) {
  size_t n = 0;
  for (int i = 0; i < iovcnt; ++i) n += iov[i].iov_len;
  return n;
}

// The loop thread's read buffer, shared by all its connections.
char* LoopBuffer() {
  thread_local std::unique_ptr<char[]> buf(new char[Conn::kReadBufferSize]);
  return buf.get();
}

const metrics::Gauge kCongested("tolvane_congested_connections", "",
                                "WebSocket connections whose send queue is congested.");

// The head of the calling loop thread's list of started connections.
thread_local Conn* t_live = nullptr;

// Messages up to this size written while a read is handled are gathered (see Conn::Cork).
constexpr size_t kCorkMax = 4096;

ReadResult CloseError(int code, std::string reason) {
  ReadResult r;
  r.err = Error::New(ErrorKind::kClosed, CloseErrorText(code, reason));
  r.is_close_error = true;
  r.close_code = code;
  r.close_reason = std::move(reason);
  return r;
}

ReadResult FromError(Error err) {
  ReadResult r;
  r.err = std::move(err);
  return r;
}

// The read error of a connection that the layer shut down after `err`.
ReadResult EndedByRelay(Error err) {
  ReadResult r;
  r.err = std::move(err);
  r.ended_by_relay = true;
  return r;
}

ReadResult Failure(ErrorKind kind, std::string text) {
  ReadResult r;
  r.err = Error::New(kind, std::move(text));
  return r;
}

}  // namespace

// While a connection's read is handled on a loop thread, small messages that its handler writes
// to other connections (a tunnel's frames, a reply) are queued, and each connection written to
// sends them with one sendmsg when the read is over: a read of many small frames costs a write
// per recipient, not one per frame. The order of every connection's bytes is the order of its
// writes, as the queue keeps them.
class Conn::Cork {
 public:
  Cork() : active_(current_ == nullptr) {
    if (active_) current_ = this;
  }
  ~Cork() {
    if (!active_) return;
    current_ = nullptr;
    for (size_t i = 0; i < n_; ++i) {
      conns_[i]->Uncork();
      conns_[i].reset();
    }
  }
  Cork(const Cork&) = delete;
  Cork& operator=(const Cork&) = delete;

  // The cork of the calling thread's read, if one is being handled.
  static Cork* Current() { return current_; }
  // Whether `c` (locked by the caller) can be added: false when the cork is full.
  bool Add(Conn* c) {
    if (n_ == kMax) return false;
    std::shared_ptr<Conn> ref = c->weak_from_this().lock();
    if (ref == nullptr) return false;
    conns_[n_++] = std::move(ref);
    return true;
  }

 private:
  static constexpr size_t kMax = 16;
  static thread_local Cork* current_;
  bool active_;
  size_t n_ = 0;
  std::shared_ptr<Conn> conns_[kMax];
};

thread_local Conn::Cork* Conn::Cork::current_ = nullptr;

// The message that a loop thread's read is handing to its handler, while it does. A write of
// exactly its bytes, large enough, to a connection of another loop takes the reader's message
// buffer over (once; later such writes of the message share it) instead of writing from this
// thread: that connection's own loop writes it, while this loop goes on reading. One large
// tunnel frame is then read on one core and written on another.
struct Conn::Delivery {
  Delivery(Conn* c, std::string_view d) : from(c), data(d), outer(current) { current = this; }
  ~Delivery() { current = outer; }
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  Conn* from;
  std::string_view data;
  SharedBytes taken;  // the reader's buffer, once a write took it
  Delivery* outer;
  static thread_local Delivery* current;
};

thread_local Conn::Delivery* Conn::Delivery::current = nullptr;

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

// Whether a connection of `l` other than `c` read a large message lately (`now`: the caller's).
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

}  // namespace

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
class Conn::Sink final : public FrameSink {
 public:
  explicit Sink(Conn* c) : c_(c), outer_(current_) { current_ = this; }
  ~Sink() { current_ = outer_; }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // A message written on this thread: counted against the read being handled, if any.
  static void CountDelivery() {
    if (current_ != nullptr) ++current_->deliveries_;
  }

  bool OnMessage(MessageType type, std::string_view data) override {
    c_->release_due_ = true;
    std::optional<Delivery> d;
    if (data.size() >= kHandOverIdleMin) {
      d.emplace(c_, data);
      NoteLargeRead(*c_->loop_, c_);
    }
    c_->handler_->OnMessage(*c_, type, data);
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
  static thread_local Sink* current_;
  Conn* c_;
  Sink* outer_;
  size_t deliveries_ = 0;
  size_t check_at_ = kTurnDeliveries;
  loop::WakeBatch wakes_;  // ends after the cork: what uncorking queues is woken for too
  Cork cork_;
};

thread_local Conn::Sink* Conn::Sink::current_ = nullptr;

std::shared_ptr<Conn> Conn::New(Error* err) {
  std::shared_ptr<Conn> c(new (std::nothrow) Conn());
  if (c == nullptr) {
    *err = Error::New(ErrorKind::kNoMemory, std::string(kNoMemoryText));
    return nullptr;
  }
  *err = Error();
  return c;
}

Error Conn::Attach(UniqueFd fd) {
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 ||
      ((flags & O_NONBLOCK) == 0 && ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0)) {
    return Error::New(ErrorKind::kIO, ErrnoText("fcntl", errno));
  }
  std::lock_guard<std::mutex> lock(send_mu_);
  fd_ = fd.Release();
  return Error();
}

std::shared_ptr<Conn> Conn::FromSocket(UniqueFd fd, Error* err) {
  std::shared_ptr<Conn> c = New(err);
  if (c == nullptr) return nullptr;  // the socket is closed with `fd`
  *err = c->Attach(std::move(fd));
  if (!err->ok()) return nullptr;
  return c;
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
  queue_.Clear();
  if (tracked_) budget_->Untrack(this);
  if (budget_ != nullptr && owner_held_.load(std::memory_order_relaxed) > 0) {
    budget_->Sub(owner_held_.load(std::memory_order_relaxed));
  }
  if (congested_.load(std::memory_order_relaxed)) kCongested.Dec();
  // The reader gives its buffer back to the budget before the budget may go.
  reader_.ReleaseAll();
}

void Conn::SetWriteTimeout(std::chrono::milliseconds timeout) {
  write_timeout_ms_.store(timeout.count(), std::memory_order_relaxed);
}

void Conn::SetSlowConsumerLimit(std::chrono::milliseconds limit) {
  slow_consumer_ms_.store(limit.count(), std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------------
// The loop side

Error Conn::Start(loop::Loop* loop, std::shared_ptr<ConnHandler> handler) {
  deadline_timer_.SetCallback([this] { OnDeadline(); });
  watch_timer_.SetCallback([this] { OnWatch(); });
  std::lock_guard<std::mutex> lock(send_mu_);
  if (closed_ || fd_ < 0) return Error::New(ErrorKind::kClosed, std::string(kClosedText));
  loop_ = loop;
  handler_ = std::move(handler);
  self_ = shared_from_this();
  interest_ = EPOLLIN | EPOLLRDHUP | (queue_.empty() ? 0u : uint32_t{EPOLLOUT});
  Error err = loop->Add(fd_, interest_, this);
  if (!err.ok()) {
    self_.reset();
    handler_.reset();
    return err;
  }
  registered_ = true;
  if (!queue_.empty()) loop_->Schedule(&watch_timer_, Clock::now());
  live_next_ = t_live;
  if (t_live != nullptr) t_live->live_prev_ = this;
  t_live = this;
  return Error();
}

void Conn::AbortAll() {
  while (t_live != nullptr) {
    std::shared_ptr<Conn> c = t_live->self_;
    c->Abort();
  }
}

void Conn::Abort() {
  if (!read_failed_ && !closing_) {
    FailRead(Failure(ErrorKind::kClosed, "websocket: server shutting down"));
  }
  FinishClose();
}

bool Conn::Reading() const { return !paused_ && !read_failed_ && !closing_; }

void Conn::SetReadDeadline(Clock::time_point t) {
  read_deadline_ = t;
  if (loop_ == nullptr || closing_ || read_failed_ || t == Clock::time_point::max()) return;
  // A later deadline is picked up when the timer fires; only an earlier one moves it.
  if (!deadline_timer_.Scheduled() || t < deadline_timer_.Due())
    loop_->Schedule(&deadline_timer_, t);
}

void Conn::OnDeadline() {
  if (closing_) {
    // The time queued bytes had to leave is over.
    FinishClose();
    return;
  }
  if (read_failed_) return;
  Clock::time_point now = Clock::now();
  if (release_due_ && now - last_data_ >= kIdleAfter) {
    release_due_ = false;
    reader_.ReleaseIdle();
    NoteRead();
    if (pending_.empty()) std::string().swap(pending_);
  }
  if (!paused_ && now >= message_due_) {
    // A message begun and never finished: its buffer is not held for ever.
    char payload[2] = {static_cast<char>(1008 >> 8), static_cast<char>(1008 & 0xFF)};
    Error ignored;
    WriteControl(kOpClose, std::string_view(payload, 2), &ignored);
    ReadResult r =
        Failure(ErrorKind::kTimeout, std::string(kMessageTimeoutText) +
                                         std::to_string(message_timeout_.count()) + " ms");
    r.ended_by_relay = true;
    r.cause = EndCause::kMessageTimeout;
    FailRead(std::move(r));
    return;
  }
  if (now >= read_deadline_) {
    FailRead(Failure(ErrorKind::kTimeout, std::string(kReadTimeoutText)));
    return;
  }
  ArmDeadline();
}

void Conn::ArmDeadline() {
  Clock::time_point due = read_deadline_;
  if (release_due_) due = std::min(due, last_data_ + kIdleAfter);
  if (!paused_) due = std::min(due, message_due_);
  if (due == Clock::time_point::max()) {
    loop_->Cancel(&deadline_timer_);
    return;
  }
  loop_->Schedule(&deadline_timer_, due);
}

void Conn::OnEvents(uint32_t events) {
  if (events & EPOLLOUT) {
    std::vector<std::shared_ptr<Conn>> drained;
    bool flushed;
    {
      std::unique_lock<std::mutex> lock(send_mu_);
      if (!closed_ && write_err_.ok()) FlushOwnLocked(lock);
      NotifyDrainedLocked(&drained);
      flushed = queue_.empty() || !write_err_.ok();
    }
    for (auto& w : drained) w->DrainedOne();
    if (closing_ && flushed) {
      FinishClose();
      return;
    }
  }
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    if (closing_) {
      if (events & (EPOLLHUP | EPOLLERR)) FinishClose();
      return;
    }
    OnReadable((events & (EPOLLHUP | EPOLLERR)) != 0);
  }
}

void Conn::OnReadable(bool hangup) {
  if (read_failed_) {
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
  Sink sink(this);
  char* buf = LoopBuffer();
  for (;;) {
    ssize_t got;
    size_t direct = 0;
    std::span<char> room = reader_.DirectRoom(kDirectMin);
    if (!room.empty()) {
      struct iovec iov[2] = {{room.data(), room.size()}, {buf, kMaxFrameHeadSize}};
      got = ::readv(fd_, iov, 2);
      if (got > 0) direct = std::min(static_cast<size_t>(got), room.size());
    } else {
      got = ::read(fd_, buf, kReadBufferSize);
    }
    if (got > 0) {
      last_data_ = loop_->Now();
      size_t rest = static_cast<size_t>(got) - direct;
      if (direct > 0 && !reader_.CommitDirect(direct, sink)) {
        // Paused by the message that this read completed: the rest waits.
        if (!read_failed_ && !closing_ && rest > 0) pending_.append(buf, rest);
        break;
      }
      size_t used = reader_.Feed(buf, rest, sink);
      if (reader_.fault() != FrameReader::Fault::kNone) {
        FailReader();
        break;
      }
      if (used < rest && !read_failed_ && !closing_) {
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
  Sink sink(this);
  std::string buf = std::move(pending_);
  pending_.clear();
  size_t used = reader_.Feed(buf.data(), buf.size(), sink);
  if (reader_.fault() != FrameReader::Fault::kNone) {
    FailReader();
    return false;
  }
  if (used < buf.size() && !read_failed_ && !closing_) {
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
  if (message_timeout_.count() <= 0 || read_failed_ || closing_) return;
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
  Wake(kWakeYield);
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
  if (read_failed_) return;
  if (pong_due_) (void)SendHeldPong();  // the last ping read is answered, as it always is
  read_failed_ = true;
  pending_.clear();
  message_due_ = Clock::time_point::max();
  if (loop_ != nullptr) loop_->Cancel(&deadline_timer_);
  {
    std::lock_guard<std::mutex> lock(send_mu_);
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
  paused_at_ = Clock::now();
  std::lock_guard<std::mutex> lock(send_mu_);
  want_read_ = false;
  UpdateInterestLocked();
}

void Conn::ResumeReading() {
  if (!paused_) return;
  paused_ = false;
  if (read_failed_ || closing_) return;
  if (message_due_ != Clock::time_point::max()) {
    // Time spent paused is the relay's, not the peer's.
    message_due_ += Clock::now() - paused_at_;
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
  if (recipients.empty()) return;
  drain_waits_.fetch_add(1);  // held while the waits are set up
  std::shared_ptr<Conn> self = shared_from_this();
  for (const auto& r : recipients) {
    if (r.get() == this) continue;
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

void Conn::Wake(uint32_t bits) {
  if (wake_bits_.fetch_or(bits) != 0) return;  // already queued
  wake_ref_ = shared_from_this();
  loop_->PostTask(&wake_task_);
}

void Conn::WakeTask::Run() { c_->OnWake(); }

void Conn::OnWake() {
  std::shared_ptr<Conn> held = std::move(wake_ref_);  // before the bits: see Wake
  uint32_t bits = wake_bits_.exchange(0);
  if (closing_ || closed_flag()) return;
  if (bits & kWakeFlush) {
    std::vector<std::shared_ptr<Conn>> drained;
    {
      std::unique_lock<std::mutex> lock(send_mu_);
      if (!closed_ && write_err_.ok()) FlushOwnLocked(lock);
      NotifyDrainedLocked(&drained);
    }
    for (auto& w : drained) w->DrainedOne();
  }
  if (bits & kWakeWatch) {
    if (!watch_timer_.Scheduled()) loop_->Schedule(&watch_timer_, Clock::now() + WatchPeriod());
  }
  if (bits & kWakeEnd) {
    Error err;
    {
      std::lock_guard<std::mutex> lock(send_mu_);
      err = ending_err_;
    }
    FailRead(EndedByRelay(err));
    return;
  }
  if ((bits & kWakeYield) && yielded_ && !paused_ && !read_failed_) FeedPending();
  if ((bits & kWakeResume) && awaiting_drain_ && drain_waits_.load() == 0) {
    awaiting_drain_ = false;
    ResumeReading();
  }
}

bool Conn::closed_flag() {
  std::lock_guard<std::mutex> lock(send_mu_);
  return closed_;
}

std::chrono::milliseconds Conn::WatchPeriod() const {
  int64_t limit = write_timeout_ms_.load(std::memory_order_relaxed);
  int64_t slow = slow_consumer_ms_.load(std::memory_order_relaxed);
  if (limit <= 0 || (slow > 0 && slow < limit)) limit = slow;
  if (limit <= 0) return std::chrono::milliseconds(1000);
  return std::chrono::milliseconds(std::clamp<int64_t>(limit / 4, 10, 1000));
}

void Conn::OnWatch() {
  std::vector<std::shared_ptr<Conn>> drained;
  {
    std::lock_guard<std::mutex> lock(send_mu_);
    if (closed_ || !write_err_.ok() || queue_.empty()) return;
    Clock::time_point now = Clock::now();
    // The socket reports room only once a good part of its buffer has drained, which a slow
    // reader can take longer than the limit to do; bytes leaving the socket's buffer count as
    // progress too.
    int unsent = 0;
    if (::ioctl(fd_, SIOCOUTQ, &unsent) == 0 && unsent != socket_unsent_) {
      socket_unsent_ = unsent;
      last_progress_ = now;
    }
    int64_t limit = write_timeout_ms_.load(std::memory_order_relaxed);
    if (limit > 0 && now - last_progress_ >= std::chrono::milliseconds(limit)) {
      MarkFailedLocked(Error::New(ErrorKind::kTimeout, std::string(kWriteTimeoutText)), true,
                       EndCause::kWriteTimeout);
    } else if (int64_t slow = slow_consumer_ms_.load(std::memory_order_relaxed);
               slow > 0 && congested_.load(std::memory_order_relaxed) &&
               now - congested_since_ >= std::chrono::milliseconds(slow)) {
      MarkFailedLocked(Error::New(ErrorKind::kTimeout, std::string(kSlowConsumerText)), true,
                       EndCause::kSlowConsumer);
    }
    NotifyDrainedLocked(&drained);
  }
  for (auto& w : drained) w->DrainedOne();
  if (!closing_) loop_->Schedule(&watch_timer_, Clock::now() + WatchPeriod());
}

void Conn::Close() {
  if (closing_) return;
  closing_ = true;
  pending_.clear();
  if (loop_ == nullptr) {
    // Never started (a failed handshake): what the socket takes now, then the end.
    std::vector<std::shared_ptr<Conn>> drained;
    std::lock_guard<std::mutex> lock(send_mu_);
    if (!closed_ && write_err_.ok()) FlushLocked(SIZE_MAX);
    DropQueueLocked();
    NotifyDrainedLocked(&drained);
    closed_ = true;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return;
  }
  loop_->Cancel(&deadline_timer_);
  bool flushed;
  {
    std::lock_guard<std::mutex> lock(send_mu_);
    want_read_ = false;
    close_sent_ = true;  // what is queued goes; nothing written from now on follows it
    flushed = queue_.empty() || !write_err_.ok() || closed_;
    UpdateInterestLocked();
  }
  if (flushed) {
    FinishClose();
    return;
  }
  loop_->Schedule(&deadline_timer_, Clock::now() + kCloseFlushLimit);
}

void Conn::FinishClose() {
  std::vector<std::shared_ptr<Conn>> drained;
  {
    std::lock_guard<std::mutex> lock(send_mu_);
    if (closed_) return;
    DropQueueLocked();
    NotifyDrainedLocked(&drained);
    closed_ = true;
    failed_.store(true, std::memory_order_relaxed);
    if (registered_ && fd_ >= 0) loop_->Remove(fd_);
    registered_ = false;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  for (auto& w : drained) w->DrainedOne();
  // Off the loop thread's list.
  (live_prev_ != nullptr ? live_prev_->live_next_ : t_live) = live_next_;
  if (live_next_ != nullptr) live_next_->live_prev_ = live_prev_;
  live_prev_ = live_next_ = nullptr;
  loop_->Cancel(&deadline_timer_);
  loop_->Cancel(&watch_timer_);
  // The loop may still hold this connection's events of the current batch: let go after it.
  loop_->Defer([self = std::move(self_), handler = std::move(handler_)]() mutable {
    handler.reset();
    self.reset();
  });
}

// ---------------------------------------------------------------------------------------------
// Writing

Error Conn::UsableLocked() const {
  if (closed_) return Error::New(ErrorKind::kClosed, std::string(kClosedText));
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

void Conn::NotifyDrainedLocked(std::vector<std::shared_ptr<Conn>>* out) {
  if (drain_waiters_.empty()) return;
  if (congested_.load(std::memory_order_relaxed) && write_err_.ok() && !closed_) return;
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

void Conn::SetBudget(std::shared_ptr<MemoryBudget> budget) {
  std::lock_guard<std::mutex> lock(send_mu_);
  budget_ = std::move(budget);
  queue_.SetBudget(budget_.get());
  reader_.SetBudget(budget_.get());
}

void Conn::CountHeld(size_t bytes) {
  std::lock_guard<std::mutex> lock(send_mu_);
  if (budget_ == nullptr) return;
  const size_t was = owner_held_.exchange(bytes, std::memory_order_relaxed);
  if (bytes > was) {
    budget_->Add(bytes - was);
  } else {
    budget_->Sub(was - bytes);
  }
  UpdateTrackedLocked();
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
  std::vector<std::shared_ptr<Conn>> drained;
  {
    std::lock_guard<std::mutex> lock(send_mu_);
    if (closed_) return;
    MarkFailedLocked(Error::New(kind, std::string(reason)), true, cause);
    NotifyDrainedLocked(&drained);
  }
  for (auto& w : drained) w->DrainedOne();
}

void Conn::UpdateTrackedLocked() {
  if (budget_ == nullptr) return;
  const bool holds = queued_.load(std::memory_order_relaxed) > 0 ||
                     read_held_.load(std::memory_order_relaxed) > 0 ||
                     owner_held_.load(std::memory_order_relaxed) > 0;
  if (holds == tracked_) return;
  if (holds) {
    budget_->Track(this, weak_from_this());
  } else {
    budget_->Untrack(this);
  }
  tracked_ = holds;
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
    if (closed_ || !write_err_.ok() || ending_) return;  // ending already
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
      congested_since_ = Clock::now();
      congested_.store(true, std::memory_order_release);
      kCongested.Inc();
    }
  } else if (beyond <= kSendLowWater && congested_.load(std::memory_order_relaxed)) {
    congested_.store(false, std::memory_order_release);
    kCongested.Dec();
  }
}

void Conn::UpdateInterestLocked() {
  if (!registered_ || closed_ || fd_ < 0) return;
  uint32_t want = (want_read_ ? uint32_t{EPOLLIN | EPOLLRDHUP} : 0u) |
                  (!queue_.empty() && write_err_.ok() ? uint32_t{EPOLLOUT} : 0u);
  if (want == interest_) return;
  if (loop_->Modify(fd_, want, this).ok()) interest_ = want;
}

bool Conn::AddDrainWaiter(const std::shared_ptr<Conn>& waiter) {
  std::lock_guard<std::mutex> lock(send_mu_);
  if (!congested_.load(std::memory_order_relaxed) || closed_ || !write_err_.ok()) return false;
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
  if (sent > 0) last_progress_ = Clock::now();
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
Error Conn::SendLocked(struct iovec* iov, int iovcnt, bool data, const SharedBytes* shared) {
  if (pong_pending_) {
    // The waiting pong goes at this frame boundary, ahead of the new write: a queue that never
    // drains completely must not hold it back for good, and a pong held until the end of a read
    // stays ahead of anything written after its ping arrived.
    (void)SendPongLocked();
    if (!write_err_.ok()) return write_err_;
  }
  size_t total = TotalLength(iov, iovcnt);
  size_t sent = 0;
  const bool was_empty = queue_.empty();
  if (data) Sink::CountDelivery();
  // A large message being read on another loop, written whole as one frame: its buffer is
  // handed over (see Delivery), and the write goes the way of a broadcast's.
  if (Delivery* d = Delivery::current; d != nullptr && shared == nullptr && data && registered_ &&
                                       iovcnt == 2 && iov[1].iov_base == d->data.data() &&
                                       iov[1].iov_len == d->data.size() &&
                                       loop::Loop::Current() != loop_ &&
                                       (d->data.size() >= kHandOverMin || !was_empty ||
                                        !OtherLargeReader(*loop_, this, d->from->loop_->Now()))) {
    if (d->taken.owner == nullptr) d->taken = d->from->reader_.TakeMessageBuffer();
    if (d->taken.owner != nullptr) shared = &d->taken;
  }
  // A shared buffer (a broadcast) is queued and sent by the connection's own loop once the
  // message that caused it has been handled: one broadcast's writes run on every core at once,
  // the sender's loop wakes the others before it writes to its own, and a broadcast of megabytes
  // goes a slice at a time. The queue keeps the order of every write.
  const bool defer = shared != nullptr && registered_;
  Cork* cork = Cork::Current();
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
  if (was_empty) last_progress_ = Clock::now();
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

void Conn::WatchLocked() {
  if (loop_->InLoopThread()) {
    if (!watch_timer_.Scheduled()) loop_->Schedule(&watch_timer_, Clock::now() + WatchPeriod());
  } else {
    Wake(kWakeWatch);
  }
}

Error Conn::WriteFrames(const std::string_view* parts, const uint8_t* opcodes, const bool* fins,
                        int count, bool data, const SharedBytes* shared) {
  constexpr int kMaxFrames = 3;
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
  return SendLocked(iov, n, data, shared);
}

Error Conn::WriteMessage(MessageType type, std::string_view payload) {
  const uint8_t opcode = static_cast<uint8_t>(type);
  const bool fin = true;
  return WriteFrames(&payload, &opcode, &fin, 1, true, nullptr);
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

Error Conn::WriteBufferedText(std::string_view payload) { return WriteBuffered(payload, nullptr); }

Error Conn::WriteBufferedText(const SharedPayload& payload) {
  const SharedBytes shared(payload);
  return WriteBuffered(*payload, &shared);
}

Error Conn::WriteBuffered(std::string_view payload, const SharedBytes* shared) {
  constexpr size_t kChunk = kSendBufferSize - kMaxFrameHeadSize;  // 65536
  const uint8_t text = kOpText;
  const bool fin = true;
  if (payload.size() <= kChunk) return WriteFrames(&payload, &text, &fin, 1, true, shared);
  if (payload.size() > 2 * kSendBufferSize) {
    // More than the buffer could take in two fills: the whole payload in one frame, then an
    // empty final frame.
    const std::string_view parts[2] = {payload, {}};
    const uint8_t opcodes[2] = {kOpText, kOpContinuation};
    const bool fins[2] = {false, true};
    return WriteFrames(parts, opcodes, fins, 2, true, shared);
  }
  std::string_view parts[3];
  uint8_t opcodes[3];
  bool fins[3];
  int count = 0;
  while (!payload.empty()) {
    parts[count] = payload.substr(0, kChunk);
    payload.remove_prefix(parts[count].size());
    opcodes[count] = count == 0 ? kOpText : kOpContinuation;
    fins[count] = payload.empty();
    ++count;
  }
  return WriteFrames(parts, opcodes, fins, count, true, shared);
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
  if (closed_ || !write_err_.ok()) {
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

void Conn::Uncork() {
  std::vector<std::shared_ptr<Conn>> drained;
  {
    std::lock_guard<std::mutex> lock(send_mu_);
    corked_ = false;
    if (closed_ || !write_err_.ok()) return;
    FlushLocked();
    NotifyDrainedLocked(&drained);
    // What the socket did not take is watched like any write left queued.
    if (!queue_.empty() && registered_) WatchLocked();
  }
  for (auto& w : drained) w->DrainedOne();
}

Conn::WriteOutcome Conn::HoldPong(std::string_view payload, Error* err) {
  std::lock_guard<std::mutex> lock(send_mu_);
  if (closed_ || !write_err_.ok()) {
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
  if (!pong_pending_ || !queue_.empty() || close_sent_ || closed_ || !write_err_.ok()) {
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

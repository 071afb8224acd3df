// The WebSocket layer: the server side of RFC 6455 over a socket handed over by the HTTP layer,
// carried by an event loop.
//
// It implements the opening handshake (Upgrade), the framing of RFC 6455 section 5 for a server
// (frame.h: masked frames in, unmasked frames out, no extensions, no subprotocols), the control
// frames handled while reading (ping answered with pong, pong handed to the handler, close
// echoed, protocol faults answered with close 1002, an over-long message with close 1009), a
// per-connection read limit and read deadline, and the writers: a one-frame writer, a writer of
// one message in given fragments, pings, and raw bytes (the 101 reply).
//
// Reading is driven by the connection's loop: whatever has arrived is read into the loop's own
// buffer and fed to the frame reader, which hands every whole message to the ConnHandler in
// order. An idle connection holds no read buffer. PauseReading / WaitForDrain take the
// connection's read interest away (back-pressure) without holding a thread.
//
// Writing never waits for the peer. Every write goes into the connection's send queue
// (send_queue.h) in the order the writes are made and returns at once: a write to an empty queue
// goes straight to the socket, and only what the socket does not take is queued; the loop sends
// the rest as the socket takes it. A message's frames stay together; control frames fall between
// messages. A queue that sends nothing for the progress limit (SetWriteTimeout), that grows
// beyond kSendHardLimit, or that stays congested for kSlowConsumerLimit marks its connection
// failed and shuts the socket down, so that its reading fails too.
//
// Ownership: a Conn owns its socket, its frame reader and its send queue. It is shared
// (shared_ptr) between its handler's session and whoever writes to it; from Start until its
// close is over it also holds itself, so its loop may deliver events to it.
//
// Threads: Start, the reading side (SetReadLimit, SetReadDeadline, PauseReading, ResumeReading,
// WaitForDrain) and Close belong to the connection's loop thread, and so do the ConnHandler's
// calls. Every write, Congested, Queued, AddDrainWaiter, SetWriteTimeout, Shutdown and fd may be
// called from any thread; writes are serialised by the send queue's own lock, under which
// nothing blocks. The connection's loop writes the queue to the socket with that lock let go,
// so a writer on another loop adds behind such a write instead of waiting for the socket.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/drain.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/loop/loop.h"
#include "internal/websocket/budget.h"
#include "internal/websocket/frame.h"
#include "internal/websocket/send_queue.h"

struct iovec;

namespace tolvane::http {
class ResponseWriter;
struct Request;
}  // namespace tolvane::http

namespace tolvane::websocket {

// The error text of a read that ran into the read limit.
inline constexpr std::string_view kReadLimitText = "websocket: read limit exceeded";
// The error text of a read whose deadline passed.
inline constexpr std::string_view kReadTimeoutText = "websocket: read timed out";

// Why the layer ended a connection itself (ReadResult::ended_by_relay).
enum class EndCause : uint8_t {
  kOther,           // a failed write (the socket's error)
  kWriteTimeout,    // the queue sent nothing for the progress limit
  kSlowConsumer,    // congested for too long
  kQueueLimit,      // the queue grew beyond kSendHardLimit
  kOverBudget,      // chosen to bring the relay back under its memory budget
  kNoMemory,        // a write could not be queued for want of memory
  kShutdown,        // the owner's Shutdown
  kMessageTimeout,  // a message was not completed within the message time limit
};

struct ReadResult {
  Error err;                    // empty on success
  bool is_close_error = false;  // err is a close error (peer close frame, or 1006 EOF)
  int close_code = 0;
  std::string close_reason;
  // The layer ended the connection itself (no progress, queue limits, a slow consumer, a
  // Shutdown); err says why.
  bool ended_by_relay = false;
  EndCause cause = EndCause::kOther;  // when ended_by_relay
};

// Sizes of the send queue. A write that leaves more than kSendHighWater queued beyond the
// message being written (the head of the queue, when it is one of 64 KiB or more) makes the
// connection congested until what is queued beyond it is back below kSendLowWater; senders that
// must not run ahead of the peer stop reading until then (WaitForDrain). Writes that must not
// wait are queued above the high-water mark too, up to kSendHardLimit of bytes copied for this
// connection alone (references to broadcast buffers shared with other queues count towards
// congestion and the memory budget, not towards this limit): beyond it the connection fails. A
// connection that stays congested for kSlowConsumerLimit, whatever trickle it reads, fails.
inline constexpr size_t kSendHighWater = size_t{1} << 20;
inline constexpr size_t kSendLowWater = size_t{512} << 10;
inline constexpr size_t kSendHardLimit = size_t{8} << 20;
inline constexpr std::chrono::seconds kSlowConsumerLimit{30};

// The error text of a write to a connection whose queue made no progress for the limit.
inline constexpr std::string_view kWriteTimeoutText = "websocket: write timed out";
// The error text of a write that could not be queued for want of memory; the connection is
// left as it was (a ping may be tried again later).
inline constexpr std::string_view kNoMemoryText = "websocket: out of memory";
inline constexpr std::string_view kQueueLimitText = "websocket: send queue over its limit";
inline constexpr std::string_view kSlowConsumerText =
    "websocket: congested for too long (slow consumer)";
// The error text of a message that was not completed within the message time limit (the limit
// in milliseconds follows).
inline constexpr std::string_view kMessageTimeoutText = "websocket: message not completed within ";

class Conn;
class Handover;

// What a read passes to its handler with a large message (ConnHandler::OnMessage), for the time
// of that call: a write of exactly its bytes, whole as one frame, to a connection of another
// loop (Conn::WriteMessage with it) takes the reader's message buffer over (once; later such
// writes of the message share it) instead of being written from the reader's thread: that
// connection's own loop writes it while the reader's goes on reading. One large tunnel frame is
// then read on one core and written on another. Made and used on the reader's loop thread.
class Handover {
 public:
  // For the reader: `data`, being handed out by `from`'s read.
  Handover(Conn* from, std::string_view data) : from_(from), data_(data) {}
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;

 private:
  friend class Conn;

  Conn* from_;
  std::string_view data_;
  SharedBytes taken_;  // the reader's buffer, once a write took it
};

// What a connection's owner is told, on the connection's loop thread.
class ConnHandler {
 public:
  virtual ~ConnHandler() = default;
  // A whole text or binary message; `data` is valid during the call only. For a message of
  // Conn::kHandOverIdleMin or more, `handover` lets a write of exactly `data` to a connection
  // of another loop take the reader's buffer over (Conn::WriteMessage); null otherwise.
  virtual void OnMessage(Conn& c, MessageType type, std::string_view data, Handover* handover) = 0;
  // A pong frame from the peer.
  virtual void OnPong(Conn& c, std::string_view payload) = 0;
  // Reading has failed for good (the peer closed, the read deadline passed, a protocol fault,
  // the read limit, a failed write); the layer has sent whatever close frame that calls for.
  // Called once, and no message follows; the handler is expected to Close the connection.
  virtual void OnReadError(Conn& c, const ReadResult& r) = 0;
};

class Conn final : public loop::Handler,
                   public DrainWaiter,
                   public Drainable,
                   public std::enable_shared_from_this<Conn> {
 public:
  // Allocates a connection (so that a handshake can still be refused when that fails); Attach
  // then takes over the socket (switched to non-blocking).
  static std::shared_ptr<Conn> New(Error* err);
  Error Attach(UniqueFd fd);

  ~Conn();  // closes the socket if Close was not called
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // ---- The loop thread.

  // Starts reading on `loop` (the calling thread's), telling `handler` what arrives. Bytes
  // already queued (the 101 reply) are sent from then on.
  Error Start(loop::Loop* loop, std::shared_ptr<ConnHandler> handler);
  // Largest message accepted, in bytes; 0 (the default) means no limit.
  void SetReadLimit(int64_t limit) { reader_.SetReadLimit(limit); }
  // Reading fails at `t`; time_point::max() (the default) means never.
  void SetReadDeadline(std::chrono::steady_clock::time_point t);
  // A text or binary message must be complete within `limit` of the read that brought its first
  // frame, whatever else (pongs, empty continuation frames) arrives meanwhile; time spent with
  // reading paused does not count. Otherwise the connection is sent close 1008 and reading
  // fails (ended_by_relay, EndCause::kMessageTimeout). 0 (the default): no limit.
  void SetMessageTimeout(std::chrono::milliseconds limit) { message_timeout_ = limit; }
  // Stops handing out messages (the socket is not read) until ResumeReading.
  void PauseReading();
  void ResumeReading();
  // Pauses reading until every connection in `recipients` has drained below kSendLowWater (or
  // failed, or closed). Returns at once.
  void WaitForDrain(std::span<const std::shared_ptr<Conn>> recipients);
  // The same for recipients of any kind (the relay's clients).
  void WaitForDrain(std::span<Drainable* const> recipients);
  // Sends what is queued (a close frame, an error reply) for at most 1 s, then closes the TCP
  // connection; the handler is let go. Every later write fails at once.
  void Close();
  // Makes the close reset the TCP connection (SO_LINGER with a time of 0): what is unsent is
  // dropped, and no orphaned socket keeps kernel memory for a peer that does not read. The
  // layer does this itself for the connections it ends for the peer's fault (no progress, a
  // slow consumer, the queue's hard limit, the memory budget); the owner for its own reasons.
  void ResetOnClose();
  // Ends every connection of `loop` (the calling thread's) at once, as if its peer had gone:
  // each handler hears OnReadError, and nothing queued is waited for. For a server shutting
  // down.
  static void AbortAll(loop::Loop& loop);
  // Makes what `loop` (the calling thread's) keeps for its WebSocket connections, if it has
  // nothing yet; false without memory for it. Start does it too, for the loop's first.
  static bool PrepareLoop(loop::Loop& loop);

  // ---- Any thread. Each write is queued whole and returns without waiting.

  Error WriteMessage(MessageType type, std::string_view payload);  // one frame with FIN
  // The same for a message being handed out by a read (`payload` its bytes, `handover` what
  // the read passed with them, or null): written to a connection of another loop, it may take
  // the reader's buffer over, so that this connection's own loop writes it (see below).
  Error WriteMessage(MessageType type, std::string_view payload, Handover* handover);
  // The same, from a buffer shared with other connections' queues (see below).
  Error WriteMessage(MessageType type, const SharedPayload& payload);
  // One message as the frames `fragments` (at most kMaxFragments): the first of `type`, the
  // rest continuations, FIN on the last; an empty fragment is an empty frame.
  Error WriteFragments(MessageType type, std::span<const std::string_view> fragments);
  // The same, the fragments lying within `payload`, a buffer shared with other connections'
  // queues: what the socket does not take at once is queued as a reference to it.
  Error WriteFragments(MessageType type, std::span<const std::string_view> fragments,
                       const SharedPayload& payload);
  static constexpr size_t kMaxFragments = 3;
  Error WritePing(std::string_view payload);  // at most 125 bytes
  // Bytes as they are, outside any frame (the handshake's reply).
  Error WriteRaw(std::string_view bytes);
  // The progress limit: a connection whose queue sends nothing for this long fails and its
  // socket is shut down (0 = no limit, the default).
  void SetWriteTimeout(std::chrono::milliseconds timeout);
  // A connection that stays congested this long, whatever it reads meanwhile, fails
  // (kSlowConsumerLimit by default; 0 = no limit).
  void SetSlowConsumerLimit(std::chrono::milliseconds limit);
  // Fails the connection: the socket is shut down, so that its reading ends like after a
  // dropped connection (with `reason` as the error).
  void Shutdown(ErrorKind kind, std::string_view reason, EndCause cause = EndCause::kShutdown);
  // Ends the connection with a close frame of `code` and `close_reason` (cut to fit in a
  // control frame), queued behind what is queued already; nothing written later follows it.
  // Reading ends: the handler hears OnReadError (ended_by_relay, cause kShutdown, `reason` as
  // the error) on the connection's loop, whatever its reading runs into meanwhile, and its
  // Close sends what is queued for at most 1 s. Without room for the frame, as Shutdown.
  void ShutdownWithClose(uint16_t code, std::string_view close_reason, ErrorKind kind,
                         std::string_view reason);
  // Counts what the connection holds (its queue, its message buffer) against `budget`. Before
  // Start.
  void SetBudget(std::shared_ptr<MemoryBudget> budget);
  // Counts `bytes` that the owner keeps for this connection (a client's registration fields)
  // against the budget, as part of what the connection holds, until it is destroyed; replaces
  // the figure given before.
  void CountHeld(size_t bytes);
  // What the connection holds for the budget: its queue, the filled part of the message being
  // read, and what its owner counted (CountHeld).
  size_t Held() const {
    return Queued() + read_held_.load(std::memory_order_relaxed) +
           owner_held_.load(std::memory_order_relaxed);
  }
  // Whether the connection has failed (or closed): what it holds is about to go.
  bool Failed() const { return failed_.load(std::memory_order_relaxed); }

  // Whether more than kSendHighWater is queued beyond the message being written, and not yet
  // drained below kSendLowWater.
  bool Congested() const { return congested_.load(std::memory_order_acquire); }
  // Bytes in the send queue now.
  size_t Queued() const { return queued_.load(std::memory_order_relaxed); }
  // If the connection is congested, `waiter` is told (DrainedOne) once it has drained below
  // kSendLowWater, failed or closed, and true is returned; otherwise false.
  bool AddDrainWaiter(const std::shared_ptr<DrainWaiter>& waiter) override;
  // A recipient waited for (WaitForDrain) has drained, failed or closed.
  void DrainedOne() override;
  int fd() const { return fd_; }

  static constexpr size_t kReadBufferSize = 65536;
  // The most one connection writes in one turn of its loop before the loop's other connections
  // have theirs: a flush of a deep queue goes on at the next write readiness.
  static constexpr size_t kWriteSlice = 256 << 10;
  // A message at least kHandOverMin large, written whole to a connection of another loop while
  // it is being read, is written by that connection's loop from the reader's own buffer (no
  // copy), so that reading and writing it run on two cores. From kHandOverIdleMin it is handed
  // over when the connection's queue holds bytes already (the write would wait for that loop in
  // any case, and a copy into the queue costs more than the reader's next buffer, which comes
  // back from the earlier ones once they are written), or when no other connection of that loop
  // has lately read such messages itself; else it is written here.
  static constexpr size_t kHandOverMin = 128 << 10;
  static constexpr size_t kHandOverIdleMin = 32 << 10;
  // What one turn of the loop hands out from one connection's reads, in deliveries (each
  // message handed out, and each write it causes to any connection). Every kTurnDeliveries the
  // turn ends if another connection of the loop is ready or a timer is due, and at
  // kTurnDeliveriesMax in any case; the rest of what was read waits until the loop has served
  // its other ready connections and its posted work. A broadcast to a big group then holds the
  // loop's other connections back for milliseconds, not for a whole read of thousands of small
  // messages, while a sender alone on its loop keeps long turns: each recipient's first write
  // of a turn costs far more than the rest (measured: turns of 2048 deliveries into a group of
  // 1,000 deliver a tenth of what unbounded ones do). A tunnel's read (at most about 4,700
  // deliveries in 64 KiB) is never cut.
  static constexpr size_t kTurnDeliveries = 8192;
  static constexpr size_t kTurnDeliveriesMax = 65536;

  void OnEvents(uint32_t events) override;

 private:
  class ReadTurn;
  struct LoopState;
  static const bool kLoopStateRegistered;  // every loop is made with a LoopState
  // A message written on the thread of `ls` (the calling thread's loop, if any): counted against
  // the turn of the read being handled there.
  static void CountDelivery(LoopState* ls);
  class WakeTask : public loop::Task {
   public:
    explicit WakeTask(Conn* c) : c_(c) {}
    void Run() override;

   private:
    Conn* c_;
  };
  // Lets the handler and the connection's hold on itself go, after the batch of events that
  // closed it (FinishClose).
  class ReleaseTask : public loop::Task {
   public:
    explicit ReleaseTask(Conn* c) : c_(c) {}
    void Run() override;

   private:
    Conn* c_;
  };
  // kGivenUp: the frame was not sent (a close frame went before it, or no memory) and the
  // connection is as it was.
  enum class WriteOutcome { kOk, kGivenUp, kFailed };
  // Reasons for the loop to look at the connection, set from other threads.
  static constexpr uint32_t kWakeWatch = 1;   // the queue holds bytes: watch its progress
  static constexpr uint32_t kWakeResume = 2;  // the recipients waited for have drained
  static constexpr uint32_t kWakeFlush = 4;   // bytes were queued for the loop to send
  static constexpr uint32_t kWakeEnd = 8;     // ShutdownWithClose: reading ends
  static constexpr uint32_t kWakeYield = 16;  // a turn ended with read bytes left to hand out

  Conn() : wake_task_(this), release_task_(this) {}

  // Reading (loop thread).
  template <class At>
  void WaitForDrainOf(size_t n, const At& at);
  void OnReadable(bool hangup);
  bool Reading() const;  // messages are being handed out
  // Reading has ended: failed, or the connection is closing or closed.
  bool ReadOver() const { return state_ >= State::kFailed; }
  bool FeedPending();
  // After a read or FeedPending: when the turn ended with bytes left, the rest is handed out
  // once the loop has had its other work.
  void AfterTurn();
  bool shut_down();
  Error WriteError();
  std::chrono::milliseconds WatchPeriod() const;
  void FailRead(ReadResult r);
  void FailProtocol(const std::string& reason);
  void FailReader();
  // After bytes were fed: notes the message being read (its time limit, its held bytes).
  void NoteRead();
  void OnDeadline();
  void ArmDeadline();
  void UpdateInterestLocked();
  // Posts the wake task if it is not queued already; `now`: outside the calling thread's
  // WakeBatch (a turn's own resumption must not wait for the posts its batch carries).
  void Wake(uint32_t bits, bool now = false);
  void OnWake();
  void HandleEvents(uint32_t events);
  // An exception left an event or a wake-up of this connection: it ends, the loop goes on.
  void EndAfterException();
  void OnWatch();
  void FinishClose();
  void Abort();

  // Writing. "Locked" functions run under send_mu_.
  Error SendLocked(struct iovec* iov, int iovcnt, bool data, const SharedBytes* shared,
                   Handover* handover = nullptr);
  Error WriteFrames(const std::string_view* parts, const uint8_t* opcodes, const bool* fins,
                    int count, bool data, const SharedBytes* shared, Handover* handover = nullptr);
  Error WriteFragments(MessageType type, std::span<const std::string_view> fragments,
                       const SharedBytes* shared);
  WriteOutcome WriteControl(uint8_t opcode, std::string_view payload, Error* err);
  // Makes sure the queue's progress is watched (the watch timer runs on the loop).
  void WatchLocked();
  class Cork;
  // Sends what was queued under the cork of a read just handled, with what `stage` gathered
  // behind it, or with `hand_over` has this connection's own loop send it.
  void Uncork(bool hand_over, SendQueue* stage);
  // Keeps the pong of a ping just read; SendHeldPong sends it once the read is handled.
  WriteOutcome HoldPong(std::string_view payload, Error* err);
  Error SendHeldPong();  // the write error that ends the connection, if one did
  Error SendPongLocked();
  Error UsableLocked() const;
  void MarkFailedLocked(const Error& err, bool shut_down, EndCause cause = EndCause::kOther);
  void FlushLocked(size_t limit = kWriteSlice);
  // FlushLocked for the connection's own loop thread: the lock is let go while the socket is
  // written, so that writers on other loops queue behind the write instead of waiting for it.
  void FlushOwnLocked(std::unique_lock<std::mutex>& lock);
  void FlushDone(size_t sent, const Error& err);
  void DropQueueLocked();
  void UpdateQueuedLocked();
  void UpdateTrackedLocked();
  void SetLingerZeroLocked();
  void NotifyDrainedLocked(std::vector<std::shared_ptr<DrainWaiter>>* out);

  // The connection's life. Changed on its loop thread (before Start: by whoever holds it) under
  // send_mu_; read there without the lock, on other threads under it.
  enum class State : uint8_t {
    kHandshake,  // allocated (the 101 reply may be queued), not started on a loop yet
    kOpen,       // started: reading and writing
    kFailed,     // reading has failed for good and the handler was told; awaiting Close
    kClosing,    // Close: what is queued leaves, for at most 1 s
    kClosed,     // the socket is closed and the handler let go
  };
  State state_ = State::kHandshake;
  int fd_ = -1;  // set by Attach, -1 once closed (under send_mu_)
  loop::Loop* loop_ = nullptr;
  LoopState* loop_state_ = nullptr;  // loop_'s
  std::shared_ptr<ConnHandler> handler_;
  std::shared_ptr<Conn> self_;  // from Start until the close is over
  // The started connections of one loop thread, linked while self_ is held.
  Conn* live_prev_ = nullptr;
  Conn* live_next_ = nullptr;

  // Reading state (loop thread).
  FrameReader reader_;
  std::string pending_;  // bytes read but not yet fed (reading paused in the middle of them)
  bool paused_ = false;
  bool release_due_ = false;  // a message was handed out since the buffer was last given back
  bool yielded_ = false;      // a turn ended on its limit; pending_ holds the rest
  bool awaiting_drain_ = false;
  std::chrono::steady_clock::time_point last_data_;
  std::chrono::steady_clock::time_point read_deadline_ =
      std::chrono::steady_clock::time_point::max();
  std::chrono::milliseconds message_timeout_{0};
  uint64_t message_seen_ = 0;  // reader_.MessagesBegun() when the open message was first seen
  std::chrono::steady_clock::time_point message_due_ =
      std::chrono::steady_clock::time_point::max();  // the open message's time limit
  std::chrono::steady_clock::time_point paused_at_;
  loop::Timer deadline_timer_;  // the deadlines, idle memory, then the end of Close
  loop::Timer watch_timer_;
  std::atomic<int> drain_waits_{0};

  WakeTask wake_task_;
  ReleaseTask release_task_;
  std::atomic<uint32_t> wake_bits_{0};
  std::shared_ptr<Conn> wake_ref_;  // while the wake task is queued

  // Writing state, guarded by send_mu_ unless atomic.
  mutable std::mutex send_mu_;
  SendQueue queue_;
  uint32_t interest_ = 0;    // the events asked of the loop now
  bool want_read_ = true;    // reading is not paused
  bool registered_ = false;  // the socket is known to the loop
  bool close_sent_ = false;
  std::chrono::steady_clock::time_point last_progress_;
  std::chrono::steady_clock::time_point congested_since_;
  int socket_unsent_ = -1;
  Error write_err_;                        // set once a write failed
  EndCause end_cause_ = EndCause::kOther;  // why write_err_ was set
  bool ending_ = false;                    // ShutdownWithClose has queued its close frame
  Error ending_err_;                       // and the error its reading ends with
  bool shut_down_ = false;
  std::vector<std::shared_ptr<DrainWaiter>> drain_waiters_;
  std::shared_ptr<MemoryBudget> budget_;
  bool tracked_ = false;  // known to budget_ as holding queued bytes
  std::string pong_;      // the pong that waits for the queue to drain
  bool pong_pending_ = false;
  bool corked_ = false;  // holds messages of a read being handled elsewhere (Cork)
  // While a read handled elsewhere gathers messages for this connection in its cork's own
  // queue: that queue (see Conn::Cork).
  SendQueue* staged_ = nullptr;
  bool pong_due_ = false;  // loop thread: a pong was held during the read being handled
  std::atomic<bool> congested_{false};
  std::atomic<bool> failed_{false};
  std::atomic<size_t> queued_{0};
  std::atomic<size_t> read_held_{0};   // loop thread writes: reader_.CountedBytes()
  std::atomic<size_t> owner_held_{0};  // CountHeld, under send_mu_
  bool linger_zero_ = false;           // under send_mu_
  std::atomic<int64_t> write_timeout_ms_{0};
  std::atomic<int64_t> slow_consumer_ms_{
      std::chrono::duration_cast<std::chrono::milliseconds>(kSlowConsumerLimit).count()};
};

struct UpgradeResult {
  std::shared_ptr<Conn> conn;
  Error err;
};

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key: Base64 of SHA-1(key + the GUID);
// empty when libcrypto had no memory for the digest.
std::string AcceptKey(std::string_view key);

// The server side of the handshake. On failure the refusal reply has been written (or the
// socket closed, once it was handed over) and err holds the text to log. On success the 101
// reply is queued; the caller Starts the connection on its loop.
UpgradeResult Upgrade(http::ResponseWriter& w, const http::Request& r);

}  // namespace tolvane::websocket

// The WebSocket layer: the server side of RFC 6455 over a socket handed over by the HTTP layer.
//
// It implements the opening handshake (Upgrade), the framing of RFC 6455 section 5 for a server
// (masked frames in, unmasked frames out, no extensions, no subprotocols), the control frames
// handled inside a read (ping answered with pong, pong handed to a hook, close echoed, protocol
// faults answered with close 1002, an over-long message with close 1009), a per-connection read
// limit and read deadline, and the writers: a plain one-frame writer, a buffered text writer
// that splits at the 65550-byte send buffer, pings, and raw bytes (the 101 reply).
//
// Writing never waits for the peer. Every write goes into the connection's send queue in the
// order the writes are made and returns at once: a write to an empty queue goes straight to the
// socket, and only what the socket does not take is copied into the queue. A message's frames
// stay together; control frames fall between messages. The process-wide writer threads
// (sender.h) send queued bytes as the socket takes them. A queue that sends nothing for the
// progress limit (SetWriteTimeout), or that grows beyond kSendHardLimit, marks its connection
// failed and shuts the socket down, so that its reading thread fails too.
//
// Ownership: a Conn owns its socket, a 64 KiB read buffer, a reusable buffer for messages that
// do not fit in the read buffer, and its send queue (no memory while empty). A Conn is shared
// (shared_ptr) between whoever reads it and whoever writes to it; while its queue holds bytes
// the writer threads share it too. The socket is closed by Close or, failing that, when the last
// owner lets go.
//
// Threads: the reading side (SetReadLimit, SetReadDeadline, SetPongHandler, ReadMessage) and
// Close belong to one thread, the connection's own. Every write, Congested, WaitUncongested,
// SetWriteTimeout and fd may be called from any thread; writes are serialised by the send
// queue's own lock, under which nothing blocks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

struct iovec;

#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace tolvane::http {
class ResponseWriter;
struct Request;
}  // namespace tolvane::http

namespace tolvane::websocket {

enum class MessageType { Text = 1, Binary = 2 };

// The text of a close error: "websocket: close 1006 (abnormal closure): unexpected EOF" — the
// code, the name in parentheses for named codes, and ": reason" when the reason is not empty.
std::string CloseErrorText(int code, std::string_view reason);

// The error text of a read that ran into the read limit.
inline constexpr std::string_view kReadLimitText = "websocket: read limit exceeded";
// The error text of a read whose deadline passed.
inline constexpr std::string_view kReadTimeoutText = "websocket: read timed out";

struct ReadResult {
  Error err;                    // empty on success
  bool is_close_error = false;  // err is a close error (peer close frame, or 1006 EOF)
  int close_code = 0;
  std::string close_reason;
  MessageType type = MessageType::Text;
  std::string_view data;  // the whole message; valid until the next ReadMessage call
};

// Sizes of the send queue. A write that leaves more than kSendHighWater queued makes the
// connection congested until the queue is back below kSendLowWater; writers that must not run
// ahead of the peer wait for that (WaitUncongested). Writes that must not wait are queued above
// the high-water mark too, up to kSendHardLimit: beyond it the connection fails.
inline constexpr size_t kSendHighWater = size_t{1} << 20;
inline constexpr size_t kSendLowWater = size_t{512} << 10;
inline constexpr size_t kSendHardLimit = size_t{8} << 20;

// The error text of a write to a connection whose queue made no progress for the limit.
inline constexpr std::string_view kWriteTimeoutText = "websocket: write timed out";
// The error text of a write that could not be queued for want of memory; the connection is
// left as it was (a ping may be tried again later).
inline constexpr std::string_view kNoMemoryText = "websocket: out of memory";

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // Takes over a connected stream socket (any mode; it is switched to non-blocking) and
  // allocates the buffers. On failure the socket is closed. Used by Upgrade before the 101
  // reply, and by tests.
  static std::shared_ptr<Conn> FromSocket(UniqueFd fd, Error* err);
  // The two steps of FromSocket: New allocates the buffers (so that a handshake can still be
  // refused when that fails), Attach then takes over the socket.
  static std::shared_ptr<Conn> New(Error* err);
  Error Attach(UniqueFd fd);
  // For tests: the next `n` calls of New fail as if memory had run out.
  static void FailNextNewForTesting(int n);

  ~Conn();  // closes the socket if Close was not called
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // ---- Reading side: only the connection's own thread.

  // Largest message accepted, in bytes; 0 (the default) means no limit.
  void SetReadLimit(int64_t limit);
  // Reads give up at `t`; time_point::max() (the default) means never. The pong handler may
  // move it; the next wait uses the new value.
  void SetReadDeadline(std::chrono::steady_clock::time_point t);
  // Called on the reading thread for every pong frame, with its payload.
  void SetPongHandler(std::function<void(std::string_view payload)> handler);
  // The next text or binary message, whole. Control frames are dealt with inside. A failed read
  // is final: every later call returns the same error at once.
  ReadResult ReadMessage();

  // ---- Writing side: any thread. Each write is queued whole and returns without waiting.

  Error WriteMessage(MessageType type, std::string_view payload);  // one frame with FIN
  // Frames `payload` as a 65550-byte send buffer would: up to 65536 bytes one frame; up to
  // 131100 bytes frames of 65536 and the rest; beyond that, one frame without FIN and an empty
  // final continuation.
  Error WriteBufferedText(std::string_view payload);
  Error WritePing(std::string_view payload);  // at most 125 bytes
  // Bytes as they are, outside any frame (the handshake's reply).
  Error WriteRaw(std::string_view bytes);
  // The progress limit: a connection whose queue sends nothing for this long fails and its
  // socket is shut down (0 = no limit, the default).
  void SetWriteTimeout(std::chrono::milliseconds timeout);

  // Whether more than kSendHighWater is queued, and not yet drained below kSendLowWater.
  bool Congested() const { return congested_.load(std::memory_order_acquire); }
  // Waits until the connection is not congested, or has failed or closed. Never call it with a
  // lock held that the connection's writers take.
  void WaitUncongested();
  // Bytes in the send queue now.
  size_t Queued() const { return queued_.load(std::memory_order_relaxed); }

  // Sends what is queued (a close frame, an error reply) for at most 1 s, then closes the TCP
  // connection. Connection thread only. Every later write fails at once.
  void Close();
  int fd() const { return fd_.load(std::memory_order_relaxed); }

  // The read buffer, and the send buffer whose size fixes the buffered writer's frames.
  static constexpr size_t kReadBufferSize = 65536;
  static constexpr size_t kMaxFrameHeadSize = 14;
  static constexpr size_t kSendBufferSize = 65536 + kMaxFrameHeadSize;

 private:
  friend class Sender;
  // kGivenUp: the frame was not sent (a close frame went before it, or no memory) and the
  // connection is as it was.
  enum class WriteOutcome { kOk, kGivenUp, kFailed };
  struct Chunk;  // one queued run of bytes

  Conn() = default;

  // Reading.
  ReadResult Fail(ReadResult r);
  ReadResult FailProtocol(std::string reason);
  ReadResult FailClose(int code, std::string reason);
  bool Fill(size_t n, ReadResult* fail);
  size_t ReadSome(struct iovec* iov, int iovcnt, ReadResult* fail);
  Error WaitReadable();
  void ReleaseIdleMemory();
  void ReserveMessage(size_t n);
  bool AppendFrame(size_t head, uint64_t len, ReadResult* fail);

  // Writing. "Locked" functions run under send_mu_.
  Error SendLocked(struct iovec* iov, int iovcnt, bool data);
  // Queues `count` (at most 3) frames as one unit, under the send lock.
  Error WriteFrames(const std::string_view* parts, const uint8_t* opcodes, const bool* fins,
                    int count, bool data);
  WriteOutcome WriteControl(uint8_t opcode, std::string_view payload, Error* err);
  Error UsableLocked() const;
  void MarkFailedLocked(const Error& err, bool shut_down);
  void AppendLocked(const struct iovec* iov, int iovcnt, size_t skip);
  void FlushLocked();
  void DropQueueLocked();
  void UpdateQueuedLocked();
  // Called by the writer threads: the socket can take bytes; the queue's progress is checked.
  void OnWritable();
  void CheckProgress(std::chrono::steady_clock::time_point now);

  std::atomic<int> fd_{-1};

  // Reading state (connection thread).
  char* rbuf_ = nullptr;  // kReadBufferSize bytes
  size_t rpos_ = 0;       // first unread byte
  size_t rend_ = 0;       // end of buffered bytes
  char* msg_ = nullptr;   // reassembly buffer for large or fragmented messages
  size_t msg_cap_ = 0;
  size_t msg_len_ = 0;
  // The message being read uses msg_ (from its first AppendFrame on): the buffer may then be
  // holding its bytes or be about to receive them, and must stay allocated.
  bool msg_in_use_ = false;
  int64_t read_limit_ = 0;
  std::chrono::steady_clock::time_point read_deadline_ =
      std::chrono::steady_clock::time_point::max();
  std::function<void(std::string_view)> pong_handler_;
  bool read_failed_ = false;
  bool release_due_ = false;  // a message was handed out since idle memory was last given back
  ReadResult read_err_;

  // Writing state, guarded by send_mu_ unless atomic.
  mutable std::mutex send_mu_;
  std::condition_variable uncongested_cv_;  // congested_ went false, or the queue was dropped
  Chunk* head_ = nullptr;                   // the queue: head_ is sent first
  Chunk* tail_ = nullptr;
  size_t queue_bytes_ = 0;
  // While the queue holds bytes, the writer threads are asked to send them (and hold a
  // reference to this connection); `registered_` once the socket is known to them.
  bool armed_ = false;
  bool registered_ = false;
  // The last byte sent from the queue, or seen to leave the socket's own buffer (then holding
  // socket_unsent_ bytes).
  std::chrono::steady_clock::time_point last_progress_;
  int socket_unsent_ = -1;
  bool closed_ = false;
  bool close_sent_ = false;
  Error write_err_;                     // set once a write failed
  std::atomic<bool> shut_down_{false};  // the layer shut the socket down after a failed write
  std::atomic<bool> congested_{false};
  std::atomic<size_t> queued_{0};
  std::atomic<int64_t> write_timeout_ms_{0};
};

struct UpgradeResult {
  std::shared_ptr<Conn> conn;
  Error err;
};

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key: Base64 of SHA-1(key + the GUID).
std::string AcceptKey(std::string_view key);

// The server side of the handshake. On failure the refusal reply has been written (or the
// socket closed, once it was handed over) and err holds the text to log.
UpgradeResult Upgrade(http::ResponseWriter& w, const http::Request& r);

}  // namespace tolvane::websocket

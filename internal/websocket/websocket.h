// The WebSocket layer: the server side of RFC 6455 over a socket handed over by the HTTP layer.
//
// It implements the opening handshake (Upgrade), the framing of RFC 6455 section 5 for a server
// (masked frames in, unmasked frames out, no extensions, no subprotocols), the control frames
// handled inside a read (ping answered with pong, pong handed to a hook, close echoed, protocol
// faults answered with close 1002, an over-long message with close 1009), a per-connection read
// limit and read deadline, and three writers: a plain one-frame writer, a buffered text writer
// that splits at the 65550-byte send buffer, and pings.
//
// Ownership: a Conn owns its socket, a 64 KiB read buffer and a reusable buffer for messages
// that do not fit in the read buffer. Writes go out from the caller's bytes; the 65550-byte
// send buffer only fixes how the buffered text writer splits a payload. A Conn is shared
// (shared_ptr) between whoever reads it and whoever writes to it; the socket is closed by Close
// or, failing that, when the last owner lets go.
//
// Threads: the reading side (SetReadLimit, SetReadDeadline, SetPongHandler, ReadMessage) and
// Close belong to one thread, the connection's own. Writes may come from any thread, but the
// callers serialise WriteMessage, WriteBufferedText and WritePing among themselves; the control
// frames that the layer writes by itself while reading are serialised with them by the
// connection's frame lock, which they wait for at most 1 s. SetWriteTimeout and fd may be
// called from any thread.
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

class Conn {
 public:
  // Takes over a connected stream socket (any mode; it is switched to non-blocking) and
  // allocates the buffers. Used by Upgrade once the 101 reply is out, and by tests.
  static std::shared_ptr<Conn> FromSocket(UniqueFd fd, Error* err);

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

  // ---- Writing side. Callers serialise these three among themselves.

  Error WriteMessage(MessageType type, std::string_view payload);  // one frame with FIN
  // Frames `payload` as a 65550-byte send buffer would: up to 65536 bytes one frame; up to
  // 131100 bytes frames of 65536 and the rest; beyond that, one frame without FIN and an empty
  // final continuation.
  Error WriteBufferedText(std::string_view payload);
  Error WritePing(std::string_view payload);  // at most 125 bytes
  // Bounds each of the three writes above (0 = no limit, the default). A write that runs out of
  // time marks the connection failed and shuts the socket down (not closed), so that the
  // reading thread fails too.
  void SetWriteTimeout(std::chrono::milliseconds timeout);

  // Closes the TCP connection. Connection thread only. Safe while another thread is blocked in
  // a write: the socket is shut down first to wake it, then the fd is closed under the frame
  // lock. Every later write fails at once.
  void Close();
  int fd() const { return fd_.load(std::memory_order_relaxed); }

  // The read buffer, and the send buffer whose size fixes the buffered writer's frames.
  static constexpr size_t kReadBufferSize = 65536;
  static constexpr size_t kMaxFrameHeadSize = 14;
  static constexpr size_t kSendBufferSize = 65536 + kMaxFrameHeadSize;

 private:
  enum class WriteOutcome { kOk, kCloseSent, kTimedOut, kTemporary, kFailed };

  // The frame lock: a mutex that can be waited for with a time limit. (Built on a condition
  // variable rather than std::timed_mutex, whose clock-based lock the thread sanitizer cannot
  // follow.)
  class FrameLock {
   public:
    void lock();
    bool try_lock_until(std::chrono::steady_clock::time_point deadline);
    void unlock();

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false;
  };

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

  // Writing.
  Error WriteFrame(uint8_t opcode, bool fin, std::string_view payload,
                   std::chrono::steady_clock::time_point deadline);
  WriteOutcome WriteControl(uint8_t opcode, std::string_view payload, Error* err);
  Error UsableLocked() const;
  void MarkFailedLocked(const Error& err, bool shut_down);
  std::chrono::steady_clock::time_point WriteDeadline() const;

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

  // Writing state.
  FrameLock frame_mu_;                  // held around every frame written
  bool closed_ = false;                 // guarded by frame_mu_
  bool close_sent_ = false;             // guarded by frame_mu_
  Error write_err_;                     // guarded by frame_mu_; set once a write failed
  std::atomic<bool> shut_down_{false};  // the layer shut the socket down after a failed write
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

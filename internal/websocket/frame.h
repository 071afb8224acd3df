// The frame codec of RFC 6455 section 5 for a server, and FrameReader, a resumable reader of
// the frames a client sends.
//
// FrameReader is fed whatever bytes have arrived, in pieces of any size, and calls its sink for
// every whole message and every control frame, in order. It keeps between pieces only what an
// unfinished frame needs: up to 14 bytes of a frame head, up to 125 bytes of a control frame,
// and the message buffer into which a message is gathered when it does not arrive in one piece
// or comes in several frames. A single-frame message that arrives within one piece is unmasked
// in place and handed out as a view into that piece: no copy. A large payload can be read
// straight into the message buffer (DirectRoom / CommitDirect). A message handed out from the
// message buffer may take that buffer with it (TakeMessageBuffer), so that its bytes outlive
// the call without a copy; the reader then gathers in a new buffer, or in one taken earlier
// once everyone holding it has let go (up to 3 MiB of such spares are kept).
//
// Faults end the reader for good: the faults of a frame head (reserved bits, continuation or
// data frames out of place, bad opcodes, long or fragmented control frames, a missing mask;
// reported together, in that order, joined by ", "), an invalid close code or close reason, a
// message over the read limit (counted at each frame head, before its payload), a 64-bit
// length with its top bit set, and no memory for the message buffer.
//
// A FrameReader belongs to one thread at a time; the free functions may be used from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/websocket/shared_bytes.h"

namespace tolvane::websocket {

enum class MessageType { Text = 1, Binary = 2 };

inline constexpr uint8_t kOpContinuation = 0;
inline constexpr uint8_t kOpText = 1;
inline constexpr uint8_t kOpBinary = 2;
inline constexpr uint8_t kOpClose = 8;
inline constexpr uint8_t kOpPing = 9;
inline constexpr uint8_t kOpPong = 10;
inline constexpr size_t kMaxControlPayload = 125;
inline constexpr size_t kMaxFrameHeadSize = 14;

// Writes a server frame head (no mask) into `out` (14 bytes of room); returns its size.
size_t EncodeFrameHead(char* out, uint8_t opcode, bool fin, uint64_t len);

// XORs `n` bytes with the mask `key`, starting at mask position `pos`, copying from `src` to
// `dst` (which may be the same), eight bytes at a time.
void UnmaskCopy(char* dst, const char* src, size_t n, const uint8_t key[4], size_t pos);
inline void Unmask(char* p, size_t n, const uint8_t key[4], size_t pos) {
  UnmaskCopy(p, p, n, key, pos);
}

// Close codes: the name of a named code ("normal", "abnormal closure"...) or null; whether a
// code may be sent in a close frame; the text of a close error ("websocket: close 1006
// (abnormal closure): unexpected EOF").
const char* CloseCodeName(int code);
bool ValidCloseCode(int code);
std::string CloseErrorText(int code, std::string_view reason);

class FrameSink {
 public:
  // A whole text or binary message; `data` is valid during the call only. False stops the
  // reader after this message (Feed returns what it has consumed so far).
  virtual bool OnMessage(MessageType type, std::string_view data) = 0;
  // A ping, a pong, or a close frame whose code and reason are valid. False stops the reader.
  virtual bool OnControl(uint8_t opcode, std::string_view payload) = 0;

 protected:
  ~FrameSink() = default;
};

class MemoryBudget;

class FrameReader {
 public:
  enum class Fault {
    kNone,
    kProtocol,       // answer with close 1002 and FaultReason()
    kTooBig,         // over the read limit: answer with close 1009
    kTooBigNoClose,  // a 64-bit length with its top bit set: no close frame
    kNoMemory,       // the message buffer could not grow
  };

  FrameReader() = default;
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Largest message accepted, in bytes; 0 (the default) means no limit.
  void SetReadLimit(int64_t limit) { limit_ = limit; }
  // Where the message buffer is counted (none by default).
  void SetBudget(MemoryBudget* b) { budget_ = b; }

  // Takes bytes from `data` (unmasking them in place) until all are used, the sink asks to
  // stop, or a fault is found. Returns how many were used.
  size_t Feed(char* data, size_t n, FrameSink& sink);

  // While a data frame's payload is being gathered and at least `min` of its bytes are still
  // to come: where the next of them may be read to directly, and at most how many belong to
  // this frame; empty otherwise, or when the buffer cannot grow (then Feed reports the fault).
  std::span<char> DirectRoom(size_t min);
  // While a data frame's payload is being gathered: the bytes of its message gathered so far
  // and still to come in this frame.
  uint64_t MessageSizeSoFar() const { return msg_len_ + left_; }
  // `n` bytes (at most the room) were read into DirectRoom(): takes them. False when the sink
  // asked to stop (after the message they completed).
  bool CommitDirect(size_t n, FrameSink& sink);

  Fault fault() const { return fault_; }
  // For kProtocol: the close reason, e.g. "RSV1 set, bad MASK".
  const std::string& FaultReason() const { return reason_; }
  // During the sink's OnMessage for a message handed out from the message buffer: the buffer
  // with the message in it, which the reader gives up (its bytes are the whole buffer). Empty
  // for a message handed out as a view into the piece fed, after the buffer was taken, outside
  // OnMessage, and when there is no memory for the owner.
  SharedBytes TakeMessageBuffer();
  // Gives back the message buffer unless a message is being gathered in it, and the spares.
  void ReleaseIdle();
  // Gives back the message buffer whatever it holds; the reader is then only fit to be
  // destroyed.
  void ReleaseAll();
  // Bytes of memory the reader holds (its message buffer and its spares).
  size_t HeldBytes() const;
  // Bytes of the message buffer counted against the budget: the pages that the message's
  // payload has filled so far (a buffer reused from an earlier message counts whole), not what
  // a frame head announced. Spares are not included.
  size_t CountedBytes() const { return counted_; }
  // A text or binary message has begun (a frame of it was read) and is not complete yet.
  bool MessageOpen() const { return open_ || (state_ == kPayload && opcode_ <= kOpBinary); }
  // How many messages have begun so far: tells a message that is still open from a later one.
  uint64_t MessagesBegun() const { return begun_; }

 private:
  enum State { kHead, kPayload };
  struct Spare;
  struct TakenBuffer;
  bool Reserve(size_t n);
  // Counts the message buffer against the budget up to msg_len_ (in whole pages).
  void Count();
  // Takes the message buffer off the budget.
  void Uncount();
  void DropSpare();
  // The head in hbuf_ is whole: checks and starts its frame. False on a fault.
  bool StartFrame();
  bool HeadComplete(size_t* need) const;
  bool FinishControl(std::string_view payload, FrameSink& sink);
  bool FinishData(FrameSink& sink);
  void SetFault(Fault f, std::string reason = {});

  MemoryBudget* budget_ = nullptr;
  int64_t limit_ = 0;
  Fault fault_ = Fault::kNone;
  std::string reason_;

  State state_ = kHead;
  uint8_t hbuf_[kMaxFrameHeadSize];
  size_t hlen_ = 0;
  // The frame being read.
  uint8_t opcode_ = 0;
  bool fin_ = false;
  uint8_t key_[4] = {};
  uint64_t len_ = 0;
  uint64_t left_ = 0;
  std::unique_ptr<char[]> cbuf_;  // a control frame's payload split over pieces
  // The message being read.
  bool open_ = false;  // a fragmented message is open
  uint8_t type_ = kOpText;
  uint64_t total_ = 0;
  char* msg_ = nullptr;  // gathering buffer (mapped), reused from message to message
  size_t msg_cap_ = 0;
  size_t msg_len_ = 0;
  size_t counted_ = 0;  // bytes of msg_ counted against budget_ (at most msg_cap_)
  uint64_t begun_ = 0;
  bool delivering_ = false;  // OnMessage is being called with the message buffer's bytes
  // Where buffers that were taken come back to once their last holders let go; made at the
  // first TakeMessageBuffer.
  std::shared_ptr<Spare> spare_;
};

}  // namespace tolvane::websocket

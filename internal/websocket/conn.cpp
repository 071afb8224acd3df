// Conn: RFC 6455 framing for the server side of one connection.
//
// Reading: one read() fills the 64 KiB read buffer with as many frames as have arrived. A
// single-frame message that fits in the read buffer is unmasked in place, a word at a time, and
// handed out as a view into the buffer. A larger frame or a fragmented message is gathered in a
// per-connection message buffer that is reused from message to message; the part of a large
// frame that is not buffered yet is read straight into it. The buffer is compacted only when a
// frame would run past its end. A read that has waited 1 s for data gives back what an idle
// connection does not need: the read buffer's pages, the message buffer (unless the message
// being read is gathered in it) and the thread's stack pages below the wait, so that an idle
// connection stays small whatever it read before.
//
// Writing: frame heads are built on the stack and sent with the payload in one sendmsg(),
// straight from the caller's bytes, when the send queue is empty; only what the socket does not
// take is copied into the queue, whose bytes the writer threads (sender.h) send later. A write
// never waits for the peer. Every write is queued whole under the send lock, so a control frame
// can fall between two messages but never inside one. The buffered text writer frames its
// payload as a 65550-byte send buffer (64 KiB of payload and 14 bytes of head room) would, but
// needs no copy into one, so no send buffer is kept.
#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "internal/base/io.h"
#include "internal/base/text.h"
#include "internal/sync/thread.h"
#include "internal/websocket/sender.h"
#include "internal/websocket/websocket.h"

namespace tolvane::websocket {
namespace {

using Clock = std::chrono::steady_clock;

// How long Close waits for queued bytes (a close frame, an error reply) to leave.
constexpr auto kCloseFlushLimit = std::chrono::seconds(1);
// Queued bytes are kept in chunks of 16 to 64 KiB: small writes behind a full socket share one
// allocation, and no chunk is so large that the allocator maps and unmaps it each time.
constexpr size_t kMinChunk = 16 << 10;
constexpr size_t kMaxChunk = 64 << 10;
// Chunks sent by one sendmsg().
constexpr int kMaxSendIov = 64;
constexpr size_t kMaxControlPayload = 125;
// Largest step by which the message buffer grows ahead of the bytes that really arrive, so that
// a huge announced length does not allocate memory the peer never fills.
constexpr size_t kMaxGrowAhead = size_t{1} << 20;
// A read that has waited this long for data gives back the connection's idle memory: the pages
// of the read buffer, the message buffer, and the thread's stack below the wait. Giving memory
// back costs a TLB shoot-down on every CPU that runs the process and holds up the thread that
// starts connections: at 200 ms, 10000 clients connecting at once registered at 3.8 k/s
// instead of 11 k/s; at 1 s a burst of that size is over before the first release.
constexpr int kIdleAfterMs = 1000;

constexpr uint8_t kContinuation = 0;
constexpr uint8_t kText = 1;
constexpr uint8_t kBinary = 2;
constexpr uint8_t kClose = 8;
constexpr uint8_t kPing = 9;
constexpr uint8_t kPong = 10;

constexpr std::string_view kClosedText = "websocket: use of closed connection";
constexpr std::string_view kCloseSentText = "websocket: close sent";
constexpr std::string_view kQueueLimitText = "websocket: send queue over its limit";
constexpr std::string_view kShutDownText = "websocket: connection shut down after a failed write";

const char* CloseCodeName(int code) {
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension missing";
    case 1011:
      return "internal server error";
    case 1015:
      return "TLS handshake error";
    default:
      return nullptr;
  }
}

bool ValidCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
         (code >= 3000 && code <= 4999);
}

// Copies `n` bytes from `src` to `dst` XORed with the mask `key`, starting at mask position
// `pos`; `dst` may equal `src`. Eight bytes at a time (the compiler widens the 32-byte loop to
// vector registers).
void UnmaskCopy(char* dst, const char* src, size_t n, const uint8_t key[4], size_t pos) {
  uint8_t k[8];
  for (size_t j = 0; j < 8; ++j) k[j] = key[(pos + j) & 3];
  uint64_t w;
  std::memcpy(&w, k, 8);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    uint64_t a[4];
    std::memcpy(a, src + i, 32);
    a[0] ^= w;
    a[1] ^= w;
    a[2] ^= w;
    a[3] ^= w;
    std::memcpy(dst + i, a, 32);
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t a;
    std::memcpy(&a, src + i, 8);
    a ^= w;
    std::memcpy(dst + i, &a, 8);
  }
  for (; i < n; ++i) dst[i] = static_cast<char>(src[i] ^ k[i & 7]);
}

void Unmask(char* p, size_t n, const uint8_t key[4], size_t pos) { UnmaskCopy(p, p, n, key, pos); }

// Writes a server frame head (no mask) into `out` (14 bytes of room); returns its size.
size_t EncodeHead(char* out, uint8_t opcode, bool fin, uint64_t len) {
  out[0] = static_cast<char>((fin ? 0x80 : 0) | opcode);
  if (len <= 125) {
    out[1] = static_cast<char>(len);
    return 2;
  }
  if (len <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<char>(len >> 8);
    out[3] = static_cast<char>(len);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<char>(len >> (56 - 8 * i));
  return 10;
}

// Errors of a send that leave the socket as it was: try again once it can take bytes.
bool RetryLater(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS || err == ENOMEM;
}

size_t TotalLength(const struct iovec* iov, int iovcnt) {
  size_t n = 0;
  for (int i = 0; i < iovcnt; ++i) n += iov[i].iov_len;
  return n;
}

void* MapBuffer(size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

}  // namespace

std::string CloseErrorText(int code, std::string_view reason) {
  std::string out = "websocket: close " + std::to_string(code);
  if (const char* name = CloseCodeName(code)) {
    out += " (";
    out += name;
    out += ')';
  }
  if (!reason.empty()) {
    out += ": ";
    out += reason;
  }
  return out;
}

namespace {
std::atomic<int> g_fail_next_new{0};
}  // namespace

void Conn::FailNextNewForTesting(int n) { g_fail_next_new.store(n); }

std::shared_ptr<Conn> Conn::New(Error* err) {
  if (g_fail_next_new.load(std::memory_order_relaxed) > 0 && g_fail_next_new.fetch_sub(1) > 0) {
    *err = Error::New(ErrnoText("mmap", ENOMEM));
    return nullptr;
  }
  std::shared_ptr<Conn> c(new Conn());
  // Pages of the read buffer are only backed once touched; an idle connection that reads small
  // messages keeps one resident.
  c->rbuf_ = static_cast<char*>(MapBuffer(kReadBufferSize));
  if (c->rbuf_ == nullptr) {
    *err = Error::New(ErrnoText("mmap", errno));
    return nullptr;
  }
  *err = Error();
  return c;
}

Error Conn::Attach(UniqueFd fd) {
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 ||
      ((flags & O_NONBLOCK) == 0 && ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0)) {
    return Error::New(ErrnoText("fcntl", errno));
  }
  fd_.store(fd.Release());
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
  int fd = fd_.load();
  if (fd >= 0) ::close(fd);
  if (rbuf_ != nullptr) ::munmap(rbuf_, kReadBufferSize);
  if (msg_ != nullptr) ::munmap(msg_, msg_cap_);
  DropQueueLocked();  // the last owner is gone: nobody else can hold the lock
}

void Conn::SetReadLimit(int64_t limit) { read_limit_ = limit; }

void Conn::SetReadDeadline(Clock::time_point t) { read_deadline_ = t; }

void Conn::SetPongHandler(std::function<void(std::string_view)> handler) {
  pong_handler_ = std::move(handler);
}

void Conn::SetWriteTimeout(std::chrono::milliseconds timeout) {
  write_timeout_ms_.store(timeout.count(), std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------------
// Reading

ReadResult Conn::Fail(ReadResult r) {
  r.data = {};
  read_failed_ = true;
  read_err_ = r;
  return r;
}

ReadResult Conn::FailClose(int code, std::string reason) {
  ReadResult r;
  r.err = Error::New(CloseErrorText(code, reason));
  r.is_close_error = true;
  r.close_code = code;
  r.close_reason = std::move(reason);
  return Fail(std::move(r));
}

ReadResult Conn::FailProtocol(std::string reason) {
  // Code and reason must fit in a control frame's 125 bytes.
  char payload[kMaxControlPayload];
  size_t n = std::min(reason.size(), kMaxControlPayload - 2);
  payload[0] = static_cast<char>(1002 >> 8);
  payload[1] = static_cast<char>(1002 & 0xFF);
  std::memcpy(payload + 2, reason.data(), n);
  Error ignored;
  WriteControl(kClose, std::string_view(payload, n + 2), &ignored);
  ReadResult r;
  r.err = Error::New("websocket: " + reason);
  return Fail(std::move(r));
}

// Turns a failed socket read into the read's result: end of stream is a close error 1006,
// unless the layer itself shut the socket down after a failed write.
static ReadResult ReadFailure(bool eof, Error err, bool shut_down) {
  ReadResult r;
  if (shut_down) {
    r.err = Error::New(std::string(kShutDownText));
  } else if (eof) {
    r.err = Error::New(CloseErrorText(1006, "unexpected EOF"));
    r.is_close_error = true;
    r.close_code = 1006;
    r.close_reason = "unexpected EOF";
  } else {
    r.err = std::move(err);
  }
  return r;
}

Error Conn::WaitReadable() {
  for (;;) {
    int timeout = PollTimeout(read_deadline_);
    if (timeout == 0) return Error::New(std::string(kReadTimeoutText));
    // A connection that stays quiet for a while gives back its idle memory, once after each
    // message it handed out: control frames alone (a pong every 30 s) only touch what an idle
    // connection keeps anyway, and are not worth a release each.
    int wait = timeout;
    if (release_due_ && (timeout < 0 || timeout > kIdleAfterMs)) wait = kIdleAfterMs;
    struct pollfd pfd = {fd(), POLLIN, 0};
    int rc = ::poll(&pfd, 1, wait);
    if (rc > 0) return Error();
    if (rc < 0 && errno != EINTR) return Error::New(ErrnoText("poll", errno));
    if (rc == 0 && wait != timeout) {
      ReleaseIdleMemory();
      release_due_ = false;
    }
  }
}

void Conn::ReleaseIdleMemory() {
  if (rpos_ == rend_) {
    rpos_ = rend_ = 0;
    ::madvise(rbuf_, kReadBufferSize, MADV_DONTNEED);
  }
  if (!msg_in_use_ && msg_cap_ > 0) {
    ::munmap(msg_, msg_cap_);
    msg_ = nullptr;
    msg_cap_ = 0;
  }
  sync::ReleaseUnusedStack();
}

// Reads until the read buffer holds at least `n` unread bytes (n <= kReadBufferSize). On
// failure fills *fail and returns false.
bool Conn::Fill(size_t n, ReadResult* fail) {
  while (rend_ - rpos_ < n) {
    if (rpos_ == rend_) {
      rpos_ = rend_ = 0;
    } else if (kReadBufferSize - rpos_ < n) {
      std::memmove(rbuf_, rbuf_ + rpos_, rend_ - rpos_);
      rend_ -= rpos_;
      rpos_ = 0;
    }
    ssize_t got = ::read(fd(), rbuf_ + rend_, kReadBufferSize - rend_);
    if (got > 0) {
      rend_ += static_cast<size_t>(got);
      continue;
    }
    if (got == 0) {
      *fail = ReadFailure(true, Error(), shut_down_.load());
      return false;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      Error err = WaitReadable();
      if (err.ok()) continue;
      *fail = ReadFailure(false, std::move(err), shut_down_.load());
      return false;
    }
    *fail = ReadFailure(false, Error::New(ErrnoText("read", e)), shut_down_.load());
    return false;
  }
  return true;
}

// One readv() of whatever has arrived, up to the room in `iov`, waiting while nothing has.
// Returns the number of bytes read (> 0), or 0 on failure with *fail filled.
size_t Conn::ReadSome(struct iovec* iov, int iovcnt, ReadResult* fail) {
  for (;;) {
    ssize_t got = ::readv(fd(), iov, iovcnt);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) {
      *fail = ReadFailure(true, Error(), shut_down_.load());
      return 0;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      Error err = WaitReadable();
      if (err.ok()) continue;
      *fail = ReadFailure(false, std::move(err), shut_down_.load());
      return 0;
    }
    *fail = ReadFailure(false, Error::New(ErrnoText("read", e)), shut_down_.load());
    return 0;
  }
}

void Conn::ReserveMessage(size_t n) {
  if (n <= msg_cap_) return;
  // The buffer is mapped, not taken from malloc: a freed buffer of up to 1 MiB would stay
  // resident in the thread's malloc arena (glibc raises its mmap threshold once such a block is
  // freed), so giving it back when idle would free nothing.
  static const size_t kPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  size_t cap = (std::max(n, msg_cap_ * 2) + kPage - 1) & ~(kPage - 1);
  void* grown = msg_ == nullptr ? MapBuffer(cap) : ::mremap(msg_, msg_cap_, cap, MREMAP_MAYMOVE);
  if (grown == nullptr || grown == MAP_FAILED) throw std::bad_alloc();
  msg_ = static_cast<char*>(grown);
  msg_cap_ = cap;
}

// Appends the payload of the frame whose head (of `head` bytes, mask key at its end) starts at
// the read position to the message buffer, unmasked.
bool Conn::AppendFrame(size_t head, uint64_t len, ReadResult* fail) {
  msg_in_use_ = true;
  if (head + len <= kReadBufferSize) {
    if (!Fill(head + static_cast<size_t>(len), fail)) return false;
    char* frame = rbuf_ + rpos_;
    const auto* key = reinterpret_cast<const uint8_t*>(frame + head - 4);
    ReserveMessage(msg_len_ + len);
    UnmaskCopy(msg_ + msg_len_, frame + head, len, key, 0);
    msg_len_ += len;
    rpos_ += head + len;
    return true;
  }
  uint8_t key[4];
  std::memcpy(key, rbuf_ + rpos_ + head - 4, 4);
  rpos_ += head;
  // Everything buffered belongs to this frame, since the frame runs past the buffer.
  size_t mask_pos = 0;
  uint64_t left = len;
  size_t have = rend_ - rpos_;
  ReserveMessage(msg_len_ + std::min<uint64_t>(len, kMaxGrowAhead));  // have < kMaxGrowAhead
  if (have > 0) {
    UnmaskCopy(msg_ + msg_len_, rbuf_ + rpos_, have, key, mask_pos);
    mask_pos = (mask_pos + have) & 3;
    msg_len_ += have;
    left -= have;
  }
  rpos_ = rend_ = 0;
  // The rest goes straight into the message buffer, each read taking whatever has arrived and
  // unmasked right after it. (Capping reads to keep them in the cache cost more in system calls
  // than it saved.) The read that can finish the frame also takes at most the next frame's head
  // into the read buffer, so that a large payload after it lands directly in the message
  // buffer too instead of being read into the read buffer and copied.
  while (left > 0) {
    size_t room = static_cast<size_t>(std::min<uint64_t>(left, kMaxGrowAhead));
    ReserveMessage(msg_len_ + room);
    char* dst = msg_ + msg_len_;
    struct iovec iov[2] = {{dst, room}, {rbuf_, kMaxFrameHeadSize}};
    size_t got = ReadSome(iov, room == left ? 2 : 1, fail);
    if (got == 0) return false;
    size_t mine = std::min(got, room);
    Unmask(dst, mine, key, mask_pos);
    mask_pos = (mask_pos + mine) & 3;
    msg_len_ += mine;
    left -= mine;
    rend_ = got - mine;
  }
  return true;
}

// The reason text of the faults of a frame head, joined by ", ".
static std::string HeadFaults(uint8_t b0, uint8_t b1, bool message_open) {
  std::string faults;
  auto add = [&faults](std::string_view s) {
    if (!faults.empty()) faults += ", ";
    faults += s;
  };
  if (b0 & 0x40) add("RSV1 set");
  if (b0 & 0x20) add("RSV2 set");
  if (b0 & 0x10) add("RSV3 set");
  uint8_t opcode = b0 & 0x0F;
  switch (opcode) {
    case kContinuation:
      if (!message_open) add("continuation after FIN");
      break;
    case kText:
    case kBinary:
      if (message_open) add("data before FIN");
      break;
    case kClose:
    case kPing:
    case kPong:
      if ((b1 & 0x7F) > kMaxControlPayload) add("len > 125 for control");
      if (!(b0 & 0x80)) add("FIN not set on control");
      break;
    default:
      add("bad opcode " + std::to_string(opcode));
  }
  if (!(b1 & 0x80)) add("bad MASK");
  return faults;
}

ReadResult Conn::ReadMessage() {
  if (read_failed_) return read_err_;
  if (fd() < 0) {
    ReadResult r;
    r.err = Error::New(std::string(kClosedText));
    return Fail(std::move(r));
  }
  release_due_ = true;  // the caller has handled the previous message
  ReadResult fail;
  bool open = false;  // a fragmented message is open
  uint8_t type = kText;
  uint64_t total = 0;
  msg_len_ = 0;
  msg_in_use_ = false;
  for (;;) {
    if (!Fill(2, &fail)) return Fail(std::move(fail));
    auto b0 = static_cast<uint8_t>(rbuf_[rpos_]);
    auto b1 = static_cast<uint8_t>(rbuf_[rpos_ + 1]);
    uint8_t opcode = b0 & 0x0F;
    bool fin = b0 & 0x80;
    size_t len7 = b1 & 0x7F;

    // The common frame passes this test without building any text.
    bool data = opcode <= kBinary;
    bool clean = (b0 & 0x70) == 0 && (b1 & 0x80) &&
                 (data ? (opcode == kContinuation) == open
                       : (opcode >= kClose && opcode <= kPong && fin && len7 <= 125));
    if (!clean) return FailProtocol(HeadFaults(b0, b1, open));

    size_t head = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + 4;
    if (!Fill(head, &fail)) return Fail(std::move(fail));
    const auto* p = reinterpret_cast<const uint8_t*>(rbuf_ + rpos_);
    uint64_t len = len7;
    if (len7 == 126) {
      len = (uint64_t{p[2]} << 8) | p[3];
    } else if (len7 == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      if (len >> 63) {
        ReadResult r;
        r.err = Error::New(std::string(kReadLimitText));
        return Fail(std::move(r));
      }
    }

    if (data) {
      total += len;
      if (read_limit_ > 0 && total > static_cast<uint64_t>(read_limit_)) {
        char payload[2] = {static_cast<char>(1009 >> 8), static_cast<char>(1009 & 0xFF)};
        Error ignored;
        WriteControl(kClose, std::string_view(payload, 2), &ignored);
        ReadResult r;
        r.err = Error::New(std::string(kReadLimitText));
        return Fail(std::move(r));
      }
      if (opcode != kContinuation) type = opcode;
      if (!open && fin && head + len <= kReadBufferSize) {
        // The whole message is one frame that fits in the read buffer: unmask it in place.
        if (!Fill(head + static_cast<size_t>(len), &fail)) return Fail(std::move(fail));
        char* frame = rbuf_ + rpos_;
        Unmask(frame + head, len, reinterpret_cast<const uint8_t*>(frame + head - 4), 0);
        rpos_ += head + len;
        ReadResult r;
        r.type = static_cast<MessageType>(type);
        r.data = std::string_view(frame + head, len);
        return r;
      }
      if (!AppendFrame(head, len, &fail)) return Fail(std::move(fail));
      if (fin) {
        ReadResult r;
        r.type = static_cast<MessageType>(type);
        r.data = std::string_view(msg_, msg_len_);
        return r;
      }
      open = true;
      continue;
    }

    // A control frame: at most 14 + 125 bytes, always read into the buffer.
    if (!Fill(head + len, &fail)) return Fail(std::move(fail));
    char* frame = rbuf_ + rpos_;
    char* payload_ptr = frame + head;
    Unmask(payload_ptr, len, reinterpret_cast<const uint8_t*>(frame + head - 4), 0);
    rpos_ += head + len;
    std::string_view payload(payload_ptr, len);
    if (opcode == kPong) {
      if (pong_handler_) pong_handler_(payload);
      continue;
    }
    if (opcode == kPing) {
      Error err;
      if (WriteControl(kPong, payload, &err) == WriteOutcome::kFailed) {
        ReadResult r;
        r.err = std::move(err);
        return Fail(std::move(r));
      }
      continue;
    }
    // Close.
    int code = 1005;
    std::string reason;
    if (len >= 2) {
      code = (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
      if (!ValidCloseCode(code)) return FailProtocol("bad close code " + std::to_string(code));
      if (!ValidUtf8(payload.substr(2))) {
        return FailProtocol("invalid utf8 payload in close frame");
      }
      reason = std::string(payload.substr(2));
    }
    char reply[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    Error ignored;
    WriteControl(kClose, std::string_view(reply, code == 1005 ? 0 : 2), &ignored);
    return FailClose(code, std::move(reason));
  }
}

// ---------------------------------------------------------------------------------------------
// Writing

struct Conn::Chunk {
  Chunk* next;
  size_t begin;  // first unsent byte
  size_t end;    // end of the bytes held
  size_t cap;
  char* data() { return reinterpret_cast<char*>(this + 1); }

  static Chunk* New(size_t cap) {  // throws std::bad_alloc
    auto* c = static_cast<Chunk*>(::operator new(sizeof(Chunk) + cap));
    c->next = nullptr;
    c->begin = c->end = 0;
    c->cap = cap;
    return c;
  }
  static void Free(Chunk* c) { ::operator delete(c); }
};

Error Conn::UsableLocked() const {
  if (closed_) return Error::New(std::string(kClosedText));
  if (!write_err_.ok()) return write_err_;
  if (close_sent_) return Error::New(std::string(kCloseSentText));
  return Error();
}

void Conn::DropQueueLocked() {
  while (head_ != nullptr) {
    Chunk* next = head_->next;
    Chunk::Free(head_);
    head_ = next;
  }
  tail_ = nullptr;
  queue_bytes_ = 0;
  queued_.store(0, std::memory_order_relaxed);
  if (congested_.exchange(false)) uncongested_cv_.notify_all();
}

void Conn::MarkFailedLocked(const Error& err, bool shut_down) {
  if (write_err_.ok()) write_err_ = err;
  DropQueueLocked();  // wakes a sender waiting for this queue
  if (shut_down && !shut_down_.exchange(true)) ::shutdown(fd(), SHUT_RDWR);
}

void Conn::UpdateQueuedLocked() {
  queued_.store(queue_bytes_, std::memory_order_relaxed);
  if (queue_bytes_ > kSendHighWater) {
    congested_.store(true, std::memory_order_release);
  } else if (queue_bytes_ <= kSendLowWater && congested_.load(std::memory_order_relaxed)) {
    congested_.store(false, std::memory_order_release);
    uncongested_cv_.notify_all();
  }
}

// Copies `iov`, less its first `skip` bytes, to the end of the queue: into the room left in the
// last chunk, the rest into new chunks, all allocated before anything is copied so that a
// failed allocation leaves the queue as it was.
void Conn::AppendLocked(const struct iovec* iov, int iovcnt, size_t skip) {
  size_t total = TotalLength(iov, iovcnt) - skip;
  size_t room = tail_ != nullptr ? tail_->cap - tail_->end : 0;
  Chunk* fresh = nullptr;  // the new chunks, linked
  Chunk* fresh_tail = nullptr;
  try {
    for (size_t need = total > room ? total - room : 0; need > 0;) {
      Chunk* c = Chunk::New(std::clamp(need, kMinChunk, kMaxChunk));
      (fresh_tail != nullptr ? fresh_tail->next : fresh) = c;
      fresh_tail = c;
      need -= std::min(need, c->cap);
    }
  } catch (const std::bad_alloc&) {
    while (fresh != nullptr) {
      Chunk* next = fresh->next;
      Chunk::Free(fresh);
      fresh = next;
    }
    throw;
  }
  if (fresh != nullptr) {
    (tail_ != nullptr ? tail_->next : head_) = fresh;
  }
  Chunk* dst = room > 0 ? tail_ : fresh;
  if (fresh_tail != nullptr) tail_ = fresh_tail;
  for (int i = 0; i < iovcnt; ++i) {
    const char* p = static_cast<const char*>(iov[i].iov_base);
    size_t n = iov[i].iov_len;
    if (skip >= n) {
      skip -= n;
      continue;
    }
    p += skip;
    n -= skip;
    skip = 0;
    while (n > 0) {
      if (dst->end == dst->cap) dst = dst->next;
      size_t take = std::min(n, dst->cap - dst->end);
      std::memcpy(dst->data() + dst->end, p, take);
      dst->end += take;
      p += take;
      n -= take;
    }
  }
  queue_bytes_ += total;
}

// Sends what the socket takes now from the head of the queue.
void Conn::FlushLocked() {
  while (head_ != nullptr) {
    struct iovec iov[kMaxSendIov];
    int n = 0;
    for (Chunk* c = head_; c != nullptr && n < kMaxSendIov; c = c->next) {
      iov[n++] = {c->data() + c->begin, c->end - c->begin};
    }
    struct msghdr mh = {};
    mh.msg_iov = iov;
    mh.msg_iovlen = static_cast<size_t>(n);
    ssize_t sent = ::sendmsg(fd(), &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      int e = errno;
      if (e == EINTR) continue;
      if (RetryLater(e)) break;
      MarkFailedLocked(Error::New(ErrnoText("write", e)), false);
      return;
    }
    last_progress_ = Clock::now();
    auto left = static_cast<size_t>(sent);
    queue_bytes_ -= left;
    while (left > 0) {
      size_t in_head = head_->end - head_->begin;
      if (left < in_head) {
        head_->begin += left;
        break;
      }
      left -= in_head;
      Chunk* next = head_->next;
      Chunk::Free(head_);
      head_ = next;
    }
    if (head_ == nullptr) tail_ = nullptr;
  }
  UpdateQueuedLocked();
}

// Sends `iov` (one message or control frame, whole) or queues what the socket does not take.
// `data`: a message, whose loss must end the connection; otherwise a control frame or ping,
// which is given up when there is no memory to queue it.
Error Conn::SendLocked(struct iovec* iov, int iovcnt, bool data) {
  size_t total = TotalLength(iov, iovcnt);
  size_t sent = 0;
  bool was_empty = head_ == nullptr;
  if (was_empty) {
    struct msghdr mh = {};
    mh.msg_iov = iov;
    mh.msg_iovlen = static_cast<size_t>(iovcnt);
    for (;;) {
      ssize_t n = ::sendmsg(fd(), &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        sent = static_cast<size_t>(n);
        break;
      }
      int e = errno;
      if (e == EINTR) continue;
      if (RetryLater(e)) break;
      Error err = Error::New(ErrnoText("write", e));
      MarkFailedLocked(err, false);
      return err;
    }
    if (sent == total) return Error();
  }
  try {
    AppendLocked(iov, iovcnt, sent);
  } catch (const std::bad_alloc&) {
    Error err = Error::New(std::string(kNoMemoryText));
    // A frame not begun can be given up; one cut short leaves the stream unusable.
    if (!data && sent == 0) return err;
    MarkFailedLocked(err, true);
    return err;
  }
  if (queue_bytes_ > kSendHardLimit) {
    Error err = Error::New(std::string(kQueueLimitText));
    MarkFailedLocked(err, true);
    return err;
  }
  if (was_empty) last_progress_ = Clock::now();
  UpdateQueuedLocked();
  if (!armed_) {
    Error err = Sender::Get().Arm(this, fd(), !registered_);
    if (!err.ok()) {
      // Nothing would ever send the queue.
      std::shared_ptr<Conn> held = Sender::Get().Disarm(this);
      MarkFailedLocked(err, true);
      return err;
    }
    armed_ = true;
    registered_ = true;
  }
  return Error();
}

Error Conn::WriteFrames(const std::string_view* parts, const uint8_t* opcodes, const bool* fins,
                        int count, bool data) {
  constexpr int kMaxFrames = 3;
  char heads[kMaxFrames][kMaxFrameHeadSize];
  struct iovec iov[2 * kMaxFrames];
  int n = 0;
  for (int i = 0; i < count && i < kMaxFrames; ++i) {
    iov[n++] = {heads[i], EncodeHead(heads[i], opcodes[i], fins[i], parts[i].size())};
    if (!parts[i].empty()) iov[n++] = {const_cast<char*>(parts[i].data()), parts[i].size()};
  }
  std::lock_guard<std::mutex> lock(send_mu_);
  Error err = UsableLocked();
  if (!err.ok()) return err;
  return SendLocked(iov, n, data);
}

Error Conn::WriteMessage(MessageType type, std::string_view payload) {
  const uint8_t opcode = static_cast<uint8_t>(type);
  const bool fin = true;
  return WriteFrames(&payload, &opcode, &fin, 1, true);
}

Error Conn::WritePing(std::string_view payload) {
  if (payload.size() > kMaxControlPayload) {
    return Error::New("websocket: ping payload longer than 125 bytes");
  }
  const uint8_t opcode = kPing;
  const bool fin = true;
  return WriteFrames(&payload, &opcode, &fin, 1, false);
}

Error Conn::WriteBufferedText(std::string_view payload) {
  constexpr size_t kChunk = kSendBufferSize - kMaxFrameHeadSize;  // 65536
  if (payload.size() <= kChunk) return WriteMessage(MessageType::Text, payload);
  if (payload.size() > 2 * kSendBufferSize) {
    // More than the buffer could take in two fills: the whole payload in one frame, then an
    // empty final frame.
    const std::string_view parts[2] = {payload, {}};
    const uint8_t opcodes[2] = {kText, kContinuation};
    const bool fins[2] = {false, true};
    return WriteFrames(parts, opcodes, fins, 2, true);
  }
  std::string_view parts[3];
  uint8_t opcodes[3];
  bool fins[3];
  int count = 0;
  while (!payload.empty()) {
    parts[count] = payload.substr(0, kChunk);
    payload.remove_prefix(parts[count].size());
    opcodes[count] = count == 0 ? kText : kContinuation;
    fins[count] = payload.empty();
    ++count;
  }
  return WriteFrames(parts, opcodes, fins, count, true);
}

Error Conn::WriteRaw(std::string_view bytes) {
  struct iovec iov = {const_cast<char*>(bytes.data()), bytes.size()};
  std::lock_guard<std::mutex> lock(send_mu_);
  Error err = UsableLocked();
  if (!err.ok()) return err;
  return SendLocked(&iov, 1, true);
}

Conn::WriteOutcome Conn::WriteControl(uint8_t opcode, std::string_view payload, Error* err) {
  char head[kMaxFrameHeadSize];
  struct iovec iov[2] = {{head, EncodeHead(head, opcode, true, payload.size())},
                         {const_cast<char*>(payload.data()), payload.size()}};
  std::lock_guard<std::mutex> lock(send_mu_);
  if (closed_ || !write_err_.ok()) {
    *err = UsableLocked();
    return WriteOutcome::kFailed;
  }
  if (close_sent_) {
    *err = Error::New(std::string(kCloseSentText));
    return WriteOutcome::kGivenUp;
  }
  *err = SendLocked(iov, payload.empty() ? 1 : 2, false);
  if (!err->ok()) return write_err_.ok() ? WriteOutcome::kGivenUp : WriteOutcome::kFailed;
  if (opcode == kClose) close_sent_ = true;
  return WriteOutcome::kOk;
}

void Conn::WaitUncongested() {
  std::unique_lock<std::mutex> lock(send_mu_);
  uncongested_cv_.wait(lock, [this] {
    return !congested_.load(std::memory_order_relaxed) || closed_ || !write_err_.ok();
  });
}

void Conn::OnWritable() {
  std::shared_ptr<Conn> held;  // let go after the lock
  std::lock_guard<std::mutex> lock(send_mu_);
  if (!armed_) return;
  if (!closed_ && write_err_.ok()) FlushLocked();
  if (head_ != nullptr && !closed_ && write_err_.ok()) {
    Error err = Sender::Get().Rearm(this, fd());
    if (err.ok()) return;
    MarkFailedLocked(err, true);
  }
  armed_ = false;
  held = Sender::Get().Disarm(this);
}

void Conn::CheckProgress(Clock::time_point now) {
  std::shared_ptr<Conn> held;  // let go after the lock
  std::lock_guard<std::mutex> lock(send_mu_);
  if (!armed_) return;
  if (!closed_ && write_err_.ok()) {
    // The socket reports room only once a good part of its buffer has drained, which a slow
    // reader can take longer than the limit to do; bytes leaving the socket's buffer count as
    // progress too.
    int unsent = 0;
    if (::ioctl(fd(), SIOCOUTQ, &unsent) == 0 && unsent != socket_unsent_) {
      socket_unsent_ = unsent;
      last_progress_ = now;
    }
    int64_t limit = write_timeout_ms_.load(std::memory_order_relaxed);
    if (head_ == nullptr || limit <= 0 || now - last_progress_ < std::chrono::milliseconds(limit)) {
      return;
    }
    MarkFailedLocked(Error::New(std::string(kWriteTimeoutText)), true);
  }
  armed_ = false;
  held = Sender::Get().Disarm(this);
}

void Conn::Close() {
  std::shared_ptr<Conn> held;  // let go after the lock
  std::unique_lock<std::mutex> lock(send_mu_);
  if (closed_) return;
  // What is queued (a close frame, an error reply) leaves first, for a little while.
  const Clock::time_point deadline = Clock::now() + kCloseFlushLimit;
  while (head_ != nullptr && write_err_.ok()) {
    FlushLocked();
    if (head_ == nullptr) break;
    int timeout = PollTimeout(deadline);
    if (timeout == 0) break;
    struct pollfd pfd = {fd(), POLLOUT, 0};
    lock.unlock();
    ::poll(&pfd, 1, timeout);
    lock.lock();
  }
  DropQueueLocked();
  if (armed_) {
    armed_ = false;
    held = Sender::Get().Disarm(this);
  }
  closed_ = true;
  uncongested_cv_.notify_all();
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

}  // namespace tolvane::websocket

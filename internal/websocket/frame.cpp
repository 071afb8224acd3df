#include "internal/websocket/frame.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "internal/base/text.h"
#include "internal/websocket/budget.h"

namespace tolvane::websocket {
namespace {

// Largest step by which the message buffer grows ahead of the bytes that really arrive, so that
// a huge announced length does not allocate memory the peer never fills.
constexpr size_t kMaxGrowAhead = size_t{1} << 20;

// The reason text of the faults of a frame head, joined by ", ".
std::string HeadFaults(uint8_t b0, uint8_t b1, bool message_open) {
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
    case kOpContinuation:
      if (!message_open) add("continuation after FIN");
      break;
    case kOpText:
    case kOpBinary:
      if (message_open) add("data before FIN");
      break;
    case kOpClose:
    case kOpPing:
    case kOpPong:
      if ((b1 & 0x7F) > kMaxControlPayload) add("len > 125 for control");
      if (!(b0 & 0x80)) add("FIN not set on control");
      break;
    default:
      add("bad opcode " + std::to_string(opcode));
  }
  if (!(b1 & 0x80)) add("bad MASK");
  return faults;
}

size_t HeadSize(uint8_t b1) {
  size_t len7 = b1 & 0x7F;
  return 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + 4;
}

}  // namespace

size_t EncodeFrameHead(char* out, uint8_t opcode, bool fin, uint64_t len) {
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

// Eight bytes at a time; the compiler widens the 32-byte loop to vector registers.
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

// The spares: mapped buffers that taken buffers' last holders hand back, counted against the
// reader's budget while they wait here (and kept only while the budget has room for them: a
// queue failed for the budget's sake gives its buffers back to the system, not to a spare that
// would keep the budget over). Up to 3 MiB of them are kept (at least one): as much as
// a recipient's queue holds before it is congested (1 MiB beyond a message of up to 1 MiB being
// written) and the message being read, so that a reader whose messages are written by another
// loop while it reads the next ones maps none per message. Once the reader is gone (`closed`),
// buffers handed back are unmapped at once.
struct FrameReader::Spare {
  static constexpr int kMax = 16;
  static constexpr size_t kMaxBytes = size_t{3} << 20;
  std::mutex mu;
  std::pair<char*, size_t> bufs[kMax];
  int n = 0;
  std::atomic<size_t> held{0};  // the bytes kept, for HeldBytes without the lock
  MemoryBudget* budget = nullptr;
  bool closed = false;

  void Return(char* buf, size_t cap) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!closed && n < kMax &&
          (n == 0 || held.load(std::memory_order_relaxed) + cap <= kMaxBytes) &&
          (budget == nullptr || budget->HasRoomFor(cap))) {
        bufs[n++] = {buf, cap};
        held.fetch_add(cap, std::memory_order_relaxed);
        if (budget != nullptr) budget->Add(cap);
        return;
      }
    }
    ::munmap(buf, cap);
  }
  // One buffer of at least `cap` bytes, still counted, or none; smaller ones are freed.
  std::pair<char*, size_t> Take(size_t cap) {
    std::pair<char*, size_t> out(nullptr, 0);
    std::pair<char*, size_t> small[kMax];
    int n_small = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      while (n > 0 && out.first == nullptr) {
        std::pair<char*, size_t> b = bufs[--n];
        held.fetch_sub(b.second, std::memory_order_relaxed);
        (b.second >= cap ? out : small[n_small++]) = b;
      }
    }
    for (int i = 0; i < n_small; ++i) Free(small[i]);
    return out;
  }
  // Frees every buffer kept (and, with `close`, every one handed back from now on).
  void FreeAll(bool close) {
    std::pair<char*, size_t> out[kMax];
    int count;
    {
      std::lock_guard<std::mutex> lock(mu);
      closed = closed || close;
      count = n;
      for (int i = 0; i < n; ++i) out[i] = bufs[i];
      n = 0;
      held.store(0, std::memory_order_relaxed);
    }
    for (int i = 0; i < count; ++i) Free(out[i]);
  }
  // Unmaps a buffer taken from here and takes it off the budget.
  void Free(std::pair<char*, size_t> buf) {
    if (budget != nullptr) budget->Sub(buf.second);
    ::munmap(buf.first, buf.second);
  }
};

// A message buffer that was taken: goes back to the spare when its last holder lets go.
struct FrameReader::TakenBuffer {
  TakenBuffer(char* b, size_t n, std::shared_ptr<Spare> s) : buf(b), cap(n), spare(std::move(s)) {}
  ~TakenBuffer() { spare->Return(buf, cap); }
  TakenBuffer(const TakenBuffer&) = delete;
  TakenBuffer& operator=(const TakenBuffer&) = delete;
  char* buf;
  size_t cap;
  std::shared_ptr<Spare> spare;
};

FrameReader::~FrameReader() {
  if (msg_ != nullptr) ::munmap(msg_, msg_cap_);
  Uncount();
  if (spare_ != nullptr) spare_->FreeAll(true);
}

size_t FrameReader::HeldBytes() const {
  return msg_cap_ + (spare_ != nullptr ? spare_->held.load(std::memory_order_relaxed) : 0);
}

void FrameReader::DropSpare() {
  if (spare_ != nullptr) spare_->FreeAll(false);
}

SharedBytes FrameReader::TakeMessageBuffer() {
  if (!delivering_ || msg_ == nullptr) return {};
  std::shared_ptr<TakenBuffer> taken;
  try {
    if (spare_ == nullptr) {
      spare_ = std::make_shared<Spare>();
      spare_->budget = budget_;
    }
    taken = std::make_shared<TakenBuffer>(msg_, msg_cap_, spare_);
  } catch (const std::bad_alloc&) {
    return {};
  }
  SharedBytes out(taken, msg_, msg_cap_);
  // Whoever holds it counts it from now on (a send queue's reference, the spare).
  Uncount();
  msg_ = nullptr;
  msg_cap_ = 0;
  return out;
}

void FrameReader::SetFault(Fault f, std::string reason) {
  fault_ = f;
  reason_ = std::move(reason);
}

// The buffer is mapped, not taken from malloc: a freed buffer of up to 1 MiB would stay
// resident in a malloc arena (glibc raises its mmap threshold once such a block is freed), so
// giving it back when idle would free nothing.
bool FrameReader::Reserve(size_t n) {
  if (n <= msg_cap_) return true;
  static const size_t kPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  size_t cap = (std::max(n, msg_cap_ * 2) + kPage - 1) & ~(kPage - 1);
  if (msg_ == nullptr && spare_ != nullptr) {
    std::pair<char*, size_t> spare = spare_->Take(cap);
    if (spare.first != nullptr) {
      msg_ = spare.first;  // already counted, whole: its pages were filled before
      msg_cap_ = counted_ = spare.second;
      return true;
    }
  }
  void* grown = msg_ == nullptr ? ::mmap(nullptr, cap, PROT_READ | PROT_WRITE,
                                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)
                                : ::mremap(msg_, msg_cap_, cap, MREMAP_MAYMOVE);
  if (grown == MAP_FAILED) {
    SetFault(Fault::kNoMemory);
    return false;
  }
  // Mapped without backing: only the pages that payload bytes fill take memory, and only
  // those are counted (Count), so that a frame head announcing 1 MiB costs nothing until its
  // payload arrives.
  msg_ = static_cast<char*>(grown);
  msg_cap_ = cap;
  return true;
}

void FrameReader::Count() {
  if (msg_len_ <= counted_) return;
  static const size_t kPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t to = std::min(msg_cap_, (msg_len_ + kPage - 1) & ~(kPage - 1));
  if (budget_ != nullptr) budget_->Add(to - counted_);
  counted_ = to;
}

void FrameReader::Uncount() {
  if (budget_ != nullptr && counted_ > 0) budget_->Sub(counted_);
  counted_ = 0;
}

void FrameReader::ReleaseAll() {
  DropSpare();
  if (msg_cap_ == 0) return;
  ::munmap(msg_, msg_cap_);
  Uncount();
  msg_ = nullptr;
  msg_cap_ = 0;
}

void FrameReader::ReleaseIdle() {
  DropSpare();
  if (MessageOpen() || msg_cap_ == 0) return;
  ::munmap(msg_, msg_cap_);
  Uncount();
  msg_ = nullptr;
  msg_cap_ = 0;
}

// Whether hbuf_ holds a whole head; *need is how many bytes it takes.
bool FrameReader::HeadComplete(size_t* need) const {
  *need = hlen_ < 2 ? 2 : HeadSize(hbuf_[1]);
  return hlen_ >= *need;
}

bool FrameReader::StartFrame() {
  const uint8_t b0 = hbuf_[0], b1 = hbuf_[1];
  opcode_ = b0 & 0x0F;
  fin_ = b0 & 0x80;
  size_t len7 = b1 & 0x7F;
  size_t head = HeadSize(b1);
  uint64_t len = len7;
  if (len7 == 126) {
    len = (uint64_t{hbuf_[2]} << 8) | hbuf_[3];
  } else if (len7 == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | hbuf_[2 + i];
    if (len >> 63) {
      SetFault(Fault::kTooBigNoClose);
      return false;
    }
  }
  std::memcpy(key_, hbuf_ + head - 4, 4);
  len_ = left_ = len;
  hlen_ = 0;
  if (opcode_ <= kOpBinary) {
    total_ += len;
    if (limit_ > 0 && total_ > static_cast<uint64_t>(limit_)) {
      SetFault(Fault::kTooBig);
      return false;
    }
    if (opcode_ != kOpContinuation) {
      type_ = opcode_;
      ++begun_;
    }
  }
  state_ = kPayload;
  return true;
}

bool FrameReader::FinishControl(std::string_view payload, FrameSink& sink) {
  state_ = kHead;
  if (opcode_ == kOpClose && payload.size() >= 2) {
    int code = (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
    if (!ValidCloseCode(code)) {
      SetFault(Fault::kProtocol, "bad close code " + std::to_string(code));
      return false;
    }
    if (!ValidUtf8(payload.substr(2))) {
      SetFault(Fault::kProtocol, "invalid utf8 payload in close frame");
      return false;
    }
  }
  return sink.OnControl(opcode_, payload);
}

// The frame's payload is all in msg_.
bool FrameReader::FinishData(FrameSink& sink) {
  state_ = kHead;
  if (!fin_) {
    open_ = true;
    return true;
  }
  open_ = false;
  total_ = 0;
  size_t n = msg_len_;
  msg_len_ = 0;
  delivering_ = true;
  const bool go_on = sink.OnMessage(static_cast<MessageType>(type_), std::string_view(msg_, n));
  delivering_ = false;
  return go_on;
}

size_t FrameReader::Feed(char* data, size_t n, FrameSink& sink) {
  size_t i = 0;
  while (fault_ == Fault::kNone && i < n) {
    if (state_ == kHead) {
      size_t need;
      // The common case: a whole head in this piece, nothing carried over.
      if (hlen_ == 0 && n - i >= 2 && n - i >= HeadSize(static_cast<uint8_t>(data[i + 1]))) {
        need = HeadSize(static_cast<uint8_t>(data[i + 1]));
        std::memcpy(hbuf_, data + i, need);
        hlen_ = need;
        i += need;
      } else {
        while (!HeadComplete(&need) && i < n) {
          hbuf_[hlen_++] = static_cast<uint8_t>(data[i++]);
        }
        if (hlen_ < 2) break;
      }
      // The faults of a head show once its first two bytes are known.
      const uint8_t b0 = hbuf_[0], b1 = hbuf_[1];
      const uint8_t op = b0 & 0x0F;
      const bool data_frame = op <= kOpBinary;
      const bool clean =
          (b0 & 0x70) == 0 && (b1 & 0x80) &&
          (data_frame ? (op == kOpContinuation) == open_
                      : (op >= kOpClose && op <= kOpPong && (b0 & 0x80) && (b1 & 0x7F) <= 125));
      if (!clean) {
        SetFault(Fault::kProtocol, HeadFaults(b0, b1, open_));
        break;
      }
      if (!HeadComplete(&need)) break;
      if (!StartFrame()) break;
      if (data_frame && !open_ && fin_ && n - i >= len_) {
        // The whole message is one frame within this piece: unmask it in place.
        char* p = data + i;
        Unmask(p, len_, key_, 0);
        i += len_;
        state_ = kHead;
        total_ = 0;
        if (!sink.OnMessage(static_cast<MessageType>(type_), std::string_view(p, len_))) break;
        continue;
      }
      if (!data_frame && n - i >= len_) {
        // A whole control frame within this piece: its payload is read in place.
        char* p = data + i;
        Unmask(p, len_, key_, 0);
        i += len_;
        if (!FinishControl(std::string_view(p, len_), sink)) break;
        continue;
      }
      if (data_frame && !Reserve(msg_len_ + std::min<uint64_t>(len_, kMaxGrowAhead))) break;
      if (len_ == 0 && !FinishData(sink)) break;
      continue;
    }
    // Payload bytes.
    size_t take = static_cast<size_t>(std::min<uint64_t>(left_, n - i));
    size_t pos = static_cast<size_t>((len_ - left_) & 3);
    if (opcode_ > kOpBinary) {
      if (cbuf_ == nullptr) {
        cbuf_.reset(new (std::nothrow) char[kMaxControlPayload]);
        if (cbuf_ == nullptr) {
          SetFault(Fault::kNoMemory);
          break;
        }
      }
      UnmaskCopy(cbuf_.get() + (len_ - left_), data + i, take, key_, pos);
      i += take;
      left_ -= take;
      if (left_ == 0) {
        bool go_on = FinishControl(std::string_view(cbuf_.get(), len_), sink);
        cbuf_.reset();
        if (!go_on) break;
      }
      continue;
    }
    if (!Reserve(msg_len_ + take)) break;
    UnmaskCopy(msg_ + msg_len_, data + i, take, key_, pos);
    msg_len_ += take;
    Count();
    i += take;
    left_ -= take;
    if (left_ == 0 && !FinishData(sink)) break;
  }
  return i;
}

std::span<char> FrameReader::DirectRoom(size_t min) {
  if (fault_ != Fault::kNone || state_ != kPayload || opcode_ > kOpBinary || left_ < min) {
    return {};
  }
  size_t room = static_cast<size_t>(std::min<uint64_t>(left_, kMaxGrowAhead));
  if (!Reserve(msg_len_ + room)) return {};
  return {msg_ + msg_len_, room};
}

bool FrameReader::CommitDirect(size_t n, FrameSink& sink) {
  Unmask(msg_ + msg_len_, n, key_, static_cast<size_t>((len_ - left_) & 3));
  msg_len_ += n;
  Count();
  left_ -= n;
  if (left_ == 0) return FinishData(sink);
  return true;
}

}  // namespace tolvane::websocket

// Wire helpers of the load program: WebSocket framing (RFC 6455, client side: masked frames out,
// unmasked frames in; the direct-TCP baseline writes unmasked frames both ways), the client
// handshake, a byte buffer with a frame-level message assembler, and blocking connections.
//
// Everything here is plain per-connection state owned by one thread, except `Conn::write_mu()`,
// which serialises writes when a connection's reader answers a ping while its sender streams.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/fd.h"

namespace tolvane::load {

using Clock = std::chrono::steady_clock;

enum Opcode : uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

// The fixed masking key of every frame the load program sends. Masking cost is the load
// program's, not the relay's, so one key lets payloads be masked once, ahead of time.
inline constexpr uint8_t kMaskKey[4] = {0x3d, 0x21, 0xfa, 0x37};
inline constexpr size_t kMaxHeader = 14;

struct FrameHeader {
  bool fin = false;
  uint8_t opcode = 0;
  bool masked = false;
  uint8_t mask[4] = {0, 0, 0, 0};
  uint64_t length = 0;
  size_t header_length = 0;
};

// Parses a frame header from `n` bytes at `p`: 1 when complete, 0 when more bytes are needed,
// -1 on a reserved bit.
int ParseHeader(const uint8_t* p, size_t n, FrameHeader* h);

// Writes a FIN frame header for `length` payload bytes into `out` (at least kMaxHeader bytes);
// with `mask` set the header carries kMaskKey. Returns the header's length.
size_t BuildHeader(uint8_t* out, uint8_t opcode, uint64_t length, bool mask);

// XORs `n` bytes with kMaskKey, `phase` being the payload offset of p[0]; 8 bytes at a time.
void MaskBytes(uint8_t* p, size_t n, size_t phase);
void MaskBytesWithKey(uint8_t* p, size_t n, const uint8_t key[4], size_t phase);

// A growable receive buffer: bytes [r, w) are unread.
struct Buffer {
  std::vector<uint8_t> data;
  size_t r = 0;
  size_t w = 0;

  explicit Buffer(size_t capacity = 64 * 1024) : data(capacity) {}
  size_t size() const { return w - r; }
  const uint8_t* begin() const { return data.data() + r; }
  // Makes room for at least `n` more bytes at w.
  void Reserve(size_t n);
  // One recv() into the free space: >0 bytes read, 0 peer closed, -1 error (errno set).
  ssize_t ReadFrom(int fd);
};

struct Message {
  uint8_t opcode = 0;
  std::vector<uint8_t> data;
  std::string_view text() const {
    return std::string_view(reinterpret_cast<const char*>(data.data()), data.size());
  }
};

// Pulls whole messages out of a Buffer; joins fragments; control frames come out as messages
// of their own. Unmasks masked frames.
class Assembler {
 public:
  // 1: *m holds a message; 0: more bytes needed; -1: protocol error (text in *err).
  int Next(Buffer* b, Message* m, std::string* err);

 private:
  bool in_fragments_ = false;
  uint8_t first_opcode_ = 0;
  std::vector<uint8_t> partial_;
};

// The client handshake: the request to send and the Sec-WebSocket-Accept value to expect.
std::string HandshakeRequest(const std::string& host, int port, std::string* expected_accept);
// Checks a response head (through the blank line) for 101 and the expected accept value.
bool CheckHandshakeResponse(std::string_view head, const std::string& expected_accept,
                            std::string* err);

// Opens a TCP connection to host:port (numeric IPv4), TCP_NODELAY set; a `receive_buffer` above
// 0 is set as SO_RCVBUF before connecting, so that the window stays that small. -1 on failure.
// A `source` other than 0 (an IPv4 address in host order) is bound first, its port left to the
// connect (IP_BIND_ADDRESS_NO_PORT), so that many connections share few ports.
int DialTcp(const std::string& host, int port, bool nonblocking, std::string* err,
            int receive_buffer = 0, uint32_t source = 0);
// A listening socket on 127.0.0.1 with an ephemeral port.
int ListenLoopback(int* port, std::string* err);
void SetNoDelay(int fd);

// Writes all of iov[0..count) (which it may modify), retrying partial writes.
bool WriteAll(int fd, iovec* iov, int count, std::string* err);

// A blocking WebSocket connection used for setup, latency and streaming.
class Conn {
 public:
  // `mask` is true for a client of a relay, false for the direct-TCP baseline.
  explicit Conn(bool mask) : mask_(mask) {}

  // TCP connect and handshake; `receive_buffer` as for DialTcp; fails when the handshake's
  // answer takes longer than `limit`.
  bool Dial(const std::string& host, int port, std::string* err, int receive_buffer = 0,
            Clock::duration limit = std::chrono::seconds(10));
  // Takes an already connected socket (direct mode): no handshake.
  void Adopt(UniqueFd fd);

  int fd() const { return fd_.get(); }
  bool masking() const { return mask_; }
  std::mutex& write_mu() { return write_mu_; }
  // Unread bytes that arrived with earlier reads (a streaming reader takes them first).
  Buffer& buffer() { return buf_; }

  // Sends one frame under the write lock.
  bool Send(uint8_t opcode, const void* data, size_t n, std::string* err);
  bool SendText(std::string_view s, std::string* err) {
    return Send(kText, s.data(), s.size(), err);
  }

  // Reads the next text, binary or close message, answering pings on the way; fails when
  // nothing arrives before `deadline` (and timed_out() then says so).
  bool Read(Message* m, Clock::time_point deadline, std::string* err);
  bool timed_out() const { return timed_out_; }
  // Reads until a text message containing `needle` arrives (others are skipped).
  bool WaitText(std::string_view needle, Message* m, Clock::time_point deadline, std::string* err);

 private:
  bool mask_;
  bool timed_out_ = false;
  UniqueFd fd_;
  std::mutex write_mu_;
  Buffer buf_;
  Assembler asm_;
  std::vector<uint8_t> scratch_;  // frame being written, under write_mu_
};

}  // namespace tolvane::load

// The wire pieces of the raw WebSocket client (RFC 6455, client side), shared by the tests'
// RawClient, the load program's StreamClient (both in ws_client.h) and the load program's own
// event-driven connections: the frame head codec, masking eight bytes at a time, the handshake's
// request, key and accept value, a receive buffer with a message assembler over it, and TCP
// dialling. It shares no code with the server's WebSocket layer, so the two cannot agree on a
// mistake.
//
// Plain functions and per-connection values, owned by one thread at a time.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::testing {

inline constexpr uint8_t kOpContinuation = 0;
inline constexpr uint8_t kOpText = 1;
inline constexpr uint8_t kOpBinary = 2;
inline constexpr uint8_t kOpClose = 8;
inline constexpr uint8_t kOpPing = 9;
inline constexpr uint8_t kOpPong = 10;

// The longest frame head: 2 bytes, a 64-bit length, a masking key.
inline constexpr size_t kMaxFrameHead = 14;

// A masking key that stays the same for every frame, for a client that masks its payloads once,
// ahead of time (the load program: masking is its cost, not the relay's).
inline constexpr uint8_t kFixedMaskKey[4] = {0x3d, 0x21, 0xfa, 0x37};

struct FrameHead {
  bool fin = false;
  uint8_t rsv = 0;  // the three RSV bits, RSV1 = 4, RSV2 = 2, RSV3 = 1
  uint8_t opcode = 0;
  bool masked = false;
  uint8_t mask[4] = {0, 0, 0, 0};
  uint64_t length = 0;
  size_t header_length = 0;
  int len_form = 7;  // 7, 16 or 64: how the payload length was encoded
};

// Parses a frame head from `n` bytes at `p`: 1 when complete, 0 when more bytes are needed.
// Whatever the bits say is reported, reserved bits included.
int ParseFrameHead(const uint8_t* p, size_t n, FrameHead* h);

// Writes a frame head for `length` payload bytes into `out` (kMaxFrameHead bytes of room) and
// returns its length. With a `mask_key` the head is masked with it; `rsv` is the three RSV
// bits; `len_form` 0 picks the shortest length encoding, 16 or 64 force one.
size_t BuildFrameHead(uint8_t* out, uint8_t opcode, uint64_t length, const uint8_t* mask_key,
                      bool fin = true, uint8_t rsv = 0, int len_form = 0);

// XORs `n` bytes with `key`, `phase` being the payload offset of p[0]; 8 bytes at a time.
void MaskBytes(uint8_t* p, size_t n, const uint8_t key[4], size_t phase);

// ---- The handshake

std::string Base64(const uint8_t* p, size_t n);
// The Sec-WebSocket-Accept value a server must answer `key` with.
std::string AcceptFor(std::string_view key);
// A fresh 16-byte key in Base64 from the system's random source (for programs whose keys need
// not be repeatable; the tests' keys come from RawClient::NewKey).
std::string RandomHandshakeKey();
// The request: "GET <path>" with Host, Upgrade, Connection, Sec-WebSocket-Key and
// Sec-WebSocket-Version 13, in this order. Each `extra` header replaces the default of the same
// name (ASCII case ignored), or is added after them.
std::string HandshakeRequestText(const std::string& host_header, const std::string& path,
                                 const std::vector<std::pair<std::string, std::string>>& extra,
                                 const std::string& key);
// Checks a response head (through the blank line) for "HTTP/1.1 101" and the expected accept
// value; says what is wrong in *err otherwise.
bool CheckHandshakeResponse(std::string_view head, const std::string& expected_accept,
                            std::string* err);

// ASCII case-insensitive equality, as header names compare.
bool EqualFold(std::string_view a, std::string_view b);

// ---- Receiving

// A growable receive buffer: bytes [r, w) are unread.
struct ReadBuffer {
  std::vector<uint8_t> data;
  size_t r = 0;
  size_t w = 0;

  explicit ReadBuffer(size_t capacity = 64 * 1024) : data(capacity) {}
  size_t size() const { return w - r; }
  const uint8_t* begin() const { return data.data() + r; }
  // Makes room for at least `n` more bytes at w.
  void Reserve(size_t n);
  // One recv() into the free space: >0 bytes read, 0 peer closed, -1 error (errno set).
  ssize_t ReadFrom(int fd);
};

// A whole message (fragments joined) or a control frame, unmasked.
struct WireMessage {
  uint8_t opcode = 0;
  std::vector<uint8_t> data;
  std::string_view text() const {
    return std::string_view(reinterpret_cast<const char*>(data.data()), data.size());
  }
};

// Pulls whole messages out of a ReadBuffer; joins fragments; control frames come out as
// messages of their own. Unmasks masked frames. Refuses reserved bits and frames over 64 MiB.
class MessageAssembler {
 public:
  // 1: *m holds a message; 0: more bytes needed; -1: protocol error (text in *err).
  int Next(ReadBuffer* b, WireMessage* m, std::string* err);

 private:
  bool in_fragments_ = false;
  uint8_t first_opcode_ = 0;
  std::vector<uint8_t> partial_;
};

// ---- TCP

// Opens a TCP connection to host:port (numeric IPv4), TCP_NODELAY set; a `receive_buffer` above
// 0 is set as SO_RCVBUF before connecting, so that the window stays that small. -1 on failure.
// A `source` other than 0 (an IPv4 address in host order) is bound first, its port left to the
// connect (IP_BIND_ADDRESS_NO_PORT), so that many connections share few ports.
int DialTcp(const std::string& host, int port, bool nonblocking, std::string* err,
            int receive_buffer = 0, uint32_t source = 0);
// A listening socket on 127.0.0.1 with an ephemeral port.
int ListenLoopback(int* port, std::string* err);
void SetNoDelay(int fd);

// Writes all of iov[0..count) (which it may modify) to a blocking socket, retrying partial
// writes.
bool WriteAll(int fd, iovec* iov, int count, std::string* err);

}  // namespace tolvane::testing

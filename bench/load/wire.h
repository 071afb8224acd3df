// The load program's names for the shared raw WebSocket client (tests/support/ws_wire.h and
// ws_client.h): frame heads, masking with the one fixed key the program masks its payloads with
// ahead of time, the receive buffer and message assembler, the handshake, TCP dialling, and the
// blocking StreamClient as `Conn`. Frames with reserved bits set are a protocol error here.
//
// Everything here is plain per-connection state owned by one thread, except `Conn::write_mu()`,
// which serialises writes when a connection's reader answers a ping while its sender streams.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/support/ws_client.h"
#include "tests/support/ws_wire.h"

namespace tolvane::load {

using Clock = std::chrono::steady_clock;

enum Opcode : uint8_t {
  kContinuation = testing::kOpContinuation,
  kText = testing::kOpText,
  kBinary = testing::kOpBinary,
  kClose = testing::kOpClose,
  kPing = testing::kOpPing,
  kPong = testing::kOpPong,
};

inline constexpr const uint8_t* kMaskKey = testing::kFixedMaskKey;
inline constexpr size_t kMaxHeader = testing::kMaxFrameHead;

using FrameHeader = testing::FrameHead;
using Buffer = testing::ReadBuffer;
using Message = testing::WireMessage;
using Assembler = testing::MessageAssembler;
using Conn = testing::StreamClient;
using testing::CheckHandshakeResponse;
using testing::DialTcp;
using testing::ListenLoopback;
using testing::SetNoDelay;
using testing::WriteAll;

// Parses a frame header from `n` bytes at `p`: 1 when complete, 0 when more bytes are needed,
// -1 on a reserved bit.
inline int ParseHeader(const uint8_t* p, size_t n, FrameHeader* h) {
  const int rc = testing::ParseFrameHead(p, n, h);
  return rc > 0 && h->rsv != 0 ? -1 : rc;
}

// Writes a FIN frame header for `length` payload bytes into `out` (at least kMaxHeader bytes);
// with `mask` set the header carries kMaskKey. Returns the header's length.
inline size_t BuildHeader(uint8_t* out, uint8_t opcode, uint64_t length, bool mask) {
  return testing::BuildFrameHead(out, opcode, length, mask ? kMaskKey : nullptr);
}

// XORs `n` bytes with kMaskKey, `phase` being the payload offset of p[0]; 8 bytes at a time.
inline void MaskBytes(uint8_t* p, size_t n, size_t phase) {
  testing::MaskBytes(p, n, kMaskKey, phase);
}
inline void MaskBytesWithKey(uint8_t* p, size_t n, const uint8_t key[4], size_t phase) {
  testing::MaskBytes(p, n, key, phase);
}

// The client handshake on "/ws": the request to send and the Sec-WebSocket-Accept value to
// expect.
inline std::string HandshakeRequest(const std::string& host, int port,
                                    std::string* expected_accept) {
  const std::string key = testing::RandomHandshakeKey();
  *expected_accept = testing::AcceptFor(key);
  return testing::HandshakeRequestText(host + ":" + std::to_string(port), "/ws", {}, key);
}

}  // namespace tolvane::load

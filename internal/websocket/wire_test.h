// Helpers for the WebSocket layer's tests: payload patterns and client frames built byte by
// byte, independently of the codec under test. Header-only; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::websocket::wiretest {

// With true, the next nothrow allocation of the calling thread finds no memory (false takes that
// back). Defined with the test program's allocation functions (send_queue_test.cpp).
void FailNextNothrowNew(bool fail = true);

// `n` bytes of a reproducible pseudo-random pattern.
inline std::string Pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// A close frame's payload: the code in network order, then the reason.
inline std::string ClosePayload(int code, std::string_view reason = {}) {
  std::string p;
  p += static_cast<char>((code >> 8) & 0xFF);
  p += static_cast<char>(code & 0xFF);
  p += reason;
  return p;
}

struct FrameShape {
  bool fin = true;
  bool masked = true;
  uint8_t rsv = 0;   // the three RSV bits, RSV1 = 4
  int len_form = 0;  // 0: the shortest; 7, 16 or 64 force one
  uint32_t key = 0x37fa213d;
};

// One client frame as it goes on the wire.
inline std::string ClientFrame(uint8_t opcode, std::string_view payload, FrameShape s = {}) {
  std::string out;
  out += static_cast<char>((s.fin ? 0x80 : 0) | ((s.rsv & 7) << 4) | (opcode & 0x0F));
  const uint8_t mask_bit = s.masked ? 0x80 : 0;
  const uint64_t len = payload.size();
  int form = s.len_form != 0 ? s.len_form : len <= 125 ? 7 : len <= 0xFFFF ? 16 : 64;
  if (form == 7) {
    out += static_cast<char>(mask_bit | len);
  } else if (form == 16) {
    out += static_cast<char>(mask_bit | 126);
    out += static_cast<char>(len >> 8);
    out += static_cast<char>(len & 0xFF);
  } else {
    out += static_cast<char>(mask_bit | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((len >> (8 * i)) & 0xFF);
  }
  if (!s.masked) return out += payload;
  const uint8_t key[4] = {static_cast<uint8_t>(s.key >> 24), static_cast<uint8_t>(s.key >> 16),
                          static_cast<uint8_t>(s.key >> 8), static_cast<uint8_t>(s.key)};
  out.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < payload.size(); ++i) {
    out += static_cast<char>(static_cast<uint8_t>(payload[i]) ^ key[i & 3]);
  }
  return out;
}

// A frame head announcing `len` bytes in the 64-bit form (with the mask key), without payload.
inline std::string Head64(uint8_t first_byte, uint64_t len) {
  std::string out;
  out += static_cast<char>(first_byte);
  out += static_cast<char>(0x80 | 127);
  for (int i = 7; i >= 0; --i) out += static_cast<char>((len >> (8 * i)) & 0xFF);
  return out + "mask";
}

}  // namespace tolvane::websocket::wiretest

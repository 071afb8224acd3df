// Tunnel frames of the load program and their integrity check.
//
// A frame is one binary message: the 16-byte tunnel id, a 64-bit sequence number, two 64-bit
// checksums of the body, then the body (a multiple of 8 bytes). The body is a slice of a fixed
// pseudo-random pattern whose position follows from the sequence number, and the checksums are a
// Fletcher-style pair over the body's 64-bit words (s1 = sum of words, s2 = sum of running s1),
// so a lost, repeated, reordered, truncated or altered word is caught. The sender never touches
// the body: the checksums come from prefix sums of the pattern and the masked body from a copy
// of the pattern masked once with the fixed key. The receiver computes the checksums over the
// bytes it received, streaming, without reassembling the frame.
//
// `Pattern::Get()` is built once and then read-only (any thread). A `FrameSender` and a
// `FrameReceiver` belong to one thread each.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/load/wire.h"

namespace tolvane::load {

inline constexpr size_t kTunnelIdLength = 16;
inline constexpr size_t kPrefixLength = kTunnelIdLength + 24;  // id, seq, s1, s2

class Pattern {
 public:
  static const Pattern& Get();

  // Byte offset (a multiple of 8) in the pattern of the body of frame `seq`.
  static size_t Offset(uint64_t seq);
  const uint8_t* plain() const { return plain_.data(); }
  const uint8_t* masked() const { return masked_.data(); }
  // The checksum pair of `words` pattern words starting at byte offset `offset`.
  void Sums(size_t offset, size_t words, uint64_t* s1, uint64_t* s2) const;

 private:
  Pattern();
  std::vector<uint8_t> plain_;
  std::vector<uint8_t> masked_;
  std::vector<uint64_t> sum_;   // sum_[i] = sum of words [0, i)
  std::vector<uint64_t> wsum_;  // wsum_[i] = sum of j * word j for j in [0, i)
};

// Checks a frame size: at least the prefix, body a multiple of 8, at most 1 MiB.
bool ValidFrameSize(size_t size);

// Writes the 40-byte prefix of frame `seq` of `size` bytes in all (unmasked).
void BuildPrefix(uint8_t* out, const uint8_t* tunnel_id, uint64_t seq, size_t size);

// Checks one whole unmasked frame; on failure says why in *err.
bool CheckFrame(const uint8_t* p, size_t n, const uint8_t* tunnel_id, uint64_t seq,
                std::string* err);

// Streams frames of one size on one connection as fast as the socket takes them, batching small
// frames into one write and large ones into a scatter-gather write of pre-masked slices.
class FrameSender {
 public:
  FrameSender(Conn* conn, const uint8_t* tunnel_id, size_t frame_size);
  // Sends until `until`, or `max_frames` frames when that is not 0. Returns false on a write
  // failure (text in *err). frames() counts frames handed to the socket.
  bool Run(Clock::time_point until, uint64_t max_frames, std::string* err);
  uint64_t frames() const { return seq_; }

 private:
  bool Flush(std::string* err);

  Conn* conn_;
  uint8_t id_[kTunnelIdLength];
  size_t size_;
  bool mask_;
  uint64_t seq_ = 0;
  std::vector<uint8_t> stage_;
  size_t stage_used_ = 0;
  std::vector<iovec> iov_;
  size_t batch_bytes_ = 0;
};

// Reads frames of one size on one connection and verifies each: tunnel id, consecutive sequence
// numbers from 0, checksums, length, opcode. Pings are answered under the connection's write
// lock; other text messages are skipped.
class FrameReceiver {
 public:
  FrameReceiver(Conn* conn, const uint8_t* tunnel_id, size_t frame_size);
  // Reads until `expected` (published by the sender, UINT64_MAX while it runs) frames arrived,
  // or nothing arrives for `idle_limit` once the count is published, or a protocol error.
  void Run(const std::atomic<uint64_t>* expected, Clock::duration idle_limit);

  // Reads at most `bytes_per_second` on average, `chunk` bytes per read, until `until`; then as
  // fast as the bytes come. Call before Run.
  void SetPace(double bytes_per_second, size_t chunk, Clock::time_point until);

  // Takes bytes as they were read from the connection (Run calls it for each read).
  void Consume(const uint8_t* p, size_t n);

  uint64_t frames() const { return frames_; }
  // Good frames so far, for other threads while Run runs.
  uint64_t arrived() const { return arrived_.load(std::memory_order_acquire); }
  uint64_t corrupt() const { return corrupt_; }
  uint64_t lost() const { return lost_; }
  Clock::time_point last_arrival() const { return last_; }
  const std::string& error() const { return error_; }

 private:
  void FinishFrame();
  void Fail(const std::string& why);

  Conn* conn_;
  uint8_t id_[kTunnelIdLength];
  size_t size_;

  enum class State { kHeader, kPrefix, kBody, kOther } state_ = State::kHeader;
  uint8_t hdr_[kMaxHeader];
  size_t hdr_n_ = 0;
  FrameHeader h_;
  uint64_t left_ = 0;  // payload bytes still to come of the current frame
  uint8_t prefix_[kPrefixLength];
  size_t prefix_n_ = 0;
  uint64_t s1_ = 0, s2_ = 0;
  uint8_t carry_[8];
  size_t carry_n_ = 0;
  std::vector<uint8_t> other_;

  double pace_ = 0;  // bytes per second; 0: not paced
  size_t pace_chunk_ = 0;
  Clock::time_point pace_until_{};
  uint64_t next_seq_ = 0;
  uint64_t frames_ = 0;
  std::atomic<uint64_t> arrived_{0};
  uint64_t corrupt_ = 0;
  uint64_t lost_ = 0;
  bool closed_ = false;
  Clock::time_point last_{};
  std::string error_;
};

}  // namespace tolvane::load

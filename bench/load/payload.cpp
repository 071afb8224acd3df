/*
 * Generates and checks numbered load frames that travel through a relay. Bodies are slices of one
 * fixed pseudo-random pattern, picked by sequence number, and running totals over the pattern give
 * a slice's two checksums without reading it. FrameSender::Run batches frames into iovecs and
 * Flush writes them under the connection's write lock. FrameReceiver::Run passes reads of
 * arbitrary size to Consume, a state machine that sums bodies as they arrive and calls FinishFrame
 * to verify and count. Sender and receiver must agree on tunnel id and frame size.
 */
#include "bench/load/payload.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace tolvane::load {
namespace {

// 3 MiB of pattern: bodies start in the first 2 MiB and are at most 1 MiB long.
constexpr size_t kPatternBytes = 3u << 20;
constexpr size_t kOffsetWords = (2u << 20) / 8;
constexpr size_t kMaxFrame = 1u << 20;

// memcpy allows any alignment. Words are in host byte order, so both ends need the same
// endianness.
uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

void Store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

}  // namespace

const Pattern& Pattern::Get() {
  static const Pattern pattern;
  return pattern;
}

Pattern::Pattern() : plain_(kPatternBytes), masked_(kPatternBytes) {
  // The xorshift state must start nonzero, since zero would only produce zeros. The fixed seed
  // gives each process the same pattern, which lets a receiver check bodies it did not generate.
  uint64_t x = 0x9e3779b97f4a7c15ull;
  const size_t words = kPatternBytes / 8;
  sum_.resize(words + 1);
  wsum_.resize(words + 1);
  sum_[0] = wsum_[0] = 0;
  for (size_t i = 0; i < words; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    Store64(plain_.data() + 8 * i, x);
    // Entry i + 1 covers words 0 to i, so a range total is one subtraction. Wrapping modulo 2^64
    // is harmless because the receiver's sums wrap the same way.
    sum_[i + 1] = sum_[i] + x;
    wsum_[i + 1] = wsum_[i] + static_cast<uint64_t>(i) * x;
  }
  masked_ = plain_;
  // Masking the whole pattern once spares the sender from masking bodies per frame. Slices start
  // at multiples of 8, which keeps them in step with the 4-byte WebSocket mask.
  MaskBytes(masked_.data(), masked_.size(), 0);
}

// The odd multiplier and power-of-two modulus give any 262144 consecutive sequence numbers
// distinct offsets. Sequence 1, for example, yields word 227761, byte 1822088. The multiple of 8
// is what Sums relies on when it divides.
size_t Pattern::Offset(uint64_t seq) { return ((seq * 2654435761u) % kOffsetWords) * 8; }

// Matches the receiver's loop of s1 += word, s2 += s1, in which the first word is counted once per
// word in the slice. For a = 5 and b = 8, s2 is 3 * w5 + 2 * w6 + w7, so swapped words change s2
// though not s1.
void Pattern::Sums(size_t offset, size_t words, uint64_t* s1, uint64_t* s2) const {
  const size_t a = offset / 8;
  const size_t b = a + words;
  *s1 = sum_[b] - sum_[a];
  // s2 = sum over j in [a, b) of (b - j) * word j.
  *s2 = static_cast<uint64_t>(b) * *s1 - (wsum_[b] - wsum_[a]);
}

bool ValidFrameSize(size_t size) {
  return size >= kPrefixLength && (size - kPrefixLength) % 8 == 0 && size <= kMaxFrame;
}

void BuildPrefix(uint8_t* out, const uint8_t* tunnel_id, uint64_t seq, size_t size) {
  std::memcpy(out, tunnel_id, kTunnelIdLength);
  Store64(out + 16, seq);
  uint64_t s1, s2;
  Pattern::Get().Sums(Pattern::Offset(seq), (size - kPrefixLength) / 8, &s1, &s2);
  Store64(out + 24, s1);
  Store64(out + 32, s2);
}

bool CheckFrame(const uint8_t* p, size_t n, const uint8_t* tunnel_id, uint64_t seq,
                std::string* err) {
  if (n < kPrefixLength || (n - kPrefixLength) % 8 != 0) {
    *err = "frame of " + std::to_string(n) + " bytes";
    return false;
  }
  if (std::memcmp(p, tunnel_id, kTunnelIdLength) != 0) {
    *err = "frame with a foreign tunnel id";
    return false;
  }
  if (Load64(p + 16) != seq) {
    *err = "frame " + std::to_string(Load64(p + 16)) + " where " + std::to_string(seq) +
           " was expected";
    return false;
  }
  uint64_t s1 = 0, s2 = 0;
  for (size_t i = kPrefixLength; i < n; i += 8) {
    s1 += Load64(p + i);
    s2 += s1;
  }
  uint64_t e1, e2;
  Pattern::Get().Sums(Pattern::Offset(seq), (n - kPrefixLength) / 8, &e1, &e2);
  // Comparing with the stored sums and with the pattern also catches a body that is
  // self-consistent but belongs to another sequence number.
  if (s1 != Load64(p + 24) || s2 != Load64(p + 32) || s1 != e1 || s2 != e2) {
    *err = "frame " + std::to_string(seq) + " fails its checksum";
    return false;
  }
  return true;
}

FrameSender::FrameSender(Conn* conn, const uint8_t* tunnel_id, size_t frame_size)
    : conn_(conn), size_(frame_size), mask_(conn->masking()), stage_(256 * 1024 + 4096) {
  std::memcpy(id_, tunnel_id, kTunnelIdLength);
  // A frame adds at most two entries and Run flushes at 256, so the vector does not reallocate.
  iov_.reserve(300);
  timeval tv{20, 0};  // a relay that stops reading for 20 s fails the run
  ::setsockopt(conn->fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The lock is held for a whole batch of complete frames, so another writer using the same mutex
// cannot land inside one. The batch is dropped even when the write fails.
bool FrameSender::Flush(std::string* err) {
  bool ok = true;
  if (!iov_.empty()) {
    std::lock_guard<std::mutex> lock(conn_->write_mu());
    ok = WriteAll(conn_->fd(), iov_.data(), static_cast<int>(iov_.size()), err);
  }
  iov_.clear();
  stage_used_ = 0;
  batch_bytes_ = 0;
  return ok;
}

// A nonzero max_frames ends the run once seq_ reaches it and until is ignored; zero means run
// until the deadline. seq_ is a member, so the limit counts frames from earlier calls too. The
// clock is read only after a flush, so the last batch may finish past the deadline.
bool FrameSender::Run(Clock::time_point until, uint64_t max_frames, std::string* err) {
  const Pattern& pattern = Pattern::Get();
  const uint8_t* bodies = mask_ ? pattern.masked() : pattern.plain();
  const size_t body = size_ - kPrefixLength;
  // Small bodies are copied next to their headers so that a batch forms one contiguous run. Larger
  // ones are sent straight from the pattern, which must stay unchanged.
  const bool copy_body = body <= 2048;
  const size_t piece_max = kMaxHeader + kPrefixLength + (copy_body ? body : 0);
  for (;;) {
    if (stage_.size() - stage_used_ < piece_max && !Flush(err)) return false;
    uint8_t* s = stage_.data() + stage_used_;
    const size_t h = BuildHeader(s, kBinary, size_, mask_);
    BuildPrefix(s + h, id_, seq_, size_);
    if (mask_) MaskBytes(s + h, kPrefixLength, 0);
    size_t piece = h + kPrefixLength;
    const uint8_t* src = bodies + Pattern::Offset(seq_);
    if (copy_body) {
      std::memcpy(s + piece, src, body);
      piece += body;
    }
    // With copied bodies each piece starts where the last entry ends, so that entry just grows.
    // After a large body the last entry points into the pattern and a new one is needed.
    if (!iov_.empty() && static_cast<uint8_t*>(iov_.back().iov_base) + iov_.back().iov_len == s) {
      iov_.back().iov_len += piece;
    } else {
      iov_.push_back({s, piece});
    }
    if (!copy_body) iov_.push_back({const_cast<uint8_t*>(src), body});
    stage_used_ += piece;
    batch_bytes_ += h + size_;
    ++seq_;
    const bool last = max_frames != 0 && seq_ >= max_frames;
    // Frames of 64 KiB, for example, are written four at a time.
    if (last || iov_.size() >= 256 || batch_bytes_ >= 256 * 1024) {
      if (!Flush(err)) return false;
      if (last || (max_frames == 0 && Clock::now() >= until)) return true;
    }
  }
}

FrameReceiver::FrameReceiver(Conn* conn, const uint8_t* tunnel_id, size_t frame_size)
    : conn_(conn), size_(frame_size) {
  std::memcpy(id_, tunnel_id, kTunnelIdLength);
}

// Keeps the first error, which is the cause; Consume and Run both stop once it is set.
void FrameReceiver::Fail(const std::string& why) {
  if (error_.empty()) error_ = why;
}

// Uses the sequence number carried in the frame, not next_seq_, so a gap does not make later good
// frames fail. A corrupt frame leaves next_seq_ alone, so the next good frame counts it as lost as
// well.
void FrameReceiver::FinishFrame() {
  state_ = State::kHeader;
  const uint64_t seq = Load64(prefix_ + 16);
  // A nonzero carry means the body was not a whole number of words. The length test comes first
  // because the pattern sums below are taken for size_.
  bool ok = h_.length == size_ && carry_n_ == 0 &&
            std::memcmp(prefix_, id_, kTunnelIdLength) == 0 && s1_ == Load64(prefix_ + 24) &&
            s2_ == Load64(prefix_ + 32);
  if (ok) {
    uint64_t e1, e2;
    Pattern::Get().Sums(Pattern::Offset(seq), (size_ - kPrefixLength) / 8, &e1, &e2);
    ok = e1 == s1_ && e2 == s2_;
  }
  if (!ok) {
    if (++corrupt_ <= 3) {
      std::fprintf(stderr, "tolvane_load: corrupt frame (seq %llu, %llu bytes)\n",
                   static_cast<unsigned long long>(seq),
                   static_cast<unsigned long long>(h_.length));
    }
    return;
  }
  if (seq == next_seq_) {
    ++next_seq_;
  } else if (seq > next_seq_) {
    // If 5 is expected and 8 arrives, 5, 6 and 7 are lost and 9 is next. Should 6 turn up later,
    // it counts as corrupt and lost_ is not reduced.
    lost_ += seq - next_seq_;
    if (lost_ <= 3) {
      std::fprintf(stderr, "tolvane_load: frames %llu to %llu missing\n",
                   static_cast<unsigned long long>(next_seq_),
                   static_cast<unsigned long long>(seq - 1));
    }
    next_seq_ = seq + 1;
  } else {
    if (++corrupt_ <= 3) {
      std::fprintf(stderr, "tolvane_load: frame %llu again or out of order (expected %llu)\n",
                   static_cast<unsigned long long>(seq),
                   static_cast<unsigned long long>(next_seq_));
    }
    return;
  }
  ++frames_;
  arrived_.store(frames_, std::memory_order_release);
}

void FrameReceiver::SetPace(double bytes_per_second, size_t chunk, Clock::time_point until) {
  pace_ = bytes_per_second;
  // At least one byte, because a zero-length recv returns 0, which Run takes for a closed
  // connection.
  pace_chunk_ = std::max<size_t>(chunk, 1);
  pace_until_ = until;
}

// Accepts input split at any byte; everything unfinished is kept in members between calls.
void FrameReceiver::Consume(const uint8_t* p, size_t n) {
  while (n > 0 && error_.empty()) {
    switch (state_) {
      case State::kHeader: {
        FrameHeader h;
        int rc = 0;
        // Parse in place when no header bytes are held over. If the header is cut short, bytes
        // move to hdr_ one at a time, so parsing succeeds exactly at its end and no payload byte
        // is swallowed.
        if (hdr_n_ == 0) {
          rc = ParseHeader(p, n, &h);
          if (rc > 0) {
            p += h.header_length;
            n -= h.header_length;
          }
        }
        if (rc == 0) {
          hdr_[hdr_n_++] = *p++;
          --n;
          rc = ParseHeader(hdr_, hdr_n_, &h);
          if (rc > 0) hdr_n_ = 0;
        }
        if (rc < 0) {
          Fail("reserved bits set in a frame header");
          return;
        }
        if (rc == 0) break;
        if (h.masked) {
          Fail("masked frame from the relay");
          return;
        }
        h_ = h;
        left_ = h.length;
        if (h.opcode == kBinary && h.fin && h.length >= kPrefixLength) {
          state_ = State::kPrefix;
          prefix_n_ = 0;
        } else {
          if (h.opcode == kBinary || h.opcode == kContinuation) {
            ++corrupt_;
            std::fprintf(stderr, "tolvane_load: binary frame of %llu bytes, fin %d\n",
                         static_cast<unsigned long long>(h.length), h.fin ? 1 : 0);
          }
          state_ = State::kOther;
          other_.clear();
        }
        break;
      }
      case State::kPrefix: {
        const size_t take = std::min(n, kPrefixLength - prefix_n_);
        std::memcpy(prefix_ + prefix_n_, p, take);
        prefix_n_ += take;
        p += take;
        n -= take;
        left_ -= take;
        if (prefix_n_ == kPrefixLength) {
          state_ = State::kBody;
          s1_ = s2_ = 0;
          carry_n_ = 0;
        }
        break;
      }
      case State::kBody: {
        size_t take = static_cast<size_t>(std::min<uint64_t>(n, left_));
        left_ -= take;
        uint64_t s1 = s1_, s2 = s2_;
        // Completes a word split across reads. If the last read ended 3 bytes into a word, the
        // first 5 bytes here finish it before whole words are summed directly from the input.
        while (carry_n_ > 0 && carry_n_ < 8 && take > 0) {
          carry_[carry_n_++] = *p++;
          --n;
          --take;
          if (carry_n_ == 8) {
            s1 += Load64(carry_);
            s2 += s1;
            carry_n_ = 0;
          }
        }
        const size_t words = take / 8;
        for (size_t i = 0; i < words; ++i) {
          s1 += Load64(p + 8 * i);
          s2 += s1;
        }
        // The start of a word that the next read completes. A carried word that is still short
        // took all there was (take is 0 here) and stays as it is.
        const size_t tail = take - words * 8;
        if (tail > 0) {
          std::memcpy(carry_, p + words * 8, tail);
          carry_n_ = tail;
        }
        s1_ = s1;
        s2_ = s2;
        p += take;
        n -= take;
        break;
      }
      case State::kOther: {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(n, left_));
        other_.insert(other_.end(), p, p + take);
        p += take;
        n -= take;
        left_ -= take;
        break;
      }
    }
    // Tested after the switch, not on the next pass, because a frame with nothing left to read,
    // such as an empty ping or a prefix without a body, must finish even when n is already 0.
    if ((state_ == State::kBody || state_ == State::kPrefix) && left_ == 0 &&
        (state_ == State::kBody || prefix_n_ == kPrefixLength)) {
      FinishFrame();
    } else if (state_ == State::kOther && left_ == 0) {
      state_ = State::kHeader;
      if (h_.opcode == kPing) {
        std::string err;
        if (!conn_->Send(kPong, other_.data(), other_.size(), &err)) Fail(err);
      } else if (h_.opcode == kClose) {
        closed_ = true;
        Fail("the relay closed the connection");
      }
    }
  }
}

// Runs until next_seq_ reaches the published total or an error is set. expected holds UINT64_MAX
// until that total is known, and until then silence is not treated as a stall.
void FrameReceiver::Run(const std::atomic<uint64_t>* expected, Clock::duration idle_limit) {
  // The 100 ms timeout wakes recv regularly so that the loop can look at expected and the idle
  // limit.
  timeval tv{0, 100 * 1000};
  ::setsockopt(conn_->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Buffer& pending = conn_->buffer();
  // Bytes the connection has already buffered precede anything recv returns, so they must be
  // parsed first to keep frame boundaries.
  if (pending.size() > 0) {
    last_ = Clock::now();
    Consume(pending.begin(), pending.size());
    pending.r = pending.w = 0;
  }
  std::vector<uint8_t> buf(256 * 1024);
  Clock::time_point published{};
  uint64_t want = UINT64_MAX;
  const Clock::time_point pace_start = Clock::now();
  uint64_t paced_bytes = 0;
  while (error_.empty()) {
    if (want == UINT64_MAX) {
      want = expected->load(std::memory_order_acquire);
      if (want != UINT64_MAX) published = Clock::now();
    }
    if (want != UINT64_MAX && next_seq_ >= want) break;
    size_t room = buf.size();
    if (pace_ > 0) {
      // A slow link: the bytes read so far are due at this time; read no more before it.
      const Clock::time_point now = Clock::now();
      if (now >= pace_until_) {
        pace_ = 0;
      } else {
        // At 1,000,000 bytes per second, once 500,000 bytes are read the next read waits until 0.5
        // s after pace_start. Sleeping no later than pace_until_ lets full-speed reading resume on
        // time.
        const auto due =
            pace_start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                             static_cast<double>(paced_bytes) / pace_));
        if (due > now) {
          std::this_thread::sleep_until(std::min(due, pace_until_));
          continue;
        }
        room = pace_chunk_;
      }
    }
    ssize_t got = ::recv(conn_->fd(), buf.data(), room, 0);
    if (got > 0) {
      last_ = Clock::now();
      paced_bytes += static_cast<uint64_t>(got);
      Consume(buf.data(), static_cast<size_t>(got));
      continue;
    }
    if (got == 0) {
      Fail("connection closed by the relay");
      break;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      // Idle time runs from the later of the last data and the publication. With data last seen at
      // 10 s, the total published at 14 s and a limit of 5 s, the stall is reported after 19 s.
      if (want != UINT64_MAX && Clock::now() - std::max(last_, published) > idle_limit) {
        Fail("stalled: " + std::to_string(want - next_seq_) + " frames still outstanding after " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(idle_limit).count()) +
             " s without data");
        break;
      }
      continue;
    }
    Fail(std::string("read: ") + std::strerror(errno));
  }
  // Adds the frames missing at the end; gaps before next_seq_ were already counted in FinishFrame.
  if (want != UINT64_MAX && want > next_seq_) lost_ += want - next_seq_;
}

}  // namespace tolvane::load

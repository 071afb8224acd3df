// What the files of Conn (conn.cpp, conn_read.cpp, conn_write.cpp, conn_watch.cpp,
// conn_delivery.cpp) share: the limits and texts they all use, and the makers of read results.
// Internal to the WebSocket layer.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/metrics/metrics.h"
#include "internal/websocket/websocket.h"

namespace tolvane::websocket::conn_detail {

using Clock = std::chrono::steady_clock;

// The time by the clock of `loop`, read now; the steady clock's for a connection that has no
// loop yet. Any thread (the loop's own thread has the cheaper loop::Loop::Now).
inline Clock::time_point TimeOn(const loop::Loop* loop) {
  return loop != nullptr ? loop->ReadClock() : Clock::now();
}

// How long Close lets queued bytes (a close frame, an error reply) leave.
inline constexpr auto kCloseFlushLimit = std::chrono::seconds(1);
// A connection that has handed out a message gives back its message buffer after this long
// without data.
inline constexpr auto kIdleAfter = std::chrono::seconds(1);
// A payload with at least this much still to come is read straight into the message buffer.
inline constexpr size_t kDirectMin = 16 << 10;
// Messages up to this size written while a read is handled are gathered (see Conn::Cork).
inline constexpr size_t kCorkMax = 4096;
// The most turns, and the longest time, that a connection's turns carry the posts their writes
// owe other loops (see Conn::ReadTurn). Measured with a sharer flooding a group of 1,000 with tiny
// lists (relay on 7 CPUs): 8 turns or 5 ms delivered 5.6 M/s, 8 or 20 ms 9.0 M/s, 16 or 20 ms
// 10.4 M/s, with the tunnel on its loop at 9, 8 and 5 ms worst. What a member of the flooded
// group is sent waits up to this long; a sender held back by a congested recipient hands what
// it carries over at once.
inline constexpr size_t kCarryTurns = 16;
inline constexpr auto kCarryLimit = std::chrono::milliseconds(20);

inline constexpr std::string_view kClosedText = "websocket: use of closed connection";
inline constexpr std::string_view kCloseSentText = "websocket: close sent";

// Connections whose send queue is congested (conn_write.cpp).
extern const metrics::Gauge kCongested;

inline size_t TotalLength(const struct iovec* iov, int iovcnt) {
  size_t n = 0;
  for (int i = 0; i < iovcnt; ++i) n += iov[i].iov_len;
  return n;
}

inline ReadResult CloseError(int code, std::string reason) {
  ReadResult r;
  r.err = Error::New(ErrorKind::kClosed, CloseErrorText(code, reason));
  r.is_close_error = true;
  r.close_code = code;
  r.close_reason = std::move(reason);
  return r;
}

inline ReadResult FromError(Error err) {
  ReadResult r;
  r.err = std::move(err);
  return r;
}

// The read error of a connection that the layer shut down after `err`.
inline ReadResult EndedByRelay(Error err) {
  ReadResult r;
  r.err = std::move(err);
  r.ended_by_relay = true;
  return r;
}

inline ReadResult Failure(ErrorKind kind, std::string text) {
  ReadResult r;
  r.err = Error::New(kind, std::move(text));
  return r;
}

}  // namespace tolvane::websocket::conn_detail

namespace tolvane::websocket {

// What one loop keeps for its WebSocket connections, in its Context: the connections started
// on it, and the read being handled (its turn's count, its cork).
// Loop thread only.
struct Conn::LoopState final : loop::LayerState {
  // The state of `l`, made now if it has none; null without memory for it.
  static LoopState* Of(loop::Loop* l);
  // The state of the calling thread's loop, if it is one and has one.
  static LoopState* Current() {
    loop::Loop* l = loop::Loop::Current();
    return l == nullptr ? nullptr
                        : static_cast<LoopState*>(l->context().Get(loop::Context::kWebSocket));
  }

  ~LoopState() override {
    if (carry_timer.Scheduled()) carry_loop->Cancel(&carry_timer);
  }

  Conn* live = nullptr;         // linked while their self_ is held
  ReadTurn* reading = nullptr;  // the innermost read being handled
  Cork* cork = nullptr;         // the outermost read's cork

  // The posts that a connection's turns carry from one to the next (ReadTurn::CarryOrHandOver);
  // `carrier` is compared, never followed.
  loop::HeldPosts carried;
  const Conn* carrier = nullptr;
  size_t carried_turns = 0;
  std::chrono::steady_clock::time_point carried_since;
  loop::Timer carry_timer;  // hands them over at carried_since + kCarryLimit
  loop::Loop* carry_loop = nullptr;
  void EndCarry() {
    carrier = nullptr;
    if (carry_timer.Scheduled()) carry_loop->Cancel(&carry_timer);
  }
  void HandOverCarried() {
    EndCarry();
    carried.HandOver();
  }
};

}  // namespace tolvane::websocket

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

// How long Close lets queued bytes (a close frame, an error reply) leave.
inline constexpr auto kCloseFlushLimit = std::chrono::seconds(1);
// A connection that has handed out a message gives back its message buffer after this long
// without data.
inline constexpr auto kIdleAfter = std::chrono::seconds(1);
// A payload with at least this much still to come is read straight into the message buffer.
inline constexpr size_t kDirectMin = 16 << 10;
// Messages up to this size written while a read is handled are gathered (see Conn::Cork).
inline constexpr size_t kCorkMax = 4096;

inline constexpr std::string_view kClosedText = "websocket: use of closed connection";
inline constexpr std::string_view kCloseSentText = "websocket: close sent";

// Connections whose send queue is congested (conn_write.cpp).
extern const metrics::Gauge kCongested;

inline size_t TotalLength(const struct iovec* iov, int iovcnt) {
  size_t n = 0;
  for (int i = 0; i < iovcnt; ++i) n += iov[i].iov_len;
  return n;
}

// The loop thread's read buffer, shared by all its connections.
inline char* LoopBuffer() {
  thread_local std::unique_ptr<char[]> buf(new char[Conn::kReadBufferSize]);
  return buf.get();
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

// RelayConn: one WebSocket connection from a bridge to the relay (ws:// over TCP, wss:// over
// TLS), built on Boost.Beast. The only translation unit that includes Beast is relay_conn.cpp.
//
// A connection resolves, connects (10 s), for wss:// runs the TLS handshake against the system's
// CAs or the configured CA file with SNI and a host-name check (there is no way to turn the
// check off), upgrades (10 s), then reads messages of up to kReadLimit bytes and writes queued
// messages one after another. While open it checks once a second whether anything was read
// (a piece of a message, a ping or a pong): after 10 s of silence it sends a WebSocket ping,
// after 19 s it drops the connection, so that a loss is noticed within kIdleTimeout (20 s) of
// the last byte received, without a timer re-armed on every read.
//
// Ownership: the bridge holds the connection in a shared_ptr; the asynchronous operations hold
// it too, so that it lives until the last one ends. Handler calls come from the io_context's
// thread, the one thread that may call the connection's methods. After OnClosed (or Abort) the
// connection calls its handler no more.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/bridge/relay_url.h"

namespace boost::asio {
class io_context;
}

namespace tolvane::bridge {

// The largest message the bridge reads: the relay builds messages of up to about 6 MiB + 1 KiB
// from members' fields of up to 1 MiB.
inline constexpr size_t kReadLimit = 7 * 1024 * 1024;
// The largest message the relay reads, and so the largest the bridge sends.
inline constexpr size_t kRelayReadLimit = 1024 * 1024;
inline constexpr std::chrono::seconds kIdleTimeout{20};
inline constexpr std::chrono::seconds kConnectTimeout{10};

// The close code with which the relay ends a connection that a newer one under the same client
// id took over.
inline constexpr uint16_t kCloseReplaced = 4000;

// Whoever handed a tunnel frame to SendFrame and waits to use its buffer again.
class FrameOwner {
 public:
  virtual ~FrameOwner() = default;
  // The frame of `slot` has been written to the relay (or dropped with the connection).
  virtual void FrameWritten(int slot) = 0;
};

// How a connection ended.
struct CloseInfo {
  Error err;              // what ended it
  bool upgraded = false;  // the WebSocket handshake had completed
  uint16_t code = 0;      // the close frame's code, when the relay sent one
  std::string reason;     // and its reason
};

class RelayHandler {
 public:
  virtual ~RelayHandler() = default;
  virtual void OnOpen() = 0;
  virtual void OnText(std::string_view text) = 0;
  // A binary message: a tunnel frame. `frame` is valid during the call only.
  virtual void OnBinary(std::string_view frame) = 0;
  virtual void OnClosed(const CloseInfo& info) = 0;
};

class RelayConn {
 public:
  virtual ~RelayConn() = default;

  // Starts connecting; the handler hears OnOpen or OnClosed.
  virtual void Start() = 0;
  // Queues a text message.
  virtual void SendText(std::string text) = 0;
  // Queues a binary message of `size` bytes at `frame` (tunnel id and payload, contiguous),
  // which must stay untouched until owner->FrameWritten(slot); the connection holds `owner`
  // until then.
  virtual void SendFrame(const uint8_t* frame, size_t size, std::shared_ptr<FrameOwner> owner,
                         int slot) = 0;
  // Reading stops while any pause is held (each PauseReading is matched by a ResumeReading).
  virtual void PauseReading() = 0;
  virtual void ResumeReading() = 0;
  // Writes what is queued, then closes with 1000; the handler hears OnClosed.
  virtual void Close() = 0;
  // Drops the connection now; the handler hears nothing more.
  virtual void Abort() = 0;
  // Bytes queued and not yet written.
  virtual size_t QueuedBytes() const = 0;
};

struct RelayConfig {
  RelayUrl url;
  std::string ca_file;  // empty: the system's CAs
};

std::shared_ptr<RelayConn> NewRelayConn(boost::asio::io_context& io, const RelayConfig& config,
                                        RelayHandler* handler);

}  // namespace tolvane::bridge

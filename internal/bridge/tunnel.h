// Tunnel: one granted device's byte pipe between a local TCP socket (usbipd's on the sharing
// side, the usbip command's on the using side) and the relay connection's tunnel frames. It
// keeps no state of the USB/IP stream.
//
// Flow control, per tunnel and direction:
//   - local to relay: the socket is read into two buffers of kChunk bytes, each with room for
//     the 16-byte tunnel id in front, so that a read becomes a frame (at most 16 + kChunk bytes,
//     well within the relay's 1 MiB) without a copy. A buffer is read into again only once the
//     relay connection has written it: when the relay connection is congested, the tunnel
//     stops reading the local socket. At most 2 * kChunk bytes are held.
//   - relay to local: a frame's payload is written to the socket at once, as far as the socket
//     takes it; the rest is queued. While kMaxQueued bytes or more are queued the tunnel holds a
//     pause on the relay connection's reading, which stops every tunnel's traffic from the
//     relay until the local socket has taken it: less than kMaxQueued + 1 MiB is held.
//
// Ownership: a session keeps each tunnel in a shared_ptr; the socket operations and the relay's
// write queue hold it too while they run. Runs on the io_context's thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "internal/bridge/relay_conn.h"

namespace tolvane::bridge {

class Tunnel;

class TunnelEvents {
 public:
  virtual ~TunnelEvents() = default;
  // The local end closed or failed; the tunnel is closed. `reason` is for the log line.
  virtual void TunnelEnded(const std::shared_ptr<Tunnel>& tunnel, const std::string& reason) = 0;
};

class Tunnel final : public FrameOwner, public std::enable_shared_from_this<Tunnel> {
 public:
  static constexpr size_t kIdSize = 16;
  static constexpr size_t kChunk = 256 * 1024;
  static constexpr size_t kMaxQueued = 1024 * 1024;

  // `id` is the 16-byte tunnel id; `device` and `peer` name it in log lines.
  Tunnel(std::string id, std::string device, std::string peer, boost::asio::ip::tcp::socket socket,
         std::shared_ptr<RelayConn> relay, TunnelEvents* events);
  ~Tunnel() override;

  const std::string& id() const { return id_; }
  const std::string& device() const { return device_; }
  const std::string& peer() const { return peer_; }
  bool closed() const { return closed_; }

  // Starts the pipe; `early` holds bytes already read from the local socket after the import,
  // sent first.
  void Start(std::string_view early);
  // A frame's payload from the relay, for the local socket.
  void FromRelay(std::string_view payload);
  // Bytes of the bridge's own for the local socket (the import's reply), before any frame.
  void Greet(std::string_view bytes);
  // Closes the local socket; logs "tunnel ID closed" with `reason` and the bytes carried. No
  // event is raised. Idempotent.
  void Close(const std::string& reason);

  void FrameWritten(int slot) override;

 private:
  void ReadLocal();
  void WriteLocal();
  void End(const std::string& reason);
  void Unpause();

  const std::string id_;
  const std::string device_;
  const std::string peer_;
  boost::asio::ip::tcp::socket socket_;
  std::shared_ptr<RelayConn> relay_;
  TunnelEvents* const events_;

  std::array<std::unique_ptr<uint8_t[]>, 2> bufs_;
  std::array<bool, 2> queued_{false, false};  // the buffer is in the relay's write queue
  bool reading_ = false;
  std::string pending_;  // for the local socket, not yet handed to a write
  std::string writing_;  // being written
  bool write_busy_ = false;
  bool paused_ = false;
  bool closed_ = false;
  uint64_t to_relay_ = 0;
  uint64_t to_local_ = 0;
};

}  // namespace tolvane::bridge

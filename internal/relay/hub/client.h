// Client: one registered connection as the hub sees it, and ClientConn, what the hub needs from
// that connection.
//
// The connection handler builds a Client after a valid registration and shares it with the
// hub's group (from Register to Unregister, or until a newer registration under the same ID
// takes its place) and with the keep-alive pinger; it stays valid until the last holder lets
// go. ID, Hash, Mode, Name and Connection never change after construction, so any thread reads them
// without a lock. The rest is the hub's own (see hub.h).
//
// Writes: any thread may call them, under any hub lock. A write never waits for the peer: the
// connection queues each message whole under its own lock, in the order the writes are made,
// and sends what its socket does not take at once later. So nothing here needs a lock of its
// own.
//
// Back-pressure: a forward (WriteJSON, WriteText, WriteBinary) that leaves its recipient's queue
// congested is noted in the Congested list the hub operation was handed; after the operation
// the connection's owner, outside every lock, reads the sender's next message only once those
// recipients have taken what it sent (Drainable). Presence notices (WriteNotice) and pings are
// never noted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/drain.h"
#include "internal/base/error.h"
#include "internal/protocol/messages.h"

namespace tolvane::websocket {
class Handover;  // what the sender's read passes with a large frame; never looked into here
}

namespace tolvane::relay {

// What the hub needs from a client's connection. Implemented by the relay over a WebSocket
// connection, and by a recording fake in tests. Every operation may be called from any thread,
// under any hub lock, and returns without waiting for the peer. A sender waits for a congested
// one through Drainable.
class ClientConn : public Drainable {
 public:
  // The bytes of one message, shared by every recipient of a broadcast.
  using SharedPayload = std::shared_ptr<const std::string>;

  virtual ~ClientConn() = default;
  // Drainable: if congested, `waiter` is told once this connection has drained (or failed, or
  // closed), and true is returned.
  bool AddDrainWaiter(const std::shared_ptr<DrainWaiter>& waiter) override = 0;
  virtual Error WriteText(std::string_view payload) = 0;  // one text message, one frame
  // One binary message, one frame; `handover`: what the sender's read passed with the frame
  // being handed out (null for none), with which the write may take the sender's buffer over
  // (websocket::Handover).
  virtual Error WriteBinary(std::string_view payload, websocket::Handover* handover) = 0;
  // A JSON message, split into frames as the connection's 65550-byte send buffer would split it.
  virtual Error WriteBufferedText(std::string_view payload) = 0;
  // The same framings as WriteText and WriteBufferedText, but what the socket does not take at
  // once is queued as a reference to `payload`, not copied.
  virtual Error WriteText(const SharedPayload& payload) = 0;
  virtual Error WriteBufferedText(const SharedPayload& payload) = 0;
  virtual Error WritePing() = 0;  // a ping frame with an empty payload
  // Whether the connection has more queued than it should take from a sender that can wait.
  virtual bool Congested() const = 0;
  // Ends the connection: a newer connection registered the same client ID in the group. The
  // peer is sent a close frame of `code` with `reason` behind what is queued for it already;
  // then the connection is closed.
  virtual void Evict(uint16_t code, std::string_view reason) = 0;
};

struct Group;

// What one hub operation's forwards left congested, each connection once: the caller hands it
// to the operation and makes the sender wait for those recipients. Not shared between threads.
class Congested {
 public:
  // Notes `c` if it is congested now. Without memory to note it, the sender simply does not
  // wait for that recipient.
  void NoteIf(const std::shared_ptr<ClientConn>& c);
  std::span<const std::shared_ptr<ClientConn>> conns() const { return conns_; }
  bool empty() const { return conns_.empty(); }
  void clear() { conns_.clear(); }

 private:
  std::vector<std::shared_ptr<ClientConn>> conns_;
};

struct Client {
  using SharedPayload = ClientConn::SharedPayload;

  Client(std::string id, std::string hash, std::string mode, std::string name,
         std::shared_ptr<ClientConn> conn);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string ID, Hash, Mode, Name;
  const std::shared_ptr<ClientConn> Connection;

  // Encodes `v` as one JSON text message and writes it with ClientConn::WriteBufferedText.
  // The result is for the caller to ignore or not. A forward: the connection is noted in
  // `noted` (if given) when the write leaves it congested; so for the writes below.
  template <class Msg>
  Error WriteJSON(const Msg& v, Congested* noted = nullptr) {
    std::string payload;
    protocol::AppendJSON(v, &payload);
    return WriteEncodedJSON(payload, noted);
  }
  // Writes an already encoded JSON message the way WriteJSON does.
  Error WriteEncodedJSON(std::string_view payload, Congested* noted = nullptr);
  // Writes `data` as one binary message, exactly as given; `handover`: what the sender's read
  // passed with it, if anything.
  Error WriteBinary(std::string_view data, Congested* noted = nullptr,
                    websocket::Handover* handover = nullptr);
  // Writes `data` as one text message, neither examined nor changed.
  Error WriteText(std::string_view data, Congested* noted = nullptr);
  Error WriteText(const SharedPayload& data, Congested* noted = nullptr);
  // Writes a presence notice (encoded JSON) the way WriteJSON does; never noted as congested.
  Error WriteNotice(const SharedPayload& payload);
  // Writes a keep-alive ping.
  Error WritePing();
  // Whether its departure was asked for (its connection is over): the group's join and
  // departure notices pass it over from then on, while the departure waits for its turn.
  bool Leaving() const { return leaving_.load(std::memory_order_relaxed); }

 private:
  friend class Hub;

  // The hub's state of this client. `group_` is set by Register and read only by this client's
  // own operations; `replaced_` is guarded by that group's lock; `log_key_` names the client
  // (its group key and ID) in the hub's log budgets, which its successive connections share.
  std::shared_ptr<Group> group_;
  bool replaced_ = false;
  std::atomic<bool> leaving_{false};
  const uint64_t log_key_;
};

}  // namespace tolvane::relay

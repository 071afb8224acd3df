// Client: one registered connection as the hub sees it, and ClientConn, what the hub needs from
// that connection.
//
// The connection handler builds a Client after a valid registration and shares it with the
// hub's group map (from Register to Unregister) and with the keep-alive pinger; it stays valid
// until the last holder lets go. ID, Hash, Mode, Name and Conn never change after construction,
// so any thread reads them without a lock.
//
// `mu` is the client's write lock. Every write to Conn holds it for that one write and nothing
// else: the Write operations below take it themselves. Lock order is the hub lock first, then
// one client's write lock; nothing asks for the hub lock, or for another client's write lock,
// while holding it. Any thread may call the writes. A write never waits for the peer: the
// connection queues what its socket does not take at once.
//
// Back-pressure: a forward (WriteJSON, WriteText, WriteBinary) that leaves its recipient's queue
// congested is noted for the calling thread; the connection handler calls AwaitRecipients after
// each hub operation, outside every lock, so that a sender reads its next message only once its
// recipients have taken what it sent. Presence notices (WriteNotice) and pings never wait.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/protocol/messages.h"

namespace tolvane::relay {

// What the hub needs from a client's connection. Implemented by the server over a WebSocket
// connection, and by a recording fake in tests. The writes are called only under the client's
// write lock and never wait for the peer.
class ClientConn {
 public:
  virtual ~ClientConn() = default;
  virtual Error WriteText(std::string_view payload) = 0;    // one text message, one frame
  virtual Error WriteBinary(std::string_view payload) = 0;  // one binary message, one frame
  // A JSON message, split into frames as the connection's 65550-byte send buffer would split it.
  virtual Error WriteBufferedText(std::string_view payload) = 0;
  virtual Error WritePing() = 0;  // a ping frame with an empty payload
  // Whether the connection has more queued than it should take from a sender that can wait.
  virtual bool Congested() const = 0;
  // Waits until it is no longer congested (or has failed). Any thread, holding no lock.
  virtual void WaitUncongested() = 0;
};

struct Client {
  Client(std::string id, std::string hash, std::string mode, std::string name,
         std::shared_ptr<ClientConn> conn);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string ID, Hash, Mode, Name;
  const std::shared_ptr<ClientConn> Conn;
  std::mutex mu;  // the write lock

  // Encodes `v` as one JSON text message (outside the write lock) and writes it with
  // ClientConn::WriteBufferedText. The result is for the caller to ignore or not.
  template <class Msg>
  Error WriteJSON(const Msg& v) {
    std::string payload;
    protocol::AppendJSON(v, &payload);
    return WriteEncodedJSON(payload);
  }
  // Writes an already encoded JSON message the way WriteJSON does.
  Error WriteEncodedJSON(std::string_view payload);
  // Writes `data` as one binary message, exactly as given.
  Error WriteBinary(std::string_view data);
  // Writes `data` as one text message, neither examined nor changed.
  Error WriteText(std::string_view data);
  // Writes a presence notice (encoded JSON) the way WriteJSON does, but never makes the
  // calling thread wait for this client: notices are written under the hub's exclusive hold.
  Error WriteNotice(std::string_view payload);
  // Writes a keep-alive ping.
  Error WritePing();

  // Waits, holding no lock, until every connection that a forward made by the calling thread
  // left congested has drained; then forgets them.
  static void AwaitRecipients();

 private:
  // Runs `write` on Conn under the write lock, then notes Conn for the calling thread if it is
  // congested.
  template <class Write>
  Error Forward(Write write);
};

}  // namespace tolvane::relay

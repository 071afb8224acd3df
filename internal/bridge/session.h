// Session: what one bridge mode (share or use) does with the relay's messages, kept across
// reconnects. Runner (bridge.h) owns the relay connection and tells the session when one is up
// or lost; the session owns the tunnels and local sockets.
//
// Everything runs on the io_context's one thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "internal/bridge/messages.h"
#include "internal/bridge/relay_conn.h"
#include "internal/bridge/tunnel.h"

namespace tolvane::bridge {

class Session : public TunnelEvents {
 public:
  Session(boost::asio::io_context& io, std::string client_id, std::string name)
      : io_(io), client_id_(std::move(client_id)), name_(std::move(name)) {}
  ~Session() override = default;

  // Registration was sent on a new connection.
  virtual void Up(std::shared_ptr<RelayConn> relay) = 0;
  // A text message other than pong and error.
  virtual void Text(const Incoming& in, std::string_view text) = 0;
  // The connection is gone (`why` for the log): every tunnel is closed.
  virtual void Down(const std::string& why) = 0;
  // The process stops: tunnels are closed and their ends told, on the connection if it is up.
  virtual void Stop() = 0;

  // A tunnel frame from the relay.
  void Frame(std::string_view frame);

 protected:
  struct TunnelEntry {
    std::shared_ptr<Tunnel> tunnel;
    std::string peer;       // the other end's client id
    std::string bus_id;     // the sharer's busid
    std::string local_bus;  // use side: the local busid
  };

  // Closes and forgets every tunnel, with `reason`; returns what was open.
  std::vector<TunnelEntry> CloseAll(const std::string& reason);
  // Closes and forgets one tunnel.
  void CloseTunnel(const std::string& id, const std::string& reason);

  boost::asio::io_context& io_;
  const std::string client_id_;
  const std::string name_;
  std::shared_ptr<RelayConn> relay_;  // null while down
  std::map<std::string, TunnelEntry, std::less<>> tunnels_;

 private:
  std::string last_unknown_;  // the last unknown tunnel id logged, so a stream logs once
};

}  // namespace tolvane::bridge

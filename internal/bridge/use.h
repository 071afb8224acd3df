// UseSession: the using side. Keeps every sharer's latest device list and serves USB/IP on the
// listen address: OP_REQ_DEVLIST is answered with every remote device under its local busid
// (naming.h), OP_REQ_IMPORT with request_device to the device's sharer, a wait for its answer
// of at most kGrantTimeout, and OP_REP_IMPORT with the grant's busnum, devnum and speed and the
// busid asked for; then the connection is the tunnel. Only root, or members of the allowed
// group, may import: the connecting socket's owner is looked up through sock_diag.
//
// With attach busids, runs `usbip --tcp-port PORT attach -r HOST -b BUSID` (posix_spawnp, an
// argv, no shell) for each such device once it is listed after every (re)registration and after
// its sharer registered again.
//
// Runs on the io_context's thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/bridge/session.h"
#include "internal/usbip/usbip.h"

namespace tolvane::bridge {

struct UseOptions {
  std::string listen_host = "127.0.0.1";
  std::string listen_port = "3240";
  std::set<std::string> attach;  // remote or local busids to attach
  gid_t allow_gid = static_cast<gid_t>(-1);
  std::string allow_group;  // its name, for log lines
  std::string usbip_command = "usbip";
};

class UseSession final : public Session {
 public:
  static constexpr std::chrono::seconds kGrantTimeout{15};

  UseSession(boost::asio::io_context& io, std::string client_id, std::string name,
             UseOptions options);
  ~UseSession() override;

  // Binds the listener; fails when the address cannot be had.
  Error Listen();
  // The port listened on (for an ephemeral listen port).
  uint16_t Port() const;

  void Up(std::shared_ptr<RelayConn> relay) override;
  void Text(const Incoming& in, std::string_view text) override;
  void Down(const std::string& why) override;
  void Stop() override;
  void TunnelEnded(const std::shared_ptr<Tunnel>& tunnel, const std::string& reason) override;

 private:
  struct Remote {
    std::string sharer;
    usbip::Device device;  // as the sharer lists it
  };
  struct Local;  // one connection of a usbip command, before it becomes a tunnel
  struct Pending {
    std::shared_ptr<Local> local;
    std::string sharer;
    std::string bus_id;
    std::string local_bus;
    std::shared_ptr<boost::asio::steady_timer> timer;
  };

  void Accept();
  void ReadLocal(const std::shared_ptr<Local>& local);
  void Handle(const std::shared_ptr<Local>& local, const usbip::Message& m, std::string early);
  void Import(const std::shared_ptr<Local>& local, const std::string& busid, std::string early);
  // Answers an import with `status` (not ok) and closes the local connection.
  void Refuse(const std::shared_ptr<Local>& local, uint32_t status);
  void Reply(const std::shared_ptr<Local>& local, std::string bytes, bool close_after);
  void Granted(const Incoming& in);
  void Denied(const Incoming& in);
  // Answers the imports waiting for `sharer` (all of them for null) with `status`; returns
  // their (sharer, busid), whose grants may be recorded in the relay unseen.
  std::vector<std::pair<std::string, std::string>> FailPending(const std::string* sharer,
                                                               uint32_t status,
                                                               const std::string& why);
  void Reindex();
  // Closes the tunnels with `sharer` (only those of `bus_id` if given); `release` sends
  // release_device for each.
  void CloseWith(const std::string& sharer, const std::string* bus_id, const std::string& reason,
                 bool release);
  bool Carries(const std::string& sharer, const std::string& bus_id) const;
  void MaybeAttach();
  void Spawn(const std::string& local_bus);
  void Reap();

  const UseOptions options_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::signal_set children_;
  std::map<std::string, DeviceList> lists_;  // by sharer id
  std::map<std::string, Remote> index_;      // by local busid
  std::map<std::string, Pending> pending_;   // by request id
  std::set<std::shared_ptr<Local>> locals_;
  // (sharer, busid) of tunnels lost with the connection, released after the next registration.
  std::vector<std::pair<std::string, std::string>> stale_;
  std::set<std::string> attach_done_;  // local busids attached since the last (re)registration
  std::map<pid_t, std::string> spawned_;
  uint64_t next_request_ = 1;
  bool stopped_ = false;
};

}  // namespace tolvane::bridge

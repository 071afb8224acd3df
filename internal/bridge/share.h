// ShareSession: the sharing side. Asks usbipd for its device list (at start, every kPollEvery
// and when a user joins), sends device_list when it changed, on every (re)registration and to
// every user that joins; imports a device from usbipd on request_device and carries it in a
// tunnel; closes the usbipd connection on release_device, the user's client_left or re-join,
// and the relay connection's loss; sends device_released when usbipd closes it.
//
// Runs on the io_context's thread only.
#pragma once

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "internal/bridge/session.h"
#include "internal/bridge/usbipd_client.h"

namespace tolvane::bridge {

struct ShareOptions {
  std::string usbipd_host = "127.0.0.1";
  std::string usbipd_port = "3240";
  std::set<std::string> only;  // empty: every device usbipd exports
};

class ShareSession final : public Session {
 public:
  static constexpr std::chrono::seconds kPollEvery{5};
  // After a tunnel of the same device closed, usbip-host needs a moment before the device can
  // be imported again: a busy answer is retried every 200 ms for up to this long.
  static constexpr std::chrono::seconds kBusyRetryFor{3};

  ShareSession(boost::asio::io_context& io, std::string client_id, std::string name,
               ShareOptions options);
  ~ShareSession() override;

  void Up(std::shared_ptr<RelayConn> relay) override;
  void Text(const Incoming& in, std::string_view text) override;
  void Down(const std::string& why) override;
  void Stop() override;
  void TunnelEnded(const std::shared_ptr<Tunnel>& tunnel, const std::string& reason) override;

 private:
  struct Import {
    std::string user;
    std::string bus_id;
    std::string request_id;
    std::shared_ptr<UsbipdCall> call;
    std::chrono::steady_clock::time_point retry_until;
  };

  void Poll();
  void Polled(Error err, const usbip::Message& reply);
  void SendList(bool force);
  void Request(const Incoming& in);
  void StartImport(uint64_t key);
  void Imported(uint64_t key, Error err, const usbip::Message& reply,
                boost::asio::ip::tcp::socket socket, std::string leftover);
  // Closes the tunnels of `user` (all of them, or only those of `bus_id`); `released` sends
  // device_released for each.
  bool CloseFor(const std::string& user, const std::string* bus_id, const std::string& reason,
                bool released);
  void CancelImports(const std::string* user);

  const ShareOptions options_;
  boost::asio::steady_timer poll_timer_;
  std::shared_ptr<UsbipdCall> poll_;
  bool poll_again_ = false;
  bool have_list_ = false;
  std::vector<usbip::Device> devices_;
  std::string sent_;  // the last device_list sent on this connection
  std::string poll_error_;
  std::map<uint64_t, Import> imports_;
  uint64_t next_import_ = 1;
  bool stopped_ = false;
};

}  // namespace tolvane::bridge

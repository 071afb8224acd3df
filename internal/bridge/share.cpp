/*
 * Shares usbipd's devices with users on the relay. Polling and importing run side by side: a poll
 * refreshes the device list, which goes out when its encoded text has changed or when a send is
 * forced, while a request becomes an entry in a map of pending imports, and a successful answer
 * turns that entry into a tunnel. Callbacks find their import by key, so removing the entry is
 * enough to make a late answer harmless. Imports and tunnels end with the relay connection; the
 * device list outlives it and is sent again on the next one.
 */
#include "internal/bridge/share.h"

#include <boost/asio/post.hpp>

#include "internal/bridge/naming.h"
#include "internal/log/log.h"

namespace tolvane::bridge {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;
using log::Escape;

ShareSession::ShareSession(asio::io_context& io, std::string client_id, std::string name,
                           ShareOptions options)
    : Session(io, std::move(client_id), std::move(name)),
      options_(std::move(options)),
      poll_timer_(io) {
  // The first poll doesn't wait for the relay, so a list may already be there when Up is called.
  Poll();
}

ShareSession::~ShareSession() { Stop(); }

void ShareSession::Up(std::shared_ptr<RelayConn> relay) {
  relay_ = std::move(relay);
  sent_.clear();
  // The list known from before goes out at once; the poll that follows sends another only if
  // something has changed.
  if (have_list_) SendList(true);
  Poll();
}

void ShareSession::Down(const std::string& why) {
  CancelImports(nullptr);
  CloseAll(why);
  relay_ = nullptr;
  sent_.clear();
}

void ShareSession::Stop() {
  if (stopped_) return;
  // Set before anything is cancelled or closed, so that a callback arriving later finds it and
  // starts no new poll. It also makes the destructor's call do nothing after an explicit Stop.
  stopped_ = true;
  CancelImports(nullptr);
  poll_timer_.cancel();
  if (poll_) poll_->Cancel();
  // CloseAll hands back the entries because their bus ids and tunnel ids are still needed for the
  // release messages after the map has been emptied.
  for (TunnelEntry& e : CloseAll("bridge stopping")) {
    if (relay_) relay_->SendText(ReleasedMessage(client_id_, e.bus_id, e.tunnel->id()));
  }
}

void ShareSession::Poll() {
  if (stopped_) return;
  // One poll runs at a time. Requests made meanwhile collapse into a single flag: three calls
  // during one poll lead to one more poll, which starts after the answer and so sees later
  // changes.
  if (poll_) {
    poll_again_ = true;
    return;
  }
  std::string request;
  usbip::Message m;
  m.code = usbip::kReqDevlist;
  (void)usbip::Encode(m, &request);
  // A poll started early, for instance by a joining user, replaces the scheduled one; Polled sets
  // the timer again.
  poll_timer_.cancel();
  poll_ = UsbipdCall::Start(
      io_, options_.usbipd_host, options_.usbipd_port, std::move(request),
      [this](Error err, usbip::Message reply, asio::ip::tcp::socket, std::string) {
        // Cleared first, or the next Poll would take this finished call for a running one and
        // merely set the flag.
        poll_ = nullptr;
        Polled(std::move(err), reply);
      });
}

void ShareSession::Polled(Error err, const usbip::Message& reply) {
  if (stopped_) return;
  if (err.ok() && reply.code != usbip::kRepDevlist) {
    err = Error::New(ErrorKind::kProtocol, "answered the device list request with another reply");
  }
  if (err.ok() && reply.status != usbip::kStatusOk) {
    err = Error::New(ErrorKind::kProtocol,
                     std::string("device list refused: ") + StatusText(reply.status));
  }
  const std::string where = options_.usbipd_host + ":" + options_.usbipd_port;
  if (!err.ok()) {
    // The same failure repeated every kPollEvery is logged once; a different text, or a recovery
    // in between, logs again. The last good device list is kept while usbipd fails.
    if (err.text() != poll_error_) {
      poll_error_ = err.text();
      TOLVANE_LOG("[bridge] usbipd at %s: %s", Escape(where).c_str(), Escape(err.text()).c_str());
    }
  } else {
    if (!poll_error_.empty()) {
      TOLVANE_LOG("[bridge] usbipd at %s answers again", Escape(where).c_str());
      poll_error_.clear();
    }
    std::vector<usbip::Device> devices;
    for (const usbip::Device& d : reply.devices) {
      if (options_.only.empty() || options_.only.count(d.busid) != 0) devices.push_back(d);
    }
    devices_ = std::move(devices);
    have_list_ = true;
    SendList(false);
  }
  if (poll_again_) {
    poll_again_ = false;
    asio::post(io_, [this] { Poll(); });
    return;
  }
  poll_timer_.expires_after(kPollEvery);
  poll_timer_.async_wait([this](const ErrorCode& ec) {
    // Cancelling the timer ends the wait with an error, which must not start a poll of its own.
    if (!ec) Poll();
  });
}

void ShareSession::SendList(bool force) {
  if (!relay_ || !have_list_) return;
  DeviceList list;
  list.client_id = client_id_;
  list.name = name_;
  list.devices = devices_;
  std::string text;
  // Encoding is bounded by what the relay reads in one message; n is the number of devices that
  // fitted and may be lower than the number held.
  const size_t n = EncodeDeviceList(list, kRelayReadLimit, &text);
  if (!force && text == sent_) return;
  // A forced repeat of the same shortened list isn't logged again as cut.
  if (n < devices_.size() && text != sent_) {
    TOLVANE_LOG(
        "[bridge] device list cut to %zu of %zu devices: the whole list exceeds the "
        "relay's read limit of %zu bytes",
        n, devices_.size(), kRelayReadLimit);
  }
  sent_ = text;
  relay_->SendText(std::move(text));
  TOLVANE_LOG("[bridge] device list sent: %zu devices", n);
}

void ShareSession::Text(const Incoming& in, std::string_view) {
  if (in.type == "client_joined") {
    // Only users matter here; other sharers joining change nothing for this side.
    if (in.mode != "use") return;
    // A user that registers again starts afresh: what it held is free again.
    CancelImports(&in.client_id);
    CloseFor(in.client_id, nullptr, "user " + Escape(in.client_id) + " registered again", true);
    SendList(true);
    Poll();
  } else if (in.type == "client_left") {
    CancelImports(&in.client_id);
    CloseFor(in.client_id, nullptr, "user " + Escape(in.client_id) + " left", true);
  } else if (in.type == "request_device") {
    Request(in);
  } else if (in.type == "release_device") {
    if (!CloseFor(in.from_client, &in.bus_id, "released by " + Escape(in.from_client), true)) {
      TOLVANE_LOG("[bridge] release of %s by %s: no such tunnel", Escape(in.bus_id).c_str(),
                  Escape(in.from_client).c_str());
    }
  }
  // Other types (device lists and grants of other sharers, device_released) are not ours.
}

void ShareSession::Request(const Incoming& in) {
  TOLVANE_LOG("[bridge] import of %s asked by %s", Escape(in.bus_id).c_str(),
              Escape(in.from_client).c_str());
  auto deny = [&](uint32_t status, const std::string& why) {
    TOLVANE_LOG("[bridge] import of %s by %s denied: %s", Escape(in.bus_id).c_str(),
                Escape(in.from_client).c_str(), Escape(why).c_str());
    relay_->SendText(
        DeniedMessage(client_id_, in.from_client, in.bus_id, in.request_id, status, why));
  };
  if (in.from_client.empty()) return;
  // The id comes from another client, so it is checked before it goes into a usbipd request. An
  // unexported device gets the same answer as a malformed id, "not found".
  if (!usbip::ValidBusid(in.bus_id) || in.bus_id.empty()) {
    return deny(usbip::kStatusNoDev, "not found");
  }
  if (!options_.only.empty() && options_.only.count(in.bus_id) == 0) {
    return deny(usbip::kStatusNoDev, "not found");
  }
  // The same user asking again for a device it holds has lost that tunnel: the relay replaces
  // it with the new grant, and so does the bridge. The device needs a moment to come free.
  bool retry = CloseFor(in.from_client, &in.bus_id, "asked for again by its user", false);
  // A request still pending for the same user and device is dropped too, which leaves at most one
  // import for that pair, carrying the newest request id.
  for (auto it = imports_.begin(); it != imports_.end();) {
    if (it->second.user == in.from_client && it->second.bus_id == in.bus_id) {
      it->second.call->Cancel();
      it = imports_.erase(it);
      retry = true;
    } else {
      ++it;
    }
  }
  // Keys count up and aren't reused, so an answer to a cancelled import can't be mistaken for one
  // to its successor.
  const uint64_t key = next_import_++;
  Import& imp = imports_[key];
  imp.user = in.from_client;
  imp.bus_id = in.bus_id;
  imp.request_id = in.request_id;
  // Without a retry the deadline stays at the clock's epoch, and a busy answer is a refusal
  // straight away. With one, a busy answer after 2.9 s still leads to another attempt, and one
  // after 3.1 s is passed on as a denial.
  if (retry) imp.retry_until = std::chrono::steady_clock::now() + kBusyRetryFor;
  StartImport(key);
}

void ShareSession::StartImport(uint64_t key) {
  auto it = imports_.find(key);
  if (it == imports_.end()) return;
  std::string request;
  usbip::Message m;
  m.code = usbip::kReqImport;
  m.busid = it->second.bus_id;
  (void)usbip::Encode(m, &request);
  it->second.call = UsbipdCall::Start(
      io_, options_.usbipd_host, options_.usbipd_port, std::move(request),
      [this, key](Error err, usbip::Message reply, asio::ip::tcp::socket socket,
                  std::string leftover) {
        Imported(key, std::move(err), reply, std::move(socket), std::move(leftover));
      });
}

void ShareSession::Imported(uint64_t key, Error err, const usbip::Message& reply,
                            asio::ip::tcp::socket socket, std::string leftover) {
  auto it = imports_.find(key);
  // The import may have been cancelled while usbipd was answering; returning here lets the socket
  // go out of scope, which closes it.
  if (it == imports_.end() || !relay_) return;
  Import& imp = it->second;
  if (err.ok() && reply.code != usbip::kRepImport) {
    err = Error::New(ErrorKind::kProtocol, "answered the import with another reply");
  }
  if (err.ok() && reply.status == usbip::kStatusDevBusy &&
      std::chrono::steady_clock::now() < imp.retry_until) {
    auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(200));
    // The handler's own copy of the pointer keeps the timer alive. Cancelling the import doesn't
    // stop the timer; StartImport then finds no entry and returns.
    timer->async_wait([this, key, timer](const ErrorCode& ec) {
      if (!ec) StartImport(key);
    });
    return;
  }
  uint32_t status = usbip::kStatusOk;
  std::string why;
  // Failures found on this side are reported as kStatusError, while a refusal by usbipd keeps its
  // own status for the user.
  if (!err.ok()) {
    status = usbip::kStatusError;
    why = "usbipd: " + err.text();
  } else if (reply.status != usbip::kStatusOk) {
    status = reply.status;
    why = StatusText(reply.status);
  } else if (reply.device.busid != imp.bus_id) {
    status = usbip::kStatusError;
    why = "usbipd answered for another device";
  }
  if (status != usbip::kStatusOk) {
    TOLVANE_LOG("[bridge] import of %s by %s denied: %s", Escape(imp.bus_id).c_str(),
                Escape(imp.user).c_str(), Escape(why).c_str());
    relay_->SendText(DeniedMessage(client_id_, imp.user, imp.bus_id, imp.request_id, status, why));
    imports_.erase(it);
    return;
  }
  const std::string id = RandomTunnelId();
  const usbip::Device& d = reply.device;
  TOLVANE_LOG("[bridge] import of %s by %s granted: tunnel %s, dev_id %u, speed %u",
              Escape(imp.bus_id).c_str(), Escape(imp.user).c_str(), id.c_str(), d.DevId(), d.speed);
  // The grant goes out before any frame of the tunnel, so the relay knows the tunnel first.
  relay_->SendText(
      GrantedMessage(client_id_, imp.user, imp.bus_id, id, imp.request_id, d.DevId(), d.speed));
  auto tunnel =
      std::make_shared<Tunnel>(id, imp.bus_id, "user " + imp.user, std::move(socket), relay_, this);
  // Entered before Start, so that the tunnel can be found by its id when its end is reported.
  tunnels_[id] = TunnelEntry{tunnel, imp.user, imp.bus_id, {}};
  // `imp` refers into this entry, so the erase has to come after its last use.
  imports_.erase(it);
  tunnel->Start(leftover);
}

// Reached when a tunnel ends by itself; closing one through CloseFor or CloseAll doesn't come
// here, so the release isn't announced twice.
void ShareSession::TunnelEnded(const std::shared_ptr<Tunnel>& tunnel, const std::string&) {
  auto it = tunnels_.find(tunnel->id());
  if (it == tunnels_.end()) return;
  const std::string bus_id = it->second.bus_id;
  tunnels_.erase(it);
  // usbipd closed the device's connection: the users learn that it is free (or gone).
  if (relay_) relay_->SendText(ReleasedMessage(client_id_, bus_id, tunnel->id()));
  Poll();
}

// Returns whether any tunnel matched, which tells Request to allow busy retries and Text whether a
// release named a real tunnel. A null `bus_id` matches all devices of the user.
bool ShareSession::CloseFor(const std::string& user, const std::string* bus_id,
                            const std::string& reason, bool released) {
  bool any = false;
  for (auto it = tunnels_.begin(); it != tunnels_.end();) {
    if (it->second.peer == user && (bus_id == nullptr || it->second.bus_id == *bus_id)) {
      any = true;
      it->second.tunnel->Close(reason);
      if (released && relay_) {
        relay_->SendText(ReleasedMessage(client_id_, it->second.bus_id, it->first));
      }
      it = tunnels_.erase(it);
    } else {
      ++it;
    }
  }
  return any;
}

// A null `user` cancels the imports of all users.
void ShareSession::CancelImports(const std::string* user) {
  for (auto it = imports_.begin(); it != imports_.end();) {
    if (user == nullptr || it->second.user == *user) {
      if (it->second.call) it->second.call->Cancel();
      it = imports_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace tolvane::bridge

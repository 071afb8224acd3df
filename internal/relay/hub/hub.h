// Hub: the relay's one piece of shared state and every operation on it.
//
// The hub keeps the groups (group key -> client ID -> Client) and the tunnel table (tunnel id ->
// Tunnel), all under one writer-preferring reader/writer lock `mu`:
//   - Register and Unregister hold `mu` exclusively for their whole run, presence notices
//     included, so every member sees joins and departures in the order the hub made them;
//   - a grant or a release holds it exclusively only around its change to `tunnels`;
//   - every lookup and every forward holds it shared, the write to the recipient included.
// Writes to a client happen under that client's write lock, taken after `mu` (see client.h).
// Write results are ignored everywhere: a failed write surfaces later as a failed read on the
// recipient's own connection.
//
// One Hub exists per process, made by NewHub and owned by the server. Every connection thread
// may call every operation at any time; one connection's messages come in arrival order.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/relay/hub/client.h"
#include "internal/sync/rwmutex.h"

namespace tolvane::relay {

// One granted device between a sharing and a using client. Its ends are client IDs; it belongs
// to no group. Never modified once stored, only replaced or removed.
struct Tunnel {
  std::string ID, ShareClient, UseClient, BusID;
};

// Hashes std::string keys and std::string_view probes alike, so lookups on the data path need
// no temporary string.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

class Hub {
 public:
  Hub() = default;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Stores `client` in its group under its ID (replacing whatever stood there), logs it and
  // sends "client_joined" to the other members. The new client is sent nothing.
  void Register(const std::shared_ptr<Client>& client);
  // Removes the entry under the client's ID from its group (whichever record it holds), every
  // tunnel naming the ID in the whole hub, logs it and sends "client_left" to the remaining
  // members. Does nothing when the client's group is gone.
  void Unregister(const std::shared_ptr<Client>& client);
  // Handles one text message received from `sender` after its registration: answers "ping",
  // passes the six signalling messages on within the sender's group, keeps the tunnel table.
  void HandleTextMessage(const std::shared_ptr<Client>& sender, std::string_view data);
  // Passes one binary tunnel frame to the other end of its tunnel, if that end is in the
  // sender's group. Frames that cannot be routed are dropped silently.
  void HandleBinaryMessage(const std::shared_ptr<Client>& sender, std::string_view data);

 private:
  using MemberMap = StringMap<std::shared_ptr<Client>>;

  // Sends `msg` to every member of group `hash` other than `excludeID`. The caller holds `mu`
  // exclusively.
  template <class Msg>
  void broadcastToGroup(std::string_view hash, std::string_view excludeID, const Msg& msg);

  void handleDeviceList(const std::shared_ptr<Client>& sender, std::string_view data);
  void handleRequestDevice(const std::shared_ptr<Client>& sender, std::string_view data);
  void handleDeviceGranted(const std::shared_ptr<Client>& sender, std::string_view data);
  void handleDeviceDenied(const std::shared_ptr<Client>& sender, std::string_view data);
  void handleReleaseDevice(const std::shared_ptr<Client>& sender, std::string_view data);
  void handleDeviceReleased(const std::shared_ptr<Client>& sender, std::string_view data);
  // The two fan-outs: every "use" member of the sender's group but the sender gets `data`.
  void fanOutToUsers(const Client& sender, std::string_view data);
  // The member `id` of group `hash`, or null. The caller holds `mu`.
  Client* findMember(std::string_view hash, std::string_view id) const;

  sync::RWMutex mu;
  StringMap<MemberMap> groups;
  StringMap<std::shared_ptr<const Tunnel>> tunnels;
};

std::unique_ptr<Hub> NewHub();

}  // namespace tolvane::relay

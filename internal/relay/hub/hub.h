// Hub: the relay's one piece of shared state and every operation on it.
//
// The hub keeps, per group key, the group's members (client ID -> Client) and the group's
// tunnels (tunnel id -> Tunnel, with an index by client ID), all under one writer-preferring
// reader/writer lock `mu`:
//   - Register and Unregister hold `mu` exclusively for their whole run, presence notices
//     included, so every member sees joins and departures in the order the hub made them;
//   - a grant or a release holds it exclusively only around its change to the tunnels;
//   - every lookup and every forward holds it shared, the write to the recipient included.
// Writes to a client happen under that client's write lock, taken after `mu` (see client.h).
// Write results are ignored everywhere: a failed write surfaces later as a failed read on the
// recipient's own connection.
//
// A tunnel belongs to the group of the client that granted it: frames, releases and departures
// only ever reach the tunnels of their own client's group. A group's entry lives while it has
// members or tunnels (a replaced client can still grant in a group that has emptied), so the
// tunnels of a departing client go with it whether or not its group still has members.
// Nothing is copied per entry: every map key is a view into the record that the entry holds.
//
// What one client can make the hub keep is bounded: at most kMaxTunnelsPerClient tunnels
// granted under one client ID in one group, keeping at most kMaxTunnelBytesPerClient bytes of
// tunnel ids, use-end ids and bus ids. A grant beyond either bound stores no tunnel, is logged,
// and is passed on all the same.
//
// One Hub exists per process, made by NewHub and owned by the server. Every connection thread
// may call every operation at any time; one connection's messages come in arrival order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "internal/relay/hub/client.h"
#include "internal/sync/rwmutex.h"

namespace tolvane::relay {

// The most tunnels one client ID may have granted in one group, and the most bytes of tunnel
// ids, use-end ids and bus ids those tunnels may keep.
inline constexpr size_t kMaxTunnelsPerClient = 1024;
inline constexpr size_t kMaxTunnelBytesPerClient = 65536;

// One granted device between a sharing and a using client, in the group of the sharing client
// (the one that granted it). Its ends are client IDs. Never modified once stored, only replaced
// or removed.
struct Tunnel {
  std::string ID;
  std::string_view ShareClient;  // the granting client's ID, kept alive by `granter`
  std::string UseClient, BusID;
  // The granting client's record: its ID is ShareClient and its Hash the tunnel's group. A
  // tunnel never outlives its granter's Unregister, which removes every tunnel naming that ID.
  std::shared_ptr<const Client> granter;

  // The bytes that count against the granting client's bound.
  size_t Cost() const { return ID.size() + UseClient.size() + BusID.size(); }
};

// A map keyed by views into the strings of the records that it holds.
template <class V>
using ViewMap = std::unordered_map<std::string_view, V>;

class Hub {
 public:
  Hub() = default;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Stores `client` in its group under its ID (replacing whatever stood there), logs it and
  // sends "client_joined" to the other members. The new client is sent nothing.
  void Register(const std::shared_ptr<Client>& client);
  // Removes the entry under the client's ID from its group (whichever record it holds) and
  // every tunnel of that group naming the ID, logs it and sends "client_left" to the remaining
  // members. When the group has no members left, only the tunnels are removed.
  void Unregister(const std::shared_ptr<Client>& client);
  // Handles one text message received from `sender` after its registration: answers "ping",
  // passes the six signalling messages on within the sender's group, keeps the tunnel table.
  void HandleTextMessage(const std::shared_ptr<Client>& sender, std::string_view data);
  // Passes one binary tunnel frame to the other end of its tunnel, both looked up in the
  // sender's group. Frames that cannot be routed are dropped silently.
  void HandleBinaryMessage(const std::shared_ptr<Client>& sender, std::string_view data);

  // How many tunnel records Unregister and release_device have examined so far. For tests: each
  // examines only the tunnels that name its own client.
  uint64_t TunnelVisits();

 private:
  // The tunnels of one group that name one client ID, at either end. The key of its entry views
  // that ID in one of these tunnels.
  struct End {
    std::unordered_set<const Tunnel*> tunnels;
    size_t granted = 0;       // how many of them this ID granted
    size_t grantedBytes = 0;  // and their Cost()
  };
  struct Group {
    // Whose Hash the entry's key views: a member, or the granter of one of the tunnels.
    std::shared_ptr<const Client> keyOwner;
    ViewMap<std::shared_ptr<Client>> members;        // keys view the members' IDs
    ViewMap<std::shared_ptr<const Tunnel>> tunnels;  // keys view the tunnels' IDs
    ViewMap<End> ends;
  };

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

  // The tunnel table. The caller holds `mu` exclusively. Adding indexes `t` under both ends;
  // removing takes it out of the table and the index and returns it, to be freed after the hold.
  void addTunnel(Group& g, std::shared_ptr<const Tunnel> t);
  std::shared_ptr<const Tunnel> removeTunnel(Group& g, std::string_view id);
  void attachEnd(Group& g, std::string_view id, const Tunnel* t, bool grantedByID);
  void detachEnd(Group& g, std::string_view id, const Tunnel* t, bool grantedByID);
  // Removes the group's entry if it has neither members nor tunnels; otherwise, if its key
  // views the Hash of `leaving` (a client being unregistered, or null), moves the key to a
  // record that stays.
  void settleGroup(ViewMap<Group>::iterator it, const Client* leaving);

  sync::RWMutex mu;
  ViewMap<Group> groups;  // keys view the Hash of each group's keyOwner
  uint64_t tunnelVisits = 0;
};

std::unique_ptr<Hub> NewHub();

}  // namespace tolvane::relay

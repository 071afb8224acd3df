#include "internal/relay/hub/hub.h"

#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "internal/log/log.h"

namespace tolvane::relay {
namespace {

namespace protocol = ::tolvane::protocol;
using log::Escape;

// A tunnel frame begins with the 16-byte tunnel id.
constexpr size_t kTunnelIDLength = 16;

// The group key is the group's only secret, so the registration line shows just its first 8
// and last 4 bytes, and only for keys of 13 bytes or more; a shorter key would show whole (or
// could not be cut at all), so both pieces stay empty.
constexpr size_t kHashHeadLength = 8;
constexpr size_t kHashTailLength = 4;

}  // namespace

std::unique_ptr<Hub> NewHub() { return std::make_unique<Hub>(); }

template <class Msg>
void Hub::broadcastToGroup(std::string_view hash, std::string_view excludeID, const Msg& msg) {
  auto group = groups.find(hash);
  if (group == groups.end()) return;
  // The encoding depends on nothing but the message, so one encoding serves every member. It
  // is made for the first recipient: a group of one costs no copy of the client's fields.
  std::string payload;
  for (const auto& [id, member] : group->second.members) {
    if (member->ID == excludeID) continue;
    if (payload.empty()) protocol::AppendJSON(msg, &payload);
    (void)member->WriteNotice(payload);
  }
}

Client* Hub::findMember(std::string_view hash, std::string_view id) const {
  auto group = groups.find(hash);
  if (group == groups.end()) return nullptr;
  auto member = group->second.members.find(id);
  if (member == group->second.members.end()) return nullptr;
  return member->second.get();
}

uint64_t Hub::TunnelVisits() {
  std::shared_lock<sync::RWMutex> lock(mu);
  return tunnelVisits;
}

void Hub::attachEnd(Group& g, std::string_view id, const Tunnel* t, bool grantedByID) {
  End& end = g.ends[id];  // a new entry's key views `id`, a string of `t`
  end.tunnels.insert(t);
  if (grantedByID) {
    end.granted++;
    end.grantedBytes += t->Cost();
  }
}

void Hub::detachEnd(Group& g, std::string_view id, const Tunnel* t, bool grantedByID) {
  auto it = g.ends.find(id);
  if (it == g.ends.end()) return;
  End& end = it->second;
  end.tunnels.erase(t);
  if (grantedByID) {
    end.granted--;
    end.grantedBytes -= t->Cost();
  }
  if (end.tunnels.empty()) {
    g.ends.erase(it);
    return;
  }
  const char* key = it->first.data();
  if (key != t->ShareClient.data() && key != t->UseClient.data()) return;
  // The key views a string of `t`, which is about to go: view the same ID in a tunnel that stays.
  const Tunnel* other = *end.tunnels.begin();
  auto node = g.ends.extract(it);
  node.key() = other->ShareClient == id ? other->ShareClient : std::string_view(other->UseClient);
  g.ends.insert(std::move(node));
}

void Hub::addTunnel(Group& g, std::shared_ptr<const Tunnel> t) {
  const Tunnel* raw = t.get();
  g.tunnels.emplace(std::string_view(raw->ID), std::move(t));
  attachEnd(g, raw->ShareClient, raw, true);
  if (raw->UseClient != raw->ShareClient) attachEnd(g, raw->UseClient, raw, false);
}

std::shared_ptr<const Tunnel> Hub::removeTunnel(Group& g, std::string_view id) {
  auto it = g.tunnels.find(id);
  if (it == g.tunnels.end()) return nullptr;
  std::shared_ptr<const Tunnel> t = std::move(it->second);
  g.tunnels.erase(it);
  detachEnd(g, t->ShareClient, t.get(), true);
  if (t->UseClient != t->ShareClient) detachEnd(g, t->UseClient, t.get(), false);
  return t;
}

void Hub::settleGroup(ViewMap<Group>::iterator it, const Client* leaving) {
  Group& g = it->second;
  if (g.members.empty() && g.tunnels.empty()) {
    groups.erase(it);
    return;
  }
  if (leaving == nullptr || g.keyOwner.get() != leaving) return;
  // Every member, and every tunnel's granter, is a record whose Unregister has not run yet.
  std::shared_ptr<const Client> owner =
      !g.members.empty() ? std::shared_ptr<const Client>(g.members.begin()->second)
                         : g.tunnels.begin()->second->granter;
  auto node = groups.extract(it);
  node.key() = owner->Hash;
  node.mapped().keyOwner = std::move(owner);
  groups.insert(std::move(node));
}

void Hub::Register(const std::shared_ptr<Client>& client) {
  std::unique_lock<sync::RWMutex> lock(mu);
  auto [git, created] = groups.try_emplace(std::string_view(client->Hash));
  Group& group = git->second;
  if (created) group.keyOwner = client;
  // A record already stored under this ID is replaced and otherwise left alone. The entry's key
  // moves to the new record's ID.
  if (auto it = group.members.find(client->ID); it != group.members.end()) {
    auto node = group.members.extract(it);
    node.key() = client->ID;
    node.mapped() = client;
    group.members.insert(std::move(node));
  } else {
    group.members.emplace(std::string_view(client->ID), client);
  }

  std::string_view hash = client->Hash;
  std::string head, tail;
  if (hash.size() >= kHashHeadLength + 1 + kHashTailLength) {
    head = Escape(hash.substr(0, kHashHeadLength));
    tail = Escape(hash.substr(hash.size() - kHashTailLength));
  }
  TOLVANE_LOG("[hub] client registered: id=%s hash=%s..%s mode=%s name=%s",
              Escape(client->ID).c_str(), head.c_str(), tail.c_str(), Escape(client->Mode).c_str(),
              Escape(client->Name).c_str());

  // The notice copies the client's fields: it is built only when someone else is in the group.
  if (group.members.size() > 1) {
    broadcastToGroup(client->Hash, client->ID,
                     protocol::ClientJoined{std::string(protocol::TypeClientJoined), client->ID,
                                            client->Mode, client->Name});
  }
}

void Hub::Unregister(const std::shared_ptr<Client>& client) {
  std::vector<std::shared_ptr<const Tunnel>> removed;  // freed after the hold
  std::unique_lock<sync::RWMutex> lock(mu);
  auto git = groups.find(client->Hash);
  if (git == groups.end()) return;
  Group& group = git->second;
  // A group without members is gone as far as presence goes: nothing is logged or sent, but
  // the tunnels naming this client's ID (granted by a replaced client) still go.
  const bool member_of_group = !group.members.empty();
  // Removal is by key: if a later registration replaced this client, the later one goes.
  if (member_of_group) group.members.erase(client->ID);

  // Only the tunnels that name this ID, in this group.
  if (auto end = group.ends.find(client->ID); end != group.ends.end()) {
    std::vector<const Tunnel*> naming(end->second.tunnels.begin(), end->second.tunnels.end());
    tunnelVisits += naming.size();
    removed.reserve(naming.size());
    // The first removals may free the entry `end`, but each record stays until `removed` goes.
    for (const Tunnel* t : naming) removed.push_back(removeTunnel(group, t->ID));
  }

  if (member_of_group) {
    TOLVANE_LOG("[hub] client unregistered: id=%s name=%s", Escape(client->ID).c_str(),
                Escape(client->Name).c_str());
    if (!group.members.empty()) {
      broadcastToGroup(client->Hash, client->ID,
                       protocol::ClientLeft{std::string(protocol::TypeClientLeft), client->ID});
    }
  }
  settleGroup(git, client.get());
}

void Hub::HandleTextMessage(const std::shared_ptr<Client>& sender, std::string_view data) {
  protocol::Envelope env;
  if (Error err = protocol::Decode(data, &env); !err.ok()) {
    // The reader's error text is already safe for a log line: it shows an offending byte
    // that is not printable ASCII as "\xHH".
    TOLVANE_LOG("[hub] invalid message from %s: %s", Escape(sender->ID).c_str(),
                err.text().c_str());
    return;
  }
  const std::string_view type = env.Type;
  if (type == protocol::TypePing) {
    // Answered to the sender alone, under its write lock only: no hub lock.
    (void)sender->WriteJSON(protocol::Pong{std::string(protocol::TypePong)});
  } else if (type == protocol::TypeDeviceList) {
    handleDeviceList(sender, data);
  } else if (type == protocol::TypeRequestDevice) {
    handleRequestDevice(sender, data);
  } else if (type == protocol::TypeDeviceGranted) {
    handleDeviceGranted(sender, data);
  } else if (type == protocol::TypeDeviceDenied) {
    handleDeviceDenied(sender, data);
  } else if (type == protocol::TypeReleaseDevice) {
    handleReleaseDevice(sender, data);
  } else if (type == protocol::TypeDeviceReleased) {
    handleDeviceReleased(sender, data);
  } else {
    TOLVANE_LOG("[hub] unknown message type from %s: %s", Escape(sender->ID).c_str(),
                Escape(type).c_str());
  }
}

void Hub::fanOutToUsers(const Client& sender, std::string_view data) {
  std::shared_lock<sync::RWMutex> lock(mu);
  auto group = groups.find(sender.Hash);
  if (group == groups.end()) return;
  for (const auto& [id, member] : group->second.members) {
    if (member->ID == sender.ID || member->Mode != "use") continue;
    (void)member->WriteText(data);
  }
}

void Hub::handleDeviceList(const std::shared_ptr<Client>& sender, std::string_view data) {
  if (sender->Mode != "share") return;
  fanOutToUsers(*sender, data);
}

void Hub::handleDeviceReleased(const std::shared_ptr<Client>& sender, std::string_view data) {
  fanOutToUsers(*sender, data);
}

void Hub::handleRequestDevice(const std::shared_ptr<Client>& sender, std::string_view data) {
  protocol::RequestDevice req;
  if (!protocol::Decode(data, &req).ok()) return;
  std::shared_lock<sync::RWMutex> lock(mu);
  Client* target = findMember(sender->Hash, req.TargetClient);
  if (target == nullptr || target->Mode != "share") return;
  (void)target->WriteJSON(protocol::RelayedRequest{
      std::move(req.BusID), sender->ID, std::move(req.RequestID), std::move(req.TargetClient)});
}

void Hub::handleDeviceGranted(const std::shared_ptr<Client>& sender, std::string_view data) {
  protocol::GrantWithTarget grant;
  if (!protocol::Decode(data, &grant).ok()) return;
  auto tunnel = std::make_shared<Tunnel>();
  tunnel->ID = std::move(grant.TunnelID);
  tunnel->ShareClient = sender->ID;
  tunnel->UseClient = std::move(grant.TargetClient);
  tunnel->BusID = std::move(grant.BusID);
  tunnel->granter = sender;
  // Another thread may remove the stored tunnel once the hold ends; this reference keeps the
  // record for the log line and the forward.
  const std::shared_ptr<const Tunnel> kept = tunnel;
  const Tunnel& t = *kept;
  std::shared_ptr<const Tunnel> replaced;  // freed after the hold
  bool stored = false;
  size_t granted = 0, bytes = 0;
  {
    std::unique_lock<sync::RWMutex> lock(mu);
    auto [git, created] = groups.try_emplace(std::string_view(sender->Hash));
    Group& group = git->second;
    if (created) group.keyOwner = sender;
    // What this ID has granted in the group, less the tunnel that this grant would replace if
    // it granted that one too.
    if (auto end = group.ends.find(sender->ID); end != group.ends.end()) {
      granted = end->second.granted;
      bytes = end->second.grantedBytes;
    }
    auto old = group.tunnels.find(t.ID);
    if (old != group.tunnels.end() && old->second->ShareClient == sender->ID) {
      granted--;
      bytes -= old->second->Cost();
    }
    if (granted < kMaxTunnelsPerClient && bytes + t.Cost() <= kMaxTunnelBytesPerClient) {
      // Replaces the tunnel stored under this id in this group, whoever granted it.
      replaced = removeTunnel(group, t.ID);
      addTunnel(group, std::move(tunnel));
      stored = true;
    } else if (created) {
      groups.erase(git);
    }
  }
  if (stored) {
    TOLVANE_LOG("[hub] tunnel created: %s (share=%s, use=%s, device=%s)", Escape(t.ID).c_str(),
                Escape(t.ShareClient).c_str(), Escape(t.UseClient).c_str(),
                Escape(t.BusID).c_str());
  } else if (granted >= kMaxTunnelsPerClient) {
    TOLVANE_LOG(
        "[hub] tunnel not stored: %s (share=%s, use=%s, device=%s): the client "
        "already has %zu tunnels",
        Escape(t.ID).c_str(), Escape(t.ShareClient).c_str(), Escape(t.UseClient).c_str(),
        Escape(t.BusID).c_str(), kMaxTunnelsPerClient);
  } else {
    TOLVANE_LOG(
        "[hub] tunnel not stored: %s (share=%s, use=%s, device=%s): the client's "
        "tunnel ids, client ids and bus ids would exceed %zu bytes",
        Escape(t.ID).c_str(), Escape(t.ShareClient).c_str(), Escape(t.UseClient).c_str(),
        Escape(t.BusID).c_str(), kMaxTunnelBytesPerClient);
  }

  std::shared_lock<sync::RWMutex> lock(mu);
  if (Client* target = findMember(sender->Hash, t.UseClient)) {
    (void)target->WriteText(data);
  }
}

void Hub::handleDeviceDenied(const std::shared_ptr<Client>& sender, std::string_view data) {
  protocol::DenialWithTarget denial;
  if (!protocol::Decode(data, &denial).ok()) return;
  std::shared_lock<sync::RWMutex> lock(mu);
  if (Client* target = findMember(sender->Hash, denial.TargetClient)) {
    (void)target->WriteText(data);
  }
}

void Hub::handleReleaseDevice(const std::shared_ptr<Client>& sender, std::string_view data) {
  protocol::ReleaseDevice rel;
  if (!protocol::Decode(data, &rel).ok()) return;
  std::shared_ptr<const Tunnel> removed;  // freed after the hold
  {
    std::unique_lock<sync::RWMutex> lock(mu);
    // The first tunnel of the sender's group whose use end is the sender and whose bus id
    // matches; the target and the sharing end play no part. Only the tunnels naming the sender
    // are examined.
    auto git = groups.find(sender->Hash);
    if (git != groups.end()) {
      Group& group = git->second;
      const Tunnel* match = nullptr;
      if (auto end = group.ends.find(sender->ID); end != group.ends.end()) {
        for (const Tunnel* t : end->second.tunnels) {
          tunnelVisits++;
          if (t->UseClient == sender->ID && t->BusID == rel.BusID) {
            match = t;
            break;
          }
        }
      }
      if (match != nullptr) {
        removed = removeTunnel(group, match->ID);
        TOLVANE_LOG("[hub] tunnel closed: %s", Escape(removed->ID).c_str());
        settleGroup(git, nullptr);
      }
    }
  }

  std::shared_lock<sync::RWMutex> lock(mu);
  if (Client* target = findMember(sender->Hash, rel.TargetClient)) {
    (void)target->WriteJSON(
        protocol::RelayedRelease{std::move(rel.BusID), sender->ID, std::move(rel.TargetClient)});
  }
}

void Hub::HandleBinaryMessage(const std::shared_ptr<Client>& sender, std::string_view data) {
  if (data.size() < kTunnelIDLength) return;
  const std::string_view key = data.substr(0, kTunnelIDLength);

  // Keep a reference to the record: it may be removed or replaced once the hold ends, but a
  // stored record is never modified. Only the sender's group is searched.
  std::shared_ptr<const Tunnel> tunnel;
  {
    std::shared_lock<sync::RWMutex> lock(mu);
    auto group = groups.find(sender->Hash);
    if (group == groups.end()) return;
    auto it = group->second.tunnels.find(key);
    if (it == group->second.tunnels.end()) return;
    tunnel = it->second;
  }

  std::string_view other;
  if (sender->ID == tunnel->ShareClient) {
    other = tunnel->UseClient;
  } else if (sender->ID == tunnel->UseClient) {
    other = tunnel->ShareClient;
  } else {
    return;
  }

  std::shared_lock<sync::RWMutex> lock(mu);
  if (Client* target = findMember(sender->Hash, other)) {
    (void)target->WriteBinary(data);
  }
}

}  // namespace tolvane::relay

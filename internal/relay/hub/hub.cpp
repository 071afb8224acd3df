#include "internal/relay/hub/hub.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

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
  // The encoding depends on nothing but the message, so one encoding serves every member.
  std::string payload;
  protocol::AppendJSON(msg, &payload);
  for (const auto& [id, member] : group->second) {
    if (member->ID == excludeID) continue;
    (void)member->WriteNotice(payload);
  }
}

Client* Hub::findMember(std::string_view hash, std::string_view id) const {
  auto group = groups.find(hash);
  if (group == groups.end()) return nullptr;
  auto member = group->second.find(id);
  if (member == group->second.end()) return nullptr;
  return member->second.get();
}

void Hub::Register(const std::shared_ptr<Client>& client) {
  std::unique_lock<sync::RWMutex> lock(mu);
  MemberMap& members = groups[client->Hash];
  // A record already stored under this ID is replaced and otherwise left alone.
  members.insert_or_assign(client->ID, client);

  std::string_view hash = client->Hash;
  std::string head, tail;
  if (hash.size() >= kHashHeadLength + 1 + kHashTailLength) {
    head = Escape(hash.substr(0, kHashHeadLength));
    tail = Escape(hash.substr(hash.size() - kHashTailLength));
  }
  TOLVANE_LOG("[hub] client registered: id=%s hash=%s..%s mode=%s name=%s",
              Escape(client->ID).c_str(), head.c_str(), tail.c_str(), Escape(client->Mode).c_str(),
              Escape(client->Name).c_str());

  broadcastToGroup(client->Hash, client->ID,
                   protocol::ClientJoined{std::string(protocol::TypeClientJoined), client->ID,
                                          client->Mode, client->Name});
}

void Hub::Unregister(const std::shared_ptr<Client>& client) {
  std::unique_lock<sync::RWMutex> lock(mu);
  auto group = groups.find(client->Hash);
  if (group == groups.end()) return;
  // Removal is by key: if a later registration replaced this client, the later one goes.
  group->second.erase(client->ID);
  if (group->second.empty()) groups.erase(group);

  for (auto it = tunnels.begin(); it != tunnels.end();) {
    const Tunnel& t = *it->second;
    if (t.ShareClient == client->ID || t.UseClient == client->ID) {
      it = tunnels.erase(it);
    } else {
      ++it;
    }
  }

  TOLVANE_LOG("[hub] client unregistered: id=%s name=%s", Escape(client->ID).c_str(),
              Escape(client->Name).c_str());

  broadcastToGroup(client->Hash, client->ID,
                   protocol::ClientLeft{std::string(protocol::TypeClientLeft), client->ID});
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
  for (const auto& [id, member] : group->second) {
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
  auto tunnel = std::make_shared<const Tunnel>(
      Tunnel{grant.TunnelID, sender->ID, grant.TargetClient, grant.BusID});
  std::shared_ptr<const Tunnel> replaced;  // freed after the hold
  {
    std::unique_lock<sync::RWMutex> lock(mu);
    auto [it, inserted] = tunnels.try_emplace(grant.TunnelID, tunnel);
    if (!inserted) {
      replaced = std::move(it->second);
      it->second = std::move(tunnel);
    }
  }
  TOLVANE_LOG("[hub] tunnel created: %s (share=%s, use=%s, device=%s)",
              Escape(grant.TunnelID).c_str(), Escape(sender->ID).c_str(),
              Escape(grant.TargetClient).c_str(), Escape(grant.BusID).c_str());

  std::shared_lock<sync::RWMutex> lock(mu);
  if (Client* target = findMember(sender->Hash, grant.TargetClient)) {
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
    // The first tunnel whose use end is the sender and whose bus id matches; the target and the
    // sharing end play no part.
    for (auto it = tunnels.begin(); it != tunnels.end(); ++it) {
      const Tunnel& t = *it->second;
      if (t.UseClient == sender->ID && t.BusID == rel.BusID) {
        removed = std::move(it->second);
        tunnels.erase(it);
        TOLVANE_LOG("[hub] tunnel closed: %s", Escape(removed->ID).c_str());
        break;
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
  // stored record is never modified.
  std::shared_ptr<const Tunnel> tunnel;
  {
    std::shared_lock<sync::RWMutex> lock(mu);
    auto it = tunnels.find(key);
    if (it == tunnels.end()) return;
    tunnel = it->second;
  }

  const std::string* other;
  if (sender->ID == tunnel->ShareClient) {
    other = &tunnel->UseClient;
  } else if (sender->ID == tunnel->UseClient) {
    other = &tunnel->ShareClient;
  } else {
    return;
  }

  std::shared_lock<sync::RWMutex> lock(mu);
  if (Client* target = findMember(sender->Hash, *other)) {
    (void)target->WriteBinary(data);
  }
}

}  // namespace tolvane::relay

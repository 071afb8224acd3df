// The hub's messages from registered clients: "ping", the six signalling messages passed on
// within the sender's group (with the tunnel table kept for grants and releases), and binary
// tunnel frames forwarded to the other end of their tunnel.
#include <cstring>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/text.h"
#include "internal/log/log.h"
#include "internal/relay/hub/group.h"
#include "internal/relay/hub/hub.h"
#include "internal/relay/hub/hub_metrics.h"

namespace tolvane::relay {
namespace {

namespace protocol = ::tolvane::protocol;
using log::Escape;
using SharedPayload = ClientConn::SharedPayload;

// A tunnel frame begins with the 16-byte tunnel id.
constexpr size_t kTunnelIDLength = 16;

// Whether all of `s` is valid UTF-8; runs of ASCII are skipped eight bytes at a time.
bool ValidText(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if ((w & 0x8080808080808080ull) != 0) break;
  }
  return ValidUtf8(s.substr(i));
}

}  // namespace

void Hub::HandleTextMessage(const std::shared_ptr<Client>& sender, std::string_view data,
                            Congested* congested) {
  protocol::Envelope env;
  if (Error err = protocol::Decode(data, &env); !err.ok()) {
    kTextInvalid.Add();
    // The reader's error text is already safe for a log line: it shows an offending byte
    // that is not printable ASCII as "\xHH".
    if (AllowLine(*sender, ClientLine::kInvalid)) {
      TOLVANE_LOG("[hub] invalid message from %s: %s", Escape(sender->ID).c_str(),
                  err.text().c_str());
    }
    return;
  }
  const std::string_view type = env.Type;
  if (type == protocol::TypePing) {
    kTextPing.Add();
    // Answered to the sender alone: no group lock.
    (void)sender->WriteJSON(protocol::Pong{std::string(protocol::TypePong)}, congested);
  } else if (type == protocol::TypeDeviceList) {
    kTextDeviceList.Add();
    HandleDeviceList(sender, data, congested);
  } else if (type == protocol::TypeRequestDevice) {
    kTextRequestDevice.Add();
    HandleRequestDevice(sender, data, congested);
  } else if (type == protocol::TypeDeviceGranted) {
    kTextDeviceGranted.Add();
    HandleDeviceGranted(sender, data, congested);
  } else if (type == protocol::TypeDeviceDenied) {
    kTextDeviceDenied.Add();
    HandleDeviceDenied(sender, data, congested);
  } else if (type == protocol::TypeReleaseDevice) {
    kTextReleaseDevice.Add();
    HandleReleaseDevice(sender, data, congested);
  } else if (type == protocol::TypeDeviceReleased) {
    kTextDeviceReleased.Add();
    if (MayPassOn(*sender, data)) FanOutToUsers(*sender, data, congested);
  } else {
    kTextUnknown.Add();
    if (AllowLine(*sender, ClientLine::kUnknown)) {
      TOLVANE_LOG("[hub] unknown message type from %s: %s", Escape(sender->ID).c_str(),
                  Escape(type).c_str());
    }
  }
}

bool Hub::MayPassOn(Client& sender, std::string_view data) {
  // Standard clients fail their connection on a text message that is not UTF-8.
  if (ValidText(data)) return true;
  if (AllowLine(sender, ClientLine::kInvalid)) {
    TOLVANE_LOG("[hub] invalid message from %s: text is not valid UTF-8",
                Escape(sender.ID).c_str());
  }
  return false;
}

void Hub::FanOutToUsers(const Client& sender, std::string_view data, Congested* congested) {
  Group* g = sender.group_.get();
  if (g == nullptr) return;
  std::shared_lock<sync::RWMutex> lock(g->mu);
  if (sender.replaced_) return;
  // One copy for every recipient, made once there is more than one: a single recipient is
  // written the received bytes.
  Client* first = nullptr;
  SharedPayload shared;
  for (const auto& [id, member] : g->members) {
    if (member->ID == sender.ID || member->Mode != "use") continue;
    if (first == nullptr) {
      first = member.get();
      continue;
    }
    if (!shared) {
      shared = std::make_shared<const std::string>(data);
      (void)first->WriteText(shared, congested);
    }
    (void)member->WriteText(shared, congested);
  }
  if (first != nullptr && !shared) (void)first->WriteText(data, congested);
}

void Hub::HandleDeviceList(const std::shared_ptr<Client>& sender, std::string_view data,
                           Congested* congested) {
  if (sender->Mode != "share") return;
  if (!MayPassOn(*sender, data)) return;
  FanOutToUsers(*sender, data, congested);
}

void Hub::HandleRequestDevice(const std::shared_ptr<Client>& sender, std::string_view data,
                              Congested* congested) {
  protocol::RequestDevice req;
  if (!protocol::Decode(data, &req).ok()) return;
  Group* g = sender->group_.get();
  if (g == nullptr) return;
  std::shared_lock<sync::RWMutex> lock(g->mu);
  if (sender->replaced_) return;
  Client* target = FindMember(*g, req.TargetClient);
  if (target == nullptr || target->Mode != "share") return;
  (void)target->WriteJSON(
      protocol::RelayedRequest{std::move(req.BusID), sender->ID, std::move(req.RequestID),
                               std::move(req.TargetClient)},
      congested);
}

void Hub::HandleDeviceGranted(const std::shared_ptr<Client>& sender, std::string_view data,
                              Congested* congested) {
  protocol::GrantWithTarget grant;
  if (!protocol::Decode(data, &grant).ok()) return;
  if (!MayPassOn(*sender, data)) return;
  Group* g = sender->group_.get();
  if (g == nullptr) return;
  auto tunnel = std::make_shared<Tunnel>();
  tunnel->ID = std::move(grant.TunnelID);
  tunnel->ShareClient = sender->ID;
  tunnel->UseClient = std::move(grant.TargetClient);
  tunnel->BusID = std::move(grant.BusID);
  // Another thread may remove the stored tunnel once the hold ends; this reference keeps the
  // record for the log line and the forward.
  const std::shared_ptr<const Tunnel> kept = tunnel;
  const Tunnel& t = *kept;
  std::shared_ptr<const Tunnel> replaced;            // freed after the hold
  std::vector<std::shared_ptr<const Tunnel>> stale;  // likewise, and logged as closed
  uint64_t visits = 0;
  enum { kStored, kTooMany, kTooBig, kInUse } outcome;
  {
    std::unique_lock<sync::RWMutex> lock(g->mu);
    if (sender->replaced_) return;
    // What this ID has granted in the group, less the tunnels that this grant would replace:
    // the one under its tunnel id if it granted that one too, and any other that it granted to
    // the same user for the same bus id (a user that lost its connection and asked again: a
    // later release must not find the stale tunnel instead of this one).
    size_t granted = 0, bytes = 0;
    std::vector<const Tunnel*> older;
    if (auto end = g->ends.find(sender->ID); end != g->ends.end()) {
      granted = end->second.granted;
      bytes = end->second.granted_bytes;
      for (const Tunnel* o : end->second.tunnels) {
        visits++;
        if (o->ShareClient == sender->ID && o->UseClient == t.UseClient && o->BusID == t.BusID &&
            o->ID != t.ID) {
          older.push_back(o);
          granted--;
          bytes -= o->Cost();
        }
      }
    }
    auto old = g->tunnels.find(t.ID);
    const bool own = old != g->tunnels.end() && old->second->ShareClient == sender->ID;
    if (own) {
      granted--;
      bytes -= old->second->Cost();
    }
    if (granted >= kMaxTunnelsPerClient) {
      outcome = kTooMany;
    } else if (bytes + t.Cost() > kMaxTunnelBytesPerClient) {
      outcome = kTooBig;
    } else if (old != g->tunnels.end() && !own) {
      outcome = kInUse;  // the id belongs to the client that granted it
    } else {
      stale.reserve(older.size());
      for (const Tunnel* o : older) stale.push_back(RemoveTunnel(*g, o->ID));
      replaced = RemoveTunnel(*g, t.ID);
      AddTunnel(*g, std::move(tunnel));
      outcome = kStored;
    }
  }
  CountVisits(visits);
  for (const auto& o : stale) TOLVANE_LOG("[hub] tunnel closed: %s", Escape(o->ID).c_str());
  const std::string id = Escape(t.ID), share = Escape(t.ShareClient), use = Escape(t.UseClient),
                    bus = Escape(t.BusID);
  switch (outcome) {
    case kStored:
      TOLVANE_LOG("[hub] tunnel created: %s (share=%s, use=%s, device=%s)", id.c_str(),
                  share.c_str(), use.c_str(), bus.c_str());
      break;
    case kTooMany:
      kNotStoredTunnelLimit.Add();
      TOLVANE_LOG(
          "[hub] tunnel not stored: %s (share=%s, use=%s, device=%s): the client "
          "already has %zu tunnels",
          id.c_str(), share.c_str(), use.c_str(), bus.c_str(), kMaxTunnelsPerClient);
      break;
    case kTooBig:
      kNotStoredByteLimit.Add();
      TOLVANE_LOG(
          "[hub] tunnel not stored: %s (share=%s, use=%s, device=%s): the client's "
          "tunnel ids, client ids and bus ids would exceed %zu bytes",
          id.c_str(), share.c_str(), use.c_str(), bus.c_str(), kMaxTunnelBytesPerClient);
      break;
    case kInUse:
      kNotStoredInUse.Add();
      TOLVANE_LOG("[hub] tunnel not stored: %s (share=%s, use=%s, device=%s): tunnel id in use",
                  id.c_str(), share.c_str(), use.c_str(), bus.c_str());
      break;
  }

  std::shared_lock<sync::RWMutex> lock(g->mu);
  if (sender->replaced_) return;
  if (Client* target = FindMember(*g, t.UseClient)) (void)target->WriteText(data, congested);
}

void Hub::HandleDeviceDenied(const std::shared_ptr<Client>& sender, std::string_view data,
                             Congested* congested) {
  protocol::DenialWithTarget denial;
  if (!protocol::Decode(data, &denial).ok()) return;
  if (!MayPassOn(*sender, data)) return;
  Group* g = sender->group_.get();
  if (g == nullptr) return;
  std::shared_lock<sync::RWMutex> lock(g->mu);
  if (sender->replaced_) return;
  if (Client* target = FindMember(*g, denial.TargetClient))
    (void)target->WriteText(data, congested);
}

void Hub::HandleReleaseDevice(const std::shared_ptr<Client>& sender, std::string_view data,
                              Congested* congested) {
  protocol::ReleaseDevice rel;
  if (!protocol::Decode(data, &rel).ok()) return;
  Group* g = sender->group_.get();
  if (g == nullptr) return;
  std::shared_ptr<const Tunnel> removed;  // freed after the hold
  uint64_t visits = 0;
  {
    std::unique_lock<sync::RWMutex> lock(g->mu);
    if (sender->replaced_) return;
    // The first tunnel whose use end is the sender, whose bus id matches and whose sharing end
    // is the release's target: bus ids repeat across sharing machines. Only the tunnels naming
    // the sender are examined.
    if (auto end = g->ends.find(sender->ID); end != g->ends.end()) {
      const Tunnel* match = nullptr;
      for (const Tunnel* t : end->second.tunnels) {
        visits++;
        if (t->UseClient == sender->ID && t->BusID == rel.BusID &&
            t->ShareClient == rel.TargetClient) {
          match = t;
          break;
        }
      }
      if (match != nullptr) removed = RemoveTunnel(*g, match->ID);
    }
  }
  CountVisits(visits);
  if (removed != nullptr) TOLVANE_LOG("[hub] tunnel closed: %s", Escape(removed->ID).c_str());

  std::shared_lock<sync::RWMutex> lock(g->mu);
  if (sender->replaced_) return;
  if (Client* target = FindMember(*g, rel.TargetClient)) {
    (void)target->WriteJSON(
        protocol::RelayedRelease{std::move(rel.BusID), sender->ID, std::move(rel.TargetClient)},
        congested);
  }
}

void Hub::HandleBinaryMessage(const std::shared_ptr<Client>& sender, std::string_view data,
                              Congested* congested, websocket::Handover* handover) {
  Group* g = sender->group_.get();
  if (data.size() < kTunnelIDLength || g == nullptr) {
    kDroppedNoTunnel.Add();
    return;
  }
  // One shared hold from the tunnel lookup through the write: the write only queues.
  std::shared_lock<sync::RWMutex> lock(g->mu);
  auto it = sender->replaced_ ? g->tunnels.end() : g->tunnels.find(data.substr(0, kTunnelIDLength));
  if (it == g->tunnels.end()) {
    kDroppedNoTunnel.Add();
    return;
  }
  const Tunnel& tunnel = *it->second;
  std::string_view other;
  if (sender->ID == tunnel.ShareClient) {
    other = tunnel.UseClient;
  } else if (sender->ID == tunnel.UseClient) {
    other = tunnel.ShareClient;
  } else {
    kDroppedNoTunnel.Add();
    return;
  }
  Client* target = FindMember(*g, other);
  if (target == nullptr || !target->WriteBinary(data, congested, handover).ok()) {
    kDroppedOtherEndGone.Add();
    return;
  }
  kFramesForwarded.Add();
  kBytesForwarded.Add(data.size());
}

}  // namespace tolvane::relay

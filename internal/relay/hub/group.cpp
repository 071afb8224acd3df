// The tunnel table of a group: each tunnel under its id, and indexed under the client IDs at
// its ends (with what each ID granted, for the per-client bounds).
#include "internal/relay/hub/group.h"

#include <memory>
#include <string_view>
#include <utility>

#include "internal/relay/hub/hub_metrics.h"

namespace tolvane::relay {
namespace {

void AttachEnd(Group& g, std::string_view id, const Tunnel* t, bool granted_by_id) {
  ClientTunnels& end = g.ends[id];  // a new entry's key views `id`, a string of `t`
  end.tunnels.insert(t);
  if (granted_by_id) {
    end.granted++;
    end.granted_bytes += t->Cost();
  }
}

void DetachEnd(Group& g, std::string_view id, const Tunnel* t, bool granted_by_id) {
  auto it = g.ends.find(id);
  if (it == g.ends.end()) return;
  ClientTunnels& end = it->second;
  end.tunnels.erase(t);
  if (granted_by_id) {
    end.granted--;
    end.granted_bytes -= t->Cost();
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
  node.key() = other->ShareClient == id ? std::string_view(other->ShareClient)
                                        : std::string_view(other->UseClient);
  g.ends.insert(std::move(node));
}

}  // namespace

Client* FindMember(const Group& g, std::string_view id) {
  auto member = g.members.find(id);
  return member == g.members.end() ? nullptr : member->second.get();
}

void AddTunnel(Group& g, std::shared_ptr<const Tunnel> t) {
  const Tunnel* raw = t.get();
  g.tunnels.emplace(std::string_view(raw->ID), std::move(t));
  kTunnels.Inc();
  AttachEnd(g, raw->ShareClient, raw, true);
  if (raw->UseClient != raw->ShareClient) AttachEnd(g, raw->UseClient, raw, false);
}

std::shared_ptr<const Tunnel> RemoveTunnel(Group& g, std::string_view id) {
  auto it = g.tunnels.find(id);
  if (it == g.tunnels.end()) return nullptr;
  std::shared_ptr<const Tunnel> t = std::move(it->second);
  g.tunnels.erase(it);
  kTunnels.Dec();
  DetachEnd(g, t->ShareClient, t.get(), true);
  if (t->UseClient != t->ShareClient) DetachEnd(g, t->UseClient, t.get(), false);
  return t;
}

void TakeAllTunnels(Group& g, ViewMap<std::shared_ptr<const Tunnel>>* out) {
  g.ends.clear();
  out->swap(g.tunnels);
  kTunnels.Add(-static_cast<int64_t>(out->size()));
}

}  // namespace tolvane::relay

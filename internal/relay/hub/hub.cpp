#include "internal/relay/hub/hub.h"

#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/text.h"
#include "internal/log/log.h"
#include "internal/metrics/metrics.h"
#include "internal/sync/rwmutex.h"

namespace tolvane::relay {

// The tunnels of one group that name one client ID, at either end. The key of its entry views
// that ID in one of these tunnels.
struct End {
  std::unordered_set<const Tunnel*> tunnels;
  size_t granted = 0;       // how many of them this ID granted
  size_t grantedBytes = 0;  // and their Cost()
};

// One group: its members and its tunnels, under its own lock (see hub.h).
struct Group {
  sync::RWMutex mu;
  // Joins and departures that wait for the thread handling this group's changes
  // (HubOptions::defer), in the order they came.
  struct Change {
    std::shared_ptr<Client> client;
    std::function<void()> done;  // a join's: called once it is done
    bool join = false;
  };
  std::mutex changesMu;
  std::deque<Change> changes;  // guarded by changesMu
  bool changing = false;       // guarded by changesMu
  // Guarded by mu.
  bool dead = false;  // removed from its shard: a Register that finds it looks again
  // The member whose Hash the shard's entry views; it moves to another member when this one
  // leaves or is replaced (under mu and the shard's mutex).
  const Client* keyOwner = nullptr;
  ViewMap<std::shared_ptr<Client>> members;        // keys view the members' IDs
  ViewMap<std::shared_ptr<const Tunnel>> tunnels;  // keys view the tunnels' IDs
  ViewMap<End> ends;
};

namespace {

namespace protocol = ::tolvane::protocol;
using log::Escape;
using SharedPayload = ClientConn::SharedPayload;

// A tunnel frame begins with the 16-byte tunnel id.
constexpr size_t kTunnelIDLength = 16;

// The group key is the group's only secret, so the registration line shows just its first 8
// and last 4 bytes, and only for keys of 13 bytes or more; a shorter key would show whole (or
// could not be cut at all), so both pieces stay empty.
constexpr size_t kHashHeadLength = 8;
constexpr size_t kHashTailLength = 4;

constexpr auto kLogWindow = std::chrono::seconds(1);

// What a count line of the log budgets calls each kind of ClientLine.
const char* LineKindName(size_t kind) {
  switch (static_cast<ClientLine>(kind)) {
    case ClientLine::kInvalid:
      return "invalid message";
    case ClientLine::kUnknown:
      return "unknown message type";
    case ClientLine::kRegistered:
      return "client registered";
    case ClientLine::kUnregistered:
      return "client unregistered";
    case ClientLine::kTakeover:
      return "takeover";
    case ClientLine::kReadError:
      return "read error";
  }
  return "client";
}

log::LineLimiter::Options LineLimits(const HubOptions& o) {
  log::LineLimiter::Options l;
  l.lines = kClientLogLinesPerSecond;
  l.window = kLogWindow;
  l.clock = o.clock;
  l.count = [](size_t kind, uint64_t left_out, const std::string& subject) {
    TOLVANE_LOG("[hub] %llu %s lines from %s suppressed", static_cast<unsigned long long>(left_out),
                LineKindName(kind), subject.c_str());
  };
  return l;
}

// What the hub holds and does, for the metrics. Counted by the thread doing the work.
const metrics::Gauge kGroups("tolvane_groups", "", "Groups with at least one member.");
const metrics::Gauge kTunnels("tolvane_tunnels", "", "Tunnels stored.");
const metrics::Gauge kShareClients("tolvane_clients", "mode=\"share\"",
                                   "Registered clients by mode.");
const metrics::Gauge kUseClients("tolvane_clients", "mode=\"use\"", "Registered clients by mode.");
const metrics::Counter kUnregistrations("tolvane_unregistrations_total", "",
                                        "Clients removed from their group.");

constexpr std::string_view kTextMessages = "tolvane_text_messages_total";
constexpr std::string_view kTextMessagesHelp =
    "Text messages received from registered clients, by type.";
const metrics::Counter kTextPing(kTextMessages, "type=\"ping\"", kTextMessagesHelp);
const metrics::Counter kTextDeviceList(kTextMessages, "type=\"device_list\"", kTextMessagesHelp);
const metrics::Counter kTextRequestDevice(kTextMessages, "type=\"request_device\"",
                                          kTextMessagesHelp);
const metrics::Counter kTextDeviceGranted(kTextMessages, "type=\"device_granted\"",
                                          kTextMessagesHelp);
const metrics::Counter kTextDeviceDenied(kTextMessages, "type=\"device_denied\"",
                                         kTextMessagesHelp);
const metrics::Counter kTextReleaseDevice(kTextMessages, "type=\"release_device\"",
                                          kTextMessagesHelp);
const metrics::Counter kTextDeviceReleased(kTextMessages, "type=\"device_released\"",
                                           kTextMessagesHelp);
const metrics::Counter kTextUnknown(kTextMessages, "type=\"unknown\"", kTextMessagesHelp);
const metrics::Counter kTextInvalid(kTextMessages, "type=\"invalid\"", kTextMessagesHelp);

const metrics::Counter kFramesForwarded("tolvane_tunnel_frames_forwarded_total", "",
                                        "Tunnel frames passed to the other end of their tunnel.");
const metrics::Counter kBytesForwarded(
    "tolvane_tunnel_bytes_forwarded_total", "",
    "Bytes of the tunnel frames passed on, tunnel ids included.");
constexpr std::string_view kFramesDropped = "tolvane_tunnel_frames_dropped_total";
constexpr std::string_view kFramesDroppedHelp = "Tunnel frames dropped, by reason.";
const metrics::Counter kDroppedNoTunnel(kFramesDropped, "reason=\"no_tunnel\"", kFramesDroppedHelp);
const metrics::Counter kDroppedOtherEndGone(kFramesDropped, "reason=\"other_end_gone\"",
                                            kFramesDroppedHelp);
constexpr std::string_view kGrantsNotStored = "tolvane_grants_not_stored_total";
constexpr std::string_view kGrantsNotStoredHelp =
    "Grants passed on without storing their tunnel, by reason.";
const metrics::Counter kNotStoredTunnelLimit(kGrantsNotStored, "reason=\"tunnel_limit\"",
                                             kGrantsNotStoredHelp);
const metrics::Counter kNotStoredByteLimit(kGrantsNotStored, "reason=\"byte_limit\"",
                                           kGrantsNotStoredHelp);
const metrics::Counter kNotStoredInUse(kGrantsNotStored, "reason=\"tunnel_id_in_use\"",
                                       kGrantsNotStoredHelp);

// The gauge of clients of `mode`, or null for a mode that is neither.
const metrics::Gauge* ClientsOf(std::string_view mode) {
  if (mode == "share") return &kShareClients;
  if (mode == "use") return &kUseClients;
  return nullptr;
}
void CountClient(std::string_view mode, int64_t delta) {
  if (const metrics::Gauge* g = ClientsOf(mode)) g->Add(delta);
}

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

template <class Msg>
SharedPayload Encode(const Msg& msg) {
  auto s = std::make_shared<std::string>();
  protocol::AppendJSON(msg, s.get());
  return s;
}

// Sends `msg` to every member of `g` other than `excludeID`, encoded once for all of them. The
// caller holds g.mu exclusively. Members that are leaving (thousands, while a group's members
// leave at once, each waiting for its turn) are passed over: their connections are over.
template <class Msg>
void Notify(Group& g, std::string_view excludeID, const Msg& msg) {
  SharedPayload payload;
  for (const auto& [id, member] : g.members) {
    if (member->Leaving() || member->ID == excludeID) continue;
    if (!payload) payload = Encode(msg);
    (void)member->WriteNotice(payload);
  }
}

// The member `id` of `g`, or null. The caller holds g.mu.
Client* FindMember(const Group& g, std::string_view id) {
  auto member = g.members.find(id);
  return member == g.members.end() ? nullptr : member->second.get();
}

// The tunnel table. The caller holds g.mu exclusively. Adding indexes `t` under both ends;
// removing takes it out of the table and the index and returns it, to be freed after the hold.
void AttachEnd(Group& g, std::string_view id, const Tunnel* t, bool grantedByID) {
  End& end = g.ends[id];  // a new entry's key views `id`, a string of `t`
  end.tunnels.insert(t);
  if (grantedByID) {
    end.granted++;
    end.grantedBytes += t->Cost();
  }
}

void DetachEnd(Group& g, std::string_view id, const Tunnel* t, bool grantedByID) {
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
  node.key() = other->ShareClient == id ? std::string_view(other->ShareClient)
                                        : std::string_view(other->UseClient);
  g.ends.insert(std::move(node));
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

}  // namespace

std::unique_ptr<Hub> NewHub(HubOptions options) {
  return std::make_unique<Hub>(std::move(options));
}

Hub::Hub(HubOptions o) : options(std::move(o)), lineLimits(LineLimits(options)) {}

Hub::~Hub() {
  // Members hold their group, and the group holds its members: part them, so that records
  // still held elsewhere (in tests) free what they can.
  for (Shard& shard : shards) {
    for (auto& [key, g] : shard.groups) {
      ViewMap<std::shared_ptr<Client>> members;
      ViewMap<std::shared_ptr<const Tunnel>> tunnels;
      std::unique_lock<sync::RWMutex> lock(g->mu);
      g->dead = true;
      members.swap(g->members);
      g->ends.clear();
      tunnels.swap(g->tunnels);
      lock.unlock();
      kGroups.Dec();
      kTunnels.Add(-static_cast<int64_t>(tunnels.size()));
      for (const auto& [id, member] : members) CountClient(member->Mode, -1);
    }
    shard.groups.clear();
  }
}

Hub::Shard& Hub::shardFor(std::string_view hash) {
  return shards[std::hash<std::string_view>()(hash) % kHubShards];
}

bool Hub::AllowLine(const Client& client, ClientLine kind) {
  return lineLimits.Allow(client.logKey, static_cast<size_t>(kind), client.ID);
}

void Hub::FlushLogLimits() { lineLimits.Sweep(); }

void Hub::rekey(Group& g, const Client* owner) {
  Shard& shard = shardFor(owner->Hash);
  std::lock_guard<std::mutex> lock(shard.mu);
  if (auto it = shard.groups.find(owner->Hash);
      it != shard.groups.end() && it->second.get() == &g) {
    auto node = shard.groups.extract(it);
    node.key() = owner->Hash;
    shard.groups.insert(std::move(node));
  }
  g.keyOwner = owner;
}

void Hub::logRegistered(const Client& client) {
  if (!AllowLine(client, ClientLine::kRegistered)) return;
  // Called once the client is in its group: without memory for the line, only the line is lost.
  try {
    std::string head, tail;
    if (std::string_view hash = client.Hash; hash.size() >= kHashHeadLength + 1 + kHashTailLength) {
      head = Escape(hash.substr(0, kHashHeadLength));
      tail = Escape(hash.substr(hash.size() - kHashTailLength));
    }
    TOLVANE_LOG("[hub] client registered: id=%s hash=%s..%s mode=%s name=%s",
                Escape(client.ID).c_str(), head.c_str(), tail.c_str(), Escape(client.Mode).c_str(),
                Escape(client.Name).c_str());
  } catch (const std::bad_alloc&) {
  }
}

std::shared_ptr<Group> Hub::findGroup(const Client& client) {
  Shard& shard = shardFor(client.Hash);
  std::lock_guard<std::mutex> lock(shard.mu);
  auto it = shard.groups.find(client.Hash);
  return it == shard.groups.end() ? nullptr : it->second;
}

bool Hub::Register(const std::shared_ptr<Client>& client, std::function<void()> done) {
  if (options.defer && done) {
    // An existing group takes the join in its order of changes; a thread already handling
    // them does it, and this one goes on at once.
    if (std::shared_ptr<Group> g = findGroup(*client)) {
      bool queued = false;
      {
        std::lock_guard<std::mutex> lock(g->changesMu);
        try {
          g->changes.push_back({client, std::move(done), true});
          queued = true;
        } catch (const std::bad_alloc&) {
          // No room to queue it: joined at once, below.
        }
        if (queued && g->changing) return false;
        if (queued) g->changing = true;
      }
      if (queued) {
        drainChanges(g, client.get());
        return true;
      }
    }
  }
  registerNow(client);
  return true;
}

void Hub::registerNow(const std::shared_ptr<Client>& client) {
  Shard& shard = shardFor(client->Hash);
  for (;;) {
    std::shared_ptr<Group> g = findGroup(*client);
    if (g == nullptr) {
      // A new group, with this client in it and its lock held before anyone can find it.
      auto fresh = std::make_shared<Group>();
      fresh->members.emplace(std::string_view(client->ID), client);
      fresh->keyOwner = client.get();
      std::unique_lock<sync::RWMutex> lock(fresh->mu);
      {
        std::lock_guard<std::mutex> shardLock(shard.mu);
        if (!shard.groups.try_emplace(std::string_view(client->Hash), fresh).second) continue;
      }
      client->group = std::move(fresh);
      kGroups.Inc();
      CountClient(client->Mode, 1);
      logRegistered(*client);  // alone: nobody to tell
      return;
    }
    if (join(g, client)) return;
  }
}

bool Hub::join(const std::shared_ptr<Group>& g, const std::shared_ptr<Client>& client) {
  std::shared_ptr<Client> replaced;  // evicted outside every lock
  {
    std::unique_lock<sync::RWMutex> lock(g->mu);
    // Its last member left between the lookup and the lock: the key names no group now.
    if (g->dead) return false;
    // A live member under this ID is replaced; the entry's key moves to the new record's ID.
    if (auto it = g->members.find(client->ID); it != g->members.end()) {
      auto node = g->members.extract(it);
      replaced = std::move(node.mapped());
      replaced->replaced = true;
      node.key() = client->ID;
      node.mapped() = client;
      g->members.insert(std::move(node));
      if (g->keyOwner == replaced.get()) rekey(*g, client.get());
      CountClient(replaced->Mode, -1);
    } else {
      g->members.emplace(std::string_view(client->ID), client);
    }
    CountClient(client->Mode, 1);
    client->group = g;
    logRegistered(*client);
    // The notice copies the client's fields: it is built only when someone else is in the group.
    if (g->members.size() > 1) {
      Notify(*g, client->ID,
             protocol::ClientJoined{std::string(protocol::TypeClientJoined), client->ID,
                                    client->Mode, client->Name});
    }
  }
  if (replaced != nullptr) replaced->Conn->Evict(kReplacedCloseCode, kReplacedCloseReason);
  return true;
}

void Hub::Unregister(const std::shared_ptr<Client>& client) {
  client->leaving.store(true, std::memory_order_relaxed);
  std::shared_ptr<Group> g = std::move(client->group);  // freed after the hold
  if (g == nullptr) return;
  if (options.defer) {
    bool queued = false;
    {
      std::lock_guard<std::mutex> lock(g->changesMu);
      try {
        g->changes.push_back({client, {}, false});
        queued = true;
      } catch (const std::bad_alloc&) {
        // No room to queue it: this thread departs at once, below.
      }
      if (queued && g->changing) return;  // the thread handling them takes this one too
      if (queued) g->changing = true;
    }
    if (queued) {
      drainChanges(g, nullptr);
      return;
    }
  }
  depart(g, client);
}

void Hub::drainChanges(const std::shared_ptr<Group>& g, const Client* self) {
  const auto start = std::chrono::steady_clock::now();
  for (bool first = true;; first = false) {
    Group::Change c;
    {
      std::lock_guard<std::mutex> lock(g->changesMu);
      if (g->changes.empty()) {
        g->changing = false;
        return;
      }
      if (!first && std::chrono::steady_clock::now() - start >= options.departureSlice) {
        // The rest waits while this thread carries on with its other work; it stays the one
        // handling the group's changes.
        break;
      }
      c = std::move(g->changes.front());
      g->changes.pop_front();
    }
    if (!c.join) {
      depart(g, c.client);
      continue;
    }
    // A group that died before the join is looked up again (or made anew).
    if (!join(g, c.client)) registerNow(c.client);
    if (c.client.get() != self && c.done) c.done();
  }
  try {
    options.defer([this, g] { drainChanges(g, nullptr); });
  } catch (const std::bad_alloc&) {
    drainChanges(g, nullptr);
  }
}

void Hub::depart(const std::shared_ptr<Group>& g, const std::shared_ptr<Client>& client) {
  std::vector<const Tunnel*> naming;
  std::vector<std::shared_ptr<const Tunnel>> removed;  // freed after the hold
  {
    std::unique_lock<sync::RWMutex> lock(g->mu);
    // Only while the entry holds this very record: a replaced client leaves its successor be.
    auto it = g->members.find(client->ID);
    if (it == g->members.end() || it->second != client) return;
    // Only the tunnels that name this ID, in this group. What needs memory comes first, so
    // that nothing below can fail half way.
    if (auto end = g->ends.find(client->ID); end != g->ends.end()) {
      naming.assign(end->second.tunnels.begin(), end->second.tunnels.end());
      removed.reserve(naming.size());
    }
    g->members.erase(it);
    CountClient(client->Mode, -1);
    kUnregistrations.Add();
    // The first removals may free the index entry, but each record stays until `removed` goes.
    for (const Tunnel* t : naming) removed.push_back(RemoveTunnel(*g, t->ID));

    // The line needs memory of its own: without it the line is lost, never the departure (a
    // shard left with the group would keep a key viewing the Hash of a freed record).
    if (AllowLine(*client, ClientLine::kUnregistered)) {
      try {
        TOLVANE_LOG("[hub] client unregistered: id=%s name=%s", Escape(client->ID).c_str(),
                    Escape(client->Name).c_str());
      } catch (const std::bad_alloc&) {
      }
    }
    if (g->members.empty()) {
      // The last member: the group goes. A Register that already found it sees `dead`.
      g->dead = true;
      Shard& shard = shardFor(client->Hash);
      std::lock_guard<std::mutex> shardLock(shard.mu);
      auto entry = shard.groups.find(client->Hash);
      if (entry != shard.groups.end() && entry->second == g) shard.groups.erase(entry);
      kGroups.Dec();
    } else {
      if (g->keyOwner == client.get()) rekey(*g, g->members.begin()->second.get());
      Notify(*g, client->ID,
             protocol::ClientLeft{std::string(protocol::TypeClientLeft), client->ID});
    }
  }
  countVisits(naming.size());
}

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
    handleDeviceList(sender, data, congested);
  } else if (type == protocol::TypeRequestDevice) {
    kTextRequestDevice.Add();
    handleRequestDevice(sender, data, congested);
  } else if (type == protocol::TypeDeviceGranted) {
    kTextDeviceGranted.Add();
    handleDeviceGranted(sender, data, congested);
  } else if (type == protocol::TypeDeviceDenied) {
    kTextDeviceDenied.Add();
    handleDeviceDenied(sender, data, congested);
  } else if (type == protocol::TypeReleaseDevice) {
    kTextReleaseDevice.Add();
    handleReleaseDevice(sender, data, congested);
  } else if (type == protocol::TypeDeviceReleased) {
    kTextDeviceReleased.Add();
    if (passable(*sender, data)) fanOutToUsers(*sender, data, congested);
  } else {
    kTextUnknown.Add();
    if (AllowLine(*sender, ClientLine::kUnknown)) {
      TOLVANE_LOG("[hub] unknown message type from %s: %s", Escape(sender->ID).c_str(),
                  Escape(type).c_str());
    }
  }
}

bool Hub::passable(Client& sender, std::string_view data) {
  // Standard clients fail their connection on a text message that is not UTF-8.
  if (ValidText(data)) return true;
  if (AllowLine(sender, ClientLine::kInvalid)) {
    TOLVANE_LOG("[hub] invalid message from %s: text is not valid UTF-8",
                Escape(sender.ID).c_str());
  }
  return false;
}

void Hub::fanOutToUsers(const Client& sender, std::string_view data, Congested* congested) {
  Group* g = sender.group.get();
  if (g == nullptr) return;
  std::shared_lock<sync::RWMutex> lock(g->mu);
  if (sender.replaced) return;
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

void Hub::handleDeviceList(const std::shared_ptr<Client>& sender, std::string_view data,
                           Congested* congested) {
  if (sender->Mode != "share") return;
  if (!passable(*sender, data)) return;
  fanOutToUsers(*sender, data, congested);
}

void Hub::handleRequestDevice(const std::shared_ptr<Client>& sender, std::string_view data,
                              Congested* congested) {
  protocol::RequestDevice req;
  if (!protocol::Decode(data, &req).ok()) return;
  Group* g = sender->group.get();
  if (g == nullptr) return;
  std::shared_lock<sync::RWMutex> lock(g->mu);
  if (sender->replaced) return;
  Client* target = FindMember(*g, req.TargetClient);
  if (target == nullptr || target->Mode != "share") return;
  (void)target->WriteJSON(
      protocol::RelayedRequest{std::move(req.BusID), sender->ID, std::move(req.RequestID),
                               std::move(req.TargetClient)},
      congested);
}

void Hub::handleDeviceGranted(const std::shared_ptr<Client>& sender, std::string_view data,
                              Congested* congested) {
  protocol::GrantWithTarget grant;
  if (!protocol::Decode(data, &grant).ok()) return;
  if (!passable(*sender, data)) return;
  Group* g = sender->group.get();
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
    if (sender->replaced) return;
    // What this ID has granted in the group, less the tunnels that this grant would replace:
    // the one under its tunnel id if it granted that one too, and any other that it granted to
    // the same user for the same bus id (a user that lost its connection and asked again: a
    // later release must not find the stale tunnel instead of this one).
    size_t granted = 0, bytes = 0;
    std::vector<const Tunnel*> older;
    if (auto end = g->ends.find(sender->ID); end != g->ends.end()) {
      granted = end->second.granted;
      bytes = end->second.grantedBytes;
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
  countVisits(visits);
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
  if (sender->replaced) return;
  if (Client* target = FindMember(*g, t.UseClient)) (void)target->WriteText(data, congested);
}

void Hub::handleDeviceDenied(const std::shared_ptr<Client>& sender, std::string_view data,
                             Congested* congested) {
  protocol::DenialWithTarget denial;
  if (!protocol::Decode(data, &denial).ok()) return;
  if (!passable(*sender, data)) return;
  Group* g = sender->group.get();
  if (g == nullptr) return;
  std::shared_lock<sync::RWMutex> lock(g->mu);
  if (sender->replaced) return;
  if (Client* target = FindMember(*g, denial.TargetClient))
    (void)target->WriteText(data, congested);
}

void Hub::handleReleaseDevice(const std::shared_ptr<Client>& sender, std::string_view data,
                              Congested* congested) {
  protocol::ReleaseDevice rel;
  if (!protocol::Decode(data, &rel).ok()) return;
  Group* g = sender->group.get();
  if (g == nullptr) return;
  std::shared_ptr<const Tunnel> removed;  // freed after the hold
  uint64_t visits = 0;
  {
    std::unique_lock<sync::RWMutex> lock(g->mu);
    if (sender->replaced) return;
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
  countVisits(visits);
  if (removed != nullptr) TOLVANE_LOG("[hub] tunnel closed: %s", Escape(removed->ID).c_str());

  std::shared_lock<sync::RWMutex> lock(g->mu);
  if (sender->replaced) return;
  if (Client* target = FindMember(*g, rel.TargetClient)) {
    (void)target->WriteJSON(
        protocol::RelayedRelease{std::move(rel.BusID), sender->ID, std::move(rel.TargetClient)},
        congested);
  }
}

void Hub::HandleBinaryMessage(const std::shared_ptr<Client>& sender, std::string_view data,
                              Congested* congested) {
  Group* g = sender->group.get();
  if (data.size() < kTunnelIDLength || g == nullptr) {
    kDroppedNoTunnel.Add();
    return;
  }
  // One shared hold from the tunnel lookup through the write: the write only queues.
  std::shared_lock<sync::RWMutex> lock(g->mu);
  auto it = sender->replaced ? g->tunnels.end() : g->tunnels.find(data.substr(0, kTunnelIDLength));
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
  if (target == nullptr || !target->WriteBinary(data, congested).ok()) {
    kDroppedOtherEndGone.Add();
    return;
  }
  kFramesForwarded.Add();
  kBytesForwarded.Add(data.size());
}

}  // namespace tolvane::relay

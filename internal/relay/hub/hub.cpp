// The hub's groups: the shards that map group keys to groups, joins and departures (with the
// queue that makes one group's changes one at a time, their presence notices and their log
// lines in the group's order), replacement under the same ID, and the log budgets. Messages
// from registered clients are in messages.cpp, the tunnel table in group.cpp.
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
#include "internal/relay/hub/group.h"
#include "internal/relay/hub/hub_metrics.h"
#include "internal/sync/rwmutex.h"

namespace tolvane::relay {

// What the hub holds and does, for the metrics (see hub_metrics.h). Counted by the thread doing
// the work.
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

namespace {

namespace protocol = ::tolvane::protocol;
using log::Escape;
using SharedPayload = ClientConn::SharedPayload;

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

// The gauge of clients of `mode`, or null for a mode that is neither.
const metrics::Gauge* ClientsOf(std::string_view mode) {
  if (mode == "share") return &kShareClients;
  if (mode == "use") return &kUseClients;
  return nullptr;
}
void CountClient(std::string_view mode, int64_t delta) {
  if (const metrics::Gauge* g = ClientsOf(mode)) g->Add(delta);
}

template <class Msg>
SharedPayload Encode(const Msg& msg) {
  auto s = std::make_shared<std::string>();
  protocol::AppendJSON(msg, s.get());
  return s;
}

// Sends `msg` to every member of `g` other than `exclude_id`, encoded once for all of them. The
// caller holds g.mu exclusively. Members that are leaving (thousands, while a group's members
// leave at once, each waiting for its turn) are passed over: their connections are over.
template <class Msg>
void Notify(Group& g, std::string_view exclude_id, const Msg& msg) {
  SharedPayload payload;
  for (const auto& [id, member] : g.members) {
    if (member->Leaving() || member->ID == exclude_id) continue;
    if (!payload) payload = Encode(msg);
    (void)member->WriteNotice(payload);
  }
}

}  // namespace

std::unique_ptr<Hub> NewHub(HubOptions options) {
  return std::make_unique<Hub>(std::move(options));
}

Hub::Hub(HubOptions o) : options_(std::move(o)), line_limits_(LineLimits(options_)) {}

Hub::~Hub() {
  // Members hold their group, and the group holds its members: part them, so that records
  // still held elsewhere (in tests) free what they can.
  for (Shard& shard : shards_) {
    for (auto& [key, g] : shard.groups) {
      ViewMap<std::shared_ptr<Client>> members;
      ViewMap<std::shared_ptr<const Tunnel>> tunnels;
      std::unique_lock<sync::RWMutex> lock(g->mu);
      g->dead = true;
      members.swap(g->members);
      TakeAllTunnels(*g, &tunnels);
      lock.unlock();
      kGroups.Dec();
      for (const auto& [id, member] : members) CountClient(member->Mode, -1);
    }
    shard.groups.clear();
  }
}

Hub::Shard& Hub::ShardFor(std::string_view hash) {
  return shards_[std::hash<std::string_view>()(hash) % kHubShards];
}

bool Hub::AllowLine(const Client& client, ClientLine kind) {
  return line_limits_.Allow(client.log_key_, static_cast<size_t>(kind), client.ID);
}

void Hub::FlushLogLimits() { line_limits_.Sweep(); }

void Hub::Rekey(Group& g, const Client* owner) {
  Shard& shard = ShardFor(owner->Hash);
  std::lock_guard<std::mutex> lock(shard.mu);
  if (auto it = shard.groups.find(owner->Hash);
      it != shard.groups.end() && it->second.get() == &g) {
    auto node = shard.groups.extract(it);
    node.key() = owner->Hash;
    shard.groups.insert(std::move(node));
  }
  g.key_owner = owner;
}

void Hub::WriteLine(const Client& client, ClientLine kind) {
  if (!AllowLine(client, kind)) return;
  // Written after the change it tells of: without memory for it, only the line is lost.
  try {
    if (kind == ClientLine::kUnregistered) {
      TOLVANE_LOG("[hub] client unregistered: id=%s name=%s", Escape(client.ID).c_str(),
                  Escape(client.Name).c_str());
      return;
    }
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

std::unique_ptr<PendingLine> Hub::NewLine(const std::shared_ptr<Client>& client, ClientLine kind) {
  return std::unique_ptr<PendingLine>(new (std::nothrow) PendingLine{client, kind, nullptr});
}

void Hub::QueueLine(Group& g, std::unique_ptr<PendingLine> line) {
  std::lock_guard<std::mutex> lock(g.lines_mu);
  PendingLine* raw = line.get();
  if (g.last_line != nullptr) {
    g.last_line->next = std::move(line);
  } else {
    g.lines = std::move(line);
  }
  g.last_line = raw;
}

void Hub::WriteQueuedLines(Group& g) {
  std::unique_lock<std::mutex> lock(g.lines_mu);
  if (g.writing_lines) return;  // that thread writes these lines too
  g.writing_lines = true;
  while (g.lines != nullptr) {
    std::unique_ptr<PendingLine> first = std::move(g.lines);
    g.last_line = nullptr;
    lock.unlock();
    while (first != nullptr) {
      WriteLine(*first->client, first->kind);
      first = std::move(first->next);
    }
    lock.lock();
  }
  g.writing_lines = false;
}

std::shared_ptr<Group> Hub::FindGroup(const Client& client) {
  Shard& shard = ShardFor(client.Hash);
  std::lock_guard<std::mutex> lock(shard.mu);
  auto it = shard.groups.find(client.Hash);
  return it == shard.groups.end() ? nullptr : it->second;
}

bool Hub::Register(const std::shared_ptr<Client>& client, std::function<void()> done) {
  if (options_.defer && done) {
    // An existing group takes the join in its order of changes; a thread already handling
    // them does it, and this one goes on at once.
    if (std::shared_ptr<Group> g = FindGroup(*client)) {
      bool queued = false;
      {
        std::lock_guard<std::mutex> lock(g->changes_mu);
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
        DrainChanges(g, client.get());
        return true;
      }
    }
  }
  RegisterNow(client);
  return true;
}

void Hub::RegisterNow(const std::shared_ptr<Client>& client) {
  Shard& shard = ShardFor(client->Hash);
  for (;;) {
    std::shared_ptr<Group> g = FindGroup(*client);
    if (g == nullptr) {
      // A new group, with this client in it and its lock held before anyone can find it.
      auto fresh = std::make_shared<Group>();
      fresh->members.emplace(std::string_view(client->ID), client);
      fresh->key_owner = client.get();
      std::unique_ptr<PendingLine> line = NewLine(client, ClientLine::kRegistered);
      const bool in_order = line != nullptr;
      {
        std::unique_lock<sync::RWMutex> lock(fresh->mu);
        {
          std::lock_guard<std::mutex> shard_lock(shard.mu);
          if (!shard.groups.try_emplace(std::string_view(client->Hash), fresh).second) continue;
        }
        client->group_ = fresh;
        kGroups.Inc();
        CountClient(client->Mode, 1);
        if (in_order) QueueLine(*fresh, std::move(line));  // alone: nobody to tell
      }
      in_order ? WriteQueuedLines(*fresh) : WriteLine(*client, ClientLine::kRegistered);
      return;
    }
    if (Join(g, client)) return;
  }
}

bool Hub::Join(const std::shared_ptr<Group>& g, const std::shared_ptr<Client>& client) {
  std::shared_ptr<Client> replaced;  // evicted outside every lock
  std::unique_ptr<PendingLine> line = NewLine(client, ClientLine::kRegistered);
  const bool in_order = line != nullptr;
  {
    std::unique_lock<sync::RWMutex> lock(g->mu);
    // Its last member left between the lookup and the lock: the key names no group now.
    if (g->dead) return false;
    // A live member under this ID is replaced; the entry's key moves to the new record's ID.
    if (auto it = g->members.find(client->ID); it != g->members.end()) {
      auto node = g->members.extract(it);
      replaced = std::move(node.mapped());
      replaced->replaced_ = true;
      node.key() = client->ID;
      node.mapped() = client;
      g->members.insert(std::move(node));
      if (g->key_owner == replaced.get()) Rekey(*g, client.get());
      CountClient(replaced->Mode, -1);
    } else {
      g->members.emplace(std::string_view(client->ID), client);
    }
    CountClient(client->Mode, 1);
    client->group_ = g;
    if (in_order) QueueLine(*g, std::move(line));
    // The notice copies the client's fields: it is built only when someone else is in the group.
    if (g->members.size() > 1) {
      Notify(*g, client->ID,
             protocol::ClientJoined{std::string(protocol::TypeClientJoined), client->ID,
                                    client->Mode, client->Name});
    }
  }
  in_order ? WriteQueuedLines(*g) : WriteLine(*client, ClientLine::kRegistered);
  if (replaced != nullptr) replaced->Connection->Evict(kReplacedCloseCode, kReplacedCloseReason);
  return true;
}

void Hub::Unregister(const std::shared_ptr<Client>& client) {
  client->leaving_.store(true, std::memory_order_relaxed);
  std::shared_ptr<Group> g = std::move(client->group_);  // freed after the hold
  if (g == nullptr) return;
  if (options_.defer) {
    bool queued = false;
    {
      std::lock_guard<std::mutex> lock(g->changes_mu);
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
      DrainChanges(g, nullptr);
      return;
    }
  }
  Depart(g, client);
}

void Hub::DrainChanges(const std::shared_ptr<Group>& g, const Client* self) {
  const auto start = std::chrono::steady_clock::now();
  for (bool first = true;; first = false) {
    Group::Change c;
    {
      std::lock_guard<std::mutex> lock(g->changes_mu);
      if (g->changes.empty()) {
        g->changing = false;
        return;
      }
      if (!first && std::chrono::steady_clock::now() - start >= options_.departure_slice) {
        // The rest waits while this thread carries on with its other work; it stays the one
        // handling the group's changes.
        break;
      }
      c = std::move(g->changes.front());
      g->changes.pop_front();
    }
    if (!c.join) {
      Depart(g, c.client);
      continue;
    }
    // A group that died before the join is looked up again (or made anew).
    if (!Join(g, c.client)) RegisterNow(c.client);
    if (c.client.get() != self && c.done) c.done();
  }
  try {
    options_.defer([this, g] { DrainChanges(g, nullptr); });
  } catch (const std::bad_alloc&) {
    DrainChanges(g, nullptr);
  }
}

void Hub::Depart(const std::shared_ptr<Group>& g, const std::shared_ptr<Client>& client) {
  std::vector<const Tunnel*> naming;
  std::vector<std::shared_ptr<const Tunnel>> removed;  // freed after the hold
  std::unique_ptr<PendingLine> line = NewLine(client, ClientLine::kUnregistered);
  const bool in_order = line != nullptr;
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
    if (in_order) QueueLine(*g, std::move(line));

    if (g->members.empty()) {
      // The last member: the group goes. A Register that already found it sees `dead`.
      g->dead = true;
      Shard& shard = ShardFor(client->Hash);
      std::lock_guard<std::mutex> shard_lock(shard.mu);
      auto entry = shard.groups.find(client->Hash);
      if (entry != shard.groups.end() && entry->second == g) shard.groups.erase(entry);
      kGroups.Dec();
    } else {
      if (g->key_owner == client.get()) Rekey(*g, g->members.begin()->second.get());
      Notify(*g, client->ID,
             protocol::ClientLeft{std::string(protocol::TypeClientLeft), client->ID});
    }
  }
  in_order ? WriteQueuedLines(*g) : WriteLine(*client, ClientLine::kUnregistered);
  CountVisits(naming.size());
}

}  // namespace tolvane::relay

// The hub's record of one group and its tunnel table, shared by the hub's files only (hub.cpp:
// joins and departures; messages.cpp: signalling and tunnel frames). What the locks guard is in
// hub.h; every function here expects its caller to hold the group's lock as it says.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "internal/relay/hub/client.h"
#include "internal/relay/hub/hub.h"
#include "internal/sync/rwmutex.h"

namespace tolvane::relay {

// The tunnels of one group that name one client ID, at either end. The key of its entry views
// that ID in one of these tunnels.
struct ClientTunnels {
  std::unordered_set<const Tunnel*> tunnels;
  size_t granted = 0;        // how many of them this ID granted
  size_t granted_bytes = 0;  // and their Cost()
};

// The log line of one join or departure, waiting for its turn.
struct PendingLine {
  std::shared_ptr<Client> client;
  ClientLine kind;
  std::unique_ptr<PendingLine> next;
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
  std::mutex changes_mu;
  std::deque<Change> changes;  // guarded by changes_mu
  bool changing = false;       // guarded by changes_mu
  // Guarded by mu.
  bool dead = false;  // removed from its shard: a Register that finds it looks again
  // The member whose Hash the shard's entry views; it moves to another member when this one
  // leaves or is replaced (under mu and the shard's mutex).
  const Client* key_owner = nullptr;
  ViewMap<std::shared_ptr<Client>> members;        // keys view the members' IDs
  ViewMap<std::shared_ptr<const Tunnel>> tunnels;  // keys view the tunnels' IDs
  ViewMap<ClientTunnels> ends;
  // The log lines of joins and departures made and not yet written, in the order the group
  // made them: added under mu held exclusively, written after the hold by one thread at a
  // time (Hub::WriteQueuedLines).
  std::mutex lines_mu;
  std::unique_ptr<PendingLine> lines;  // guarded by lines_mu, and so are the two below
  PendingLine* last_line = nullptr;
  bool writing_lines = false;
};

// The member `id` of `g`, or null. The caller holds g.mu.
Client* FindMember(const Group& g, std::string_view id);

// The tunnel table. The caller holds g.mu exclusively. Adding indexes `t` under both ends;
// removing takes it out of the table and the index and returns it, to be freed after the hold;
// taking all moves every tunnel to *out (for the hub's destructor).
void AddTunnel(Group& g, std::shared_ptr<const Tunnel> t);
std::shared_ptr<const Tunnel> RemoveTunnel(Group& g, std::string_view id);
void TakeAllTunnels(Group& g, ViewMap<std::shared_ptr<const Tunnel>>* out);

}  // namespace tolvane::relay

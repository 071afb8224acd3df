// Hub: the relay's shared state of groups and tunnels, and every operation on it.
//
// State is kept per group: a Group holds its members (client ID -> Client) and its tunnels
// (tunnel id -> Tunnel, with an index by client ID) under the group's own writer-preferring
// reader/writer lock. The hub itself only maps group keys to groups, spread over kHubShards
// shards, each a map under a plain mutex. Unrelated groups share no lock but, now and then, a
// shard's mutex for one map operation; nothing waits under a shard's mutex.
//
// Locks, and their order:
//   1. A group's lock. Register and Unregister hold it exclusively around their change and its
//      presence notices, so every member sees joins and departures in the order the group made
//      them; their log lines take their turn under it too but are written after it, still in
//      the group's order (a small lock of the group's guards the waiting lines). A grant or a
//      release holds it exclusively around its change to the tunnels; every lookup and every
//      forward holds it shared, the write to the recipient included (a write only queues, see
//      client.h). A thread holds at most one group's lock at a time.
//   2. A shard's mutex, only to find, add, re-key or remove a group's entry. It is taken alone,
//      or inside a group's lock (when a member leaves or is replaced); never the other way round,
//      so nothing ever waits for a group's lock while holding a shard's mutex. (A new group's
//      lock is taken before the group is published, when no one else can hold it.)
//   3. A group's queue of changes (HubOptions::defer), only to add or take one join or
//      departure. With it, joins and departures of one group are done one at a time, in the
//      order they came, by whichever thread found the group idle; the others return at once, so
//      that thousands of clients joining or leaving one group hold up no other group's thread.
// No group's lock or shard's mutex is held while a log line is written, nor while an evicted
// connection is told. The log budgets (see below) have locks of their own, taken alone and held
// for nothing else.
//
// A Client finds its group through the record itself from Register on, so messages look up no
// shard. Nothing is copied per entry: every map key is a view into a record that the map holds
// (a shard's key views the group key of one of the group's members). A group lives while it has
// members; all its tunnels were granted by members, since a client's departure removes every
// tunnel of its group that names its ID.
//
// Registering an ID that a live member of the group holds replaces that member: the new record
// takes its place (and its tunnels, which name the ID), and the old connection is evicted with
// a close frame of kReplacedCloseCode, "replaced". From then nothing that the replaced client
// sends is handled in the group (a "ping" is still answered, to it alone), and its Unregister
// changes nothing there.
//
// A tunnel belongs to the group of the client that granted it: frames, releases and departures
// only ever reach the tunnels of their own client's group. A live tunnel id belongs to the
// client ID that granted it: a grant from another ID under that id stores nothing. A release
// removes only a tunnel whose using end is the sender, whose bus id matches and whose sharing
// end is the release's target. Messages passed on as received bytes are passed on only when
// they are valid UTF-8.
//
// What one client can make the hub keep is bounded: at most kMaxTunnelsPerClient tunnels
// granted under one client ID in one group, keeping at most kMaxTunnelBytesPerClient bytes of
// tunnel ids, use-end ids and bus ids. A grant beyond either bound stores no tunnel, is logged,
// and is passed on all the same. A grant by a sharer of a bus id that it has granted to the
// same user under another tunnel id replaces that older tunnel.
//
// The log lines that a client causes (ClientLine: its registrations, departures, takeovers and
// read errors, "invalid message", "unknown message type") are limited to
// kClientLogLinesPerSecond of each kind per group key and client ID, whichever connection
// causes them, so a storm of connections under one ID logs no more than one client does; the
// lines left out are counted in one line per kind, "[hub] N KIND lines from ID suppressed",
// before that kind's next line or once its second is over (FlushLogLimits).
//
// One Hub exists per process, made by NewHub and owned by the Relay. Any thread may call any
// operation at any time; one connection's operations come one after the other (Register, its
// messages in arrival order, Unregister). No operation waits for a client.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/log/limit.h"
#include "internal/relay/hub/client.h"

namespace tolvane::relay {

// The most tunnels one client ID may have granted in one group, and the most bytes of tunnel
// ids, use-end ids and bus ids those tunnels may keep.
inline constexpr size_t kMaxTunnelsPerClient = 1024;
inline constexpr size_t kMaxTunnelBytesPerClient = 65536;
// The most lines of each ClientLine kind that one client ID in one group causes per second.
inline constexpr uint32_t kClientLogLinesPerSecond = 5;
// The close frame that a connection replaced by a newer one of its client gets.
inline constexpr uint16_t kReplacedCloseCode = 4000;
inline constexpr std::string_view kReplacedCloseReason = "replaced";

// The kinds of log lines that clients cause, each limited on its own.
enum class ClientLine : uint8_t {
  kInvalid,       // "[hub] invalid message from ..."
  kUnknown,       // "[hub] unknown message type from ..."
  kRegistered,    // "[hub] client registered: ..."
  kUnregistered,  // "[hub] client unregistered: ..."
  kTakeover,      // the line of a connection dropped for a newer one of its client
  kReadError,     // the line of a connection that the client ended with a close code
};
// How many maps the group keys are spread over.
inline constexpr size_t kHubShards = 64;

// One granted device between a sharing and a using client, in the group of the sharing client
// (the one that granted it). Its ends are client IDs. Never modified once stored, only replaced
// or removed.
struct Tunnel {
  std::string ID, ShareClient, UseClient, BusID;

  // The bytes that count against the granting client's bound.
  size_t Cost() const { return ID.size() + UseClient.size() + BusID.size(); }
};

struct PendingLine;

// A map keyed by views into the strings of the records that it holds.
template <class V>
using ViewMap = std::unordered_map<std::string_view, V>;

struct HubOptions {
  // The clock of the log budgets; the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // When set, joins and departures do not wait for their group: a change to a group whose
  // changes another thread is handling is left to that thread, which hands what remains to
  // `defer` (to be run soon on the same thread, between other work) every 5 ms. A
  // group that thousands of members join or leave at once then holds up one thread for a few
  // milliseconds at a time instead of every thread for the whole crowd. When empty, each
  // Register and Unregister does its own change before it returns.
  std::function<void(std::function<void()>)> defer;
  // How long one thread handles a group's changes before it hands the rest to `defer`.
  // Longer slices form a large group sooner (each member's notices go out in fewer, larger
  // writes); shorter ones keep the connections of the handling thread's loop waiting less.
  std::chrono::nanoseconds departure_slice = std::chrono::milliseconds(5);
};

class Hub {
 public:
  explicit Hub(HubOptions options = {});
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Stores `client` in its group under its ID, logs it and sends "client_joined" to the other
  // members. A live member under that ID is replaced and its connection evicted. The new client
  // is sent nothing.
  //
  // With HubOptions::defer and a `done`, a join into a group whose changes another thread is
  // handling is left to that thread: Register then returns false at once, and `done` is called
  // (on that thread) once the client is registered; the caller must not hand the hub the
  // client's messages before. Otherwise it returns true, registered.
  bool Register(const std::shared_ptr<Client>& client, std::function<void()> done = {});
  // While the group's entry under the client's ID still holds this client: removes it and every
  // tunnel of the group naming the ID, logs it and sends "client_left" to the remaining
  // members. Otherwise (replaced, or never registered) does nothing. With HubOptions::defer,
  // the departure may be done by another thread, after this returns, in the order the
  // departures came.
  void Unregister(const std::shared_ptr<Client>& client);
  // Handles one text message received from `sender` after its registration: answers "ping",
  // passes the six signalling messages on within the sender's group, keeps the tunnel table.
  void HandleTextMessage(const std::shared_ptr<Client>& sender, std::string_view data,
                         Congested* congested = nullptr);
  // Passes one binary tunnel frame to the other end of its tunnel, both looked up in the
  // sender's group. Frames that cannot be routed are dropped silently. `handover`: what the
  // sender's read passed with the frame, handed to the write.
  void HandleBinaryMessage(const std::shared_ptr<Client>& sender, std::string_view data,
                           Congested* congested = nullptr, websocket::Handover* handover = nullptr);

  // Whether the client's budget for `kind` allows one more line now (for the lines that the
  // server writes about a client); first writes the line counting what an ended window left
  // out. Any thread.
  bool AllowLine(const Client& client, ClientLine kind);
  // Writes the count lines of the log budgets whose second is over, and forgets budgets no
  // longer in use. For a timer, a few times a second; any thread.
  void FlushLogLimits();

 private:
  struct alignas(64) Shard {
    std::mutex mu;
    ViewMap<std::shared_ptr<Group>> groups;  // keys view the Hash of a member of each group
  };

  void HandleDeviceList(const std::shared_ptr<Client>& sender, std::string_view data,
                        Congested* congested);
  void HandleRequestDevice(const std::shared_ptr<Client>& sender, std::string_view data,
                           Congested* congested);
  void HandleDeviceGranted(const std::shared_ptr<Client>& sender, std::string_view data,
                           Congested* congested);
  void HandleDeviceDenied(const std::shared_ptr<Client>& sender, std::string_view data,
                          Congested* congested);
  void HandleReleaseDevice(const std::shared_ptr<Client>& sender, std::string_view data,
                           Congested* congested);
  // The two fan-outs: every "use" member of the sender's group but the sender gets `data`.
  void FanOutToUsers(const Client& sender, std::string_view data, Congested* congested);
  // Whether `data` may be passed on as received: valid UTF-8. Otherwise logs why not.
  bool MayPassOn(Client& sender, std::string_view data);

  Shard& ShardFor(std::string_view hash);
  // Makes the shard's entry of `g` view the Hash of `owner`, a member. The caller holds g.mu
  // exclusively.
  void Rekey(Group& g, const Client* owner);
  // One departure, under the group's lock; one join (false when the group died first); a
  // registration from the lookup on; the queue of a group's joins and departures (`self`, the
  // caller's own join, is not told through its `done`).
  void Depart(const std::shared_ptr<Group>& g, const std::shared_ptr<Client>& client);
  bool Join(const std::shared_ptr<Group>& g, const std::shared_ptr<Client>& client);
  void RegisterNow(const std::shared_ptr<Client>& client);
  std::shared_ptr<Group> FindGroup(const Client& client);
  // The log lines of joins and departures. The line of a change is made before the group's
  // lock (null without memory: then it is written at once after the hold, out of turn), queued
  // under it, and written after it, in the group's order, by whichever thread finds no other
  // writing the group's lines.
  void WriteLine(const Client& client, ClientLine kind);
  static std::unique_ptr<PendingLine> NewLine(const std::shared_ptr<Client>& client,
                                              ClientLine kind);
  static void QueueLine(Group& g, std::unique_ptr<PendingLine> line);
  void WriteQueuedLines(Group& g);
  void DrainChanges(const std::shared_ptr<Group>& g, const Client* self);
  void CountVisits(uint64_t n) { tunnel_visits_.fetch_add(n, std::memory_order_relaxed); }

  // The hub's tests read tunnel_visits_.
  friend class HubTest;

  const HubOptions options_;
  log::LineLimiter line_limits_;
  std::array<Shard, kHubShards> shards_;
  // The tunnel records that grants, releases and departures have examined, so that a test can
  // tell that they look at their own client's tunnels only.
  alignas(64) std::atomic<uint64_t> tunnel_visits_{0};
};

std::unique_ptr<Hub> NewHub(HubOptions options = {});

}  // namespace tolvane::relay

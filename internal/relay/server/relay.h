// Relay: the relay's front end. It owns the one Hub, listens for HTTP on its address, answers
// "/health", and runs every WebSocket connection on "/ws" from the handshake through
// registration, reading and keep-alive to teardown.
//
// Build one on the main thread; it owns the event loops (one per core by default,
// each on a thread of its own) that carry every connection, from its HTTP request through the
// handshake and registration to its teardown; keep-alive pings and deadlines are timers of the
// connection's loop. Run serves on the calling thread for the life of the process. No
// connection holds a thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/loop/loop.h"

namespace tolvane::relay {

// Timings of the connection life. The defaults are the relay's fixed values; tests shorten them.
struct RelayOptions {
  std::chrono::milliseconds ping_period{30000};
  std::chrono::milliseconds read_timeout{60000};
  // Every write to a registered client gives up after this long and drops that client, so a
  // client that stops reading cannot hold the hub.
  std::chrono::milliseconds write_timeout{10000};
  // A client that keeps its queue congested this long, whatever trickle it reads, is dropped.
  std::chrono::milliseconds slow_consumer_limit{30000};
  // A text or binary message must be complete this long after its first frame arrived.
  std::chrono::milliseconds message_timeout{60000};
  // Bytes the relay may hold for all clients together (send queues, messages being read,
  // registration fields); 0 means a quarter of the memory the process may use, followed as it
  // changes.
  size_t memory_budget = 0;
  // Event loops, one thread each; 0 means one per CPU the process may run on.
  size_t loops = 0;
  // How long a loop that just had work polls for more before it sleeps (at most; it adapts,
  // and an idle loop does not poll). 0: never.
  std::chrono::microseconds loop_poll{200};
  // "host:port" of the metrics listener (GET /metrics), served on the same loops; empty means
  // none. Run listens on it after the main address.
  std::string metrics_addr = {};
  // The clock of the loops and the hub (a test's, which moves only when told); empty: the
  // steady clock.
  loop::ClockFn clock = {};
};

class Relay {
 public:
  Relay(std::string addr, RelayOptions options = {});
  // Stops the metrics listener and the loops; every connection still open ends as if its peer
  // had gone. Not while Run runs.
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Logs "[relay] starting on <addr>", listens and serves; returns only when listening or
  // accepting fails for good. With a metrics address it also listens there (logging "[relay]
  // metrics listening on <host>:<port>") and serves it on a thread of its own.
  Error Run();

 private:
  // The relay's own tests take Run's steps one at a time (so that the port of "host:0" is
  // known, and serving can be stopped).
  friend class RelayTest;

  // Listens on the address, without Run's log lines.
  Error Listen();
  // The bound port, once listening.
  int Port() const;
  // Serves until Shutdown or a failure to accept.
  Error Serve();
  // Stops accepting; Serve returns. Any thread.
  void Shutdown();
  // The loops, for a test that moves the relay's clock and lets every loop see it.
  loop::LoopGroup& Loops();

  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::relay

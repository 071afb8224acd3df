// The relay's WebSocket connections, as the Relay hands them over (session.cpp): the state they
// share with the Relay, the "/ws" handler, and what the Relay counts of them too. For the
// relay's own files only.
//
// Threads: HandleWebSocket runs on the loop thread of the request's connection; the session it
// starts stays on that loop. RelayState is shared by every session and the Relay; its members
// are constant or safe for any thread.
#pragma once

#include <memory>
#include <string_view>

#include "internal/http/message.h"
#include "internal/metrics/metrics.h"
#include "internal/relay/hub/hub.h"
#include "internal/relay/server/relay.h"
#include "internal/websocket/budget.h"

namespace tolvane::relay {

// What every connection shares with the Relay, held by shared_ptr from every session, so that
// connections that outlive a Relay object (in tests) still find it.
struct RelayState {
  explicit RelayState(RelayOptions o);
  const RelayOptions options;
  std::unique_ptr<Hub> hub;
  const std::shared_ptr<websocket::MemoryBudget> budget;
};

// Upgrades the request to a WebSocket connection and starts its session on the calling loop.
void HandleWebSocket(const std::shared_ptr<RelayState>& shared, http::ResponseWriter& w,
                     const http::Request& r);

// Open connections of the main port still in HTTP (the HTTP layer counts them).
extern const metrics::Gauge kHTTPConnections;
// Counts a request of the main port answered with `status`.
void CountRequest(std::string_view path, int status);

}  // namespace tolvane::relay

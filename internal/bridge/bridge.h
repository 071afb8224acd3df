// The bridge process's core: one io_context on the calling thread, one relay connection at a
// time, and the session of the mode (share or use) that outlives reconnects.
//
// Runner connects, registers (the group key is never sent: the registration's hash is the hex
// SHA-256 of it), hands the connection to the session and, when the connection is lost,
// closes the session's tunnels and connects again after a back-off delay (backoff.h). A
// connection that the relay closes with code 4000 ("replaced": another bridge registered under
// the same client id) is not fought for: the bridge stops with exit status kExitReplaced.
// SIGINT and SIGTERM stop it with status 0, after telling the other ends about its tunnels.
#pragma once

#include <string>

#include "internal/bridge/relay_conn.h"
#include "internal/bridge/share.h"
#include "internal/bridge/use.h"

namespace tolvane::bridge {

inline constexpr int kExitReplaced = 3;

struct BridgeOptions {
  std::string mode;  // "share" or "use"
  RelayConfig relay;
  std::string hash;  // the group key's hex SHA-256
  std::string client_id;
  std::string name;
  ShareOptions share;
  UseOptions use;
};

// Runs the bridge until it stops; returns the process exit status (1: the listener could not
// be had).
int Run(const BridgeOptions& options);

}  // namespace tolvane::bridge

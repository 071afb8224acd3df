// RelayUrl: the relay's address as given by -relay, taken apart for the connection.
//
// Accepted forms: "ws://HOST[:PORT][/PATH]" and "wss://HOST[:PORT][/PATH]"; HOST is a name, an
// IPv4 address or an IPv6 address in brackets; PORT defaults to 80 (ws) or 443 (wss); a URL
// without a path connects to "/ws", the relay's WebSocket path. A query is kept as part of the
// path. Plain value type; any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tolvane::bridge {

struct RelayUrl {
  bool tls = false;
  std::string host;         // without brackets: what is resolved and what TLS checks
  std::string port;         // decimal
  std::string host_header;  // the Host header: host (bracketed for IPv6) and ":PORT" if given
  std::string target;       // the request target: path and query
  bool host_is_ip = false;  // HOST is an address literal (no SNI; the certificate names the IP)

  // The URL as given back for log lines.
  std::string Text() const;
};

Error ParseRelayUrl(std::string_view text, RelayUrl* out);

}  // namespace tolvane::bridge

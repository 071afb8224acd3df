/*
 * Splits a relay URL into the parts the connection needs and joins them again for log lines. The
 * parser takes off the scheme, cuts the rest into authority and target, then the authority into
 * host and port. It fills a local value and assigns the caller's only on success, so a failed
 * parse leaves that one as it was.
 */
#include "internal/bridge/relay_url.h"

#include <arpa/inet.h>

#include <cstdint>

namespace tolvane::bridge {

std::string RelayUrl::Text() const {
  return std::string(tls ? "wss://" : "ws://") + host_header + target;
}

Error ParseRelayUrl(std::string_view text, RelayUrl* out) {
  auto bad = [&](const char* why) {
    return Error::New(std::string("bad relay URL \"") + std::string(text) + "\": " + why);
  };
  RelayUrl u;
  std::string_view rest;
  if (text.substr(0, 5) == "ws://") {
    rest = text.substr(5);
  } else if (text.substr(0, 6) == "wss://") {
    u.tls = true;
    rest = text.substr(6);
  } else {
    return bad("it must begin with ws:// or wss://");
  }
  const size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/ws" : std::string(rest.substr(slash));
  if (u.target[0] == '?') u.target = "/ws" + u.target;
  if (authority.find('@') != std::string_view::npos) return bad("user information is not taken");
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("unclosed [");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad("junk after ]");
      port = after.substr(1);
    }
    in6_addr a6;
    if (inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1) return bad("bad IPv6 address");
    u.host_is_ip = true;
  } else {
    const size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    in_addr a4;
    u.host_is_ip = inet_pton(AF_INET, std::string(host).c_str(), &a4) == 1;
  }
  if (host.empty()) return bad("no host");
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '\\' || c == 0x7F) {
      return bad("bad character in host");
    }
  }
  // A bare "[::1]" also gets here, since its brackets make the authority longer than the host;
  // only a trailing colon tells a missing port from one that was never given.
  if (authority.size() != host.size() && port.empty()) {
    // "host:" or "[::1]:"
    if (authority.back() == ':') return bad("empty port");
  }
  if (!port.empty()) {
    uint32_t n = 0;
    for (char c : port) {
      // The limit of five digits keeps n at 99999 or less, so it can't overflow before the range
      // check; "00080" passes and is stored as "80".
      if (c < '0' || c > '9' || port.size() > 5) return bad("bad port");
      n = n * 10 + static_cast<uint32_t>(c - '0');
    }
    if (n == 0 || n > 65535) return bad("port out of range");
    u.port = std::to_string(n);
  } else {
    u.port = u.tls ? "443" : "80";
  }
  u.host = std::string(host);
  u.host_header = std::string(authority);
  *out = std::move(u);
  return Error();
}

}  // namespace tolvane::bridge

/*
 * Turns a "host:port" text into a listening TCP socket. ListenTcp splits the text, checks the
 * port, builds a list of candidate addresses and hands them in order to BindOne; the first that
 * succeeds wins, and if none does the last failure is reported. An empty host means the wildcard
 * addresses, a dotted IPv4 literal is used directly, and other hosts go through getaddrinfo.
 */
#include "internal/http/listen.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace tolvane::http {
namespace {

// A socket address of either family; `len` is the size of the part in use, as bind expects it.
struct Candidate {
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool dual_stack = false;  // an IPv6 wildcard that also takes IPv4
};

std::string Prefix(std::string_view addr) { return "listen tcp " + std::string(addr) + ": "; }

// `a` is already in network byte order, while `port` is in host order and is converted here.
Candidate V4(in_addr a, uint16_t port) {
  Candidate c;
  auto* sin = reinterpret_cast<sockaddr_in*>(&c.addr);
  sin->sin_family = AF_INET;
  sin->sin_addr = a;
  sin->sin_port = htons(port);
  c.len = sizeof(sockaddr_in);
  return c;
}

Candidate V6Any(uint16_t port) {
  Candidate c;
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&c.addr);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_addr = in6addr_any;
  sin6->sin6_port = htons(port);
  c.len = sizeof(sockaddr_in6);
  c.dual_stack = true;
  return c;
}

// The addresses getaddrinfo gives for `host`, IPv4 before IPv6, each once.
Error Resolve(std::string_view host, int flags, uint16_t port, std::vector<Candidate>* out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* res = nullptr;
  std::string h(host);
  int rc = ::getaddrinfo(h.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM means the real cause is in errno, so it is read before any other call can change
    // it.
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return Error::New("lookup " + h + ": " + why);
  }
  // Two passes put IPv4 first and keep the resolver's order within each family.
  for (int family : {AF_INET, AF_INET6}) {
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family != family || ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
      Candidate c;
      std::memcpy(&c.addr, ai->ai_addr, ai->ai_addrlen);
      c.len = ai->ai_addrlen;
      if (family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&c.addr)->sin_port = htons(port);
      } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&c.addr);
        sin6->sin6_port = htons(port);
        // "::" given as the host is treated like the empty host's IPv6 wildcard and takes IPv4 as
        // well.
        c.dual_stack = IN6_IS_ADDR_UNSPECIFIED(&sin6->sin6_addr);
      }
      bool seen = false;
      for (const Candidate& o : *out) {
        // The port is already filled in, and lengths are compared first, so memcmp covers just the
        // bytes in use.
        seen = seen || (o.len == c.len && std::memcmp(&o.addr, &c.addr, c.len) == 0);
      }
      if (!seen) out->push_back(c);
    }
  }
  ::freeaddrinfo(res);
  if (out->empty()) return Error::New("lookup " + h + ": no suitable address");
  return Error();
}

// *out is assigned only after listen succeeds, so a failed attempt leaves it alone and the caller
// can try the next candidate.
Error BindOne(const Candidate& c, UniqueFd* out) {
  int family = c.addr.ss_family;
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Error::New(ErrnoText("socket", errno));
  int one = 1;
  // Has to come before bind; it allows binding while connections of an earlier listener linger in
  // TIME_WAIT.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return Error::New(ErrnoText("setsockopt SO_REUSEADDR", errno));
  }
  if (family == AF_INET6) {
    // Set explicitly both ways, because the default is a system setting; it must also precede
    // bind.
    int v6only = c.dual_stack ? 0 : 1;
    if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) {
      return Error::New(ErrnoText("setsockopt IPV6_V6ONLY", errno));
    }
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&c.addr), c.len) != 0) {
    return Error::New(ErrnoText("bind", errno));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return Error::New(ErrnoText("listen", errno));
  *out = std::move(fd);
  return Error();
}

}  // namespace

// On success `host` and `port` are views into `addr`, so they live no longer than its text. On
// failure they may already have been changed; only `reason` is meaningful then.
bool SplitHostPort(std::string_view addr, std::string_view* host, std::string_view* port,
                   const char** reason) {
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) {
      *reason = "missing ']' in address";
      return false;
    }
    std::string_view rest = addr.substr(close + 1);
    if (rest.empty() || rest.front() != ':') {
      *reason = "missing port in address";
      return false;
    }
    *host = addr.substr(1, close - 1);
    *port = rest.substr(1);
    // The first ']' closes the host, so "[[::1]:80" leaves "[::1" here and is refused.
    if (host->find_first_of("[]") != std::string_view::npos) {
      *reason = "unexpected '[' or ']' in address";
      return false;
    }
  } else {
    // Splitting at the last colon turns "::1:80" into "::1" and "80"; the colon left in the host
    // then gets it refused, as an IPv6 host needs brackets.
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) {
      *reason = "missing port in address";
      return false;
    }
    *host = addr.substr(0, colon);
    *port = addr.substr(colon + 1);
    if (host->find(':') != std::string_view::npos) {
      *reason = "too many colons in address";
      return false;
    }
    if (host->find_first_of("[]") != std::string_view::npos) {
      *reason = "unexpected '[' or ']' in address";
      return false;
    }
  }
  if (port->find_first_of("[]") != std::string_view::npos) {
    *reason = "unexpected '[' or ']' in address";
    return false;
  }
  return true;
}

Error ListenTcp(std::string_view addr, UniqueFd* out) {
  std::string_view host, port_text;
  const char* reason = "";
  if (!SplitHostPort(addr, &host, &port_text, &reason)) {
    return Error::New(Prefix(addr) + "address " + std::string(addr) + ": " + reason);
  }
  // The port: decimal digits, 0..65535; empty means 0.
  uint32_t port = 0;
  for (char c : port_text) {
    // Testing the range before each multiplication keeps `port` at 655359 or less, so it cannot
    // overflow. For "999999" the sixth digit finds 99999 and stops; "70000" ends the loop normally
    // and is caught below.
    if (c < '0' || c > '9' || port > 65535) {
      port = 65536;
      break;
    }
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port > 65535) {
    return Error::New(Prefix(addr) + "address " + std::string(port_text) + ": invalid port");
  }
  uint16_t p = static_cast<uint16_t>(port);

  std::vector<Candidate> candidates;
  if (host.empty()) {
    // The dual-stack socket serves both families; plain IPv4 is the fallback, for instance where
    // IPv6 is unavailable.
    candidates.push_back(V6Any(p));
    candidates.push_back(V4(in_addr{htonl(INADDR_ANY)}, p));
  } else {
    in_addr v4;
    std::string h(host);
    if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) {
      candidates.push_back(V4(v4, p));
    } else {
      // An IPv6 literal (with a zone, if any) or a name to resolve.
      bool literal = host.find(':') != std::string_view::npos;
      Error err = Resolve(host, literal ? AI_NUMERICHOST : 0, p, &candidates);
      if (!err.ok()) {
        if (literal) {
          return Error::New(Prefix(addr) + "address " + h + ": invalid IP address");
        }
        return Error::New(Prefix(addr) + err.text());
      }
    }
  }

  // The list is not empty here, so `last` holds a real failure if the loop ends.
  Error last;
  for (const Candidate& c : candidates) {
    Error err = BindOne(c, out);
    if (err.ok()) return err;
    last = err;
  }
  return Error::New(Prefix(addr) + last.text());
}

}  // namespace tolvane::http

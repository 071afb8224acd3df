// Upgrade: the server side of the WebSocket opening handshake (RFC 6455 section 4.2).
//
// The request is tested in a fixed order: Connection holds "upgrade", Upgrade holds "websocket",
// the method is GET, Sec-WebSocket-Version holds "13", the Origin (if any) names the request's
// own host, and Sec-WebSocket-Key is the Base64 form of 16 bytes. Then the connection's buffers
// are set up (503 when that fails), the socket is taken over from the HTTP layer, which must not
// have read anything past the request head, and the 101 reply is queued on the connection. No
// subprotocol and no extension is ever negotiated.
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <cstring>

#include "internal/base/text.h"
#include "internal/http/message.h"
#include "internal/metrics/metrics.h"
#include "internal/websocket/websocket.h"

namespace tolvane::websocket {
namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The host[:port] of an absolute URL "scheme://[userinfo@]host[:port][/path][?query][#frag]";
// false when `url` is not of that form.
bool OriginHost(std::string_view url, std::string_view* host) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || !IsUrlScheme(url.substr(0, colon))) return false;
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  for (char c : authority) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  }
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  // A port, when present, is decimal digits after the last ':' outside brackets.
  std::string_view name = authority;
  size_t bracket = authority.rfind(']');
  size_t port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos &&
      (bracket == std::string_view::npos || port_colon > bracket)) {
    for (char c : authority.substr(port_colon + 1)) {
      if (!IsDigit(c)) return false;
    }
    name = authority.substr(0, port_colon);
  }
  if (name.empty()) return false;
  if (name.front() == '[' && name.back() != ']') return false;
  *host = authority;
  return true;
}

bool SameOrigin(const http::Request& r) {
  if (!r.header.Has("Origin")) return true;
  std::string_view host;
  return OriginHost(r.header.Get("Origin"), &host) && http::EqualFold(host, r.host);
}

int Base64Value(char c) {
  const char* p = std::strchr(kBase64, c);
  return (c != '\0' && p != nullptr) ? static_cast<int>(p - kBase64) : -1;
}

// Standard Base64 with padding that decodes to exactly 16 bytes: 22 alphabet characters and
// "==". (The bits beyond the 128 in the last character are not looked at, as a standard
// decoder does.)
bool ValidChallengeKey(std::string_view key) {
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (size_t i = 0; i < 22; ++i) {
    if (Base64Value(key[i]) < 0) return false;
  }
  return true;
}

std::string Base64Encode(const unsigned char* p, size_t n) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t{p[i]} << 16;
    if (i + 1 < n) v |= uint32_t{p[i + 1]} << 8;
    if (i + 2 < n) v |= p[i + 2];
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += i + 1 < n ? kBase64[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kBase64[v & 63] : '=';
  }
  return out;
}

// Refused handshakes, by the step that refused them.
constexpr std::string_view kRefusals = "tolvane_upgrade_refusals_total";
constexpr std::string_view kRefusalsHelp =
    "WebSocket handshakes refused, by the step that refused them.";
const metrics::Counter kRefusedConnection(kRefusals, "reason=\"connection_header\"", kRefusalsHelp);
const metrics::Counter kRefusedUpgrade(kRefusals, "reason=\"upgrade_header\"", kRefusalsHelp);
const metrics::Counter kRefusedMethod(kRefusals, "reason=\"method\"", kRefusalsHelp);
const metrics::Counter kRefusedVersion(kRefusals, "reason=\"version\"", kRefusalsHelp);
const metrics::Counter kRefusedOrigin(kRefusals, "reason=\"origin\"", kRefusalsHelp);
const metrics::Counter kRefusedKey(kRefusals, "reason=\"key\"", kRefusalsHelp);
const metrics::Counter kRefusedNoMemory(kRefusals, "reason=\"no_memory\"", kRefusalsHelp);
const metrics::Counter kRefusedEarlyData(kRefusals, "reason=\"early_data\"", kRefusalsHelp);
const metrics::Counter kRefusedInternal(kRefusals, "reason=\"internal\"", kRefusalsHelp);

UpgradeResult Refuse(http::ResponseWriter& w, int status, std::string text,
                     const metrics::Counter& reason) {
  reason.Add();
  w.header().Set("Sec-Websocket-Version", "13");
  http::PlainTextError(w, http::StatusText(status), status);
  return {nullptr, Error::New(std::move(text))};
}

}  // namespace

// libcrypto sets itself up on first use, and that takes memory (its default context, the
// provider of SHA-1): done here, at program start, not on an event loop under load, where a
// set-up cut short by an allocation failure leaves it unusable (a null lock that every later
// digest takes). Without OPENSSL_INIT_NO_ATEXIT it would also free its locks at exit, while an
// event loop may still be hashing a handshake's key.
const bool kDigestReady = [] {
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) return false;
  unsigned char digest[SHA_DIGEST_LENGTH];
  return SHA1(reinterpret_cast<const unsigned char*>(kAcceptGuid.data()), kAcceptGuid.size(),
              digest) != nullptr;
}();

std::string AcceptKey(std::string_view key) {
  std::string joined(key);
  joined += kAcceptGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  if (SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest) ==
      nullptr) {
    return std::string();  // no memory for the digest
  }
  return Base64Encode(digest, sizeof digest);
}

UpgradeResult Upgrade(http::ResponseWriter& w, const http::Request& r) {
  constexpr std::string_view kNotWebSocket =
      "websocket: the client is not using the websocket protocol: ";
  if (!r.header.HasToken("Connection", "upgrade")) {
    return Refuse(w, 400,
                  std::string(kNotWebSocket) + "'upgrade' token not found in 'Connection' header",
                  kRefusedConnection);
  }
  if (!r.header.HasToken("Upgrade", "websocket")) {
    return Refuse(w, 400,
                  std::string(kNotWebSocket) + "'websocket' token not found in 'Upgrade' header",
                  kRefusedUpgrade);
  }
  if (r.method != "GET") {
    return Refuse(w, 405, std::string(kNotWebSocket) + "request method is not GET", kRefusedMethod);
  }
  if (!r.header.HasToken("Sec-Websocket-Version", "13")) {
    return Refuse(w, 400,
                  "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header",
                  kRefusedVersion);
  }
  if (!SameOrigin(r)) {
    return Refuse(w, 403, "websocket: request origin not allowed: origin does not match host",
                  kRefusedOrigin);
  }
  std::string_view key = r.header.Get("Sec-Websocket-Key");
  if (!ValidChallengeKey(key)) {
    return Refuse(w, 400,
                  "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be "
                  "Base64 encoded value of 16-byte in length",
                  kRefusedKey);
  }
  std::string accept = AcceptKey(key);
  if (accept.empty()) return Refuse(w, 503, std::string(kNoMemoryText), kRefusedNoMemory);

  // The connection's buffers come before the reply, so that a failure can still be refused.
  Error err;
  std::shared_ptr<Conn> conn = Conn::New(&err);
  if (conn == nullptr) return Refuse(w, 503, err.text(), kRefusedNoMemory);

  UniqueFd fd;
  std::string buffered;
  err = w.Hijack(&fd, &buffered);
  if (!err.ok()) return Refuse(w, 500, err.text(), kRefusedInternal);
  if (!buffered.empty()) {
    kRefusedEarlyData.Add();
    return {nullptr, Error::New("websocket: client sent data before handshake is complete")};
  }
  err = conn->Attach(std::move(fd));
  if (!err.ok()) {
    kRefusedInternal.Add();
    return {nullptr, std::move(err)};
  }

  // The reply takes the connection's send path like every later write: it never waits for the
  // peer, and Close lets it leave before the socket is closed.
  std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      accept + "\r\n\r\n";
  err = conn->WriteRaw(reply);
  if (!err.ok()) {
    kRefusedInternal.Add();
    conn->Close();
    return {nullptr, std::move(err)};
  }
  return {std::move(conn), Error()};
}

}  // namespace tolvane::websocket

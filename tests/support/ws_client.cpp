/*
 * A WebSocket client on a non-blocking TCP socket that can also send frames a well-behaved client
 * would not. Incoming bytes pass through ReadSome into buf_; the parsers ask Need for enough of
 * them, read from pos_ onwards and drop them with Consume, so bytes that arrive behind an HTTP
 * response are kept for the first frame. Connect comes first, then normally Handshake, then frames
 * or messages. Time-outs are turned into deadlines, so that the steps within one read or send
 * share a single time budget.
 */
#include "tests/support/ws_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "internal/base/io.h"

namespace tolvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes fill 24 bits, which are cut into four 6-bit indexes; missing bytes count as zero and
// their symbols become '='. The single byte 0x41 gives v = 0x410000, indexes 16 and 16, and so
// "QQ==".
std::string B64(const unsigned char* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t{p[i]} << 16;
    if (i + 1 < n) v |= uint32_t{p[i + 1]} << 8;
    if (i + 2 < n) v |= p[i + 2];
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < n ? kB64[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kB64[v & 63] : '=';
  }
  return out;
}

// Folds ASCII letters only, whatever the locale, which is what HTTP header names need.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

int Frame::CloseCode() const {
  // 1005 is the code the WebSocket protocol reserves for "no status received". A payload of one
  // byte, too short for a code, gets it too.
  if (payload.size() < 2) return 1005;
  // Big-endian: 0x03 0xE8 gives 3 * 256 + 232 = 1000. Without the casts a signed char would turn
  // 0xE8 into a negative number.
  return (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
}

std::string Frame::CloseReason() const { return payload.size() < 2 ? "" : payload.substr(2); }

// The first match wins. An absent header and an empty one both give ""; HasHeader tells them
// apart.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool HttpResponse::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.first, name)) return true;
  }
  return false;
}

// Tries the resolved addresses in turn until one accepts. They share one deadline, which starts
// after name resolution, so a slow first address leaves less time for the next.
std::unique_ptr<RawClient> RawClient::Connect(const std::string& host, int port, Ms timeout,
                                              int receive_buffer) {
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  std::string port_text = std::to_string(port);
  if (::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &res) != 0) return nullptr;
  auto deadline = Clock::now() + timeout;
  std::unique_ptr<RawClient> c;
  for (struct addrinfo* ai = res; ai != nullptr && c == nullptr; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) continue;
    // Set before connect, because the TCP window scale is agreed during the connection set-up and
    // depends on the buffer size.
    if (receive_buffer > 0 && ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer,
                                           sizeof receive_buffer) != 0) {
      continue;
    }
    int rc = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
    if (rc < 0 && errno == EINPROGRESS) {
      struct pollfd pfd = {fd.get(), POLLOUT, 0};
      if (::poll(&pfd, 1, PollTimeout(deadline)) != 1) continue;
      // The socket becomes writable on failure as well as on success; SO_ERROR tells which it was.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) continue;
    } else if (rc < 0) {
      continue;
    }
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c.reset(new RawClient());
    c->fd_ = std::move(fd);
    // A colon marks a numeric IPv6 address, which needs brackets to keep it apart from the port:
    // "::1" and 8080 become "[::1]:8080".
    bool v6 = host.find(':') != std::string::npos;
    c->host_header_ = (v6 ? "[" + host + "]" : host) + ":" + port_text;
  }
  ::freeaddrinfo(res);
  return c;
}

// On false, part of the bytes may already have been sent, so repeating the call could send them
// twice.
bool RawClient::SendRaw(std::string_view bytes, Ms timeout) {
  auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd pfd = {fd_.get(), POLLOUT, 0};
      int left = PollTimeout(deadline);
      if (left == 0 || ::poll(&pfd, 1, left) == 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Returns 1 after appending bytes to buf_, 0 when the peer has closed or reset the connection, and
// -1 on time-out, on another error or without a socket. Unless pacing holds it back, recv comes
// before the look at the deadline, so bytes that have already arrived are delivered even when no
// time is left.
int RawClient::ReadSome(Deadline deadline) {
  if (!fd_.valid()) return -1;
  for (;;) {
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    // At 1000 bytes per second, with 500 bytes read since pace_base_, the next read is due 500 ms
    // after pace_start_.
    if (pace_rate_ > 0) {
      // The bytes read so far are due at this time at the paced rate: read no more before it.
      const auto due =
          pace_start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                            static_cast<double>(bytes_read_ - pace_base_) / pace_rate_));
      if (due > Clock::now()) {
        std::this_thread::sleep_until(std::min(due, deadline));
        // The sleep ended at the deadline and not at the due time, so this counts as a time-out.
        if (Clock::now() < due) return -1;
      }
    }
    char tmp[65536];
    // Small reads keep the pace even. What is not read stays in the kernel's buffer, so the sender
    // feels a slow reader.
    const size_t want = pace_rate_ > 0 ? std::min(pace_chunk_, sizeof tmp) : sizeof tmp;
    ssize_t n = ::recv(fd_.get(), tmp, want, 0);
    if (n > 0) {
      buf_.append(tmp, static_cast<size_t>(n));
      bytes_read_ += static_cast<uint64_t>(n);
      return 1;
    }
    if (n == 0) {
      peer_closed_ = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      struct pollfd pfd = {fd_.get(), POLLIN, 0};
      int left = PollTimeout(deadline);
      if (left == 0) return -1;
      // A poll interrupted by a signal before the deadline goes round again.
      if (::poll(&pfd, 1, left) <= 0 && Clock::now() >= deadline) return -1;
      continue;
    }
    // A reset counts as the peer closing, so WaitForEof accepts both.
    if (errno != ECONNRESET) return -1;
    peer_closed_ = true;
    return 0;
  }
}

// On false, the bytes gathered so far stay in buf_, so a later call can carry on from them.
bool RawClient::Need(size_t n, Deadline deadline) {
  while (buffered() < n) {
    if (ReadSome(deadline) != 1) return false;
  }
  return true;
}

// `n` must not exceed buffered(). Erasing the front moves all the rest, so it waits until more
// than 1 MiB has been consumed; until then pos_ just advances.
void RawClient::Consume(size_t n) {
  pos_ += n;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > (1 << 20)) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
}

std::optional<HttpResponse> RawClient::ReadHttpResponse(Ms timeout) {
  auto deadline = Clock::now() + timeout;
  size_t end;
  while ((end = buf_.find("\r\n\r\n", pos_)) == std::string::npos) {
    if (ReadSome(deadline) != 1) return std::nullopt;
  }
  std::string head = buf_.substr(pos_, end - pos_);
  // Bytes after the blank line stay buffered: a body, or the first frames when the server sends
  // them right behind its 101.
  Consume(end + 4 - pos_);
  HttpResponse resp;
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // "HTTP/1.1 101 Switching Protocols"
  size_t sp1 = status_line.find(' ');
  if (sp1 == std::string::npos || status_line.compare(0, 5, "HTTP/") != 0) return std::nullopt;
  size_t sp2 = status_line.find(' ', sp1 + 1);
  // In the example sp1 is 8 and sp2 is 12, so 3 characters, "101", are converted. Without a second
  // space sp2 is npos and the substring runs to the end of the line.
  resp.status = std::atoi(status_line.substr(sp1 + 1, sp2 - sp1 - 1).c_str());
  if (sp2 != std::string::npos) resp.reason = status_line.substr(sp2 + 1);
  size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
  while (at < head.size()) {
    size_t e = head.find("\r\n", at);
    if (e == std::string::npos) e = head.size();
    std::string_view line(head.data() + at, e - at);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      resp.headers.emplace_back(std::string(line.substr(0, colon)),
                                std::string(Trim(line.substr(colon + 1))));
    }
    at = e + 2;
  }
  // These statuses have no body. Without this return, a 101 would fall through to the last branch
  // and wait for the connection to close.
  if (resp.status / 100 == 1 || resp.status == 204 || resp.status == 304) return resp;
  if (resp.HasHeader("Content-Length")) {
    size_t n = std::strtoull(resp.Header("Content-Length").c_str(), nullptr, 10);
    if (!Need(n, deadline)) return std::nullopt;
    resp.body = buf_.substr(pos_, n);
    Consume(n);
  } else if (EqualFold(resp.Header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      size_t e;
      while ((e = buf_.find("\r\n", pos_)) == std::string::npos) {
        if (ReadSome(deadline) != 1) return std::nullopt;
      }
      // The size is hexadecimal: "1a" announces 26 bytes, followed by a line break, hence n + 2
      // below. The conversion stops at a ';', so chunk extensions are ignored.
      size_t n = std::strtoull(buf_.substr(pos_, e - pos_).c_str(), nullptr, 16);
      Consume(e + 2 - pos_);
      if (!Need(n + 2, deadline)) return std::nullopt;
      resp.body += buf_.substr(pos_, n);
      Consume(n + 2);
      if (n == 0) break;  // no trailers expected
    }
  } else {
    // With no length given, the body runs until the peer closes, so a time-out means it is
    // incomplete.
    int rc;
    while ((rc = ReadSome(deadline)) == 1) {
    }
    if (rc < 0) return std::nullopt;
    resp.body = buf_.substr(pos_);
    Consume(buffered());
  }
  return resp;
}

namespace {
std::atomic<uint64_t> g_chosen_seed{0};  // 0: none chosen
}  // namespace

// Zero marks "none chosen", so a seed of 0 is stored as 1. Call this before the first KeySeed,
// which fixes the seed for the rest of the process.
void SetKeySeed(uint64_t seed) { g_chosen_seed.store(seed == 0 ? 1 : seed); }

uint64_t KeySeed() {
  // Initialised once, even with several threads calling. A chosen seed goes before the environment
  // variable, and that before a random one, which is printed so that a failing run can be
  // repeated.
  static const uint64_t seed = []() -> uint64_t {
    if (const uint64_t chosen = g_chosen_seed.load()) return chosen;
    if (const char* env = std::getenv("TOLVANE_TEST_SEED"); env != nullptr && *env != '\0') {
      return std::strtoull(env, nullptr, 10);
    }
    uint64_t s = (static_cast<uint64_t>(std::random_device{}()) << 32) | std::random_device{}();
    if (s == 0) s = 1;
    std::fprintf(stderr,
                 "ws_client: masking and handshake keys from seed %llu "
                 "(TOLVANE_TEST_SEED=%llu repeats them)\n",
                 static_cast<unsigned long long>(s), static_cast<unsigned long long>(s));
    return s;
  }();
  return seed;
}

// The n-th call gives the same value for the same seed. When several threads call, their timing
// decides which of them gets which value.
uint64_t NextKeySeed() {
  static std::atomic<uint64_t> drawn{0};
  // Spread the ordinals over the seed space (splitmix64's increment and finaliser).
  uint64_t z = KeySeed() + (drawn.fetch_add(1) + 1) * 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

std::string RawClient::NewKey() {
  // One generator per thread, so no lock is needed. The 16 bytes encode to 24 characters.
  thread_local std::mt19937_64 rng{NextKeySeed()};
  unsigned char raw[16];
  for (auto& b : raw) b = static_cast<unsigned char>(rng());
  return B64(raw, sizeof raw);
}

// The handshake rule of the WebSocket protocol: SHA-1 over the key's text, not its decoded bytes,
// followed by a fixed GUID. The 20-byte digest encodes to 28 characters.
std::string RawClient::AcceptFor(std::string_view key) {
  std::string joined(key);
  joined += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  return B64(digest, sizeof digest);
}

std::string RawClient::HandshakeRequest(
    const std::string& path, const std::vector<std::pair<std::string, std::string>>& extra,
    const std::string& key) const {
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Host", host_header_},     {"Upgrade", "websocket"},        {"Connection", "Upgrade"},
      {"Sec-WebSocket-Key", key}, {"Sec-WebSocket-Version", "13"},
  };
  // An extra header replaces the default of the same name instead of adding a second one, so a
  // test can send, say, another version or Host.
  for (const auto& [name, value] : extra) {
    bool replaced = false;
    for (auto& h : headers) {
      if (EqualFold(h.first, name)) {
        h.second = value;
        replaced = true;
      }
    }
    if (!replaced) headers.emplace_back(name, value);
  }
  std::string req = "GET " + path + " HTTP/1.1\r\n";
  for (const auto& [name, value] : headers) req += name + ": " + value + "\r\n";
  req += "\r\n";
  return req;
}

bool RawClient::Handshake(const std::string& path,
                          const std::vector<std::pair<std::string, std::string>>& extra,
                          HttpResponse* resp) {
  std::string key = NewKey();
  // A key given by the caller replaces the default in the request, so the expected answer must be
  // computed from it.
  for (const auto& [name, value] : extra) {
    if (EqualFold(name, "Sec-WebSocket-Key")) key = value;
  }
  if (!SendRaw(HandshakeRequest(path, extra, key))) return false;
  std::optional<HttpResponse> r = ReadHttpResponse();
  if (!r) return false;
  // Filled in before the verdict, so the caller can look at a response that refused the upgrade.
  if (resp != nullptr) *resp = *r;
  return r->status == 101 && r->Header("Sec-WebSocket-Accept") == AcceptFor(key);
}

std::string RawClient::EncodeFrame(uint8_t opcode, std::string_view payload, bool fin, bool masked,
                                   uint8_t rsv, int len_form) {
  std::string out;
  // The longest header takes 14 bytes: 2 fixed, 8 of length and 4 of mask.
  out.reserve(payload.size() + 14);
  // A final frame with opcode 1 and no reserved bits starts with 0x81.
  out += static_cast<char>((fin ? 0x80 : 0) | ((rsv & 7) << 4) | (opcode & 0x0F));
  uint8_t mask_bit = masked ? 0x80 : 0;
  uint64_t n = payload.size();
  // 0 picks the shortest form; another value forces one, even if it is longer than needed. Five
  // bytes with form 16 are announced as 126, 0, 5.
  if (len_form == 0) len_form = n <= 125 ? 7 : n <= 0xFFFF ? 16 : 64;
  if (len_form == 7) {
    out += static_cast<char>(mask_bit | n);
  } else if (len_form == 16) {
    out += static_cast<char>(mask_bit | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
  } else {
    out += static_cast<char>(mask_bit | 127);
    for (int i = 0; i < 8; ++i) out += static_cast<char>(n >> (56 - 8 * i));
  }
  if (!masked) {
    out += payload;
    return out;
  }
  uint32_t key32 = static_cast<uint32_t>(rng_());
  char key[4];
  // The same four bytes go into the frame and into the XOR below, so the host's byte order does
  // not matter.
  std::memcpy(key, &key32, 4);
  out.append(key, 4);
  size_t start = out.size();
  out += payload;
  for (size_t i = 0; i < payload.size(); ++i) out[start + i] ^= key[i & 3];
  return out;
}

bool RawClient::SendFrame(uint8_t opcode, std::string_view payload, bool fin, bool masked,
                          uint8_t rsv) {
  return SendRaw(EncodeFrame(opcode, payload, fin, masked, rsv));
}

bool RawClient::SendClose(int code, std::string_view reason) {
  std::string payload;
  payload += static_cast<char>(code >> 8);
  payload += static_cast<char>(code & 0xFF);
  payload += reason;
  return SendFrame(kOpClose, payload);
}

// Reads in three steps, since the first two bytes tell how long the header is and the header how
// long the payload is. Nothing is consumed until the whole frame is buffered, so after a time-out
// the next call starts at the same frame.
std::optional<Frame> RawClient::ReadFrame(Ms timeout) {
  auto deadline = Clock::now() + timeout;
  if (!Need(2, deadline)) return std::nullopt;
  auto b0 = static_cast<uint8_t>(buf_[pos_]);
  auto b1 = static_cast<uint8_t>(buf_[pos_ + 1]);
  Frame f;
  f.fin = b0 & 0x80;
  f.rsv = (b0 >> 4) & 7;
  f.opcode = b0 & 0x0F;
  f.masked = b1 & 0x80;
  uint64_t len = b1 & 0x7F;
  size_t head = 2;
  if (len == 126) {
    f.len_form = 16;
    head += 2;
  } else if (len == 127) {
    f.len_form = 64;
    head += 8;
  }
  // The mask follows the length: a masked frame with a 16-bit length has a header of 2 + 2 + 4 = 8
  // bytes.
  if (f.masked) head += 4;
  if (!Need(head, deadline)) return std::nullopt;
  // Taken after Need, because reading more can move the contents of buf_.
  const auto* p = reinterpret_cast<const uint8_t*>(buf_.data() + pos_);
  if (f.len_form == 16) {
    len = (uint64_t{p[2]} << 8) | p[3];
  } else if (f.len_form == 64) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
  }
  // Refuses lengths above 16 GiB, which also keeps head + len from overflowing.
  if (len > (uint64_t{1} << 34)) return std::nullopt;
  if (!Need(head + len, deadline)) return std::nullopt;
  f.payload = buf_.substr(pos_ + head, len);
  if (f.masked) {
    const char* key = buf_.data() + pos_ + head - 4;
    for (size_t i = 0; i < len; ++i) f.payload[i] ^= key[i & 3];
  }
  Consume(head + len);
  return f;
}

// Joins fragments: "he" without fin and then a continuation "llo" with fin give "hello" under the
// first frame's opcode. A time-out in between loses the fragments read so far, since ReadFrame has
// consumed them.
std::optional<Message> RawClient::ReadMessage(Ms timeout) {
  auto deadline = Clock::now() + timeout;
  Message m;
  bool open = false;
  for (;;) {
    std::optional<Frame> f = ReadFrame(Ms(PollTimeout(deadline)));
    if (!f) return std::nullopt;
    switch (f->opcode) {
      // Pings and pongs may come between fragments. They are counted, not answered, and `continue`
      // skips the fin test below, which would otherwise end a half-read message.
      case kOpPing:
        ++pings_seen_;
        continue;
      case kOpPong:
        ++pongs_seen_;
        continue;
      case kOpClose:
        // A close ends the wait even in mid-message; the fragments gathered before it are dropped.
        return Message{kOpClose, std::move(f->payload)};
      case kOpContinuation:
        // A continuation with nothing to continue, or below a new message inside an open one,
        // breaks the protocol and gives nullopt, just as a time-out does.
        if (!open) return std::nullopt;
        m.data += f->payload;
        break;
      default:
        if (open) return std::nullopt;
        m.opcode = f->opcode;
        m.data = std::move(f->payload);
        open = true;
    }
    if (f->fin) return m;
  }
}

// Throws away whatever is buffered or still arrives, so unread frames are lost.
bool RawClient::WaitForEof(Ms timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    Consume(buffered());
    int rc = ReadSome(deadline);
    if (rc == 0) return true;
    if (rc < 0) return false;
  }
}

bool RawClient::NothingArrives(Ms quiet) {
  if (buffered() > 0) return false;
  auto deadline = Clock::now() + quiet;
  int rc = ReadSome(deadline);
  // ReadSome returns -1 for errors too, so the clock has to confirm that the whole quiet time
  // passed. If bytes did arrive, they stay buffered for the next read.
  return rc == -1 && Clock::now() >= deadline;
}

// Counting starts at the current bytes_read_, so earlier traffic does not delay the next read. A
// rate of 0 turns pacing off. A chunk of 0 becomes 1, because a recv of zero bytes returns 0 and
// would look like the peer closing.
void RawClient::SetReadPace(double bytes_per_second, size_t chunk) {
  pace_rate_ = bytes_per_second;
  pace_chunk_ = chunk == 0 ? 1 : chunk;
  pace_base_ = bytes_read_;
  pace_start_ = Clock::now();
}

// Ends the sending direction only; what the peer still sends can be read.
void RawClient::ShutdownWrite() { ::shutdown(fd_.get(), SHUT_WR); }

void RawClient::Close() { fd_.Reset(); }

}  // namespace tolvane::testing

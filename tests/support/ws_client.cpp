/*
 * Two WebSocket clients over the shared wire helpers. RawClient receives through ReadSome, which
 * appends to buf_; the HTTP and frame readers parse from pos_ and release bytes with Consume, so
 * whatever follows one item stays for the next call. Its time-outs become one absolute deadline at
 * the start of a call, shared by the steps inside it. StreamClient feeds its own buffer to a
 * message assembler and answers pings from within Read, so reading can also write. RawClient's
 * masking keys and handshake keys come from generators seeded by NextKeySeed, which derives from
 * the one process seed.
 */
#include "tests/support/ws_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

// Returns a view into the caller's storage, so it must not outlive that. ReadHttpResponse uses it
// on header values: " 13 " becomes "13".
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

// The code is big-endian: payload bytes 0x03 0xE8 give 3 * 256 + 232 = 1000.
int Frame::CloseCode() const {
  if (payload.size() < 2) return 1005;
  // Without the casts a byte such as 0xE8 would be negative where char is signed and would spoil
  // the result.
  return (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
}

// The size test also keeps substr(2) from throwing on an empty or one-byte payload.
std::string Frame::CloseReason() const { return payload.size() < 2 ? "" : payload.substr(2); }

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

// Tells a header that is absent from one that is present with an empty value; Header() returns ""
// for both.
bool HttpResponse::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.first, name)) return true;
  }
  return false;
}

// Tries the resolved addresses in turn until one connects. The attempts share one deadline, which
// starts after name resolution, so the lookup itself is not bounded by `timeout`. Each `continue`
// drops the local descriptor before the next address is tried.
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
    // Non-blocking mode is what lets the deadlines work: connect, send and recv return at once,
    // and the waiting is done in poll.
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) continue;
    if (receive_buffer > 0 && ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer,
                                           sizeof receive_buffer) != 0) {
      continue;
    }
    int rc = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
    if (rc < 0 && errno == EINPROGRESS) {
      struct pollfd pfd = {fd.get(), POLLOUT, 0};
      if (::poll(&pfd, 1, PollTimeout(deadline)) != 1) continue;
      // Writable only means that the connect attempt has finished. A refused connection wakes poll
      // too, so the outcome has to be read from SO_ERROR.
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
    // A colon in the host marks an IPv6 literal, which needs brackets before the port: "::1" and
    // 8080 give "[::1]:8080".
    bool v6 = host.find(':') != std::string::npos;
    c->host_header_ = (v6 ? "[" + host + "]" : host) + ":" + port_text;
  }
  ::freeaddrinfo(res);
  return c;
}

// send may take only part of the data, so the view shrinks until it is empty. After a false return
// a prefix may already be on the wire, which can leave the peer in the middle of a frame.
bool RawClient::SendRaw(std::string_view bytes, Ms timeout) {
  auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the test process.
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

// Tries recv before looking at the deadline, so an unpaced read still returns bytes that have
// already arrived when its time is up.
int RawClient::ReadSome(Deadline deadline) {
  if (!fd_.valid()) return -1;
  for (;;) {
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    // Example: at 1000 bytes per second, with 500 bytes read since SetReadPace, the next recv is
    // due 0.5 s after pacing began. If the deadline comes first, the call sleeps until then and
    // returns -1 without touching the socket.
    if (pace_rate_ > 0) {
      // The bytes read so far are due at this time at the paced rate: read no more before it.
      const auto due =
          pace_start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                            static_cast<double>(bytes_read_ - pace_base_) / pace_rate_));
      if (due > Clock::now()) {
        std::this_thread::sleep_until(std::min(due, deadline));
        if (Clock::now() < due) return -1;
      }
    }
    char tmp[65536];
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
      // A poll that ends early, for instance on a signal, is not a time-out until the deadline has
      // really passed; the loop then tries again.
      if (::poll(&pfd, 1, left) <= 0 && Clock::now() >= deadline) return -1;
      continue;
    }
    // A reset counts as the end of the stream, like EOF. Other errors return -1 and leave
    // peer_closed_ unset.
    if (errno != ECONNRESET) return -1;
    peer_closed_ = true;
    return 0;
  }
}

// False also when the stream ends short of n bytes; what did arrive stays buffered.
bool RawClient::Need(size_t n, Deadline deadline) {
  while (buffered() < n) {
    if (ReadSome(deadline) != 1) return false;
  }
  return true;
}

// n must not exceed buffered(). Usually only pos_ moves. Erasing the front shifts the remaining
// bytes, so it waits until more than 1 MiB (1 << 20 bytes) has been consumed. Offsets into buf_
// are invalid after this call.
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

// The head is consumed before the body is read, so after a failure in the body the response cannot
// be read again from its start.
std::optional<HttpResponse> RawClient::ReadHttpResponse(Ms timeout, bool no_body) {
  auto deadline = Clock::now() + timeout;
  size_t end;
  // Searching again from pos_ after each read finds a blank line that was split across two reads.
  while ((end = buf_.find("\r\n\r\n", pos_)) == std::string::npos) {
    if (ReadSome(deadline) != 1) return std::nullopt;
  }
  std::string head = buf_.substr(pos_, end - pos_);
  Consume(end + 4 - pos_);
  HttpResponse resp;
  resp.head = head;
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // "HTTP/1.1 101 Switching Protocols"
  size_t sp1 = status_line.find(' ');
  if (sp1 == std::string::npos || status_line.compare(0, 5, "HTTP/") != 0) return std::nullopt;
  size_t sp2 = status_line.find(' ', sp1 + 1);
  // In the line above sp1 is 8 and sp2 is 12, so this takes 3 characters from index 9: "101". With
  // no second space the count becomes huge and substr stops at the end of the line.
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
  // For a 101 this return matters: the bytes that follow are WebSocket frames and must stay in
  // buf_ for ReadFrame.
  if (no_body || resp.status / 100 == 1 || resp.status == 204 || resp.status == 304) return resp;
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
      // The size is hexadecimal, and parsing stops at the first other character, so "1a;x" gives
      // 26 and the extension is ignored.
      size_t n = std::strtoull(buf_.substr(pos_, e - pos_).c_str(), nullptr, 16);
      Consume(e + 2 - pos_);
      // The extra 2 bytes are the CRLF after the chunk data. For the final chunk, where n is 0,
      // they are the blank line that ends the body.
      if (!Need(n + 2, deadline)) return std::nullopt;
      resp.body += buf_.substr(pos_, n);
      Consume(n + 2);
      if (n == 0) break;  // no trailers expected
    }
  } else {
    // With neither a length nor chunked coding the body runs to the end of the stream, so only EOF
    // or a reset completes it.
    int rc;
    while ((rc = ReadSome(deadline)) == 1) {
    }
    if (rc < 0) return std::nullopt;
    resp.body = buf_.substr(pos_);
    Consume(buffered());
  }
  return resp;
}

// Consumes nothing on failure, so the bytes read so far remain for another call. With "abcd"
// buffered and "c" sought, it returns "ab" and leaves "d".
std::optional<std::string> RawClient::ReadUntil(std::string_view text, Ms timeout) {
  auto deadline = Clock::now() + timeout;
  size_t at;
  while ((at = buf_.find(text, pos_)) == std::string::npos) {
    if (ReadSome(deadline) != 1) return std::nullopt;
  }
  std::string before = buf_.substr(pos_, at - pos_);
  Consume(at + text.size() - pos_);
  return before;
}

// After a time-out the bytes stay buffered, and a later call returns them together with the rest.
std::optional<std::string> RawClient::ReadToEof(Ms timeout) {
  auto deadline = Clock::now() + timeout;
  int rc;
  while ((rc = ReadSome(deadline)) == 1) {
  }
  if (rc < 0) return std::nullopt;
  std::string rest = buf_.substr(pos_);
  Consume(buffered());
  return rest;
}

namespace {
std::atomic<uint64_t> g_chosen_seed{0};  // 0: none chosen
}  // namespace

// Zero is stored as 1 because zero means that no seed was chosen. KeySeed fixes its value on first
// use, so a later store changes nothing.
void SetKeySeed(uint64_t seed) { g_chosen_seed.store(seed == 0 ? 1 : seed); }

// The order of preference is SetKeySeed, then a non-empty TOLVANE_TEST_SEED, then a random value.
// The static initialiser runs once even when several threads call at the same time.
uint64_t KeySeed() {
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

// The nth call gets the nth seed, so a run repeats only if clients and threads draw in the same
// order. Unsigned wrap-around in the arithmetic is intended.
uint64_t NextKeySeed() {
  static std::atomic<uint64_t> drawn{0};
  // Spread the ordinals over the seed space (splitmix64's increment and finaliser).
  uint64_t z = KeySeed() + (drawn.fetch_add(1) + 1) * 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Each thread has its own generator, seeded at its first key, so no lock is needed and the keys do
// not disturb a client's rng_.
std::string RawClient::NewKey() {
  thread_local std::mt19937_64 rng{NextKeySeed()};
  uint8_t raw[16];
  for (auto& b : raw) b = static_cast<uint8_t>(rng());
  return Base64(raw, sizeof raw);
}

std::string RawClient::HandshakeRequest(
    const std::string& path, const std::vector<std::pair<std::string, std::string>>& extra,
    const std::string& key) const {
  return HandshakeRequestText(host_header_, path, extra, key);
}

bool RawClient::Handshake(const std::string& path,
                          const std::vector<std::pair<std::string, std::string>>& extra,
                          HttpResponse* resp) {
  std::string key = NewKey();
  // A caller's own key replaces the generated one in the request, so the accept value must be
  // computed from it.
  for (const auto& [name, value] : extra) {
    if (EqualFold(name, "Sec-WebSocket-Key")) key = value;
  }
  if (!SendRaw(HandshakeRequest(path, extra, key))) return false;
  std::optional<HttpResponse> r = ReadHttpResponse();
  if (!r) return false;
  // Stored before the status is judged, so a caller can inspect a refusal even though the result
  // is false.
  if (resp != nullptr) *resp = *r;
  return r->status == 101 && r->Header("Sec-WebSocket-Accept") == AcceptFor(key);
}

// Only masked frames draw from rng_, so adding or removing one changes the keys of the masked
// frames after it. Masking is applied to the copy in `out`; the caller's payload stays as it was.
std::string RawClient::EncodeFrame(uint8_t opcode, std::string_view payload, bool fin, bool masked,
                                   uint8_t rsv, int len_form) {
  uint8_t key[4];
  if (masked) {
    uint32_t key32 = static_cast<uint32_t>(rng_());
    std::memcpy(key, &key32, 4);
  }
  uint8_t head[kMaxFrameHead];
  size_t head_length =
      BuildFrameHead(head, opcode, payload.size(), masked ? key : nullptr, fin, rsv, len_form);
  std::string out;
  out.reserve(head_length + payload.size());
  out.append(reinterpret_cast<const char*>(head), head_length);
  out += payload;
  if (masked)
    MaskBytes(reinterpret_cast<uint8_t*>(out.data()) + head_length, payload.size(), key, 0);
  return out;
}

bool RawClient::SendFrame(uint8_t opcode, std::string_view payload, bool fin, bool masked,
                          uint8_t rsv) {
  return SendRaw(EncodeFrame(opcode, payload, fin, masked, rsv));
}

// 1000 is 0x03E8 and goes out as 0x03, 0xE8. The code is not checked, so tests can send ones the
// protocol forbids.
bool RawClient::SendClose(int code, std::string_view reason) {
  std::string payload;
  payload += static_cast<char>(code >> 8);
  payload += static_cast<char>(code & 0xFF);
  payload += reason;
  return SendFrame(kOpClose, payload);
}

// Nothing is consumed until the whole frame is buffered. After a time-out the partial frame stays,
// and the next call parses it again from its first byte.
std::optional<Frame> RawClient::ReadFrame(Ms timeout) {
  auto deadline = Clock::now() + timeout;
  FrameHead h;
  while (ParseFrameHead(reinterpret_cast<const uint8_t*>(buf_.data() + pos_), buffered(), &h) ==
         0) {
    if (ReadSome(deadline) != 1) return std::nullopt;
  }
  // Refuses lengths above 16 GiB before waiting for them. This also keeps the sum below from
  // wrapping when a head announces a length near 2^64.
  if (h.length > (uint64_t{1} << 34)) return std::nullopt;
  if (!Need(h.header_length + h.length, deadline)) return std::nullopt;
  Frame f;
  f.fin = h.fin;
  f.rsv = h.rsv;
  f.opcode = h.opcode;
  f.masked = h.masked;
  f.len_form = h.len_form;
  f.payload = buf_.substr(pos_ + h.header_length, h.length);
  if (h.masked)
    MaskBytes(reinterpret_cast<uint8_t*>(f.payload.data()), f.payload.size(), h.mask, 0);
  Consume(h.header_length + h.length);
  return f;
}

// Joins fragments: text "ab" without FIN, a ping, then continuation "c" with FIN give one text
// message "abc". A continuation with nothing open, or a new data frame while one is open, returns
// nullopt.
std::optional<Message> RawClient::ReadMessage(Ms timeout) {
  auto deadline = Clock::now() + timeout;
  Message m;
  bool open = false;
  for (;;) {
    std::optional<Frame> f = ReadFrame(Ms(PollTimeout(deadline)));
    if (!f) return std::nullopt;
    switch (f->opcode) {
      case kOpPing:
        ++pings_seen_;
        // Continues the outer loop and so skips the FIN test below; a ping between fragments has
        // FIN set and would otherwise end the message early.
        continue;
      case kOpPong:
        ++pongs_seen_;
        continue;
      case kOpClose:
        // A close frame is returned at once, even between fragments; the partial message is
        // dropped.
        return Message{kOpClose, std::move(f->payload)};
      case kOpContinuation:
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

bool RawClient::WaitForEof(Ms timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Discarding on every turn keeps the buffer from growing while a long stream drains.
    Consume(buffered());
    int rc = ReadSome(deadline);
    if (rc == 0) return true;
    if (rc < 0) return false;
  }
}

// EOF gives false, and so does an error before the quiet time is over, since -1 alone does not
// prove a time-out. A byte that does arrive stays buffered for the next read.
bool RawClient::NothingArrives(Ms quiet) {
  if (buffered() > 0) return false;
  auto deadline = Clock::now() + quiet;
  int rc = ReadSome(deadline);
  return rc == -1 && Clock::now() >= deadline;
}

void RawClient::SetReadPace(double bytes_per_second, size_t chunk) {
  pace_rate_ = bytes_per_second;
  // A chunk of 0 would make recv return 0, which ReadSome takes for the end of the stream.
  pace_chunk_ = chunk == 0 ? 1 : chunk;
  // Counting starts here, so bytes read before this call do not delay later reads.
  pace_base_ = bytes_read_;
  pace_start_ = Clock::now();
}

void RawClient::ShutdownWrite() { ::shutdown(fd_.get(), SHUT_WR); }

void RawClient::Close() { fd_.Reset(); }

// `limit` starts once the request has been written; connecting and writing are not counted. `err`
// must not be null, as the failure paths write through it.
bool StreamClient::Dial(const std::string& host, int port, std::string* err, int receive_buffer,
                        Clock::duration limit) {
  int fd = DialTcp(host, port, false, err, receive_buffer);
  if (fd < 0) return false;
  fd_.Reset(fd);
  const std::string key = RandomHandshakeKey();
  const std::string accept = AcceptFor(key);
  const std::string req = HandshakeRequestText(host + ":" + std::to_string(port), "/ws", {}, key);
  iovec iov{const_cast<char*>(req.data()), req.size()};
  if (!WriteAll(fd, &iov, 1, err)) return false;
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    std::string_view seen(reinterpret_cast<const char*>(buf_.begin()), buf_.size());
    size_t end = seen.find("\r\n\r\n");
    if (end != std::string_view::npos) {
      if (!CheckHandshakeResponse(seen.substr(0, end + 4), accept, err)) return false;
      // Steps past the head only. Frames that arrived in the same read stay in buf_ for Read.
      buf_.r += end + 4;
      return true;
    }
    pollfd p{fd, POLLIN, 0};
    const int wait_ms = PollTimeout(deadline);
    if (wait_ms == 0 || ::poll(&p, 1, wait_ms) <= 0) {
      *err = "no handshake response in time";
      return false;
    }
    ssize_t got = buf_.ReadFrom(fd);
    if (got <= 0) {
      *err = got == 0 ? "connection closed during the handshake"
                      : std::string("read: ") + std::strerror(errno);
      return false;
    }
  }
}

void StreamClient::Adopt(UniqueFd fd) {
  SetNoDelay(fd.get());
  fd_ = std::move(fd);
}

// The lock keeps a pong sent by Read from landing inside another thread's frame. The caller must
// not already hold write_mu(), because the mutex is not recursive. scratch_ only grows, so later
// frames reuse its storage.
bool StreamClient::Send(uint8_t opcode, const void* data, size_t n, std::string* err) {
  std::lock_guard<std::mutex> lock(write_mu_);
  if (scratch_.size() < kMaxFrameHead + n) scratch_.resize(kMaxFrameHead + n);
  const uint8_t* key = mask_ ? kFixedMaskKey : nullptr;
  size_t h = BuildFrameHead(scratch_.data(), opcode, n, key);
  // `data` may be null when n is 0, and memcpy must not be given a null pointer.
  if (n > 0) std::memcpy(scratch_.data() + h, data, n);
  if (mask_) MaskBytes(scratch_.data() + h, n, key, 0);
  iovec iov{scratch_.data(), h + n};
  return WriteAll(fd_.get(), &iov, 1, err);
}

// Each turn first asks the assembler for a message from buffered bytes, then tries a recv that
// does not wait, and polls only when that yields nothing. The deadline is therefore checked only
// when no bytes are ready.
bool StreamClient::Read(WireMessage* m, Clock::time_point deadline, std::string* err) {
  timed_out_ = false;
  for (;;) {
    int rc = assembler_.Next(&buf_, m, err);
    if (rc < 0) return false;
    if (rc > 0) {
      if (m->opcode == kOpPing) {
        // The pong echoes the ping's payload. It takes the write lock, so Read must not be called
        // while holding write_mu().
        if (!Send(kOpPong, m->data.data(), m->data.size(), err)) return false;
        continue;
      }
      if (m->opcode == kOpPong) continue;
      return true;
    }
    buf_.Reserve(16 * 1024);
    // Saves a poll when data is already waiting. Errors, including the ordinary "nothing yet",
    // fall through to the poll below.
    ssize_t quick =
        ::recv(fd_.get(), buf_.data.data() + buf_.w, buf_.data.size() - buf_.w, MSG_DONTWAIT);
    if (quick > 0) {
      buf_.w += static_cast<size_t>(quick);
      continue;
    }
    if (quick == 0) {
      *err = "connection closed by the peer";
      return false;
    }
    pollfd p{fd_.get(), POLLIN, 0};
    const int wait_ms = PollTimeout(deadline);
    if (wait_ms == 0 || ::poll(&p, 1, wait_ms) <= 0) {
      *err = "timed out waiting for a message";
      timed_out_ = true;
      return false;
    }
    ssize_t got = buf_.ReadFrom(fd_.get());
    if (got <= 0) {
      *err =
          got == 0 ? "connection closed by the peer" : std::string("read: ") + std::strerror(errno);
      return false;
    }
  }
}

// The deadline covers the whole search, not each message. Messages skipped on the way are lost to
// the caller; on success `m` holds the matching one.
bool StreamClient::WaitText(std::string_view needle, WireMessage* m, Clock::time_point deadline,
                            std::string* err) {
  for (;;) {
    if (!Read(m, deadline, err)) return false;
    if (m->opcode == kOpClose) {
      *err = "connection closed by the relay while waiting for " + std::string(needle);
      return false;
    }
    if (m->opcode == kOpText && m->text().find(needle) != std::string_view::npos) return true;
  }
}

}  // namespace tolvane::testing

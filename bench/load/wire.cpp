/*
 * Frames, sends, receives and reassembles WebSocket messages over TCP, and performs the client's
 * opening handshake. On the way out, Conn::Send puts header and payload into one scratch buffer,
 * masks the payload if needed and passes it to WriteAll. On the way in, received bytes are
 * appended to a Buffer, from which Assembler::Next cuts complete frames and joins fragments, while
 * Conn::Read alternates between the two until a message is ready. Dial reads the handshake
 * response into that same Buffer, so frames that arrive right behind it are kept for the first
 * Read.
 */
#include "bench/load/wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tolvane::load {
namespace {

// Reads errno, so it must run before any call that could change it; the error paths below build
// the text first and close the socket afterwards.
std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::string Base64(const uint8_t* p, size_t n) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // appends: 16 bytes need 24 + 1. The resize below drops the NUL again.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

}  // namespace

int ParseHeader(const uint8_t* p, size_t n, FrameHeader* h) {
  if (n < 2) return 0;
  // These three bits belong to extensions, and HandshakeRequest offers none, so a frame that sets
  // one cannot be interpreted.
  if (p[0] & 0x70) return -1;
  h->fin = (p[0] & 0x80) != 0;
  h->opcode = p[0] & 0x0f;
  h->masked = (p[1] & 0x80) != 0;
  uint64_t len = p[1] & 0x7f;
  size_t pos = 2;
  // 126 and 127 are markers, not lengths: a 16-bit or 64-bit big-endian length follows. Bytes 0x04
  // 0x38 after a 126 give 0x0438 = 1080.
  if (len == 126) {
    if (n < 4) return 0;
    len = (uint64_t{p[2]} << 8) | p[3];
    pos = 4;
  } else if (len == 127) {
    if (n < 10) return 0;
    len = 0;
    for (size_t i = 2; i < 10; ++i) len = (len << 8) | p[i];
    pos = 10;
  }
  if (h->masked) {
    // On a 0 return some fields of *h are already filled in, so a caller may use it only after a
    // 1.
    if (n < pos + 4) return 0;
    std::memcpy(h->mask, p + pos, 4);
    pos += 4;
  }
  h->length = len;
  h->header_length = pos;
  return 1;
}

size_t BuildHeader(uint8_t* out, uint8_t opcode, uint64_t length, bool mask) {
  out[0] = static_cast<uint8_t>(0x80 | opcode);
  const uint8_t mbit = mask ? 0x80 : 0;
  size_t pos;
  // Picks the shortest length form: 125 fits the second byte, 126 to 65535 take two more bytes,
  // 65536 and up take eight. The longest header, 10 + 4 for the key, is exactly kMaxHeader.
  if (length < 126) {
    out[1] = static_cast<uint8_t>(mbit | length);
    pos = 2;
  } else if (length <= 0xffff) {
    out[1] = mbit | 126;
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
    pos = 4;
  } else {
    out[1] = mbit | 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(length >> (56 - 8 * i));
    pos = 10;
  }
  if (mask) {
    std::memcpy(out + pos, kMaskKey, 4);
    pos += 4;
  }
  return pos;
}

void MaskBytesWithKey(uint8_t* p, size_t n, const uint8_t key[4], size_t phase) {
  uint8_t k[8];
  // Rotates the key to start at `phase`: phase 5 gives key bytes 1, 2, 3, 0 and again 1, 2, 3, 0.
  // Eight bytes hold the key twice, so one word fits every step of the loop, and the tail
  // continues with k[i & 7] because i is then a multiple of 8. XOR undoes itself, so the same call
  // masks and unmasks.
  for (size_t i = 0; i < 8; ++i) k[i] = key[(phase + i) & 3];
  uint64_t k8;
  std::memcpy(&k8, k, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    v ^= k8;
    std::memcpy(p + i, &v, 8);
  }
  for (; i < n; ++i) p[i] ^= k[i & 7];
}

void MaskBytes(uint8_t* p, size_t n, size_t phase) { MaskBytesWithKey(p, n, kMaskKey, phase); }

void Buffer::Reserve(size_t n) {
  if (data.size() - w >= n) return;
  // Sliding the unread bytes to the front may free enough space without growing. Both this and the
  // resize invalidate pointers taken from begin().
  if (r > 0) {
    std::memmove(data.data(), data.data() + r, w - r);
    w -= r;
    r = 0;
  }
  if (data.size() - w < n) data.resize(w + n);
}

ssize_t Buffer::ReadFrom(int fd) {
  // Keeps recv from being called with no free space, where its 0 would look like a closed peer.
  // Asking for the current size roughly doubles a full buffer: 65536 bytes with 65000 unread grow
  // to 130536.
  if (data.size() - w < 1024) Reserve(std::max<size_t>(4096, data.size()));
  ssize_t got;
  do {
    got = ::recv(fd, data.data() + w, data.size() - w, 0);
  } while (got < 0 && errno == EINTR);
  if (got > 0) w += static_cast<size_t>(got);
  return got;
}

int Assembler::Next(Buffer* b, Message* m, std::string* err) {
  for (;;) {
    FrameHeader h;
    int rc = ParseHeader(b->begin(), b->size(), &h);
    if (rc < 0) {
      *err = "reserved bits set in a frame header";
      return -1;
    }
    if (rc == 0) return 0;
    // Checked before the Reserve below, so a declared length cannot make the buffer grow without
    // limit or overflow the sums with header_length.
    if (h.length > (64u << 20)) {
      *err = "frame longer than 64 MiB";
      return -1;
    }
    if (b->size() < h.header_length + h.length) {
      // Nothing is consumed here; the next call parses the same header again once more bytes have
      // arrived.
      b->Reserve(h.header_length + h.length - b->size());
      return 0;
    }
    uint8_t* payload = b->data.data() + b->r + h.header_length;
    const size_t len = static_cast<size_t>(h.length);
    // Unmasking in place happens only once the whole frame is present and is followed at once by
    // consuming it, so no byte is XORed twice.
    if (h.masked) MaskBytesWithKey(payload, len, h.mask, 0);
    b->r += h.header_length + len;
    // Only the indexes are reset; `payload` still points at intact bytes until the buffer is next
    // written or resized.
    if (b->r == b->w) b->r = b->w = 0;
    // Handled ahead of the fragment checks, so a ping between two fragments is delivered while
    // partial_ keeps what was joined so far.
    if (h.opcode >= kClose) {  // control frames are never fragmented
      m->opcode = h.opcode;
      m->data.assign(payload, payload + len);
      return 1;
    }
    if (h.opcode == kContinuation) {
      if (!in_fragments_) {
        *err = "continuation frame without a first fragment";
        return -1;
      }
      partial_.insert(partial_.end(), payload, payload + len);
      if (!h.fin) continue;
      // Continuation frames carry opcode 0, so the message's type comes from its first fragment.
      m->opcode = first_opcode_;
      // The swap avoids a copy but leaves the old contents of m->data in partial_, hence the
      // clear.
      m->data.swap(partial_);
      partial_.clear();
      in_fragments_ = false;
      return 1;
    }
    if (in_fragments_) {
      *err = "new message inside a fragmented one";
      return -1;
    }
    if (!h.fin) {
      in_fragments_ = true;
      first_opcode_ = h.opcode;
      partial_.assign(payload, payload + len);
      continue;
    }
    m->opcode = h.opcode;
    m->data.assign(payload, payload + len);
    return 1;
  }
}

std::string HandshakeRequest(const std::string& host, int port, std::string* expected_accept) {
  uint8_t raw[16];
  if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
    // If getrandom fails or falls short, a fixed sequence (11, 48, 85, ...) fills the key, so
    // building a request has no failure case.
    for (size_t i = 0; i < sizeof raw; ++i) raw[i] = static_cast<uint8_t>(i * 37 + 11);
  }
  const std::string key = Base64(raw, sizeof raw);
  // The server hashes the Base64 text of the key, not its raw bytes, followed by this GUID fixed
  // in RFC 6455. The 20-byte digest becomes a 28-character accept value.
  const std::string concat = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(concat.data()), concat.size(), digest);
  *expected_accept = Base64(digest, sizeof digest);
  return "GET /ws HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
         "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

bool CheckHandshakeResponse(std::string_view head, const std::string& expected_accept,
                            std::string* err) {
  if (head.substr(0, 12) != "HTTP/1.1 101") {
    *err = "handshake refused: " + std::string(head.substr(0, head.find('\r')));
    return false;
  }
  // Header names are case-insensitive; find the accept header's value.
  std::string lower(head);
  // Lowercasing keeps every position, so an offset found in `lower` is valid in `head`. The value
  // itself is read from `head`, since Base64 is case-sensitive.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t pos = lower.find("\r\nsec-websocket-accept:");
  if (pos == std::string::npos) {
    *err = "handshake response without Sec-WebSocket-Accept";
    return false;
  }
  // Length of the search text: CR LF, the 20-character name and the colon.
  pos += 23;
  while (pos < head.size() && (head[pos] == ' ' || head[pos] == '\t')) ++pos;
  size_t end = head.find('\r', pos);
  std::string_view value = head.substr(pos, end - pos);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value != expected_accept) {
    *err = "handshake response with a wrong Sec-WebSocket-Accept";
    return false;
  }
  return true;
}

void SetNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int DialTcp(const std::string& host, int port, bool nonblocking, std::string* err,
            int receive_buffer, uint32_t source) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    *err = "not a numeric IPv4 address: " + host;
    return -1;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) {
    *err = Errno("socket");
    return -1;
  }
  SetNoDelay(fd);
  if (receive_buffer > 0 &&
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer) != 0) {
    *err = Errno("setsockopt SO_RCVBUF");
    ::close(fd);
    return -1;
  }
  if (source != 0) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl(source);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      *err = Errno("bind");
      ::close(fd);
      return -1;
    }
  }
  // With `nonblocking` the returned socket may still be connecting; the caller has to wait until
  // it is writable and then check the outcome.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
      !(nonblocking && errno == EINPROGRESS)) {
    *err = Errno("connect");
    ::close(fd);
    return -1;
  }
  return fd;
}

int ListenLoopback(int* port, std::string* err) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = Errno("socket");
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in the zeroed address is 0, so bind lets the kernel choose one, and getsockname reads
  // it back into the same struct.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4096) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    *err = Errno("listen");
    ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

bool WriteAll(int fd, iovec* iov, int count, std::string* err) {
  while (count > 0) {
    ssize_t n = ::writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = Errno("write");
      return false;
    }
    size_t left = static_cast<size_t>(n);
    // Skips entries written in full, then trims the one cut short. With entries of 14 and 1000
    // bytes and 100 written, the first is dropped and the second resumes 86 bytes in with 914
    // left. Empty entries are passed over too, so trailing ones do not keep the loop going.
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

bool Conn::Dial(const std::string& host, int port, std::string* err, int receive_buffer,
                Clock::duration limit) {
  int fd = DialTcp(host, port, false, err, receive_buffer);
  if (fd < 0) return false;
  fd_.Reset(fd);
  std::string accept;
  const std::string req = HandshakeRequest(host, port, &accept);
  iovec iov{const_cast<char*>(req.data()), req.size()};
  if (!WriteAll(fd, &iov, 1, err)) return false;
  // The limit starts after the connect and the request write, and covers the whole response: bytes
  // that trickle in do not extend it.
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    // Rebuilt on each pass because ReadFrom may move or reallocate the bytes it views.
    std::string_view seen(reinterpret_cast<const char*>(buf_.begin()), buf_.size());
    size_t end = seen.find("\r\n\r\n");
    if (end != std::string_view::npos) {
      if (!CheckHandshakeResponse(seen.substr(0, end + 4), accept, err)) return false;
      buf_.r += end + 4;
      return true;
    }
    const int wait_ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    // A negative timeout would make poll wait forever, so a passed deadline is caught first.
    if (wait_ms <= 0 || ::poll(&p, 1, wait_ms) <= 0) {
      *err = "no handshake response in time";
      return false;
    }
    ssize_t got = buf_.ReadFrom(fd);
    if (got <= 0) {
      *err = got == 0 ? "connection closed during the handshake" : Errno("read");
      return false;
    }
  }
}

void Conn::Adopt(UniqueFd fd) {
  // Must come before the move, which takes the descriptor out of `fd`.
  SetNoDelay(fd.get());
  fd_ = std::move(fd);
}

bool Conn::Send(uint8_t opcode, const void* data, size_t n, std::string* err) {
  // Held across the build and the write: it guards scratch_ and keeps frames from two threads from
  // interleaving on the socket.
  std::lock_guard<std::mutex> lock(write_mu_);
  if (scratch_.size() < kMaxHeader + n) scratch_.resize(kMaxHeader + n);
  size_t h = BuildHeader(scratch_.data(), opcode, n, mask_);
  if (n > 0) std::memcpy(scratch_.data() + h, data, n);
  if (mask_) MaskBytes(scratch_.data() + h, n, 0);
  iovec iov{scratch_.data(), h + n};
  return WriteAll(fd_.get(), &iov, 1, err);
}

bool Conn::Read(Message* m, Clock::time_point deadline, std::string* err) {
  timed_out_ = false;
  for (;;) {
    int rc = asm_.Next(&buf_, m, err);
    if (rc < 0) return false;
    if (rc > 0) {
      if (m->opcode == kPing) {
        // Send takes write_mu_, which is not recursive, so a caller must not hold that lock while
        // calling Read.
        if (!Send(kPong, m->data.data(), m->data.size(), err)) return false;
        continue;
      }
      if (m->opcode == kPong) continue;
      return true;
    }
    buf_.Reserve(16 * 1024);
    // Trying without blocking first saves a poll when bytes are waiting, and lets data already
    // received be read even if the deadline has passed. An error here is not reported at once;
    // control falls through to the poll and the second read.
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
    const int wait_ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    pollfd p{fd_.get(), POLLIN, 0};
    if (wait_ms <= 0 || ::poll(&p, 1, wait_ms) <= 0) {
      *err = "timed out waiting for a message";
      timed_out_ = true;
      return false;
    }
    ssize_t got = buf_.ReadFrom(fd_.get());
    if (got <= 0) {
      *err = got == 0 ? "connection closed by the peer" : Errno("read");
      return false;
    }
  }
}

bool Conn::WaitText(std::string_view needle, Message* m, Clock::time_point deadline,
                    std::string* err) {
  for (;;) {
    // The same deadline is passed each time, so skipped messages do not extend the wait. Whatever
    // is skipped, binary messages included, is lost to the caller.
    if (!Read(m, deadline, err)) return false;
    if (m->opcode == kClose) {
      *err = "connection closed by the relay while waiting for " + std::string(needle);
      return false;
    }
    if (m->opcode == kText && m->text().find(needle) != std::string_view::npos) return true;
  }
}

}  // namespace tolvane::load

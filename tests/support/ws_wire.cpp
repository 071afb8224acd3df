/*
 * Carries the client's half of a WebSocket connection over plain sockets, from dialling to whole
 * messages. A connection is dialled, the request text sent, and the response head checked against
 * the accept value derived from the same key; after that, received bytes go into a ReadBuffer and
 * MessageAssembler::Next drains it. Buffer and assembler keep state between calls, so a pair
 * belongs to one connection. An outgoing masked frame takes two steps: BuildFrameHead writes the
 * head, and MaskBytes must run over the payload with the same key.
 */
#include "tests/support/ws_wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace tolvane::testing {
namespace {

// Reads errno when called, so it has to run before close() or any other call that may change it.
std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// Fields are filled in as bytes allow, so after a 0 return *h may be half written; length and
// header_length are set only on success. A length in a longer form than needed is accepted and
// shows in len_form.
int ParseFrameHead(const uint8_t* p, size_t n, FrameHead* h) {
  if (n < 2) return 0;
  h->fin = (p[0] & 0x80) != 0;
  h->rsv = (p[0] >> 4) & 7;
  h->opcode = p[0] & 0x0f;
  h->masked = (p[1] & 0x80) != 0;
  uint64_t len = p[1] & 0x7f;
  size_t pos = 2;
  h->len_form = 7;
  if (len == 126) {
    if (n < 4) return 0;
    // Extended lengths are big-endian: bytes 0x01 0x00 give 256.
    len = (uint64_t{p[2]} << 8) | p[3];
    pos = 4;
    h->len_form = 16;
  } else if (len == 127) {
    if (n < 10) return 0;
    len = 0;
    for (size_t i = 2; i < 10; ++i) len = (len << 8) | p[i];
    pos = 10;
    h->len_form = 64;
  }
  if (h->masked) {
    if (n < pos + 4) return 0;
    std::memcpy(h->mask, p + pos, 4);
    pos += 4;
  }
  h->length = len;
  h->header_length = pos;
  return 1;
}

size_t BuildFrameHead(uint8_t* out, uint8_t opcode, uint64_t length, const uint8_t* mask_key,
                      bool fin, uint8_t rsv, int len_form) {
  out[0] = static_cast<uint8_t>((fin ? 0x80 : 0) | ((rsv & 7) << 4) | (opcode & 0x0f));
  const uint8_t mbit = mask_key != nullptr ? 0x80 : 0;
  // The shortest form holds up to 125, since 126 and 127 mark the longer ones: 125 gives 7, 126
  // gives 16, 65536 gives 64.
  if (len_form == 0) len_form = length < 126 ? 7 : length <= 0xffff ? 16 : 64;
  size_t pos;
  if (len_form == 7) {
    out[1] = static_cast<uint8_t>(mbit | length);
    pos = 2;
  } else if (len_form == 16) {
    out[1] = mbit | 126;
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
    pos = 4;
  } else {
    out[1] = mbit | 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(length >> (56 - 8 * i));
    pos = 10;
  }
  if (mask_key != nullptr) {
    std::memcpy(out + pos, mask_key, 4);
    pos += 4;
  }
  return pos;
}

void MaskBytes(uint8_t* p, size_t n, const uint8_t key[4], size_t phase) {
  uint8_t k[8];
  // Rotates the key to start at the payload offset. With phase 6, k begins key[2], key[3], key[0],
  // key[1]. Eight is a multiple of the key's four bytes, so the same k fits every block.
  for (size_t i = 0; i < 8; ++i) k[i] = key[(phase + i) & 3];
  uint64_t k8;
  std::memcpy(&k8, k, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    // memcpy allows any alignment of p, and as key and data are loaded alike, the host's byte
    // order doesn't matter.
    std::memcpy(&v, p + i, 8);
    v ^= k8;
    std::memcpy(p + i, &v, 8);
  }
  for (; i < n; ++i) p[i] ^= k[i & 7];
}

std::string Base64(const uint8_t* p, size_t n) {
  std::string out;
  out.reserve(4 * ((n + 2) / 3));
  // Three bytes become four characters, with '=' for missing ones: the single byte 0xff gives
  // "/w==".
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

std::string AcceptFor(std::string_view key) {
  std::string joined(key);
  joined += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  // The key is hashed as its Base64 text, not decoded first. The 20-byte digest encodes to 28
  // characters.
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  return Base64(digest, sizeof digest);
}

std::string RandomHandshakeKey() {
  uint8_t raw[16];
  if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
    for (size_t i = 0; i < sizeof raw; ++i) raw[i] = static_cast<uint8_t>(i * 37 + 11);
  }
  return Base64(raw, sizeof raw);
}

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

std::string HandshakeRequestText(const std::string& host_header, const std::string& path,
                                 const std::vector<std::pair<std::string, std::string>>& extra,
                                 const std::string& key) {
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Host", host_header},      {"Upgrade", "websocket"},        {"Connection", "Upgrade"},
      {"Sec-WebSocket-Key", key}, {"Sec-WebSocket-Version", "13"},
  };
  for (const auto& [name, value] : extra) {
    bool replaced = false;
    // The search covers headers added by earlier entries too, so a name repeated in `extra` keeps
    // its first position and takes its last value.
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

bool CheckHandshakeResponse(std::string_view head, const std::string& expected_accept,
                            std::string* err) {
  if (head.substr(0, 12) != "HTTP/1.1 101") {
    *err = "handshake refused: " + std::string(head.substr(0, head.find('\r')));
    return false;
  }
  // Header names are case-insensitive; find the accept header's value.
  std::string lower(head);
  // Lowercasing keeps the length, so an offset found in `lower` is valid in `head`. The value is
  // read from `head`, as Base64 is case-sensitive.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading line break ties the match to the start of a line, so a longer name ending the same
  // way doesn't match.
  size_t pos = lower.find("\r\nsec-websocket-accept:");
  if (pos == std::string::npos) {
    *err = "handshake response without Sec-WebSocket-Accept";
    return false;
  }
  // 23 is the length of the searched text: two for the line break, 21 for the name and colon.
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

void ReadBuffer::Reserve(size_t n) {
  if (data.size() - w >= n) return;
  // Moves unread bytes to the front before considering growth. Either step invalidates pointers
  // taken from begin().
  if (r > 0) {
    std::memmove(data.data(), data.data() + r, w - r);
    w -= r;
    r = 0;
  }
  if (data.size() - w < n) data.resize(w + n);
}

ssize_t ReadBuffer::ReadFrom(int fd) {
  // Keeps the space offered to recv() above zero; a zero-length read would return 0 and look like
  // a closed peer. A full buffer of 64 KiB with r at 0 doubles to 128 KiB.
  if (data.size() - w < 1024) Reserve(std::max<size_t>(4096, data.size()));
  ssize_t got;
  do {
    got = ::recv(fd, data.data() + w, data.size() - w, 0);
  } while (got < 0 && errno == EINTR);
  if (got > 0) w += static_cast<size_t>(got);
  return got;
}

int MessageAssembler::Next(ReadBuffer* b, WireMessage* m, std::string* err) {
  for (;;) {
    FrameHead h;
    if (ParseFrameHead(b->begin(), b->size(), &h) == 0) return 0;
    if (h.rsv != 0) {
      *err = "reserved bits set in a frame header";
      return -1;
    }
    // Tested before the sum below, so that sum cannot wrap, and before space is reserved for a
    // length the peer has only announced.
    if (h.length > (64u << 20)) {
      *err = "frame longer than 64 MiB";
      return -1;
    }
    if (b->size() < h.header_length + h.length) {
      // r stays put, so the next call parses this head again once more bytes have arrived.
      b->Reserve(h.header_length + h.length - b->size());
      return 0;
    }
    uint8_t* payload = b->data.data() + b->r + h.header_length;
    const size_t len = static_cast<size_t>(h.length);
    // Unmasks in place, only once the whole frame is present; r then moves past it, so no payload
    // is unmasked twice.
    if (h.masked) MaskBytes(payload, len, h.mask, 0);
    b->r += h.header_length + len;
    // Only the indices are reset; the bytes stay where they are, so `payload` remains valid for
    // the copies below.
    if (b->r == b->w) b->r = b->w = 0;
    // Handled before the fragment checks, so a ping between two fragments leaves partial_ and
    // in_fragments_ untouched.
    if (h.opcode >= kOpClose) {  // control frames are never fragmented
      m->opcode = h.opcode;
      m->data.assign(payload, payload + len);
      return 1;
    }
    if (h.opcode == kOpContinuation) {
      if (!in_fragments_) {
        *err = "continuation frame without a first fragment";
        return -1;
      }
      partial_.insert(partial_.end(), payload, payload + len);
      if (!h.fin) continue;
      m->opcode = first_opcode_;
      // Hands over the joined bytes without copying; partial_ gets the message's old storage,
      // emptied for reuse.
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
  // A non-blocking connect normally reports EINPROGRESS, so the returned descriptor may not be
  // connected yet; the caller must wait for the outcome.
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
  // The port in addr is 0, so the system picks one, and getsockname writes it back into addr.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4096) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    *err = Errno("listen");
    ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// On failure some bytes may already be sent and iov changed, so the call cannot simply be
// repeated.
bool WriteAll(int fd, iovec* iov, int count, std::string* err) {
  while (count > 0) {
    ssize_t n = ::writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = Errno("write");
      return false;
    }
    size_t left = static_cast<size_t>(n);
    // Drops finished entries, empty ones included, then trims the next. With entries of 14 and 100
    // bytes and 50 written, the first goes and the second advances by 36, leaving 64.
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

}  // namespace tolvane::testing

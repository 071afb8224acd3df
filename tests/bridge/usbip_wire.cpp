/*
 * Builds and parses USB/IP messages and moves them over a socket. The encoders append big-endian
 * fields to a string; the decoders read from a bare pointer with no length check, so a caller
 * first gets the bytes with UsbipReader::Fill, decodes at data() and then calls Consume. WriteAllV
 * is the sending side and copes with partial writes. Pattern supplies payload as slices of one
 * shared table, which can go to WriteAllV without a copy.
 */
#include "tests/bridge/usbip_wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tolvane::usbiptest {

void PutU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void PutU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Each byte is widened before its shift: a uint8_t would be promoted to int, and 0x80 or more
// shifted by 24 does not fit a signed int.
uint32_t GetU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

std::string EncodeOpHeader(const OpHeader& h) {
  std::string out;
  PutU16(out, h.version);
  PutU16(out, h.code);
  PutU32(out, h.status);
  return out;
}

OpHeader DecodeOpHeader(const uint8_t* p) { return {GetU16(p), GetU16(p + 2), GetU32(p + 4)}; }

// A text of exactly `size` bytes is refused, so a bus id may have at most 31 characters; "1-1" is
// followed by 29 NULs. On false `out` is unchanged.
bool PutFixed(std::string& out, std::string_view text, size_t size) {
  if (text.size() >= size) return false;
  out.append(text);
  out.append(size - text.size(), '\0');
  return true;
}

std::string GetFixed(const uint8_t* p, size_t size) {
  const void* nul = std::memchr(p, 0, size);
  size_t n = nul == nullptr ? size : static_cast<size_t>(static_cast<const uint8_t*>(nul) - p);
  return std::string(reinterpret_cast<const char*>(p), n);
}

std::string EncodeDevice(const Device& d, bool with_interfaces) {
  std::string out;
  PutFixed(out, d.path, kPathSize);
  PutFixed(out, d.busid, kBusIdSize);
  PutU32(out, d.busnum);
  PutU32(out, d.devnum);
  PutU32(out, d.speed);
  PutU16(out, d.id_vendor);
  PutU16(out, d.id_product);
  PutU16(out, d.bcd_device);
  for (uint8_t b : {d.device_class, d.device_subclass, d.device_protocol, d.configuration_value,
                    d.num_configurations, static_cast<uint8_t>(d.interfaces.size())}) {
    out.push_back(static_cast<char>(b));
  }
  // Each interface takes four bytes, the last one a zero pad; ListDevices steps by the same four.
  if (with_interfaces) {
    for (const Interface& i : d.interfaces) {
      for (uint8_t b : {i.klass, i.subclass, i.protocol, uint8_t{0}}) {
        out.push_back(static_cast<char>(b));
      }
    }
  }
  return out;
}

// Needs 312 readable bytes at `p`: 256 of path, 32 of bus id, then 24 whose offsets are counted
// from the end of the bus id. `num_interfaces` may be null.
Device DecodeDevice(const uint8_t* p, uint8_t* num_interfaces) {
  Device d;
  d.path = GetFixed(p, kPathSize);
  p += kPathSize;
  d.busid = GetFixed(p, kBusIdSize);
  p += kBusIdSize;
  d.busnum = GetU32(p);
  d.devnum = GetU32(p + 4);
  d.speed = GetU32(p + 8);
  d.id_vendor = GetU16(p + 12);
  d.id_product = GetU16(p + 14);
  d.bcd_device = GetU16(p + 16);
  d.device_class = p[18];
  d.device_subclass = p[19];
  d.device_protocol = p[20];
  d.configuration_value = p[21];
  d.num_configurations = p[22];
  if (num_interfaces != nullptr) *num_interfaces = p[23];
  return d;
}

std::string EncodeUrbHeader(const UrbHeader& h) {
  std::string out;
  out.reserve(kUrbHeaderSize);
  for (uint32_t v : {h.command, h.seqnum, h.devid, h.direction, h.ep, h.a, h.b, h.c, h.d, h.e}) {
    PutU32(out, v);
  }
  out.append(reinterpret_cast<const char*>(h.setup.data()), h.setup.size());
  return out;
}

UrbHeader DecodeUrbHeader(const uint8_t* p) {
  UrbHeader h;
  // The order must match the list in EncodeUrbHeader. Ten words fill bytes 0 to 39, so `a` is at
  // 20 and the setup bytes, copied unswapped, start at 40.
  uint32_t* fields[] = {&h.command, &h.seqnum, &h.devid, &h.direction, &h.ep,
                        &h.a,       &h.b,      &h.c,     &h.d,         &h.e};
  for (size_t i = 0; i < 10; ++i) *fields[i] = GetU32(p + 4 * i);
  std::memcpy(h.setup.data(), p + 40, 8);
  return h;
}

UrbHeader Submit(uint32_t seqnum, uint32_t devid, uint32_t direction, uint32_t ep, uint32_t length,
                 std::array<uint8_t, 8> setup) {
  UrbHeader h;
  h.command = kCmdSubmit;
  h.seqnum = seqnum;
  h.devid = devid;
  h.direction = direction;
  h.ep = ep;
  h.b = length;
  h.d = 0xffffffff;
  h.setup = setup;
  return h;
}

UrbHeader Unlink(uint32_t seqnum, uint32_t devid, uint32_t unlink_seqnum) {
  UrbHeader h;
  h.command = kCmdUnlink;
  h.seqnum = seqnum;
  h.devid = devid;
  h.a = unlink_seqnum;
  return h;
}

// A negative status travels as two's complement: -32 becomes 0xffffffe0, and status() casts it
// back. devid, direction and ep stay 0, so a receiver can match the reply by seqnum only.
UrbHeader RetSubmit(uint32_t seqnum, int32_t status, uint32_t actual_length) {
  UrbHeader h;
  h.command = kRetSubmit;
  h.seqnum = seqnum;
  h.a = static_cast<uint32_t>(status);
  h.b = actual_length;
  h.d = 0xffffffff;
  return h;
}

UrbHeader RetUnlink(uint32_t seqnum, int32_t status) {
  UrbHeader h;
  h.command = kRetUnlink;
  h.seqnum = seqnum;
  h.a = static_cast<uint32_t>(status);
  return h;
}

UsbipReader::UsbipReader(int fd, size_t capacity) : fd_(fd), buf_(capacity) {}

// Bytes already buffered are served even after end of stream. An `n` above the capacity fails at
// once with neither eof() nor timed_out() set by this call. Bytes received before a failure stay
// buffered.
bool UsbipReader::Fill(size_t n, std::chrono::milliseconds timeout) {
  timed_out_ = false;
  if (buffered() >= n) return true;
  if (n > buf_.size()) return false;
  // Moves the unread bytes to the front when `n` would run past the end: with capacity 262144,
  // start_ 262100, end_ 262120 and n 48, the 20 bytes go to offset 0. Pointers taken from data()
  // earlier are then stale.
  if (start_ + n > buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + start_, buffered());
    end_ -= start_;
    start_ = 0;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buffered() < n) {
    // The length is never 0 here, since end_ < start_ + n <= buf_.size(); a zero-length recv would
    // return 0 and pass for end of stream. Reading before the deadline check lets a zero time-out
    // still take data that has arrived.
    ssize_t got = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, MSG_DONTWAIT);
    if (got > 0) {
      end_ += static_cast<size_t>(got);
      continue;
    }
    if (got == 0) {
      eof_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      eof_ = true;
      return false;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out_ = true;
      return false;
    }
    // The added millisecond makes up for the truncated `left`, and the cap of 1000 makes the loop
    // look at the socket again at least every second.
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1000)));
  }
  return true;
}

// The time-out starts anew for each wait, not for the whole read. On failure the pieces already
// copied to `out` are consumed.
bool UsbipReader::ReadInto(void* out, size_t n, std::chrono::milliseconds timeout) {
  auto* dst = static_cast<uint8_t*>(out);
  return Skip(n, timeout, [&dst](const uint8_t* p, size_t k) {
    std::memcpy(dst, p, k);
    dst += k;
  });
}

// Advances the caller's iovec array in place, so the array cannot be reused afterwards.
// MSG_NOSIGNAL turns a closed peer into a false return instead of SIGPIPE.
bool WriteAllV(int fd, iovec* iov, int count) {
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 1000);
        continue;
      }
      return false;
    }
    size_t left = static_cast<size_t>(n);
    // Steps over what was sent: with pieces of 48 and 100 bytes and n 60, the first is done and
    // the second goes on at byte 12 with 88 left. The >= also passes empty pieces, so an empty
    // write ends.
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

bool WriteAll(int fd, std::string_view data) {
  iovec v{const_cast<char*>(data.data()), data.size()};
  return WriteAllV(fd, &v, 1);
}

const Pattern& Pattern::Get() {
  static const Pattern pattern;
  return pattern;
}

Pattern::Pattern() : bytes_(kPeriod) {
  // A fixed nonzero seed gives the same bytes in every process, so sender and checker need not
  // share state; from zero, xorshift would stay at zero.
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (size_t i = 0; i < kPeriod; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    bytes_[i] = static_cast<uint8_t>(x >> 24);
  }
}

// `out` needs room for three entries. Offset 1048570 with n 10 gives 3 bytes from the table's end
// and 7 from its start. The slices point into the shared table; the const_cast only suits iovec,
// and they must not be written to.
int Pattern::Slices(uint64_t offset, size_t n, iovec* out) const {
  int count = 0;
  size_t at = static_cast<size_t>(offset % kPeriod);
  while (n > 0 && count < 3) {
    size_t take = std::min(n, kPeriod - at);
    out[count++] = {const_cast<uint8_t*>(bytes_.data() + at), take};
    n -= take;
    at = 0;
  }
  return count;
}

bool Pattern::Matches(uint64_t offset, const uint8_t* data, size_t n) const {
  iovec s[3];
  int count = Slices(offset, n, s);
  for (int i = 0; i < count; ++i) {
    if (std::memcmp(s[i].iov_base, data, s[i].iov_len) != 0) return false;
    data += s[i].iov_len;
  }
  return true;
}

// Goes through At byte by byte, so it wraps at any length.
std::string Pattern::Make(uint64_t offset, size_t n) const {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(At(offset + i)));
  return out;
}

}  // namespace tolvane::usbiptest

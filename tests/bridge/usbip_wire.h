// The tests' own USB/IP wire format, written from the kernel's protocol document
// (Documentation/usb/usbip_protocol.rst) independently of the bridge's codec, so that the
// loopback tests check that codec rather than repeat it.
//
// Plain values and pure functions: every field big-endian on the wire; the 8-byte op header
// (version 0x0111, code, status), the 312-byte device record with 4 bytes per interface, and
// the 48-byte URB header. UsbipReader reads a socket through a buffer of its own; one thread
// at a time may use a reader, and nothing else may read its socket.
#pragma once

#include <sys/uio.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::usbiptest {

inline constexpr uint16_t kVersion = 0x0111;
inline constexpr uint16_t kOpReqDevlist = 0x8005;
inline constexpr uint16_t kOpRepDevlist = 0x0005;
inline constexpr uint16_t kOpReqImport = 0x8003;
inline constexpr uint16_t kOpRepImport = 0x0003;

// OP_REP_IMPORT status values.
inline constexpr uint32_t kStOk = 0;
inline constexpr uint32_t kStNa = 1;
inline constexpr uint32_t kStDevBusy = 2;
inline constexpr uint32_t kStDevErr = 3;
inline constexpr uint32_t kStNoDev = 4;
inline constexpr uint32_t kStError = 5;

inline constexpr uint32_t kCmdSubmit = 1;
inline constexpr uint32_t kCmdUnlink = 2;
inline constexpr uint32_t kRetSubmit = 3;
inline constexpr uint32_t kRetUnlink = 4;
inline constexpr uint32_t kDirOut = 0;
inline constexpr uint32_t kDirIn = 1;

inline constexpr size_t kOpHeaderSize = 8;
inline constexpr size_t kDeviceSize = 312;
inline constexpr size_t kBusIdSize = 32;
inline constexpr size_t kPathSize = 256;
inline constexpr size_t kUrbHeaderSize = 48;

// URB status values as the kernel gives them (negative errno).
inline constexpr int32_t kEconnreset = -104;
inline constexpr int32_t kEpipe = -32;
inline constexpr int32_t kEproto = -71;

struct Interface {
  uint8_t klass = 0, subclass = 0, protocol = 0;
  friend bool operator==(const Interface&, const Interface&) = default;
};

// struct usbip_usb_device and its interfaces.
struct Device {
  std::string path;
  std::string busid;
  uint32_t busnum = 0, devnum = 0, speed = 0;
  uint16_t id_vendor = 0, id_product = 0, bcd_device = 0;
  uint8_t device_class = 0, device_subclass = 0, device_protocol = 0;
  uint8_t configuration_value = 0, num_configurations = 0;
  // bNumInterfaces is interfaces.size().
  std::vector<Interface> interfaces;

  uint32_t devid() const { return (busnum << 16) | devnum; }
  friend bool operator==(const Device&, const Device&) = default;
};

struct OpHeader {
  uint16_t version = kVersion;
  uint16_t code = 0;
  uint32_t status = 0;
};

// The 48-byte header of CMD_SUBMIT, RET_SUBMIT, CMD_UNLINK and RET_UNLINK. Field names follow
// CMD_SUBMIT; for the others `a` to `e` are the five words at 0x14 to 0x24 (RET_SUBMIT:
// status, actual_length, start_frame, number_of_packets, error_count; unlinks: the unlink
// seqnum or the status in `a`) and `setup` the last 8 bytes.
struct UrbHeader {
  uint32_t command = 0, seqnum = 0, devid = 0, direction = 0, ep = 0;
  uint32_t a = 0, b = 0, c = 0, d = 0, e = 0;
  std::array<uint8_t, 8> setup{};

  // CMD_SUBMIT names.
  uint32_t transfer_flags() const { return a; }
  uint32_t transfer_buffer_length() const { return b; }
  uint32_t number_of_packets() const { return d; }
  // RET_SUBMIT / RET_UNLINK names.
  int32_t status() const { return static_cast<int32_t>(a); }
  uint32_t actual_length() const { return b; }
  // CMD_UNLINK name.
  uint32_t unlink_seqnum() const { return a; }
};

void PutU16(std::string& out, uint16_t v);
void PutU32(std::string& out, uint32_t v);
uint16_t GetU16(const uint8_t* p);
uint32_t GetU32(const uint8_t* p);

std::string EncodeOpHeader(const OpHeader& h);
OpHeader DecodeOpHeader(const uint8_t* p);
// The device record alone (312 bytes) and the record with its interfaces.
std::string EncodeDevice(const Device& d, bool with_interfaces);
// Decodes the 312-byte record (interfaces left empty; their count is returned).
Device DecodeDevice(const uint8_t* p, uint8_t* num_interfaces);
// A fixed-size NUL-padded field; false if `text` does not fit with its NUL.
bool PutFixed(std::string& out, std::string_view text, size_t size);
// The text up to the first NUL of a fixed-size field (the whole field if it has none).
std::string GetFixed(const uint8_t* p, size_t size);

std::string EncodeUrbHeader(const UrbHeader& h);
UrbHeader DecodeUrbHeader(const uint8_t* p);

// CMD_SUBMIT for a non-isochronous URB, and CMD_UNLINK.
UrbHeader Submit(uint32_t seqnum, uint32_t devid, uint32_t direction, uint32_t ep, uint32_t length,
                 std::array<uint8_t, 8> setup = {});
UrbHeader Unlink(uint32_t seqnum, uint32_t devid, uint32_t unlink_seqnum);
// RET_SUBMIT (number_of_packets 0xffffffff, as for non-isochronous URBs) and RET_UNLINK.
UrbHeader RetSubmit(uint32_t seqnum, int32_t status, uint32_t actual_length);
UrbHeader RetUnlink(uint32_t seqnum, int32_t status);

// A buffered reader of one socket with time-outs.
class UsbipReader {
 public:
  explicit UsbipReader(int fd, size_t capacity = 256 * 1024);
  // Waits until `n` bytes (n <= capacity) are buffered; false on end of stream, error or
  // time-out (timeout() tells which).
  bool Fill(size_t n, std::chrono::milliseconds timeout);
  const uint8_t* data() const { return buf_.data() + start_; }
  size_t buffered() const { return end_ - start_; }
  void Consume(size_t n) { start_ += n; }
  // Reads exactly `n` bytes into `out` (any size), false as Fill.
  bool ReadInto(void* out, size_t n, std::chrono::milliseconds timeout);
  // Reads and drops `n` bytes, calling `check(bytes, count)` on each piece.
  template <typename F>
  bool Skip(size_t n, std::chrono::milliseconds timeout, F&& check) {
    while (n > 0) {
      if (buffered() == 0 && !Fill(1, timeout)) return false;
      size_t take = std::min(n, buffered());
      check(data(), take);
      Consume(take);
      n -= take;
    }
    return true;
  }
  bool eof() const { return eof_; }
  bool timed_out() const { return timed_out_; }

 private:
  int fd_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0, end_ = 0;
  bool eof_ = false, timed_out_ = false;
};

// Writes every byte of the iovecs (blocking); false on error.
bool WriteAllV(int fd, iovec* iov, int count);
bool WriteAll(int fd, std::string_view data);

// A fixed pseudo-random byte stream of a prime period, so that transfers of any size and offset
// can be produced and checked without per-byte work beyond a memcmp.
class Pattern {
 public:
  static const Pattern& Get();
  // Byte `offset` of the stream.
  uint8_t At(uint64_t offset) const { return bytes_[offset % kPeriod]; }
  // Up to three slices covering [offset, offset + n); returns the count.
  int Slices(uint64_t offset, size_t n, iovec* out) const;
  bool Matches(uint64_t offset, const uint8_t* data, size_t n) const;
  std::string Make(uint64_t offset, size_t n) const;

  static constexpr size_t kPeriod = 1048573;  // the largest prime below 2^20

 private:
  Pattern();
  std::vector<uint8_t> bytes_;  // kPeriod + slack, so a slice never wraps more than twice
};

}  // namespace tolvane::usbiptest

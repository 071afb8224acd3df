// The USB/IP codec: the messages of Linux's USB/IP that come before the URB stream (the op
// header, OP_REQ/REP_DEVLIST, OP_REQ/REP_IMPORT and their device and interface records), as
// the kernel's usbip tools write them. Pure: no I/O, no global state.
//
// Wire forms (every number big-endian):
//   op header, 8 bytes:     version u16 (0x0111), code u16, status u32
//   OP_REQ_DEVLIST 0x8005:  header
//   OP_REP_DEVLIST 0x0005:  header, count u32, then per device a device record and
//                           bNumInterfaces interface records (status other than 0: header only)
//   OP_REQ_IMPORT  0x8003:  header, busid[32]
//   OP_REP_IMPORT  0x0003:  header, then a device record when status is 0 (header only else)
//   device record, 312 bytes: path[256] busid[32] busnum u32 devnum u32 speed u32
//                           idVendor u16 idProduct u16 bcdDevice u16 bDeviceClass
//                           bDeviceSubClass bDeviceProtocol bConfigurationValue
//                           bNumConfigurations bNumInterfaces (u8 each); so in an
//                           OP_REP_IMPORT bDeviceClass is at offset 0x13A
//   interface record, 4 bytes: bInterfaceClass bInterfaceSubClass bInterfaceProtocol padding
// Text fields are NUL-terminated within their fixed size: a busid of 32 bytes without a NUL, or
// a path of 256, is malformed.
//
// Encoding appends to a caller's string. Decoder is fed bytes as they arrive and yields one
// message; each Decoder is used by one thread at a time; the functions are safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tolvane::usbip {

inline constexpr uint16_t kVersion = 0x0111;
inline constexpr uint16_t kReqDevlist = 0x8005;
inline constexpr uint16_t kRepDevlist = 0x0005;
inline constexpr uint16_t kReqImport = 0x8003;
inline constexpr uint16_t kRepImport = 0x0003;

// The op header's status.
inline constexpr uint32_t kStatusOk = 0;
inline constexpr uint32_t kStatusNA = 1;       // request not available or not supported
inline constexpr uint32_t kStatusDevBusy = 2;  // already imported by someone
inline constexpr uint32_t kStatusDevErr = 3;   // device in an error state
inline constexpr uint32_t kStatusNoDev = 4;    // no such device
inline constexpr uint32_t kStatusError = 5;    // any other failure

inline constexpr size_t kHeaderSize = 8;
inline constexpr size_t kPathSize = 256;
inline constexpr size_t kBusidSize = 32;
inline constexpr size_t kDeviceSize = 312;
inline constexpr size_t kInterfaceSize = 4;
// The most devices a decoded OP_REP_DEVLIST may announce; more is malformed.
inline constexpr uint32_t kMaxDevices = 4096;

struct Interface {
  uint8_t interface_class = 0;
  uint8_t interface_subclass = 0;
  uint8_t interface_protocol = 0;

  friend bool operator==(const Interface&, const Interface&) = default;
};

struct Device {
  std::string path;   // at most kPathSize - 1 bytes, no NUL
  std::string busid;  // at most kBusidSize - 1 bytes, no NUL
  uint32_t busnum = 0;
  uint32_t devnum = 0;
  uint32_t speed = 0;
  uint16_t id_vendor = 0;
  uint16_t id_product = 0;
  uint16_t bcd_device = 0;
  uint8_t device_class = 0;
  uint8_t device_subclass = 0;
  uint8_t device_protocol = 0;
  uint8_t configuration_value = 0;
  uint8_t num_configurations = 0;
  uint8_t num_interfaces = 0;
  // The interface records, in OP_REP_DEVLIST only (there as many as num_interfaces); empty
  // in an OP_REP_IMPORT, which carries none.
  std::vector<Interface> interfaces;

  // The id the kernels name the device by: (busnum << 16) | devnum.
  uint32_t DevId() const { return (busnum << 16) | devnum; }

  friend bool operator==(const Device&, const Device&) = default;
};

// One message before the URB stream.
struct Message {
  uint16_t code = 0;
  uint32_t status = kStatusOk;
  std::string busid;            // OP_REQ_IMPORT
  std::vector<Device> devices;  // OP_REP_DEVLIST
  Device device;                // OP_REP_IMPORT with status 0

  friend bool operator==(const Message&, const Message&) = default;
};

// True when `busid` fits a busid field: at most 31 bytes and no NUL.
bool ValidBusid(std::string_view busid);

// Appends the wire form of `message` to *out. Fails (appending nothing) on an unknown code, a
// busid or path that does not fit its field, or in an OP_REP_DEVLIST a device whose
// num_interfaces differs from its interface records' count or more than kMaxDevices devices.
Error Encode(const Message& message, std::string* out);

// Which messages a Decoder reads: the requests (a server: the bridge that stands in for usbipd)
// or the replies (a client of usbipd).
enum class Side { kRequests, kReplies };

// An incremental decoder of one message. Feed it bytes as they come, whole or one at a time;
// it consumes exactly the bytes of one message and leaves whatever follows (the URB stream
// after an import) to the caller.
class Decoder {
 public:
  enum class State { kNeedMore, kDone, kError };

  explicit Decoder(Side side) : side_(side) {}

  // Consumes bytes of `data` up to the end of the message; returns how many it took. Takes
  // nothing once the message is done or the input was bad.
  size_t Feed(std::string_view data);

  State state() const { return state_; }
  // The message, once state() is kDone.
  const Message& message() const { return message_; }
  // What was wrong, once state() is kError (kind kProtocol).
  const Error& error() const { return error_; }

  // Starts over for the next message.
  void Reset();

 private:
  enum class Stage { kHeader, kBusid, kCount, kDevice, kInterfaces };
  void Process();
  void Fail(std::string text);
  void Expect(Stage stage, size_t bytes);
  bool ParseDevice();

  Side side_;
  State state_ = State::kNeedMore;
  Stage stage_ = Stage::kHeader;
  size_t need_ = kHeaderSize;
  std::string buf_;
  uint32_t devices_left_ = 0;
  Message message_;
  Error error_;
};

}  // namespace tolvane::usbip

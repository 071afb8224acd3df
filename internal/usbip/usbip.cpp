/*
 * Turns USB/IP device-list and import messages into their big-endian wire form and back. Encode
 * checks a Message and appends its bytes in one go, while Decoder takes a byte stream in pieces of
 * any size. Feed fills buf_ up to need_ bytes, then Process reads that block and either calls
 * Expect for the next one, finishes or fails. The two directions share the field layout and
 * limits, so a change to one needs the same change in the other.
 */
#include "internal/usbip/usbip.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tolvane::usbip {
namespace {

void Put16(uint16_t v, std::string* out) {
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v));
}

void Put32(uint32_t v, std::string* out) {
  Put16(static_cast<uint16_t>(v >> 16), out);
  Put16(static_cast<uint16_t>(v), out);
}

// Needs text.size() <= size: the subtraction is unsigned and would wrap for a longer text. Encode
// checks with FitsField first.
void PutText(std::string_view text, size_t size, std::string* out) {
  out->append(text);
  out->append(size - text.size(), '\0');
}

// The casts to uint8_t stop sign extension where char is signed: bytes 01 80 give 0x0180, whereas
// a negative second byte would turn the result into 0xFF80.
uint16_t Get16(const char* p) {
  return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) << 8 | static_cast<uint8_t>(p[1]));
}

uint32_t Get32(const char* p) { return static_cast<uint32_t>(Get16(p)) << 16 | Get16(p + 2); }

// The text of a NUL-terminated field; false when the field holds no NUL.
bool GetText(const char* p, size_t size, std::string* out) {
  const void* nul = std::memchr(p, '\0', size);
  if (nul == nullptr) return false;
  out->assign(p, static_cast<const char*>(nul) - p);
  return true;
}

// Strictly less, so that the padding holds at least one NUL, which GetText needs. An inner NUL is
// refused because GetText would cut the text there. Empty text fits.
bool FitsField(std::string_view text, size_t size) {
  return text.size() < size && text.find('\0') == std::string_view::npos;
}

// The order here fixes the offsets ParseDevice reads: path at 0, busid at 0x100, busnum at 0x120,
// and the interface count as the last byte at 0x137.
void PutDevice(const Device& d, uint8_t num_interfaces, std::string* out) {
  PutText(d.path, kPathSize, out);
  PutText(d.busid, kBusidSize, out);
  Put32(d.busnum, out);
  Put32(d.devnum, out);
  Put32(d.speed, out);
  Put16(d.id_vendor, out);
  Put16(d.id_product, out);
  Put16(d.bcd_device, out);
  for (uint8_t b : {d.device_class, d.device_subclass, d.device_protocol, d.configuration_value,
                    d.num_configurations, num_interfaces}) {
    out->push_back(static_cast<char>(b));
  }
}

std::string Hex4(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04x", v);
  return text;
}

}  // namespace

bool ValidBusid(std::string_view busid) { return FitsField(busid, kBusidSize); }

Error Encode(const Message& m, std::string* out) {
  auto bad = [](std::string text) { return Error::New(ErrorKind::kProtocol, std::move(text)); };
  // Built apart from `out`, so an error halfway through a device list leaves the caller's buffer
  // unchanged.
  std::string wire;
  Put16(kVersion, &wire);
  Put16(m.code, &wire);
  Put32(m.status, &wire);
  switch (m.code) {
    case kReqDevlist:
      break;
    case kReqImport:
      if (!ValidBusid(m.busid)) return bad("busid does not fit 31 bytes");
      PutText(m.busid, kBusidSize, &wire);
      break;
    case kRepDevlist:
      // A reply with a failure status is the header alone; Process likewise stops there and waits
      // for no body.
      if (m.status != kStatusOk) break;
      if (m.devices.size() > kMaxDevices) return bad("too many devices");
      Put32(static_cast<uint32_t>(m.devices.size()), &wire);
      for (const Device& d : m.devices) {
        if (!ValidBusid(d.busid) || !FitsField(d.path, kPathSize)) {
          return bad("busid or path does not fit its field");
        }
        // The decoder sizes the interface block from the count byte, so a mismatch would make it
        // read the next device from the wrong place.
        if (d.interfaces.size() != d.num_interfaces) {
          return bad("interface count differs from the interface records");
        }
        PutDevice(d, d.num_interfaces, &wire);
        for (const Interface& i : d.interfaces) {
          wire.push_back(static_cast<char>(i.interface_class));
          wire.push_back(static_cast<char>(i.interface_subclass));
          wire.push_back(static_cast<char>(i.interface_protocol));
          wire.push_back('\0');
        }
      }
      break;
    case kRepImport:
      if (m.status != kStatusOk) break;
      if (!ValidBusid(m.device.busid) || !FitsField(m.device.path, kPathSize)) {
        return bad("busid or path does not fit its field");
      }
      // An import reply sends the interface count but no interface records, so d.interfaces is
      // neither checked nor written.
      PutDevice(m.device, m.device.num_interfaces, &wire);
      break;
    default:
      return bad("unknown op code " + Hex4(m.code));
  }
  out->append(wire);
  return Error();
}

void Decoder::Reset() {
  state_ = State::kNeedMore;
  buf_.clear();
  devices_left_ = 0;
  message_ = Message();
  error_ = Error();
  Expect(Stage::kHeader, kHeaderSize);
}

// Clearing buf_ ends the use of pointers into it, so Process must have read all it needs from `p`
// before calling this.
void Decoder::Expect(Stage stage, size_t bytes) {
  stage_ = stage;
  need_ = bytes;
  buf_.clear();
}

void Decoder::Fail(std::string text) {
  state_ = State::kError;
  error_ = Error::New(ErrorKind::kProtocol, std::move(text));
}

// Returns how many bytes were used. Input past the end of a message stays with the caller: a
// device-list request of 8 bytes followed by 2 more returns 8. Once done or failed it takes
// nothing until Reset.
size_t Decoder::Feed(std::string_view data) {
  size_t taken = 0;
  while (state_ == State::kNeedMore && taken < data.size()) {
    // Never reads past the current block, so buf_ holds exactly need_ bytes when Process runs.
    const size_t n = std::min(need_ - buf_.size(), data.size() - taken);
    buf_.append(data.data() + taken, n);
    taken += n;
    if (buf_.size() == need_) Process();
  }
  return taken;
}

bool Decoder::ParseDevice() {
  const char* p = buf_.data();
  Device d;
  if (!GetText(p, kPathSize, &d.path)) {
    Fail("device path of 256 bytes without a NUL");
    return false;
  }
  if (!GetText(p + 0x100, kBusidSize, &d.busid)) {
    Fail("busid of 32 bytes without a NUL");
    return false;
  }
  d.busnum = Get32(p + 0x120);
  d.devnum = Get32(p + 0x124);
  d.speed = Get32(p + 0x128);
  d.id_vendor = Get16(p + 0x12C);
  d.id_product = Get16(p + 0x12E);
  d.bcd_device = Get16(p + 0x130);
  d.device_class = static_cast<uint8_t>(p[0x132]);
  d.device_subclass = static_cast<uint8_t>(p[0x133]);
  d.device_protocol = static_cast<uint8_t>(p[0x134]);
  d.configuration_value = static_cast<uint8_t>(p[0x135]);
  d.num_configurations = static_cast<uint8_t>(p[0x136]);
  d.num_interfaces = static_cast<uint8_t>(p[0x137]);
  if (message_.code == kRepImport) {
    message_.device = std::move(d);
  } else {
    message_.devices.push_back(std::move(d));
  }
  return true;
}

void Decoder::Process() {
  const char* p = buf_.data();
  switch (stage_) {
    case Stage::kHeader: {
      const uint16_t version = Get16(p);
      message_.code = Get16(p + 2);
      message_.status = Get32(p + 4);
      if (version != kVersion) return Fail("unsupported version " + Hex4(version));
      const uint16_t code = message_.code;
      if (side_ == Side::kRequests) {
        if (code == kReqDevlist) {
          state_ = State::kDone;
        } else if (code == kReqImport) {
          Expect(Stage::kBusid, kBusidSize);
        } else {
          Fail("unknown op code " + Hex4(code));
        }
      } else {
        if (code != kRepDevlist && code != kRepImport) return Fail("unknown op code " + Hex4(code));
        if (message_.status != kStatusOk) {
          state_ = State::kDone;
        } else if (code == kRepDevlist) {
          Expect(Stage::kCount, 4);
        } else {
          Expect(Stage::kDevice, kDeviceSize);
        }
      }
      return;
    }
    case Stage::kBusid:
      if (!GetText(p, kBusidSize, &message_.busid)) return Fail("busid of 32 bytes without a NUL");
      state_ = State::kDone;
      return;
    case Stage::kCount:
      devices_left_ = Get32(p);
      // Checked before anything is reserved or counted down, since the number comes from the peer.
      if (devices_left_ > kMaxDevices) {
        return Fail("device list of " + std::to_string(devices_left_) + " devices");
      }
      if (devices_left_ == 0) {
        state_ = State::kDone;
        return;
      }
      // Capped so that a large announced count alone reserves room for no more than 64 devices;
      // the vector grows as devices really arrive.
      message_.devices.reserve(std::min<uint32_t>(devices_left_, 64));
      Expect(Stage::kDevice, kDeviceSize);
      return;
    case Stage::kDevice: {
      if (!ParseDevice()) return;
      // Leaves before the countdown below, as devices_left_ is 0 for an import reply and would
      // wrap.
      if (message_.code == kRepImport) {
        state_ = State::kDone;
        return;
      }
      const uint8_t interfaces = message_.devices.back().num_interfaces;
      // A block of 0 bytes must not be expected: Feed calls Process only while input remains, so a
      // last device without interfaces would never complete. With 3 interfaces of 4 bytes the next
      // block is 12 bytes.
      if (interfaces > 0) {
        Expect(Stage::kInterfaces, size_t{interfaces} * kInterfaceSize);
        return;
      }
      break;
    }
    case Stage::kInterfaces: {
      Device& d = message_.devices.back();
      d.interfaces.resize(d.num_interfaces);
      for (size_t i = 0; i < d.interfaces.size(); ++i) {
        d.interfaces[i].interface_class = static_cast<uint8_t>(p[4 * i]);
        d.interfaces[i].interface_subclass = static_cast<uint8_t>(p[4 * i + 1]);
        d.interfaces[i].interface_protocol = static_cast<uint8_t>(p[4 * i + 2]);
      }
      break;
    }
  }
  // A device of a list is complete.
  if (--devices_left_ == 0) {
    // Reached from kDevice without interfaces or from kInterfaces. For two devices, the first with
    // interfaces and the second without, the stages run kDevice, kInterfaces, kDevice, and the
    // count goes 2, 1, 0.
    state_ = State::kDone;
  } else {
    Expect(Stage::kDevice, kDeviceSize);
  }
}

}  // namespace tolvane::usbip

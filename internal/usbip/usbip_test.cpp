#include "internal/usbip/usbip.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvane::usbip {
namespace {

// Builds wire bytes by hand, independently of the encoder.
struct Bytes {
  std::string s;
  Bytes& U8(uint8_t v) {
    s.push_back(static_cast<char>(v));
    return *this;
  }
  Bytes& U16(uint16_t v) { return U8(v >> 8).U8(v & 0xFF); }
  Bytes& U32(uint32_t v) { return U16(v >> 16).U16(v & 0xFFFF); }
  Bytes& Text(std::string_view t, size_t size) {
    s.append(t);
    s.append(size - t.size(), '\0');
    return *this;
  }
  Bytes& Raw(std::string_view t) {
    s.append(t);
    return *this;
  }
  Bytes& Header(uint16_t code, uint32_t status) { return U16(0x0111).U16(code).U32(status); }
};

Device Storage() {
  Device d;
  d.path = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1";
  d.busid = "1-1";
  d.busnum = 1;
  d.devnum = 2;
  d.speed = 3;
  d.id_vendor = 0x0781;
  d.id_product = 0x5567;
  d.bcd_device = 0x0126;
  d.device_class = 0;
  d.device_subclass = 0;
  d.device_protocol = 0;
  d.configuration_value = 1;
  d.num_configurations = 1;
  d.num_interfaces = 1;
  d.interfaces = {{8, 6, 80}};
  return d;
}

Bytes& StorageRecord(Bytes& b, uint8_t num_interfaces) {
  return b.Text("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1", 256)
      .Text("1-1", 32)
      .U32(1)
      .U32(2)
      .U32(3)
      .U16(0x0781)
      .U16(0x5567)
      .U16(0x0126)
      .U8(0)
      .U8(0)
      .U8(0)
      .U8(1)
      .U8(1)
      .U8(num_interfaces);
}

Message Msg(uint16_t code, uint32_t status = kStatusOk, std::string busid = {},
            std::vector<Device> devices = {}, Device device = {}) {
  Message m;
  m.code = code;
  m.status = status;
  m.busid = std::move(busid);
  m.devices = std::move(devices);
  m.device = std::move(device);
  return m;
}

struct Case {
  const char* name;
  Side side;
  std::string wire;
  bool ok;
  Message message;      // when ok
  bool encodes = true;  // Encode(message) gives exactly `wire`
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  auto add = [&](const char* name, Side side, Bytes b, bool ok, Message m = {}, bool enc = true) {
    cases.push_back({name, side, b.s, ok, std::move(m), enc});
  };
  add("req devlist", Side::kRequests, Bytes().Header(kReqDevlist, 0), true, Msg(kReqDevlist));
  add("req import", Side::kRequests, Bytes().Header(kReqImport, 0).Text("1-1.2", 32), true,
      Msg(kReqImport, 0, "1-1.2"));
  add("req import, busid of 31 bytes", Side::kRequests,
      Bytes().Header(kReqImport, 0).Text(std::string(31, 'b'), 32), true,
      Msg(kReqImport, 0, std::string(31, 'b')));
  add("req import, bytes after the NUL are ignored", Side::kRequests,
      Bytes().Header(kReqImport, 0).Raw("2-1").U8(0).Raw(std::string(28, 'x')), true,
      Msg(kReqImport, 0, "2-1"), false);
  {
    Device two = Storage();
    two.busid = "1-2";
    two.devnum = 5;
    two.num_interfaces = 2;
    two.interfaces = {{3, 1, 1}, {255, 0, 0}};
    Device bare = Storage();
    bare.busid = "3-1";
    bare.path = "";
    bare.num_interfaces = 0;
    bare.interfaces.clear();
    Bytes b;
    b.Header(kRepDevlist, 0).U32(3);
    StorageRecord(b, 1).U8(8).U8(6).U8(80).U8(0);
    b.Text(two.path, 256).Text("1-2", 32).U32(1).U32(5).U32(3).U16(0x0781).U16(0x5567);
    b.U16(0x0126).U8(0).U8(0).U8(0).U8(1).U8(1).U8(2).U8(3).U8(1).U8(1).U8(0);
    b.U8(255).U8(0).U8(0).U8(0);
    b.Text("", 256).Text("3-1", 32).U32(1).U32(2).U32(3).U16(0x0781).U16(0x5567);
    b.U16(0x0126).U8(0).U8(0).U8(0).U8(1).U8(1).U8(0);
    add("rep devlist of three", Side::kReplies, b, true,
        Msg(kRepDevlist, 0, {}, {Storage(), two, bare}));
  }
  add("rep devlist, empty", Side::kReplies, Bytes().Header(kRepDevlist, 0).U32(0), true,
      Msg(kRepDevlist));
  add("rep devlist, failed", Side::kReplies, Bytes().Header(kRepDevlist, kStatusError), true,
      Msg(kRepDevlist, kStatusError));
  {
    Bytes b;
    b.Header(kRepImport, 0);
    StorageRecord(b, 1);
    Device d = Storage();
    d.interfaces.clear();
    add("rep import", Side::kReplies, b, true, Msg(kRepImport, 0, {}, {}, d));
    // bDeviceClass sits at 0x13A from the start of the reply.
    Bytes c = b;
    c.s[0x13A] = 9;
    d.device_class = 9;
    add("rep import, device class at 0x13a", Side::kReplies, c, true,
        Msg(kRepImport, 0, {}, {}, d));
  }
  for (uint32_t status : {kStatusNA, kStatusDevBusy, kStatusDevErr, kStatusNoDev, kStatusError}) {
    add("rep import, refused", Side::kReplies, Bytes().Header(kRepImport, status), true,
        Msg(kRepImport, status));
  }

  // Malformed input.
  add("bad version", Side::kRequests, Bytes().U16(0x0106).U16(kReqDevlist).U32(0), false);
  add("unknown op code", Side::kRequests, Bytes().Header(0x8004, 0), false);
  add("a reply to the server side", Side::kRequests, Bytes().Header(kRepDevlist, 0), false);
  add("a request to the client side", Side::kReplies, Bytes().Header(kReqImport, 0), false);
  add("busid of 32 bytes without a NUL", Side::kRequests,
      Bytes().Header(kReqImport, 0).Raw(std::string(32, 'b')), false);
  add("too many devices", Side::kReplies, Bytes().Header(kRepDevlist, 0).U32(kMaxDevices + 1),
      false);
  {
    Bytes b;
    b.Header(kRepImport, 0).Raw(std::string(256, '/')).Text("1-1", 32);
    b.Raw(std::string(24, '\0'));
    add("device path without a NUL", Side::kReplies, b, false);
    Bytes c;
    c.Header(kRepDevlist, 0).U32(1).Text("/p", 256).Raw(std::string(32, '1'));
    c.Raw(std::string(24, '\0'));
    add("device busid without a NUL", Side::kReplies, c, false);
  }
  return cases;
}

void ExpectDecoded(const Case& c, Decoder& d, size_t taken, const char* how) {
  SCOPED_TRACE(std::string(c.name) + ", " + how);
  if (c.ok) {
    ASSERT_EQ(d.state(), Decoder::State::kDone) << d.error().text();
    EXPECT_EQ(taken, c.wire.size());
    EXPECT_EQ(d.message(), c.message);
  } else {
    ASSERT_EQ(d.state(), Decoder::State::kError);
    EXPECT_EQ(d.error().kind(), ErrorKind::kProtocol);
    EXPECT_FALSE(d.error().text().empty());
  }
}

TEST(CodecTest, EveryMessageBothWaysWholeAndByteByByte) {
  const std::string trailer = "URB stream";
  for (const Case& c : Cases()) {
    // Whole, with the start of the URB stream behind it, which stays with the caller.
    Decoder whole(c.side);
    size_t taken = whole.Feed(c.wire + trailer);
    if (c.ok) {
      EXPECT_EQ(whole.Feed(trailer), 0u) << c.name;
    }
    ExpectDecoded(c, whole, taken, "whole");

    Decoder bytes(c.side);
    taken = 0;
    for (size_t i = 0; i < c.wire.size() && bytes.state() == Decoder::State::kNeedMore; ++i) {
      const size_t n = bytes.Feed(std::string_view(c.wire).substr(i, 1));
      EXPECT_EQ(n, 1u) << c.name << " at " << i;
      taken += n;
    }
    ExpectDecoded(c, bytes, taken, "one byte at a time");
    if (c.ok) {
      // Nothing is done before the last byte.
      Decoder cut(c.side);
      cut.Feed(std::string_view(c.wire).substr(0, c.wire.size() - 1));
      EXPECT_EQ(cut.state(), Decoder::State::kNeedMore) << c.name;
      // Reset starts over.
      bytes.Reset();
      EXPECT_EQ(bytes.Feed(c.wire), c.wire.size());
      ExpectDecoded(c, bytes, c.wire.size(), "after Reset");
    }

    if (c.ok && c.encodes) {
      std::string out = "x";
      ASSERT_TRUE(Encode(c.message, &out).ok()) << c.name;
      EXPECT_EQ(out, "x" + c.wire) << c.name;
    }
  }
}

TEST(CodecTest, EncodeRefusesWhatDoesNotFit) {
  Device d = Storage();
  std::string out;
  Message m = Msg(kReqImport, 0, std::string(32, 'b'));
  EXPECT_FALSE(Encode(m, &out).ok());
  m.busid = std::string("a\0b", 3);
  EXPECT_FALSE(Encode(m, &out).ok());
  d.path = std::string(256, 'p');
  EXPECT_FALSE(Encode(Msg(kRepImport, 0, {}, {}, d), &out).ok());
  d = Storage();
  d.num_interfaces = 2;  // one interface record
  EXPECT_FALSE(Encode(Msg(kRepDevlist, 0, {}, {d}), &out).ok());
  EXPECT_FALSE(Encode(Msg(0x1234), &out).ok());
  EXPECT_TRUE(out.empty());

  EXPECT_TRUE(ValidBusid("1-1.2"));
  EXPECT_TRUE(ValidBusid(std::string(31, 'x')));
  EXPECT_FALSE(ValidBusid(std::string(32, 'x')));
  EXPECT_FALSE(ValidBusid(std::string("1\0", 2)));
  EXPECT_EQ(Storage().DevId(), 0x10002u);
}

}  // namespace
}  // namespace tolvane::usbip

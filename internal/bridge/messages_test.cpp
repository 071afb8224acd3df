/*
 * Builds each message with the encoders declared in messages.h and checks it in two ways: against
 * literal JSON, which pins field order and escaping, and by decoding it again. The device list
 * cases go through EncodeDeviceList and DecodeDeviceList and compare whole devices, so a field
 * lost on either side shows up. They also cover a list cut to the relay's read limit and malformed
 * lists.
 */
#include "internal/bridge/messages.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/bridge/relay_conn.h"

namespace tolvane::bridge {
namespace {

// A device whose fields have distinct or extreme values, so that swapped fields show: 0xFFFF and
// the 255s are the largest values their fields take, and BadListsFailWhole tries 65536 and 256.
// num_interfaces has to match the size of `interfaces`.
usbip::Device Disk(std::string busid) {
  usbip::Device d;
  d.busid = std::move(busid);
  d.path = "/sys/devices/pci0000:00/usb1/" + d.busid;
  d.busnum = 1;
  d.devnum = 7;
  d.speed = 5;
  d.id_vendor = 0x0781;
  d.id_product = 0xFFFF;
  d.bcd_device = 0x0100;
  d.device_class = 0xEF;
  d.device_subclass = 2;
  d.device_protocol = 1;
  d.configuration_value = 1;
  d.num_configurations = 2;
  d.num_interfaces = 2;
  d.interfaces = {{8, 6, 80}, {255, 255, 255}};
  return d;
}

TEST(DeviceListTest, EveryFieldBothWays) {
  DeviceList list;
  list.client_id = "desk <7>";
  list.name = "Desk \"in\" room 7";
  list.devices = {Disk("1-1"), Disk("2-1.4")};
  // The second device has no interfaces, so an empty array goes both ways too; the count is
  // cleared with it.
  list.devices[1].interfaces.clear();
  list.devices[1].num_interfaces = 0;
  std::string text;
  ASSERT_EQ(EncodeDeviceList(list, kRelayReadLimit, &text), 2u);
  EXPECT_EQ(text.substr(0, 70),
            R"({"type":"device_list","client_id":"desk \u003c7\u003e","name":"Desk \")");
  // dev_id is derived from the bus and device numbers: 1 * 65536 + 7 = 65543. The vendor 0x0781 is
  // 1921 in decimal.
  EXPECT_NE(text.find(R"("bus_id":"1-1","path":"/sys/devices/pci0000:00/usb1/1-1","busnum":1,)"
                      R"("devnum":7,"dev_id":65543,"speed":5,"id_vendor":1921,)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("interfaces":[{"class":8,"subclass":6,"protocol":80},)"
                      R"({"class":255,"subclass":255,"protocol":255}]})"),
            std::string::npos);

  Incoming in;
  ASSERT_TRUE(DecodeIncoming(text, &in).ok());
  EXPECT_EQ(in.type, "device_list");
  DeviceList back;
  ASSERT_TRUE(DecodeDeviceList(text, &back).ok());
  EXPECT_EQ(back.client_id, list.client_id);
  EXPECT_EQ(back.name, list.name);
  EXPECT_EQ(back.devices, list.devices);
}

TEST(DeviceListTest, CutToTheReadLimit) {
  DeviceList list;
  list.client_id = "s";
  for (int i = 0; i < 3000; ++i) list.devices.push_back(Disk("1-" + std::to_string(i)));
  std::string text;
  const size_t n = EncodeDeviceList(list, kRelayReadLimit, &text);
  EXPECT_LT(n, list.devices.size());
  EXPECT_GT(n, 100u);
  EXPECT_LE(text.size(), kRelayReadLimit);
  DeviceList back;
  ASSERT_TRUE(DecodeDeviceList(text, &back).ok());
  ASSERT_EQ(back.devices.size(), n);
  EXPECT_EQ(back.devices.back(), list.devices[n - 1]);
  // One more device would not have fitted.
  list.devices.resize(n + 1);
  std::string whole;
  // SIZE_MAX lifts the limit, so all n + 1 devices are written. Their text must be longer than the
  // limit, which proves that n was the largest count that fits and not just one that does.
  EXPECT_EQ(EncodeDeviceList(list, SIZE_MAX, &whole), n + 1);
  EXPECT_GT(whole.size(), kRelayReadLimit);
}

TEST(DeviceListTest, BadListsFailWhole) {
  // Each text has one flaw: an empty bus_id, one of 32 bytes where 31 is the most, numbers one
  // past their range or negative, a wrong JSON type, or a text that breaks off.
  const char* bad[] = {
      R"({"type":"device_list","devices":[{"bus_id":""}]})",
      R"({"type":"device_list","devices":[{"bus_id":"12345678901234567890123456789012"}]})",
      R"({"type":"device_list","devices":[{"bus_id":"1-1","device_class":256}]})",
      R"({"type":"device_list","devices":[{"bus_id":"1-1","id_vendor":65536}]})",
      R"({"type":"device_list","devices":[{"bus_id":"1-1","interfaces":[{"class":-1}]}]})",
      R"({"type":"device_list","devices":[{"bus_id":"1-1","interfaces":{}}]})",
      R"({"type":"device_list","devices":[1]})",
      R"({"type":"device_list","devices":{}})",
      R"({"type":"device_list","devices":[)",
  };
  for (const char* text : bad) {
    DeviceList list;
    // A value set beforehand shows that a failed decode leaves the caller's list as it was.
    list.client_id = "kept";
    EXPECT_FALSE(DecodeDeviceList(text, &list).ok()) << text;
    EXPECT_EQ(list.client_id, "kept");
  }
  // Fields the bridge does not know, and a missing list, are fine.
  DeviceList list;
  EXPECT_TRUE(DecodeDeviceList(R"({"type":"device_list","x":[{}]})", &list).ok());
  EXPECT_TRUE(list.devices.empty());
  ASSERT_TRUE(
      DecodeDeviceList(R"({"type":"device_list","devices":[{"bus_id":"1-1","product":"Scanner"}]})",
                       &list)
          .ok());
  // bus_id alone is enough for a device; the unknown "product" is skipped.
  ASSERT_EQ(list.devices.size(), 1u);
  EXPECT_EQ(list.devices[0].busid, "1-1");
}

TEST(MessagesTest, FormsTheRelayReads) {
  EXPECT_EQ(RegisterMessage("ab", "use", "u-1", "Laptop"),
            R"({"type":"register","hash":"ab","mode":"use","client_id":"u-1","name":"Laptop"})");
  EXPECT_EQ(RequestDeviceMessage("s", "1-1", "r1"),
            R"({"type":"request_device","target_client":"s","bus_id":"1-1","request_id":"r1"})");
  // 65538 is bus 1, device 2 (65536 + 2). The sender's client_id comes last.
  EXPECT_EQ(GrantedMessage("s", "u", "1-1", "0123456789abcdef", "r1", 65538, 3),
            R"({"type":"device_granted","target_client":"u","bus_id":"1-1",)"
            R"("tunnel_id":"0123456789abcdef","request_id":"r1","dev_id":65538,"speed":3,)"
            R"("client_id":"s"})");
  EXPECT_EQ(ReleaseDeviceMessage("s", "1-1"),
            R"({"type":"release_device","target_client":"s","bus_id":"1-1"})");
  Incoming in;
  ASSERT_TRUE(DecodeIncoming(DeniedMessage("s", "u", "1-1", "r1", 2, "busy"), &in).ok());
  EXPECT_EQ(in.type, "device_denied");
  EXPECT_EQ(in.status, 2u);
  EXPECT_EQ(in.reason, "busy");
  EXPECT_EQ(in.client_id, "s");
  ASSERT_TRUE(DecodeIncoming(ReleasedMessage("s", "1-1", "t"), &in).ok());
  EXPECT_EQ(in.tunnel_id, "t");
  // dev_id is unsigned, so a negative number has to fail instead of wrapping to a large one.
  EXPECT_FALSE(DecodeIncoming(R"({"type":"device_granted","dev_id":-1})", &in).ok());
}

}  // namespace
}  // namespace tolvane::bridge

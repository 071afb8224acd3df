// The USB/IP stream through share-bridge, relay and use-bridge, and the same cases straight to
// the stand-in usbipd (which checks the stand-ins against each other): device lists, imports
// granted and denied, control transfers, checked bulk streams, many URBs in flight, unlinks.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tests/bridge/fixture.h"

namespace tolvane::usbiptest {
namespace {

enum class Path { kDirect, kThroughRelay };

std::string PathName(const ::testing::TestParamInfo<Path>& info) {
  return info.param == Path::kDirect ? "Direct" : "ThroughRelay";
}

class StreamTest : public ::testing::TestWithParam<Path> {
 protected:
  static void TearDownTestSuite() {
    rig_.reset();
    direct_.reset();
  }

  void SetUp() override {
    if (GetParam() == Path::kDirect) {
      if (!direct_) direct_ = StubUsbipd::Start(StubUsbipd::DefaultDevices());
      ASSERT_NE(direct_, nullptr);
      usbipd_ = direct_.get();
      port_ = direct_->port();
      return;
    }
    if (kBridgeBinary.empty()) GTEST_SKIP() << "tolvane-bridge is not built in this tree";
    if (!rig_) {
      std::string error;
      rig_ = Rig::Start(DefaultRigConfig(), &error);
      ASSERT_NE(rig_, nullptr) << error;
      auto listed = rig_->WaitForDevices(4, 30s);
      ASSERT_TRUE(listed.has_value()) << "the use-bridge never listed 4 devices\n" << rig_->Logs();
      listed_ = *listed;
    }
    usbipd_ = &rig_->usbipd();
    port_ = rig_->use_port();
  }

  void TearDown() override {
    if (usbipd_ == nullptr) return;
    // Every import ends with its client: the stand-in's connection closes and, through the
    // relay, no tunnel is left recorded.
    EXPECT_TRUE(usbipd_->WaitOpenImports(0, 20s)) << usbipd_->OpenImports() << " still open";
    EXPECT_EQ(usbipd_->Faults(), 0) << "the stand-in usbipd saw a malformed URB stream";
    if (GetParam() == Path::kThroughRelay && rig_) {
      EXPECT_TRUE(rig_->WaitTunnels(0, 20s)) << "tunnels: " << rig_->Tunnels().value_or(-1);
      EXPECT_EQ(rig_->Faults(), "");
      if (HasFailure()) ADD_FAILURE() << rig_->Logs();
    }
  }

  // The bus id under which the path shows the stand-in's device `busid`.
  std::string BusId(const std::string& busid) {
    if (GetParam() == Path::kDirect) return busid;
    std::string local = rig_->LocalBusId(listed_, busid);
    EXPECT_NE(local, "") << "the use-bridge does not list " << busid;
    return local;
  }

  static Device StubRecord(const std::string& busid) {
    for (const auto& s : StubUsbipd::DefaultDevices()) {
      if (s.device.busid == busid) return s.device;
    }
    return {};
  }

  std::unique_ptr<VhciClient> AttachDevice(const std::string& busid, Device* device = nullptr) {
    return Attach(port_, BusId(busid), device);
  }

  static inline std::unique_ptr<Rig> rig_;
  static inline std::unique_ptr<StubUsbipd> direct_;
  static inline std::vector<Device> listed_;
  StubUsbipd* usbipd_ = nullptr;
  int port_ = 0;
};

TEST_P(StreamTest, ListShowsEveryDeviceWithItsFields) {
  std::string error;
  auto listed = ListDevices(port_, &error);
  ASSERT_TRUE(listed.has_value()) << error;
  std::vector<StubDevice> stubs = StubUsbipd::DefaultDevices();
  ASSERT_EQ(listed->size(), stubs.size());
  std::set<std::string> busids;
  for (const StubDevice& s : stubs) {
    SCOPED_TRACE(s.device.busid);
    const Device* found = nullptr;
    for (const Device& d : *listed) {
      if (d.busnum == s.device.busnum && d.devnum == s.device.devnum) found = &d;
    }
    ASSERT_NE(found, nullptr);
    // The bus id and path are the bridge's own; every other field is the device's.
    Device expect = s.device;
    expect.busid = found->busid;
    expect.path = found->path;
    EXPECT_EQ(*found, expect);
    EXPECT_LE(found->busid.size(), 31u);
    EXPECT_FALSE(found->busid.empty());
    busids.insert(found->busid);
    if (GetParam() == Path::kDirect) {
      EXPECT_EQ(found->busid, s.device.busid);
    }
  }
  EXPECT_EQ(busids.size(), stubs.size()) << "bus ids are not unique";
}

TEST_P(StreamTest, ImportAnswersWithTheDeviceOrTheDenial) {
  struct Case {
    std::string busid;  // the stand-in's; empty: a bus id that nobody lists
    uint32_t status;
  };
  for (const Case& c : std::vector<Case>{{"1-1", kStOk},
                                         {"1-2", kStDevBusy},
                                         {"2-1", kStNoDev},
                                         {"", kStNoDev},
                                         {"3-4", kStOk}}) {
    SCOPED_TRACE(c.busid.empty() ? "unknown bus id" : c.busid);
    const std::string asked = c.busid.empty() ? "9-9.9" : BusId(c.busid);
    auto client = VhciClient::Connect(port_);
    ASSERT_NE(client, nullptr);
    ImportReply r = client->Import(asked);
    ASSERT_TRUE(r.answered) << r.error;
    EXPECT_EQ(r.status, c.status);
    if (c.status == kStOk) {
      const Device stub = StubRecord(c.busid);
      EXPECT_EQ(r.device.busid, asked);  // usbip attach refuses any other
      EXPECT_EQ(r.device.busnum, stub.busnum);
      EXPECT_EQ(r.device.devnum, stub.devnum);
      EXPECT_EQ(r.device.speed, stub.speed);
      EXPECT_EQ(r.device.id_vendor, stub.id_vendor);
      EXPECT_EQ(r.device.id_product, stub.id_product);
      EXPECT_TRUE(usbipd_->WaitOpenImports(1, 20s));
      if (GetParam() == Path::kThroughRelay) {
        EXPECT_TRUE(rig_->WaitTunnels(1, 20s));
      }
    }
    client.reset();
    EXPECT_TRUE(usbipd_->WaitOpenImports(0, 20s));
  }
}

TEST_P(StreamTest, ADeviceInUseAnswersBusyUntilReleased) {
  auto first = AttachDevice("1-1");
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(usbipd_->WaitOpenImports(1, 20s));
  {
    auto second = VhciClient::Connect(port_);
    ASSERT_NE(second, nullptr);
    ImportReply r = second->Import(BusId("1-1"));
    ASSERT_TRUE(r.answered) << r.error;
    EXPECT_EQ(r.status, kStDevBusy);
  }
  first.reset();
  ASSERT_TRUE(usbipd_->WaitOpenImports(0, 20s));
  auto again = AttachDevice("1-1");
  EXPECT_NE(again, nullptr);
}

TEST_P(StreamTest, ControlTransfersOnEndpointZero) {
  Device device;
  auto c = AttachDevice("3-4", &device);
  ASSERT_NE(c, nullptr);
  const uint32_t devid = device.devid();
  // GET_DESCRIPTOR(device), GET_DESCRIPTOR(configuration) first its 9 bytes then whole, a
  // request the device stalls, SET_CONFIGURATION.
  struct Case {
    std::array<uint8_t, 8> setup;
    uint32_t direction, length;
    int32_t status;
    size_t got;
  };
  const std::vector<Case> cases = {
      {{0x80, 6, 0, 1, 0, 0, 18, 0}, kDirIn, 18, 0, 18},
      {{0x80, 6, 0, 2, 0, 0, 9, 0}, kDirIn, 9, 0, 9},
      {{0x80, 6, 0, 2, 0, 0, 255, 0}, kDirIn, 255, 0, 53},
      {{0x80, 6, 0, 3, 0, 0, 255, 0}, kDirIn, 255, kEpipe, 0},
      {{0x00, 9, 1, 0, 0, 0, 0, 0}, kDirOut, 0, 0, 0},
  };
  uint32_t seq = 100;
  for (const Case& k : cases) {
    SCOPED_TRACE(seq);
    ASSERT_TRUE(c->Send(Submit(seq, devid, k.direction, 0, k.length, k.setup)));
    auto r = c->Next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->header.command, kRetSubmit);
    EXPECT_EQ(r->header.seqnum, seq);
    EXPECT_EQ(r->header.status(), k.status);
    EXPECT_EQ(r->header.actual_length(), k.got);
    EXPECT_EQ(r->data.size(), k.direction == kDirIn ? k.got : 0);
    if (k.setup[3] == 1 && r->data.size() == 18) {
      // idVendor and idProduct of the device descriptor (little-endian).
      EXPECT_EQ(uint8_t(r->data[8]) | uint8_t(r->data[9]) << 8, device.id_vendor);
      EXPECT_EQ(uint8_t(r->data[10]) | uint8_t(r->data[11]) << 8, device.id_product);
    }
    ++seq;
  }
}

TEST_P(StreamTest, BulkStreamsOfSeveralMegabytesBothWays) {
  Device device;
  auto c = AttachDevice("1-1", &device);
  ASSERT_NE(c, nullptr);
  uint32_t seq = 1;
  const size_t total = 6u << 20;
  const uint64_t out_before = usbipd_->BytesOut(), in_before = usbipd_->BytesIn();
  EXPECT_EQ(StreamPattern(*c, device.devid(), kDirOut, total, 64 * 1024, 8, seq), "");
  EXPECT_EQ(StreamPattern(*c, device.devid(), kDirIn, total, 64 * 1024, 8, seq), "");
  EXPECT_EQ(usbipd_->BytesOut() - out_before, total);
  EXPECT_EQ(usbipd_->BytesIn() - in_before, total);
  // Odd sizes both ways through the loopback endpoint: each IN returns its OUT's bytes.
  std::string sent;
  for (uint32_t n : {1u, 511u, 512u, 4097u, 65535u, 200000u}) {
    std::string data = Pattern::Get().Make(7 * n, n);
    data[0] = static_cast<char>(n);
    ASSERT_TRUE(c->Send(Submit(seq, device.devid(), kDirOut, 1, n), data));
    ASSERT_TRUE(c->Send(Submit(seq + 1, device.devid(), kDirIn, 1, n)));
    auto out = c->Next();
    auto in = c->Next();
    ASSERT_TRUE(out && in);
    EXPECT_EQ(out->header.seqnum, seq);
    EXPECT_EQ(out->header.actual_length(), n);
    EXPECT_EQ(in->header.seqnum, seq + 1);
    EXPECT_TRUE(in->data == data) << n << " bytes: " << in->data.size() << " came back";
    seq += 2;
  }
}

TEST_P(StreamTest, SixtyFourUrbsInFlight) {
  Device device;
  auto c = AttachDevice("1-1", &device);
  ASSERT_NE(c, nullptr);
  // 32 loopback OUT and IN pairs, all 64 written before any reply is read.
  std::map<uint32_t, std::string> out_data;
  std::vector<uint32_t> ins;
  uint32_t seq = 1000;
  for (int i = 0; i < 32; ++i) {
    uint32_t n = 1000 + 1500u * static_cast<uint32_t>(i);
    std::string data = Pattern::Get().Make(static_cast<uint64_t>(i) * 99991, n);
    ASSERT_TRUE(c->Send(Submit(seq, device.devid(), kDirOut, 1, n), data));
    out_data[seq] = data;
    ASSERT_TRUE(c->Send(Submit(seq + 1, device.devid(), kDirIn, 1, n)));
    ins.push_back(seq + 1);
    seq += 2;
  }
  std::set<uint32_t> seen;
  for (int i = 0; i < 64; ++i) {
    auto r = c->Next();
    ASSERT_TRUE(r.has_value()) << "reply " << i << " of 64 missing";
    EXPECT_EQ(r->header.command, kRetSubmit);
    EXPECT_EQ(r->header.status(), 0);
    EXPECT_TRUE(seen.insert(r->header.seqnum).second) << "seqnum " << r->header.seqnum << " twice";
    auto out = out_data.find(r->header.seqnum - 1);
    if (r->header.seqnum % 2 == 1 && out != out_data.end()) {
      EXPECT_TRUE(r->data == out->second) << "IN " << r->header.seqnum << " got other bytes";
    }
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST_P(StreamTest, UnlinkEndsAWaitingUrbWithoutItsSubmitReply) {
  Device device;
  auto c = AttachDevice("1-1", &device);
  ASSERT_NE(c, nullptr);
  const uint32_t devid = device.devid();
  // An interrupt IN that never completes, unlinked: RET_UNLINK with -ECONNRESET, and no
  // RET_SUBMIT for it before the reply of the next URB.
  ASSERT_TRUE(c->Send(Submit(10, devid, kDirIn, 3, 64)));
  ASSERT_TRUE(c->Send(Unlink(11, devid, 10)));
  auto r = c->Next();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->header.command, kRetUnlink);
  EXPECT_EQ(r->header.seqnum, 11u);
  EXPECT_EQ(r->header.status(), kEconnreset);
  ASSERT_TRUE(c->Send(Submit(12, devid, kDirIn, 0, 18, {0x80, 6, 0, 1, 0, 0, 18, 0})));
  r = c->Next();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->header.command, kRetSubmit);
  EXPECT_EQ(r->header.seqnum, 12u);
  // Unlinking a URB already answered: RET_UNLINK with status 0.
  ASSERT_TRUE(c->Send(Unlink(13, devid, 12)));
  r = c->Next();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->header.command, kRetUnlink);
  EXPECT_EQ(r->header.seqnum, 13u);
  EXPECT_EQ(r->header.status(), 0);
  EXPECT_EQ(c->Queued(), 0u);
}

TEST_P(StreamTest, UsbipdEndingTheImportClosesTheImportersSocket) {
  Device device;
  auto c = AttachDevice("1-1", &device);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(usbipd_->WaitOpenImports(1, 20s));
  // The device goes away on the sharing machine: usbipd's connection ends. The importer's
  // socket must close (vhci-hcd then reports the device gone), and the tunnel be released
  // (checked after the test).
  usbipd_->DropAll();
  EXPECT_TRUE(c->WaitClosed(20s)) << "the importer's socket stays open";
  c.reset();
  ASSERT_TRUE(usbipd_->WaitOpenImports(0, 20s));
  // The device can be imported again.
  c = AttachDevice("1-1", &device);
  ASSERT_NE(c, nullptr);
  uint32_t seq = 1;
  EXPECT_EQ(StreamPattern(*c, device.devid(), kDirIn, 1 << 20, 65536, 8, seq), "");
}

INSTANTIATE_TEST_SUITE_P(Paths, StreamTest, ::testing::Values(Path::kDirect, Path::kThroughRelay),
                         PathName);

}  // namespace
}  // namespace tolvane::usbiptest

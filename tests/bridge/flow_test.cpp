// Flow control through the bridges: an importer that submits far more IN transfers than it
// reads. The chain must stall (the stand-in usbipd's writes stop) with every bridge holding a
// bounded amount, and then deliver every reply intact and in order once the importer reads.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "tests/bridge/fixture.h"

namespace tolvane::usbiptest {
namespace {

// Resident memory of a process in KiB (VmRSS), 0 if unknown.
long RssKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

TEST(FlowTest, AnImporterThatDoesNotReadStallsTheChainWithBoundedMemory) {
  if (kBridgeBinary.empty()) GTEST_SKIP() << "tolvane-bridge is not built in this tree";
  std::string error;
  auto rig = Rig::Start(DefaultRigConfig(), &error);
  ASSERT_NE(rig, nullptr) << error;
  auto listed = rig->WaitForDevices(4, 30s);
  ASSERT_TRUE(listed.has_value()) << rig->Logs();
  auto c = VhciClient::Connect(rig->use_port());
  ASSERT_NE(c, nullptr);
  ImportReply r = c->Import(rig->LocalBusId(*listed, "1-1"));
  ASSERT_TRUE(r.answered && r.status == kStOk) << r.error;
  const uint32_t devid = r.device.devid();
  const long share_before = RssKib(rig->share().pid()), use_before = RssKib(rig->use().pid());

  // 4096 INs of 64 KiB: 256 MiB of replies, which nothing on the way may hold whole.
  constexpr uint32_t kUrbs = 4096, kSize = 65536;
  constexpr uint64_t kTotal = uint64_t{kUrbs} * kSize;
  for (uint32_t seq = 1; seq <= kUrbs; ++seq) {
    ASSERT_TRUE(c->Send(Submit(seq, devid, kDirIn, 2, kSize)));
  }
  // Wait until the stand-in's writes stall: no progress for a second.
  uint64_t last = rig->usbipd().BytesIn();
  auto still_since = std::chrono::steady_clock::now();
  const auto deadline = still_since + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    uint64_t now = rig->usbipd().BytesIn();
    if (now != last) {
      last = now;
      still_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - still_since > 1s) {
      break;
    }
  }
  EXPECT_LT(last, kTotal) << "the whole flood went somewhere without being read";
  const long share_growth = RssKib(rig->share().pid()) - share_before;
  const long use_growth = RssKib(rig->use().pid()) - use_before;
  // The bridges' bound is a few MiB per tunnel; 48 MiB leaves room for allocators and
  // sanitizers, and is far below the flood.
  EXPECT_LT(share_growth, 48 * 1024) << "share-bridge grew by " << share_growth << " KiB";
  EXPECT_LT(use_growth, 48 * 1024) << "use-bridge grew by " << use_growth << " KiB";

  // Now read everything: every reply, in order, with the pattern's bytes.
  UsbipReader reader(c->fd(), 1 << 20);
  const Pattern& pattern = Pattern::Get();
  uint64_t offset = 0;
  for (uint32_t seq = 1; seq <= kUrbs; ++seq) {
    ASSERT_TRUE(reader.Fill(kUrbHeaderSize, 30s)) << "reply " << seq << " missing";
    UrbHeader h = DecodeUrbHeader(reader.data());
    reader.Consume(kUrbHeaderSize);
    ASSERT_EQ(h.command, kRetSubmit);
    ASSERT_EQ(h.seqnum, seq);
    ASSERT_EQ(h.actual_length(), kSize);
    bool match = true;
    ASSERT_TRUE(reader.Skip(kSize, 30s, [&](const uint8_t* p, size_t n) {
      match = match && pattern.Matches(offset, p, n);
      offset += n;
    }));
    ASSERT_TRUE(match) << "reply " << seq << " carries other bytes";
  }
  c.reset();
  EXPECT_TRUE(rig->usbipd().WaitOpenImports(0, 20s));
  EXPECT_TRUE(rig->WaitTunnels(0, 20s));
  EXPECT_EQ(rig->Faults(), "");
  if (HasFailure()) ADD_FAILURE() << rig->Logs();
}

}  // namespace
}  // namespace tolvane::usbiptest

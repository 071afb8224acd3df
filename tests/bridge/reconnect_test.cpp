// Losing the relay mid-transfer: the relay killed while a bulk stream runs through it, then
// started again on the same port. Both bridges must notice, close what they carried (the
// importer's socket and the stand-in usbipd's connection), reconnect by themselves, list the
// devices again, and leave no stale tunnel in the relay. Also a use-bridge that restarts
// under its id, and a relay that goes silent.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "tests/bridge/fixture.h"

namespace tolvane::usbiptest {
namespace {

class ReconnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kBridgeBinary.empty()) GTEST_SKIP() << "tolvane-bridge is not built in this tree";
    std::string error;
    rig_ = Rig::Start(DefaultRigConfig(), &error);
    ASSERT_NE(rig_, nullptr) << error;
  }
  void TearDown() override {
    if (!rig_) return;
    EXPECT_EQ(rig_->Faults(), "");
    EXPECT_EQ(rig_->usbipd().Faults(), 0);
    if (HasFailure()) ADD_FAILURE() << rig_->Logs();
  }

  // Lists, attaches 1-1 and checks a short stream both ways; the attached client.
  std::unique_ptr<VhciClient> AttachAndCheck(uint32_t* devid) {
    auto listed = rig_->WaitForDevices(4, 60s);
    if (!listed) {
      ADD_FAILURE() << "the devices did not come back";
      return nullptr;
    }
    Device device;
    auto c = Attach(rig_->use_port(), rig_->LocalBusId(*listed, "1-1"), &device);
    if (!c) return nullptr;
    *devid = device.devid();
    uint32_t seq = 1;
    EXPECT_EQ(StreamPattern(*c, *devid, kDirOut, 1 << 20, 16384, 8, seq), "");
    EXPECT_EQ(StreamPattern(*c, *devid, kDirIn, 1 << 20, 16384, 8, seq), "");
    return c;
  }

  std::unique_ptr<Rig> rig_;
};

TEST_F(ReconnectTest, RelayKilledMidTransferAndRestarted) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    uint32_t devid = 0;
    auto c = AttachAndCheck(&devid);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(rig_->WaitTunnels(1, 20s));
    // A loopback stream that runs until the connection goes; the relay dies under it.
    std::atomic<uint64_t> moved{0};
    std::thread pump([&] {
      std::string data(32768, 'x');
      for (uint32_t seq = 1000;; seq += 2) {
        if (!c->Send(Submit(seq, devid, kDirOut, 1, 32768), data) ||
            !c->Send(Submit(seq + 1, devid, kDirIn, 1, 32768))) {
          return;
        }
        auto a = c->Next(30s), b = c->Next(30s);
        if (!a || !b) return;
        moved += b->data.size();
      }
    });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (moved < (4u << 20) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_GE(moved.load(), 4u << 20) << "the stream did not run";
    rig_->KillRelay();
    // The local socket and the stand-in's connection are closed for the lost tunnel.
    EXPECT_TRUE(c->WaitClosed(30s)) << "the use-bridge keeps the importer's socket open";
    EXPECT_TRUE(rig_->usbipd().WaitOpenImports(0, 30s)) << "the share-bridge keeps usbipd's "
                                                           "connection open";
    pump.join();
    c.reset();
    // Once the relay is back, both bridges register again by themselves and the list returns.
    std::string error;
    ASSERT_TRUE(rig_->RestartRelay(&error)) << error;
    for (const char* who : {"id=share-", "id=use-"}) {
      EXPECT_TRUE(rig_->relay().WaitForLine(std::string("[hub] client registered: ") + who, 60s))
          << who << " did not register again";
    }
    ASSERT_TRUE(rig_->WaitForDevices(4, 60s).has_value()) << "no list after the restart";
    EXPECT_TRUE(rig_->WaitTunnels(0, 20s)) << rig_->Tunnels().value_or(-1);
  }
  // After the drops: a fresh import works, its tunnel is the only one, and it is released.
  uint32_t devid = 0;
  auto c = AttachAndCheck(&devid);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(rig_->WaitTunnels(1, 20s));
  c.reset();
  EXPECT_TRUE(rig_->WaitTunnels(0, 20s)) << rig_->Tunnels().value_or(-1);
  EXPECT_TRUE(rig_->usbipd().WaitOpenImports(0, 20s));
}

// A relay that stops answering (stopped, its sockets open): nothing arrives, not even a pong
// to the bridges' pings, so each bridge takes the connection for lost after 19-20 s of silence,
// closes what it carried, and comes back once the relay runs again.
TEST_F(ReconnectTest, SilentRelayIsTakenForLostWithinTheIdleBound) {
  uint32_t devid = 0;
  auto c = AttachAndCheck(&devid);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(rig_->WaitTunnels(1, 20s));
  const size_t share_from = rig_->share().Lines().size();
  const size_t use_from = rig_->use().Lines().size();
  ASSERT_EQ(::kill(rig_->relay().pid(), SIGSTOP), 0);
  const auto stopped = std::chrono::steady_clock::now();
  const char* lost = "connection lost: read: nothing received for 20 s";
  EXPECT_TRUE(rig_->use().WaitForLine(lost, 60s, use_from)) << "the use-bridge did not notice";
  EXPECT_TRUE(rig_->share().WaitForLine(lost, 60s, share_from)) << "the share-bridge did not";
  // Not before the bound's lower end (the tick is coarse, the bound is not).
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, 18s);
  EXPECT_TRUE(c->WaitClosed(30s)) << "the use-bridge keeps the importer's socket open";
  EXPECT_TRUE(rig_->usbipd().WaitOpenImports(0, 30s));
  ASSERT_EQ(::kill(rig_->relay().pid(), SIGCONT), 0)
      << "the stopped relay is gone, wait status " << rig_->relay().ExitStatus().value_or(-1);
  ASSERT_TRUE(rig_->WaitForDevices(4, 60s).has_value()) << "no list after the relay woke up";
  EXPECT_TRUE(rig_->WaitTunnels(0, 30s)) << rig_->Tunnels().value_or(-1);
}

TEST_F(ReconnectTest, UseBridgeRestartedUnderItsIdLeavesNoTunnel) {
  uint32_t devid = 0;
  auto c = AttachAndCheck(&devid);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(rig_->WaitTunnels(1, 20s));
  std::string error;
  ASSERT_TRUE(rig_->RestartUse(&error)) << error;
  EXPECT_TRUE(c->WaitClosed(30s));
  EXPECT_TRUE(rig_->usbipd().WaitOpenImports(0, 30s));
  EXPECT_TRUE(rig_->WaitTunnels(0, 30s)) << rig_->Tunnels().value_or(-1);
  c.reset();
  c = AttachAndCheck(&devid);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(rig_->WaitTunnels(1, 20s));
}

}  // namespace
}  // namespace tolvane::usbiptest

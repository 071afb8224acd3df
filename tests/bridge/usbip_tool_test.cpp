// Debian's `usbip` command (package usbip) against the stand-in usbipd and against the
// use-bridge: `usbip list -r` shows the remote devices, and `usbip attach` completes the
// import and then fails at the vhci-hcd step, since vhci_hcd is not loaded where the tests
// run; the import's connection (and, through the relay, its tunnel) is then released.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/bridge/fixture.h"

namespace tolvane::usbiptest {
namespace {

std::string UsbipBinary() {
  for (const char* p : {"/usr/sbin/usbip", "/usr/bin/usbip", "/sbin/usbip"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// vhci_hcd loaded (or built in): an attach would really attach a device to this host.
bool VhciPresent() {
  for (const char* p : {"/sys/module/vhci_hcd", "/sys/bus/platform/drivers/vhci_hcd",
                        "/sys/devices/platform/vhci_hcd.0"}) {
    if (std::filesystem::exists(p)) return true;
  }
  return false;
}

// True if a line of `text`, its leading blanks dropped, starts with `prefix`.
bool HasLineStarting(const std::string& text, const std::string& prefix) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    size_t first = text.find_first_not_of(' ', start);
    if (first < end && text.compare(first, prefix.size(), prefix) == 0) return true;
    start = end + 1;
  }
  return false;
}

struct ToolRun {
  int status = -1;  // exit status, -1 if it did not exit normally in time
  std::string out, err;
};

ToolRun Usbip(const std::vector<std::string>& args) {
  testing::RelayConfig c;
  c.binary = UsbipBinary();
  c.argv0 = "usbip";
  c.args = args;
  c.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  Error err;
  auto p = testing::RelayProcess::Start(c, &err);
  ToolRun r;
  if (!p) {
    r.err = err.text();
    return r;
  }
  std::optional<int> status = p->WaitForExit(60s);
  r.out = p->StdoutText();
  r.err = p->StderrText();
  if (status && WIFEXITED(*status)) r.status = WEXITSTATUS(*status);
  return r;
}

enum class Path { kDirect, kThroughRelay };

class UsbipToolTest : public ::testing::TestWithParam<Path> {
 protected:
  static void TearDownTestSuite() {
    rig_.reset();
    direct_.reset();
  }

  void SetUp() override {
    if (UsbipBinary().empty()) {
      GTEST_SKIP() << "no usbip command: install Debian's package usbip (scripts/deps.sh --test)";
    }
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
    }
    usbipd_ = &rig_->usbipd();
    port_ = rig_->use_port();
    auto listed = rig_->WaitForDevices(4, 30s);
    ASSERT_TRUE(listed.has_value()) << "the use-bridge never listed 4 devices\n" << rig_->Logs();
    listed_ = *listed;
  }

  void TearDown() override {
    if (rig_ && GetParam() == Path::kThroughRelay) {
      EXPECT_EQ(rig_->Faults(), "");
      if (HasFailure()) ADD_FAILURE() << rig_->Logs();
    }
  }

  std::string BusId(const std::string& busid) {
    return GetParam() == Path::kDirect ? busid : rig_->LocalBusId(listed_, busid);
  }

  static inline std::unique_ptr<Rig> rig_;
  static inline std::unique_ptr<StubUsbipd> direct_;
  std::vector<Device> listed_;
  StubUsbipd* usbipd_ = nullptr;
  int port_ = 0;
};

TEST_P(UsbipToolTest, ListShowsTheRemoteDevices) {
  ToolRun r = Usbip({"--tcp-port", std::to_string(port_), "list", "-r", "127.0.0.1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const StubDevice& s : StubUsbipd::DefaultDevices()) {
    const std::string busid = BusId(s.device.busid);
    ASSERT_NE(busid, "");
    char ids[16];
    std::snprintf(ids, sizeof ids, "(%04x:%04x)", s.device.id_vendor, s.device.id_product);
    // "BUSID: VENDOR : PRODUCT (vvvv:pppp)", the bus id right-aligned in 8 columns.
    EXPECT_TRUE(HasLineStarting(r.out, busid + ": ")) << busid << " in\n" << r.out;
    EXPECT_NE(r.out.find(ids), std::string::npos) << ids << " in\n" << r.out;
  }
}

TEST_P(UsbipToolTest, AttachImportsAndFailsOnlyAtTheVhciStep) {
  if (VhciPresent()) {
    GTEST_SKIP() << "vhci_hcd is loaded on this host: usbip attach would attach the stand-in "
                    "device to it for real";
  }
  const int imports = usbipd_->Imports();
  ToolRun r =
      Usbip({"--tcp-port", std::to_string(port_), "attach", "-r", "127.0.0.1", "-b", BusId("1-1")});
  EXPECT_NE(r.status, 0);
  // The import went through (usbip checks the reply's bus id before this step) and only
  // opening vhci-hcd failed.
  EXPECT_NE(r.err.find("open vhci_driver"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.err.find("recv different busid"), std::string::npos) << r.err;
  EXPECT_EQ(usbipd_->Imports(), imports + 1);
  EXPECT_TRUE(usbipd_->WaitOpenImports(0, 20s)) << "the import's connection stays open";
  if (GetParam() == Path::kThroughRelay) {
    EXPECT_TRUE(rig_->WaitTunnels(0, 20s)) << "tunnels: " << rig_->Tunnels().value_or(-1);
  }
  // A denied attach stops at the import.
  r = Usbip({"--tcp-port", std::to_string(port_), "attach", "-r", "127.0.0.1", "-b", BusId("1-2")});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.err.find("open vhci_driver"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Paths, UsbipToolTest,
                         ::testing::Values(Path::kDirect, Path::kThroughRelay),
                         [](const auto& info) {
                           return info.param == Path::kDirect ? "Direct" : "ThroughRelay";
                         });

}  // namespace
}  // namespace tolvane::usbiptest

// Rig: the whole loopback chain of the bridge tests and the benchmark, each part a real
// process except the two stand-ins:
//
//   VhciClient -TCP-> tolvane-bridge use -ws-> tolvane -ws-> tolvane-bridge share -TCP-> StubUsbipd
//
// Start() starts the stand-in usbipd, the relay (on a free loopback port, with its metrics
// listener on another), then the share-bridge and the use-bridge in one group of a key of its
// own, and waits until the use-bridge's listener is up. The relay can be killed and started
// again on the same port. Every child dies with the rig (and with the thread that started
// it, so start it from a thread that outlives it). Members are called from the test's thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/bridge/stub_usbipd.h"
#include "tests/bridge/usbip_wire.h"
#include "tests/support/relay_process.h"

namespace tolvane::usbiptest {

struct RigConfig {
  std::string relay_binary;
  std::string bridge_binary;
  std::vector<StubDevice> devices = StubUsbipd::DefaultDevices();
  // Commands put before each bridge's program (for instance {"taskset", "-c", "0-6"}); the
  // first word is the path of the program to run.
  std::vector<std::string> bridge_prefix = {};
  std::vector<std::string> relay_prefix = {};
  bool metrics = true;
};

class Rig {
 public:
  static std::unique_ptr<Rig> Start(RigConfig config, std::string* error);
  ~Rig();

  StubUsbipd& usbipd() { return *usbipd_; }
  testing::RelayProcess& relay() { return *relay_; }
  testing::RelayProcess& share() { return *share_; }
  testing::RelayProcess& use() { return *use_; }
  int relay_port() const { return relay_port_; }
  // The use-bridge's USB/IP listener.
  int use_port() const { return use_port_; }

  // Kills the relay and waits until it is gone.
  void KillRelay();
  // Starts the relay again on the same port; false (and `error`) if it does not come up.
  bool RestartRelay(std::string* error);
  // Kills the use-bridge and starts it again with the same id and listen address.
  bool RestartUse(std::string* error);

  // The relay's tunnel gauge (tolvane_tunnels) from its metrics listener; nullopt if the
  // scrape failed.
  std::optional<long> Tunnels();
  // Waits until the gauge reads `n`; false on time-out.
  bool WaitTunnels(long n, std::chrono::milliseconds timeout);

  // Asks the use-bridge for its device list until it holds `n` devices; nullopt on time-out.
  std::optional<std::vector<Device>> WaitForDevices(size_t n, std::chrono::milliseconds timeout);
  // The local bus id under which the use-bridge lists the stand-in's device `busid` (matched
  // by busnum and devnum); empty if it lists none.
  std::string LocalBusId(const std::vector<Device>& listed, const std::string& busid) const;

  // Lines of sanitizer reports in any child's standard error, empty if none.
  std::string Faults() const;
  // The children's standard error, for a failure message.
  std::string Logs() const;

 private:
  Rig() = default;
  bool StartRelay(int port, std::string* error);
  std::unique_ptr<testing::RelayProcess> StartBridge(const std::vector<std::string>& args,
                                                     std::string* error);
  bool StartUse(std::string* error);

  RigConfig config_;
  std::string key_;
  std::string tag_;
  std::unique_ptr<StubUsbipd> usbipd_;
  std::unique_ptr<testing::RelayProcess> relay_;
  std::unique_ptr<testing::RelayProcess> share_;
  std::unique_ptr<testing::RelayProcess> use_;
  int relay_port_ = 0;
  int metrics_port_ = 0;
  int use_port_ = 0;
  std::string old_logs_;  // standard error of children already replaced
};

// A GET of `path` on 127.0.0.1:port; the body, or nullopt on failure.
std::optional<std::string> HttpGet(int port, const std::string& path);

}  // namespace tolvane::usbiptest

// StubUsbipd: a stand-in for usbipd and the kernel's usbip-host behind it, for the loopback
// tests and the benchmark.
//
// It listens on a free loopback port and answers one op per connection as usbipd does:
// OP_REQ_DEVLIST with its devices, OP_REQ_IMPORT with the device (status 0) or with the
// device's fixed status (a device may answer busy or not found), a device already imported by
// another open connection answering busy, and an unknown bus id answering not found. After a
// successful import the connection carries the URB stream of that device:
//   - endpoint 0, control: GET_DESCRIPTOR (device, configuration), SET_CONFIGURATION; other
//     requests stall (-EPIPE);
//   - endpoint 1, bulk loopback: the data of each OUT is returned by the next IN (an IN that
//     finds nothing waits for the next OUT);
//   - endpoint 2, bulk source and sink: IN returns the next bytes of Pattern; OUT must carry
//     the next bytes of Pattern (RET_SUBMIT status 0, else -EPROTO);
//   - endpoint 3, interrupt IN that never completes until CMD_UNLINK.
// CMD_UNLINK of a URB still waiting answers RET_UNLINK with -ECONNRESET and no RET_SUBMIT for
// it (the kernel's usbip-host does the same); of one already answered, RET_UNLINK with 0. A
// CMD_SUBMIT whose devid is not (busnum << 16) | devnum, or anything that does not parse,
// ends the connection (usbip-host drops it likewise) and is counted in Faults().
//
// Threads: one accept thread and one thread per connection, all owned by the object and
// joined by its destructor. Every public member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fd.h"
#include "tests/bridge/usbip_wire.h"

namespace tolvane::usbiptest {

struct StubDevice {
  Device device;
  // The status OP_REP_IMPORT answers with; kStOk serves the device.
  uint32_t import_status = kStOk;
};

class StubUsbipd {
 public:
  // Starts listening on 127.0.0.1 (port 0: a free one). nullptr if that fails.
  static std::unique_ptr<StubUsbipd> Start(std::vector<StubDevice> devices, int port = 0);
  ~StubUsbipd();
  StubUsbipd(const StubUsbipd&) = delete;
  StubUsbipd& operator=(const StubUsbipd&) = delete;

  int port() const { return port_; }

  // The devices a test usually wants: "1-1" served (busnum 1, devnum 2), "1-2" answering
  // busy, "2-1" answering not found (listed, gone by the import), "3-4" served.
  static std::vector<StubDevice> DefaultDevices();

  // Connections that imported a device and are still open.
  int OpenImports() const;
  // Waits until OpenImports() == n; false on time-out.
  bool WaitOpenImports(int n, std::chrono::milliseconds timeout) const;
  // Imports answered with status 0 so far, in all.
  int Imports() const;
  // Connections ended for a protocol fault (bad devid, unknown command, bad header).
  int Faults() const;
  // Bytes of URB data received (OUT) and sent (IN) over all connections.
  uint64_t BytesOut() const { return bytes_out_.load(); }
  uint64_t BytesIn() const { return bytes_in_.load(); }

  // Ends every open connection (as usbipd or the device going away would).
  void DropAll();

 private:
  StubUsbipd(std::vector<StubDevice> devices, UniqueFd listener, int port);
  void AcceptLoop();
  void Serve(int fd);
  // Serves an imported device; true if it ended for a protocol fault.
  bool ServeUrbs(int fd, UsbipReader& reader, const Device& device);

  const std::vector<StubDevice> devices_;
  UniqueFd listener_;
  UniqueFd wake_;  // eventfd that stops the accept loop
  const int port_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<int, std::string> imported_;  // fd -> busid of open imports; guarded by mu_
  std::vector<int> open_fds_;            // guarded by mu_
  std::vector<std::thread> threads_;     // guarded by mu_
  bool stopping_ = false;                // guarded by mu_
  int imports_ = 0;                      // guarded by mu_
  int faults_ = 0;                       // guarded by mu_
  std::atomic<uint64_t> bytes_out_{0}, bytes_in_{0};
  std::thread acceptor_;
};

}  // namespace tolvane::usbiptest

// A stand-in for vhci-hcd's side of USB/IP: what `usbip list -r` and `usbip attach` send, and
// then the URB stream that the kernel's virtual host controller would carry.
//
// ListDevices and a VhciClient's Import run on the caller's thread. After a successful import,
// StartReader() starts a thread of the client's own that reads every RET_SUBMIT and RET_UNLINK
// into a queue, so that the caller may write any amount without being held up by unread
// replies (the peer, like the kernel, writes replies while it still reads commands). Send*
// may be called by one thread at a time, Next and WaitClosed by one thread at a time; the
// destructor shuts the socket down and joins the reader.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/fd.h"
#include "tests/bridge/usbip_wire.h"

namespace tolvane::usbiptest {

// OP_REQ_DEVLIST on a connection of its own; nullopt (with `error` set) on failure.
std::optional<std::vector<Device>> ListDevices(
    int port, std::string* error = nullptr,
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

struct ImportReply {
  bool answered = false;  // a whole OP_REP_IMPORT arrived
  uint32_t status = 0;
  Device device;      // when status is 0
  std::string error;  // what went wrong when not answered
};

struct Ret {
  UrbHeader header;
  std::string data;
};

class VhciClient {
 public:
  static std::unique_ptr<VhciClient> Connect(int port);
  ~VhciClient();
  VhciClient(const VhciClient&) = delete;
  VhciClient& operator=(const VhciClient&) = delete;

  int fd() const { return fd_.get(); }

  ImportReply Import(std::string_view busid,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void StartReader();

  bool Send(const UrbHeader& h, std::string_view data = {});
  // The same with the data in up to 3 slices (Pattern::Slices).
  bool SendV(const UrbHeader& h, const iovec* data, int count);
  // The next reply; nullopt when none comes within `timeout` or the stream has ended.
  std::optional<Ret> Next(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // True once the peer has closed the connection and every reply was taken by Next.
  bool WaitClosed(std::chrono::milliseconds timeout);
  // The replies that arrived and were not yet taken.
  size_t Queued();

 private:
  explicit VhciClient(UniqueFd fd);
  void ReadLoop();

  UniqueFd fd_;
  UsbipReader reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Ret> rets_;  // guarded by mu_
  bool closed_ = false;   // guarded by mu_
  // Lengths of the IN submits not yet answered, by seqnum; guarded by mu_.
  std::map<uint32_t, uint32_t> in_lengths_;
  std::thread thread_;
};

}  // namespace tolvane::usbiptest

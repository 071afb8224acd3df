// Fixtures of the bridge tests: the path a test's USB/IP traffic takes (straight to the
// stand-in usbipd, or through share-bridge, relay and use-bridge), attaching a device the way
// `usbip attach` does, and streaming checked bulk data.
//
// The built programs come from the test target's compile definitions TOLVANE_BINARY and
// TOLVANE_BRIDGE_BINARY; without the latter, tests that need the bridge skip. Everything runs
// on the test's own thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/bridge/rig.h"
#include "tests/bridge/stub_usbipd.h"
#include "tests/bridge/vhci_client.h"

namespace tolvane::usbiptest {

using namespace std::chrono_literals;

#ifdef TOLVANE_BRIDGE_BINARY
inline const std::string kBridgeBinary = TOLVANE_BRIDGE_BINARY;
#else
inline const std::string kBridgeBinary = "";
#endif
inline const std::string kRelayBinary = TOLVANE_BINARY;

inline RigConfig DefaultRigConfig() {
  RigConfig c;
  c.relay_binary = kRelayBinary;
  c.bridge_binary = kBridgeBinary;
  return c;
}

// Imports `busid` on a new connection to `port` and starts the client's reader; nullptr (with
// a failure recorded) if the import is not granted.
inline std::unique_ptr<VhciClient> Attach(int port, const std::string& busid,
                                          Device* device = nullptr) {
  auto client = VhciClient::Connect(port);
  if (!client) {
    ADD_FAILURE() << "no connection to port " << port;
    return nullptr;
  }
  ImportReply r = client->Import(busid);
  if (!r.answered || r.status != kStOk) {
    ADD_FAILURE() << "import of " << busid << " not granted: " << r.error << " status " << r.status;
    return nullptr;
  }
  EXPECT_EQ(r.device.busid, busid);
  if (device != nullptr) *device = r.device;
  client->StartReader();
  return client;
}

// Streams `total` bytes of Pattern through endpoint 2 from the start of its stream (so once per
// direction and import; OUT: the stand-in checks them; IN:
// checked here) in URBs of `urb` bytes with `in_flight` submitted at a time. `seqnum` is the
// next sequence number to use and is advanced. Returns "" or what went wrong.
inline std::string StreamPattern(VhciClient& c, uint32_t devid, uint32_t direction, size_t total,
                                 uint32_t urb, int in_flight, uint32_t& seqnum) {
  const Pattern& pattern = Pattern::Get();
  size_t sent = 0, done = 0;
  uint64_t checked = 0;
  int outstanding = 0;
  const uint32_t first = seqnum;
  while (done < total) {
    while (outstanding < in_flight && sent < total) {
      uint32_t n = static_cast<uint32_t>(std::min<size_t>(urb, total - sent));
      UrbHeader h = Submit(seqnum++, devid, direction, 2, n);
      bool ok;
      if (direction == kDirOut) {
        iovec v[3];
        int count = pattern.Slices(sent, n, v);
        ok = c.SendV(h, v, count);
      } else {
        ok = c.Send(h);
      }
      if (!ok) return "write failed after " + std::to_string(sent) + " bytes";
      sent += n;
      ++outstanding;
    }
    auto r = c.Next(30s);
    if (!r) return "no reply after " + std::to_string(done) + " of " + std::to_string(total);
    const uint32_t expect_seq = first + static_cast<uint32_t>(done / urb);
    if (r->header.command != kRetSubmit || r->header.seqnum != expect_seq) {
      return "reply " + std::to_string(r->header.command) + " seqnum " +
             std::to_string(r->header.seqnum) + ", expected RET_SUBMIT " +
             std::to_string(expect_seq);
    }
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(urb, total - done));
    if (r->header.status() != 0 || r->header.actual_length() != n) {
      return "seqnum " + std::to_string(r->header.seqnum) + ": status " +
             std::to_string(r->header.status()) + ", length " +
             std::to_string(r->header.actual_length()) + " of " + std::to_string(n);
    }
    if (direction == kDirIn) {
      if (r->data.size() != n ||
          !pattern.Matches(checked, reinterpret_cast<const uint8_t*>(r->data.data()), n)) {
        return "IN data differs at stream offset " + std::to_string(checked);
      }
      checked += n;
    }
    done += n;
    --outstanding;
  }
  return "";
}

}  // namespace tolvane::usbiptest

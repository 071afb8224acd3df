// The relay messages a bridge writes and reads, as JSON texts (internal/json), and the bridge's
// own device_list form.
//
// Every message a bridge sends that the relay passes on unchanged (device_list, device_granted,
// device_denied, device_released) carries "client_id": the sender's own id, since the relay
// adds no from_client to them. Plain functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/usbip/usbip.h"

namespace tolvane::bridge {

// The fields of any relay message that a bridge reads; what a message lacks stays empty.
struct Incoming {
  std::string type;
  std::string client_id;
  std::string mode;
  std::string name;
  std::string message;
  std::string from_client;
  std::string target_client;
  std::string bus_id;
  std::string request_id;
  std::string tunnel_id;
  std::string reason;
  uint32_t dev_id = 0;
  uint32_t speed = 0;
  uint32_t status = 0;       // device_denied: the USB/IP status of the refusal
  std::string_view devices;  // device_list: the raw array
};

Error DecodeIncoming(std::string_view text, Incoming* out);

// The group key is never sent: `hash` is the hex SHA-256 of it.
std::string RegisterMessage(std::string_view hash, std::string_view mode,
                            std::string_view client_id, std::string_view name);
std::string PingMessage();
std::string RequestDeviceMessage(std::string_view target, std::string_view bus_id,
                                 std::string_view request_id);
std::string GrantedMessage(std::string_view self, std::string_view target, std::string_view bus_id,
                           std::string_view tunnel_id, std::string_view request_id, uint32_t dev_id,
                           uint32_t speed);
std::string DeniedMessage(std::string_view self, std::string_view target, std::string_view bus_id,
                          std::string_view request_id, uint32_t status, std::string_view reason);
std::string ReleaseDeviceMessage(std::string_view target, std::string_view bus_id);
// `tunnel_id` may be empty (the device is gone without a tunnel).
std::string ReleasedMessage(std::string_view self, std::string_view bus_id,
                            std::string_view tunnel_id);

// A sharer's device list, as device_list carries it.
struct DeviceList {
  std::string client_id;
  std::string name;
  std::vector<usbip::Device> devices;
};

// Writes the device_list message of `list` into *out. When the whole list would exceed `limit`
// bytes, only the devices that fit (in order) are written; returns how many were.
size_t EncodeDeviceList(const DeviceList& list, size_t limit, std::string* out);

// Decodes a device_list message. Fails on a device whose fields are missing or out of range
// (a busid that does not fit 31 bytes, a byte field above 255, more interfaces than 255).
Error DecodeDeviceList(std::string_view text, DeviceList* out);

// The text of a USB/IP status for log lines and denials: "busy", "not found", ...
const char* StatusText(uint32_t status);

}  // namespace tolvane::bridge

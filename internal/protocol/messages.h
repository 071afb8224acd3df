// The relay's signalling messages: the type values, the message records, and their JSON
// encoding and decoding.
//
// Records are plain values owned by the caller. Decode fills a record from the complete
// payload of one received text message by the reader's rules (internal/json/reader.h): the
// whole payload is checked first, keys match in any letter case, the last duplicate wins,
// absent and null fields stay empty, and string values are stored decoded (valid UTF-8).
// AppendJSON writes a record compactly with every field in declaration order, or a relayed
// form with its keys in ascending byte order, followed by one line feed; it never fails and
// the same value always yields the same bytes.
//
// No shared state and no locks: any thread may decode into or encode its own records, and
// one record may be encoded any number of times.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tolvane::protocol {

// The twelve type values and the two error texts.
inline constexpr std::string_view TypeRegister = "register";
inline constexpr std::string_view TypeError = "error";
inline constexpr std::string_view TypeClientJoined = "client_joined";
inline constexpr std::string_view TypeClientLeft = "client_left";
inline constexpr std::string_view TypePing = "ping";
inline constexpr std::string_view TypePong = "pong";
inline constexpr std::string_view TypeDeviceList = "device_list";
inline constexpr std::string_view TypeRequestDevice = "request_device";
inline constexpr std::string_view TypeDeviceGranted = "device_granted";
inline constexpr std::string_view TypeDeviceDenied = "device_denied";
inline constexpr std::string_view TypeReleaseDevice = "release_device";
inline constexpr std::string_view TypeDeviceReleased = "device_released";
inline constexpr std::string_view ErrInvalidRegistration = "invalid registration";
inline constexpr std::string_view ErrMissingFields = "missing required fields";

// The ten records, fields in declaration order (the order they are written in).
struct Envelope {
  std::string Type;
};
struct Register {
  std::string Type, Hash, Mode, ClientID, Name;
};
struct ErrorMsg {
  std::string Type, Message;
};
struct Pong {
  std::string Type;
};
struct ClientJoined {
  std::string Type, ClientID, Mode, Name;
};
struct ClientLeft {
  std::string Type, ClientID;
};
struct RequestDevice {
  std::string Type, TargetClient, BusID, RequestID;
};
struct DeviceGranted {
  std::string Type, BusID, TunnelID, RequestID;
  uint32_t DevID = 0;
  uint32_t Speed = 0;
};
struct DeviceDenied {
  std::string Type, BusID, RequestID, Reason;
};
struct ReleaseDevice {
  std::string Type, TargetClient, BusID;
};
// The two decode-only shapes: the record's fields followed by target_client.
struct GrantWithTarget {
  std::string Type, BusID, TunnelID, RequestID;
  uint32_t DevID = 0;
  uint32_t Speed = 0;
  std::string TargetClient;
};
struct DenialWithTarget {
  std::string Type, BusID, RequestID, Reason, TargetClient;
};
// The two relayed forms, written with keys in ascending byte order and "type" set to
// "request_device" / "release_device".
struct RelayedRequest {
  std::string BusID, FromClient, RequestID, TargetClient;
};
struct RelayedRelease {
  std::string BusID, FromClient, TargetClient;
};

// Decoding: fills *out from one complete payload, or returns the failure (then *out is
// unspecified). The payload is only read.
Error Decode(std::string_view payload, Envelope* out);
Error Decode(std::string_view payload, Register* out);
Error Decode(std::string_view payload, RequestDevice* out);
Error Decode(std::string_view payload, GrantWithTarget* out);
Error Decode(std::string_view payload, DenialWithTarget* out);
Error Decode(std::string_view payload, ReleaseDevice* out);
Error Decode(std::string_view payload, DeviceGranted* out);
Error Decode(std::string_view payload, DeviceDenied* out);

// Encoding: appends the compact JSON object followed by one line feed.
void AppendJSON(const ErrorMsg& v, std::string* out);
void AppendJSON(const Pong& v, std::string* out);
void AppendJSON(const ClientJoined& v, std::string* out);
void AppendJSON(const ClientLeft& v, std::string* out);
void AppendJSON(const RelayedRequest& v, std::string* out);
void AppendJSON(const RelayedRelease& v, std::string* out);
template <class T>
std::string EncodeJSON(const T& v) {
  std::string s;
  AppendJSON(v, &s);
  return s;
}

}  // namespace tolvane::protocol
